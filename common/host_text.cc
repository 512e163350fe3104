/*
 * Turns length-prefixed text with two-byte colour codes into plain text and back, and compares
 * texts with a to z folded. plainFromField limits the length byte, then relies on
 * plainFromLenString, so both return the same shared buffer. emitPlainField follows the same codes
 * but passes runs straight from the field to its sink.
 */
#include "common/host_text.h"

#include <cstring>

namespace {
// 255 characters and the terminating zero.
char gScratch[256];
}  // namespace

char* plainFromLenString(const void* source) {
  const unsigned char* src = static_cast<const unsigned char*>(source);
  unsigned length = src[0];
  unsigned out = 0;
  unsigned p = 1;
  // A code's marker in the last position ends the loop, its second byte unread. At most 255 bytes
  // are copied, leaving room for the zero.
  while (p <= length) {
    unsigned char c = src[p];
    if (c == 3 || c == '^') {
      p += 2;  // a colour code: its second byte is not looked at
    } else {
      gScratch[out++] = static_cast<char>(c);
      p += 1;
    }
  }
  gScratch[out] = '\0';
  return gScratch;
}

char* plainFromField(const void* field, size_t capacity) {
  const unsigned char* src = static_cast<const unsigned char*>(field);
  if (src[0] <= capacity) return plainFromLenString(field);
  // Here capacity is below the length byte, so at most 254: it fits both the byte and this array.
  unsigned char clipped[256];
  clipped[0] = static_cast<unsigned char>(capacity);
  std::memcpy(clipped + 1, src + 1, capacity);
  return plainFromLenString(clipped);
}

void emitPlainField(const void* field, size_t capacity, void (*sink)(const char* bytes, size_t count)) {
  const unsigned char* src = static_cast<const unsigned char*>(field);
  const size_t length = src[0] <= capacity ? src[0] : capacity;
  size_t p = 1;
  while (p <= length) {
    // A run of text bytes, up to a colour code, a zero or the end.
    size_t q = p;
    while (q <= length && src[q] != 3 && src[q] != '^' && src[q] != 0) ++q;
    if (q > p) sink(reinterpret_cast<const char*>(src + p), q - p);
    // The bound is tested first, so src[q] is never read past the field.
    if (q > length || src[q] == 0) return;
    p = q + 2;  // a colour code: its second byte is not looked at
  }
}

char* lenStringFromPlain(char* buffer) {
  size_t n = std::strlen(buffer);
  if (n > 255) n = 255;
  // Runs from the end so no byte is overwritten before it moves; "AB" and its zero become 2, 'A',
  // 'B'.
  for (size_t i = n; i > 0; --i) buffer[i] = buffer[i - 1];
  buffer[0] = static_cast<char>(static_cast<unsigned char>(n));
  return buffer;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldLetter(static_cast<unsigned char>(a[i])) !=
        foldLetter(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool equalIgnoringCase(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (foldLetter(*x) != foldLetter(*y)) return false;
    // Only zero folds to zero, so both texts end here.
    if (*x == 0) return true;
  }
}
