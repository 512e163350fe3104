// The host's texts: length-prefixed strings with colour codes, the
// case folding its comparisons use, and little-endian numbers in records.
#ifndef COMMON_HOST_TEXT_H
#define COMMON_HOST_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/coding.h"

// Returns the plain text of a length-prefixed string (length byte first),
// colour codes dropped, zero-terminated, in the one process-wide scratch
// buffer of 256 bytes.  Every call overwrites the previous result.  Reads
// only bytes 1 to L of the source.
char* plainFromLenString(const void* source);

// As plainFromLenString, for a field of the given capacity inside a
// record: a length byte claiming more than capacity characters is taken
// as capacity, so nothing past the field is read.
char* plainFromField(const void* field, size_t capacity);

// Hands the plain text of a field of the given capacity (the text
// plainFromField gives, up to its first zero byte) to sink, a run of bytes
// at a time, without touching the scratch buffer.
void emitPlainField(const void* field, size_t capacity, void (*sink)(const char* bytes, size_t count));

// Turns the zero-terminated text in buffer into a length-prefixed string
// in place (at most 255 characters) and returns buffer.  Writes only
// positions 0 to n.
char* lenStringFromPlain(char* buffer);

// The byte with a to z folded onto A to Z; every other byte unchanged.
inline unsigned char foldLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Whether two texts are equal when a to z are taken as A to Z.
bool equalIgnoringCase(const std::string& a, const std::string& b);
bool equalIgnoringCase(const char* a, const char* b);

// Little-endian numbers inside record images.
inline uint16_t readLe16(const uint8_t* p) { return decodeLe16(p); }
inline void writeLe16(uint8_t* p, uint16_t v) { encodeLe16(p, v); }

#endif  // COMMON_HOST_TEXT_H
