// A real terminal emulator (libvterm) fed with a program's output as a
// terminal driver delivers it: every line feed arrives as CR LF.
#ifndef TESTS_VTERM_SCREEN_H
#define TESTS_VTERM_SCREEN_H

#include <vterm.h>

#include <string>

// The object owns vt_ and frees it on destruction; screen_ belongs to vt_ and is never freed
// separately.
class VtermScreen {
 public:
  VtermScreen(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    // Must be set before any feed(), or multi-byte characters would be taken byte by byte.
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // A hard reset, which libvterm needs before the screen is first used.
    vterm_screen_reset(screen_, 1);
  }
  ~VtermScreen() { vterm_free(vt_); }

  void feed(const std::string& bytes) {
    std::string cooked;
    for (char c : bytes) {
      // Without the CR, a line feed would move down but keep the column, so text would step
      // rightwards.
      if (c == '\n') cooked += '\r';
      cooked += c;
    }
    vterm_input_write(vt_, cooked.data(), cooked.size());
  }

  // 1-based row and column.
  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell c;
    VTermPos pos{row - 1, col - 1};
    vterm_screen_get_cell(screen_, pos, &c);
    return c;
  }
  uint32_t glyph(int row, int col) const {
    uint32_t ch = cell(row, col).chars[0];
    // A cell never written holds 0; it reads as a space, so rowText() can trim it.
    return ch == 0 ? ' ' : ch;
  }
  bool bold(int row, int col) const { return cell(row, col).attrs.bold; }
  int colour(int row, int col) const {
    VTermScreenCell c = cell(row, col);
    // -1 is the default foreground, -2 a colour given as RGB; anything else is a palette index.
    if (VTERM_COLOR_IS_DEFAULT_FG(&c.fg)) return -1;
    return VTERM_COLOR_IS_INDEXED(&c.fg) ? c.fg.indexed.idx : -2;
  }
  // The row as UTF-8 text, trailing blanks removed.
  std::string rowText(int row) const {
    std::string s;
    for (int col = 1; col <= cols_; ++col) appendUtf8(&s, glyph(row, col));
    size_t end = s.find_last_not_of(' ');
    // "ab" followed by blanks gives end = 1 and so two characters; an all-blank row gives an empty
    // string.
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
  }
  // 1-based cursor position.
  int cursorRow() const { return cursor().row + 1; }
  int cursorCol() const { return cursor().col + 1; }

 private:
  VTermPos cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  // U+2500, for example, takes the last branch and becomes E2 94 80.
  static void appendUtf8(std::string* s, uint32_t cp) {
    if (cp < 0x80) {
      *s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *s += static_cast<char>(0xC0 | (cp >> 6));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *s += static_cast<char>(0xE0 | (cp >> 12));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  int rows_, cols_;
  VTerm* vt_;
  VTermScreen* screen_;
};

#endif  // TESTS_VTERM_SCREEN_H
