#include "common/console.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cp437.h"
#include "common/platform.h"

namespace {

const int kColumns = 80;
const int kRows = 25;
const size_t kFlushAt = 64 * 1024;

// The UTF-8 glyphs, built once from the code page's table.
struct GlyphTable {
  char utf8[256][4];
  unsigned char length[256];
  GlyphTable() {
    for (int b = 0; b < 256; ++b) {
      length[b] = static_cast<unsigned char>(cp437GlyphUtf8(static_cast<unsigned char>(b), utf8[b]));
      if (length[b] < 4) utf8[b][length[b]] = 0;
    }
  }
};
const GlyphTable gGlyphs;

enum class ParseState { kNormal, kEscape, kSequence };

struct Console {
  ConsoleMode mode = ConsoleMode::kCp437;
  bool noColor = false;
  bool interactive = false;
  size_t outLength = 0;  // bytes in gOut, not yet on standard output

  // Escape-sequence parser for program text (ansi and text modes).
  ParseState state = ParseState::kNormal;
  std::string params;

  // Cursor, 1-based (ansi and text modes).
  int column = 1;
  int row = 1;

  // Text mode: the screen, a ring of rows whose top row is screen[top],
  // and the blank rows released but not yet written.
  char screen[kRows][kColumns];
  int top = 0;
  int pendingBlankRows = 0;

  Console() { std::memset(screen, ' ', sizeof screen); }
  char* screenRow(int row) { return screen[(top + row - 1) % kRows]; }
};

Console gConsole;

// The output buffer: it is handed on once it holds kFlushAt bytes, so
// the room left over takes any single write but the largest.
const size_t kOutSize = 2 * kFlushAt;
char gOut[kOutSize];

// Hands the buffer on, then keeps or writes the bytes that did not fit.
void spill(const char* bytes, size_t count) {
  conFlush();
  if (count > kOutSize) {
    writeStandardOutput(bytes, count);
    return;
  }
  std::memcpy(gOut, bytes, count);
  gConsole.outLength = count;
}

// Appends bytes to the output.
inline void out(const char* bytes, size_t count) {
  if (count > kOutSize - gConsole.outLength) {
    spill(bytes, count);
    return;
  }
  std::memcpy(gOut + gConsole.outLength, bytes, count);
  gConsole.outLength += count;
}
inline void out(char c) { out(&c, 1); }
inline void out(const char* text) { out(text, std::strlen(text)); }

void flushIfFull() {
  if (gConsole.outLength >= kFlushAt) conFlush();
}

void appendGlyph(unsigned char byte) { out(gGlyphs.utf8[byte], gGlyphs.length[byte]); }

// Bytes as glyphs: runs of printable ASCII go out as they are.
void appendGlyphs(const char* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    size_t j = i;
    while (j < count && static_cast<unsigned char>(bytes[j]) >= 0x20 && static_cast<unsigned char>(bytes[j]) < 0x7F) ++j;
    out(bytes + i, j - i);
    if (j < count) appendGlyph(static_cast<unsigned char>(bytes[j++]));
    i = j;
  }
}

// The number of cells of a row up to its last non-blank one.
int rowLength(const char* cells) {
  int end = kColumns;
  while (end > 0 && cells[end - 1] == ' ') --end;
  return end;
}

// Text mode: a row leaves the screen and is written.
void releaseRow(char* cells) {
  int end = rowLength(cells);
  if (end == 0) {
    ++gConsole.pendingBlankRows;
  } else {
    for (; gConsole.pendingBlankRows > 0; --gConsole.pendingBlankRows) out('\n');
    appendGlyphs(cells, static_cast<size_t>(end));
    out('\n');
  }
  std::memset(cells, ' ', kColumns);
}

// Text mode: writes the rows of the screen up to the last non-blank one.
void releaseScreen() {
  int last = 0;
  for (int r = 1; r <= kRows; ++r)
    if (rowLength(gConsole.screenRow(r)) > 0) last = r;
  for (int r = 1; r <= last; ++r) releaseRow(gConsole.screenRow(r));
  gConsole.pendingBlankRows = 0;
  std::memset(gConsole.screen, ' ', sizeof gConsole.screen);
  gConsole.top = 0;
}

// The cursor moves down a row, scrolling the screen at the bottom.
void lineFeed() {
  if (gConsole.row < kRows) {
    ++gConsole.row;
    return;
  }
  if (gConsole.mode == ConsoleMode::kText) {
    releaseRow(gConsole.screenRow(1));  // the top row scrolls off, and comes back blank at the bottom
    gConsole.top = (gConsole.top + 1) % kRows;
  }
}

// Glyphs land at the cursor.  Writing into column 80 moves the cursor to
// column 1 of the next row at once.
void putGlyphs(const char* bytes, size_t count) {
  while (count > 0) {
    size_t room = static_cast<size_t>(kColumns - gConsole.column + 1);
    size_t n = count < room ? count : room;
    if (gConsole.mode == ConsoleMode::kText)
      std::memcpy(gConsole.screenRow(gConsole.row) + gConsole.column - 1, bytes, n);
    else
      appendGlyphs(bytes, n);
    gConsole.column += static_cast<int>(n);
    if (gConsole.column > kColumns) {
      gConsole.column = 1;
      if (gConsole.mode == ConsoleMode::kAnsi) out("\r\n", 2);
      lineFeed();
    }
    bytes += n;
    count -= n;
  }
}

void newLine() {
  if (gConsole.mode == ConsoleMode::kAnsi) out('\n');
  gConsole.column = 1;
  lineFeed();
}

int firstParameter(const char* params, size_t length, int fallback) {
  if (length == 0) return fallback;
  int v = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = params[i];
    if (c < '0' || c > '9') break;
    if (v < 10000) v = v * 10 + (c - '0');
  }
  return v;
}

// A complete escape sequence ESC [ params final from program text.
void carryOut(const char* params, size_t length, char final) {
  switch (final) {
    case 'A':
      if (gConsole.row > 1) --gConsole.row;
      break;
    case 'C': {
      int n = firstParameter(params, length, 1);
      gConsole.column = gConsole.column + n > kColumns ? kColumns : gConsole.column + n;
      break;
    }
    default:
      break;
  }
  if (gConsole.mode == ConsoleMode::kAnsi && !(final == 'm' && gConsole.noColor)) {
    out("\x1b[", 2);
    out(params, length);
    out(final);
  }
}

void programByte(unsigned char c) {
  switch (gConsole.state) {
    case ParseState::kNormal:
      if (c == 0x1b)
        gConsole.state = ParseState::kEscape;
      else if (c == '\n')
        newLine();
      else
        putGlyphs(reinterpret_cast<const char*>(&c), 1);
      return;
    case ParseState::kEscape:
      if (c == '[') {
        gConsole.state = ParseState::kSequence;
        gConsole.params.clear();
      } else {
        gConsole.state = ParseState::kNormal;
      }
      return;
    case ParseState::kSequence:
      if ((c >= '0' && c <= '9') || c == ';') {
        gConsole.params += static_cast<char>(c);
      } else {
        gConsole.state = ParseState::kNormal;
        carryOut(gConsole.params.data(), gConsole.params.size(), static_cast<char>(c));
      }
      return;
  }
}

// Whether text equals word (lower case) in any letter case.
bool sameWord(const std::string& text, const char* word) {
  if (text.size() != std::strlen(word)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool consoleSetup() {
  const char* value = environmentValue("BBS_CONSOLE");
  std::string v = value ? value : "";
  bool terminal = standardOutputIsTerminal();
  ConsoleMode mode;
  if (sameWord(v, "cp437")) {
    mode = ConsoleMode::kCp437;
  } else if (sameWord(v, "ansi")) {
    mode = ConsoleMode::kAnsi;
    // A terminal asked for by name gets its sequences carried out too (on
    // Windows the console's virtual-terminal mode is switched on).
    if (terminal) standardOutputTakesSequences();
  } else if (sameWord(v, "text")) {
    mode = ConsoleMode::kText;
  } else if (v.empty() || sameWord(v, "auto")) {
    // The screen is 80 columns: a narrower terminal would fold every row,
    // so it gets the plain rows.  One that reports no width counts as 80.
    int columns = terminal ? standardOutputColumns() : 0;
    bool wide = columns == 0 || columns >= kColumns;
    mode = terminal && wide && standardOutputTakesSequences() ? ConsoleMode::kAnsi : ConsoleMode::kText;
  } else {
    const char line[] = "BBS_CONSOLE must be one of: cp437, ansi, text, auto.\n";
    writeStandardOutput(line, sizeof line - 1);
    return false;
  }
  const char* noColor = environmentValue("NO_COLOR");
  consoleSetupMode(mode, noColor && *noColor);
  gConsole.interactive = terminal;
  return true;
}

void consoleSetupMode(ConsoleMode mode, bool noColor) {
  gConsole = Console();
  gConsole.mode = mode;
  gConsole.noColor = noColor;
  setStandardOutputExact(mode == ConsoleMode::kCp437);
}

ConsoleMode consoleMode() { return gConsole.mode; }

void conWrite(const char* text, size_t count) {
  if (gConsole.mode == ConsoleMode::kCp437) {
    out(text, count);
  } else {
    size_t i = 0;
    while (i < count) {
      if (gConsole.state != ParseState::kNormal) {
        programByte(static_cast<unsigned char>(text[i++]));
        continue;
      }
      size_t j = i;
      while (j < count && text[j] != '\x1b' && text[j] != '\n') ++j;
      putGlyphs(text + i, j - i);
      i = j;
      if (i >= count) break;
      if (text[i] == '\n') {
        newLine();
        ++i;
        continue;
      }
      // A whole sequence inside the fragment is carried out at once; one
      // that runs past its end goes through the byte parser.
      size_t k = i + 2;
      while (k < count && ((text[k] >= '0' && text[k] <= '9') || text[k] == ';')) ++k;
      if (i + 1 < count && text[i + 1] == '[' && k < count) {
        carryOut(text + i + 2, k - i - 2, text[k]);
        i = k + 1;
      } else {
        programByte(static_cast<unsigned char>(text[i++]));
      }
    }
  }
  if (gConsole.interactive && gConsole.state == ParseState::kNormal)
    conFlush();
  else
    flushIfFull();
}

void conWrite(const char* text) { conWrite(text, std::strlen(text)); }
void conWrite(const std::string& text) { conWrite(text.data(), text.size()); }

void conData(const char* text, size_t count) {
  if (gConsole.mode == ConsoleMode::kCp437)
    out(text, count);
  else
    putGlyphs(text, count);
  flushIfFull();
}

void conData(const char* text) { conData(text, std::strlen(text)); }
void conData(const std::string& text) { conData(text.c_str()); }

void conNumber(long long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (value < 0) *--p = '-';
  conWrite(p, static_cast<size_t>(digits + sizeof digits - p));
}

void conVprintf(const char* fmt, va_list args) {
  const char* literal = fmt;
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    conWrite(literal, static_cast<size_t>(p - literal));
    ++p;
    int longs = 0;
    while (*p == 'l') {
      ++longs;
      ++p;
    }
    switch (*p) {
      case 's':
        conData(va_arg(args, const char*));
        break;
      case 'd':
        conNumber(longs == 0 ? va_arg(args, int)
                  : longs == 1 ? va_arg(args, long)
                               : va_arg(args, long long));
        break;
      case 'u':
        conNumber(longs == 0 ? va_arg(args, unsigned)
                  : longs == 1 ? static_cast<long long>(va_arg(args, unsigned long))
                               : static_cast<long long>(va_arg(args, unsigned long long)));
        break;
      case '%':
        conWrite("%", 1);
        break;
      default:
        if (*p == '\0') return;  // a lone % at the end
        break;
    }
    ++p;
    literal = p;
  }
  conWrite(literal, static_cast<size_t>(p - literal));
}

void conPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  conVprintf(fmt, args);
  va_end(args);
}

void conClear() {
  if (gConsole.mode == ConsoleMode::kText) releaseScreen();
  if (gConsole.mode != ConsoleMode::kText) out("\x1b[2J\x1b[H");
  gConsole.column = 1;
  gConsole.row = 1;
}

void conGoto(int column, int row) {
  if (gConsole.mode != ConsoleMode::kText) {
    char seq[32];
    std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    out(seq);
  }
  gConsole.column = column < 1 ? 1 : column > kColumns ? kColumns : column;
  gConsole.row = row < 1 ? 1 : row > kRows ? kRows : row;
}

void conFlush() {
  if (gConsole.outLength == 0) return;
  const size_t length = gConsole.outLength;
  gConsole.outLength = 0;
  writeStandardOutput(gOut, length);
}

void conFinish() {
  if (gConsole.mode == ConsoleMode::kText) releaseScreen();
  conFlush();
}

