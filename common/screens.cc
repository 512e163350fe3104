/*
 * Draws the fixed screens by sending code page 437 text and ANSI sequences to the console, with no
 * state of its own but the cursor it leaves behind. Rows are often written in two parts: the first
 * ends in a newline, the next goes up one row and right by a fixed count to carry on where the
 * text stopped. Those counts hold only while the texts before them keep their lengths. The two
 * programs differ in columns, spaces and resets, so their branches are not interchangeable.
 */
#include "common/screens.h"

#include "common/console.h"

namespace {

#define FG_BLUE "\x1b[0;34m"
#define BRIGHT "\x1b[1m"

std::string repeated(const char* glyph, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += glyph;
  return s;
}

// The banner's credit text, centred in its 60 columns.
std::string creditText() {
  const std::string text = "Repairs the user numbers stored in the BBS data files";
  // The 53 characters get (60 - 53) / 2 = 3 blanks on the left and the remaining 4 on the right.
  // The sizes are unsigned, so a text longer than 60 would wrap round to a huge count.
  size_t left = (60 - text.size()) / 2;
  return std::string(left, ' ') + text + std::string(60 - left - text.size(), ' ');
}

void printBarRow() {
  // 30 + 20 + 9 = 59 glyphs. The row's last 21 columns are filled by the bars text in printBanner,
  // which starts from the row this newline leaves.
  conWrite(FG_BLUE + repeated(GLYPH_BAR, 30) + BRIGHT + repeated(GLYPH_BAR, 20) + FG_BLUE + repeated(GLYPH_BAR, 9) +
           "\n");
}

}  // namespace

void printBanner(Screen program) {
  const bool q = program == Screen::kQuorel;
  printBarRow();
  // Goes back up to the bar row, skips its 59 glyphs and adds 21 to reach column 80. No newline
  // follows the glyphs: the text after them gets to the next row by the wrap of an 80 column
  // screen.
  const std::string bars = "\x1b[A\x1b[59C" + repeated(GLYPH_BAR, 21);
  if (q) {
    conWrite(bars + " Q\x1b[1mQ\x1b[36mQuorel \x1b[0;33mv\x1b[1m" BBS_VERSION " \x1b[30m" GLYPH_DOT " \x1b[37m\n");
    // The count 18 fits a BBS_VERSION of four characters. With a longer one this text would
    // overwrite the end of the row's first part. Halvorne's 20 below depends on the length in the
    // same way.
    conWrite("\x1b[A\x1b[18CCorrects user number discrepancies \x1b[30m" GLYPH_DOT " \x1b[0;36mFor Corvinel BBS v2.\n");
    conWrite("\x1b[A\x1b[75C7\n");
  } else {
    conWrite(bars + " H\x1b[1mH\x1b[36mHalvorne \x1b[0;33mv\x1b[1m" BBS_VERSION " \x1b[30m" GLYPH_DOT "\n");
    conWrite("\x1b[A\x1b[20C\x1b[37mCorrects user number discrepancies \x1b[30m" GLYPH_DOT
             " \x1b[0;36mFor Corvinel BB\n");
    conWrite("\x1b[A\x1b[72CS v2.7\n");
  }
  conWrite("\x1b[8C\x1b[1;34m- " ATTR_RESET);
  conWrite(creditText());
  conWrite("\n");
  // The 8 columns skipped, the dash and blank, and the 60 of the credit text end at column 70, so
  // this blank and dash land in columns 71 and 72.
  conWrite("\x1b[A\x1b[70C \x1b[1;34m-\n");
  printBarRow();
  conWrite(bars + ATTR_RESET "\n");
}

void printStartupRows(Screen program) {
  if (program == Screen::kQuorel) {
    conWrite("\x1b[18C\x1b[1;37m" GLYPH_RULE GLYPH_RULE " \x1b[0;36mInitializing \x1b[34mQ\x1b[1mQ\x1b[36mQuorel "
             "\x1b[0;36mstartup rout\n");
    conWrite("\x1b[A\x1b[55Cine \x1b[1;37m" GLYPH_RULE GLYPH_RULE "\n");
    conWrite("\n");
    conWrite("\x1b[21C" FG_BLUE GLYPH_MARK " \x1b[37mRetrieving information from STATUS.DAT\n");
    conWrite("\x1b[21C\x1b[34m" GLYPH_MARK " \x1b[37mIndexing USER.LST to memory\n");
    conWrite(ATTR_RESET "\n");
  } else {
    conWrite("\x1b[17C\x1b[1;37m" GLYPH_RULE GLYPH_RULE " \x1b[0;36mInitializing \x1b[34mH\x1b[1mH\x1b[36mHalvorne "
             "\x1b[0;36mstartup ro\n");
    conWrite("\x1b[A\x1b[54Cutine \x1b[1;37m" GLYPH_RULE GLYPH_RULE "\n");
    conWrite("\n");
    conWrite("\x1b[20C" FG_BLUE GLYPH_MARK " \x1b[37mRetrieving information from STATUS.DAT\n");
    conWrite("\x1b[20C\x1b[34m" GLYPH_MARK " \x1b[37mIndexing USER.LST to memory\n");
    conWrite("\n");
  }
}

// Must agree with printStartupRows, which skips 21 columns for Quorel and 20 for Halvorne before
// it draws a marker.
int markerColumn(Screen program) { return program == Screen::kQuorel ? 22 : 21; }

// Draws over the marker at the cursor, so the caller has to be on it already. The glyph moves the
// cursor one column on, and conGoto brings it back.
void printMarkerDone(Screen program, int row) {
  conWrite(ATTR_MARK_DONE GLYPH_MARK);
  conGoto(markerColumn(program), row);
}

void printAreaHeading(const std::string& label) { printAreaHeading(label.data(), label.size()); }

void printAreaHeading(const char* label, size_t length) {
  static const char kBlanks[] = "                                        ";  // 40, more than a heading needs
  // The fixed part takes 17 columns: two rules, a blank, "Processing ", a blank and two rules. A
  // label of 10 gives width 27 and d = 53, so 26 blanks and one more for the odd column. From a
  // label of 63 on there are none.
  long width = 17 + static_cast<long>(length);
  long d = 80 - width;
  long blanks = d / 2 > 0 ? d / 2 : 0;
  if (d > 0 && d % 2 == 1) ++blanks;
  conWrite(kBlanks, static_cast<size_t>(blanks));
  conWrite(ATTR_RESET GLYPH_RULE GLYPH_RULE " \x1b[36mProcessing \x1b[1m");
  conData(label, length);
  conWrite(" " ATTR_RESET GLYPH_RULE GLYPH_RULE "\n\n");
  conFlush();
}

void printClosingLine(Screen program, long long count) {
  if (program == Screen::kQuorel) {
    conWrite("\n" FG_BLUE "Q\x1b[1mQ\x1b[36mQuorel \x1b[37mrun complete.  Reassigned \x1b[33m");
    conNumber(count);
    conWrite(count == 1 ? " \x1b[37muser." ATTR_RESET "\n" : " \x1b[37musers." ATTR_RESET "\n");
  } else if (count == 1) {
    conWrite("\n" ATTR_RESET FG_BLUE "H\x1b[1mH\x1b[36mHalvorne \x1b[37mrun complete.  Reassigned \x1b[33m1");
    conWrite(" \x1b[37muser." ATTR_RESET "\n");
  } else {
    conWrite("\n" ATTR_RESET FG_BLUE "H\x1b[1mH\x1b[36mHalvorne \x1b[37mrun complete.  Reassigned \x1b[33m");
    conNumber(count);
    conWrite(" \x1b[37musers." ATTR_RESET "\n");
  }
}

// Ends without a newline or a reset, as the report line goes on in the same row. There is no blank
// after the bracket either: Quorel's report texts begin with one, while Halvorne's label below
// brings its own.
void printFileLabel(const char* fileName, size_t length) {
  conWrite("\x1b[1;30m(" ATTR_RESET);
  conData(fileName, length);
  conWrite("\x1b[1;30m)");
}

void printMessageLabel(long messageNumber) {
  conWrite("\x1b[1;30m(" ATTR_RESET "Message #\x1b[1m");
  conNumber(messageNumber);
  conWrite("\x1b[30m) ");
}

void printReassigned(Screen program, const char* name, long oldNumber, long newNumber) {
  conWrite(program == Screen::kQuorel ? " \x1b[34mReassigned user " FG_BLUE "\"\x1b[1;37m"
                                      : "\x1b[34mReassigned user " FG_BLUE "\"\x1b[1;37m");
  conData(name);
  conWrite(" #");
  conNumber(oldNumber);
  conWrite(FG_BLUE "\" \x1b[1mto account \x1b[37m#");
  conNumber(newNumber);
  conWrite(program == Screen::kQuorel ? "\n" : ATTR_RESET "\n");
}

void printNotFound(Screen program, const char* name) {
  conWrite(program == Screen::kQuorel ? " \x1b[31mCould not find \x1b[0;31m\"\x1b[1m"
                                      : "\x1b[31mCould not find \x1b[0;31m\"\x1b[1m");
  conData(name);
  conWrite("\x1b[0;31m\" \x1b[1min user list." ATTR_RESET "\n");
}

void printAssigning(Screen program, const char* name, long userNumber) {
  conWrite(program == Screen::kQuorel ? "\x1b[17C\x1b[1;34mAssigning file to " FG_BLUE "\"\x1b[1;37m"
                                      : "\x1b[17C\x1b[1;34mAssigning message to " FG_BLUE "\"\x1b[1;37m");
  conData(name);
  conWrite(" #");
  conNumber(userNumber);
  conWrite(FG_BLUE "\"" ATTR_RESET "\n");
}

void printSkippingDistribution() { conWrite(" \x1b[33mSkipping Software Distribution System file." ATTR_RESET "\n"); }
