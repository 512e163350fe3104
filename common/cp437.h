// Code page 437, the host's character set: every byte has a glyph.
#ifndef COMMON_CP437_H
#define COMMON_CP437_H

#include <cstddef>
#include <string>

// The Unicode code point of each byte's glyph.
extern const unsigned short kCp437[256];

// Writes the UTF-8 bytes of byte b's glyph to out (room for 3 bytes, no
// terminator) and returns how many there are (1 to 3).
int cp437GlyphUtf8(unsigned char b, char* out);

// A host name in UTF-8: each byte above 0x7F becomes the UTF-8 form of its
// code page 437 letter (0x8E is "\xC3\x84", A with diaeresis); bytes below
// 0x80 stay as they are.
std::string cp437ToUtf8(const std::string& bytes);

// The length of the well-formed UTF-8 sequence at text[i] (its code point
// into codePoint), or 0 when none starts there.
size_t utf8SequenceAt(const std::string& text, size_t i, unsigned* codePoint);

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(const std::string& text);

#endif  // COMMON_CP437_H
