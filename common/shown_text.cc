/*
 * Turns names and paths into text a terminal can show, copying what is printable and writing the
 * rest as \xNN, so no control byte reaches the output. Both functions build a new string and
 * accept any bytes, zero bytes included.
 */
#include "common/shown_text.h"

#include <cstdio>

#include "common/cp437.h"
#include "common/platform.h"

namespace {

void escapeByte(unsigned char b, std::string* out) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  *out += buf;
}

}  // namespace

std::string shownDosText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      escapeByte(b, &out);
    } else if (b < 0x80) {
      out += c;
    } else {
      char glyph[3];
      out.append(glyph, static_cast<size_t>(cp437GlyphUtf8(b, glyph)));
    }
  }
  return out;
}

std::string shownHostText(const std::string& bytes) {
  if (hostNamesAreCp437()) return shownDosText(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    unsigned cp = 0;
    const size_t n = utf8SequenceAt(bytes, i, &cp);
    // The bytes C2 9B are well formed but mean U+009B, a control, so they come out as \xc2\x9b. A
    // malformed sequence gives up one byte, and decoding starts again at the next.
    if (n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      // A control, or a malformed sequence: each of its bytes escaped.
      const size_t k = n == 0 ? 1 : n;
      for (size_t j = 0; j < k; ++j) escapeByte(static_cast<unsigned char>(bytes[i + j]), &out);
      i += k;
      continue;
    }
    out.append(bytes, i, n);
    i += n;
  }
  return out;
}
