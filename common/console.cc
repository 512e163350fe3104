#include "common/console.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform.h"

namespace {

const int kColumns = 80;
const int kRows = 25;
const size_t kFlushAt = 64 * 1024;

// Code page 437 as Unicode code points: every byte has a glyph.
const unsigned short kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The UTF-8 glyphs, built once from the table above.
struct GlyphTable {
  char utf8[256][4];
  unsigned char length[256];
  GlyphTable() {
    for (int b = 0; b < 256; ++b) {
      unsigned cp = kCp437[b];
      char* o = utf8[b];
      length[b] = static_cast<unsigned char>(cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3);
      if (cp < 0x80) {
        o[0] = static_cast<char>(cp);
        o[1] = 0;
      } else if (cp < 0x800) {
        o[0] = static_cast<char>(0xC0 | (cp >> 6));
        o[1] = static_cast<char>(0x80 | (cp & 0x3F));
        o[2] = 0;
      } else {
        o[0] = static_cast<char>(0xE0 | (cp >> 12));
        o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<char>(0x80 | (cp & 0x3F));
        o[3] = 0;
      }
    }
  }
};
const GlyphTable gGlyphs;

enum class ParseState { kNormal, kEscape, kSequence };

struct Console {
  ConsoleMode mode = ConsoleMode::kCp437;
  bool noColor = false;
  bool interactive = false;
  std::string out;  // bytes not yet on standard output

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

void flushIfFull() {
  if (gConsole.out.size() >= kFlushAt) conFlush();
}

void appendGlyph(unsigned char byte) {
  gConsole.out.append(gGlyphs.utf8[byte], gGlyphs.length[byte]);
}

// Bytes as glyphs: runs of printable ASCII go out as they are.
void appendGlyphs(const char* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    size_t j = i;
    while (j < count && static_cast<unsigned char>(bytes[j]) >= 0x20 && static_cast<unsigned char>(bytes[j]) < 0x7F) ++j;
    gConsole.out.append(bytes + i, j - i);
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
    gConsole.out.append(static_cast<size_t>(gConsole.pendingBlankRows), '\n');
    gConsole.pendingBlankRows = 0;
    appendGlyphs(cells, static_cast<size_t>(end));
    gConsole.out += '\n';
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
      if (gConsole.mode == ConsoleMode::kAnsi) gConsole.out += "\r\n";
      lineFeed();
    }
    bytes += n;
    count -= n;
  }
}

void newLine() {
  if (gConsole.mode == ConsoleMode::kAnsi) gConsole.out += '\n';
  gConsole.column = 1;
  lineFeed();
}

int firstParameter(const std::string& params, int fallback) {
  if (params.empty()) return fallback;
  int v = 0;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    if (v < 10000) v = v * 10 + (c - '0');
  }
  return v;
}

// A complete escape sequence ESC [ params final from program text.
void carryOut(char final) {
  const std::string& p = gConsole.params;
  switch (final) {
    case 'A':
      if (gConsole.row > 1) --gConsole.row;
      break;
    case 'C': {
      int n = firstParameter(p, 1);
      gConsole.column = gConsole.column + n > kColumns ? kColumns : gConsole.column + n;
      break;
    }
    default:
      break;
  }
  if (gConsole.mode == ConsoleMode::kAnsi && !(final == 'm' && gConsole.noColor)) {
    gConsole.out += "\x1b[";
    gConsole.out += p;
    gConsole.out += final;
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
        carryOut(static_cast<char>(c));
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
}

ConsoleMode consoleMode() { return gConsole.mode; }

void conWrite(const char* text, size_t count) {
  if (gConsole.mode == ConsoleMode::kCp437) {
    gConsole.out.append(text, count);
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
        gConsole.params.assign(text + i + 2, k - i - 2);
        carryOut(text[k]);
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

void conData(const char* text) {
  if (gConsole.mode == ConsoleMode::kCp437)
    gConsole.out += text;
  else
    putGlyphs(text, std::strlen(text));
  flushIfFull();
}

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
  if (gConsole.mode != ConsoleMode::kText) gConsole.out += "\x1b[2J\x1b[H";
  gConsole.column = 1;
  gConsole.row = 1;
}

void conGoto(int column, int row) {
  if (gConsole.mode != ConsoleMode::kText) {
    char seq[32];
    std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    gConsole.out += seq;
  }
  gConsole.column = column < 1 ? 1 : column > kColumns ? kColumns : column;
  gConsole.row = row < 1 ? 1 : row > kRows ? kRows : row;
}

void conFlush() {
  if (gConsole.out.empty()) return;
  writeStandardOutput(gConsole.out.data(), gConsole.out.size());
  gConsole.out.clear();
}

void conFinish() {
  if (gConsole.mode == ConsoleMode::kText) releaseScreen();
  conFlush();
}

