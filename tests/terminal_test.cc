// What a real terminal shows: the ansi stream fed to libvterm at 80 and 132
// columns, checked cell by cell against the screen map of the fixed screens.
#include <gtest/gtest.h>

#include "tests/screens.h"
#include "tests/test_support.h"
#include "tests/vterm_screen.h"

namespace {

// Runs both programs, feeds the captured output to an emulated screen of 25 rows and checks
// glyphs, colours, bold and the cursor, with rows and columns counted from 1. Most tests run once
// for each width in the list of the TerminalWidth suite; those that need data build a small BBS
// folder and name it in the BBS variable. The TerminalSafety tests put control bytes into data
// files and arguments and expect them as visible glyphs, in ansi and in text mode. Colours are the
// terminal's palette numbers, in which 4 is blue.
const int kBlue = 4;

RunResult ansiRun(const char* program, const std::vector<std::string>& args, const Env& extra = {},
                  const std::string& cwd = "") {
  // The console mode is set last, so it wins over a BBS_CONSOLE passed in extra.
  Env env = extra;
  env["BBS_CONSOLE"] = "ansi";
  return runProgram(program, args, env, cwd);
}

// Checks columns 1 to 80 at either screen width. Code page 437's \xDF must arrive as U+2580, with
// the bright part in columns 31 to 50, which matches the 30 + 20 + 30 cells of the banner row.
// Text mode passes colours = false and has its glyphs compared only.
void expectBarRow(const VtermScreen& s, int row, bool colours = true) {
  for (int col = 1; col <= 80; ++col) {
    EXPECT_EQ(s.glyph(row, col), 0x2580u) << "row " << row << " col " << col;
    if (!colours) continue;
    EXPECT_EQ(s.colour(row, col), kBlue) << "row " << row << " col " << col;
    EXPECT_EQ(s.bold(row, col), col >= 31 && col <= 50) << "row " << row << " col " << col;
  }
}

class TerminalWidth : public ::testing::TestWithParam<int> {};

TEST_P(TerminalWidth, QuorelBannerAndSyntaxScreen) {
  int cols = GetParam();
  RunResult r = ansiRun(kQuorel, {});
  // A call without arguments ends with status 1 but still prints the full screen.
  ASSERT_EQ(r.status, 1);
  VtermScreen s(25, cols);
  s.feed(r.out);
  expectBarRow(s, 1);
  EXPECT_EQ(s.rowText(2),
            " QQQuorel v1.10 \u00B7 Corrects user number discrepancies \u00B7 For Corvinel BBS v2.7");
  EXPECT_EQ(s.glyph(2, 19), 'C');
  EXPECT_EQ(s.glyph(2, 76), '7');
  EXPECT_TRUE(s.bold(2, 19));  // bright white title left in force by the first fragment
  EXPECT_EQ(s.glyph(3, 9), '-');
  EXPECT_EQ(s.glyph(3, 72), '-');
  // Index 10 is column 11: the 60 characters of kCredit end in column 70, followed by a blank and
  // the dash in column 72.
  EXPECT_EQ(s.rowText(3).substr(10), kCredit + " -");
  EXPECT_EQ(s.colour(3, 9), kBlue);
  EXPECT_TRUE(s.bold(3, 72));
  expectBarRow(s, 4);
  EXPECT_EQ(s.rowText(5), "");
  EXPECT_EQ(s.rowText(6), "Syntax:");
  EXPECT_EQ(s.rowText(8), "QUOREL [File Base] [/Unn] [/I]");
  // Printed in two fragments, so a wrong cursor move would leave a gap or overwrite letters at
  // "fix user".
  EXPECT_EQ(s.rowText(10), "File Base \u2500 Specifies which file base (area tag) to fix user numbers in.");
  EXPECT_EQ(s.rowText(11), "            Use \"*ALL*\" to fix every file base.");
  EXPECT_EQ(s.rowText(14), "/Unn      \u2500 (Optional) If user name cannot be located, specify default user");
  EXPECT_EQ(s.rowText(15), "                       number to assign it to.");
  EXPECT_EQ(s.rowText(18), "/I        \u2500 (Optional) Ignore \"Software Distribution System\" files.");
}

TEST_P(TerminalWidth, QuorelStartupRowsMarkersAndFatalPosition) {
  TempDir dir;
  // STATUS.DAT is there, USER.LST is not: the run stops on the second marker.
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(dir / "bbs/"));
  RunResult r = ansiRun(kQuorel, {"*ALL*"}, {{"BBS", dir / "bbs"}});
  ASSERT_EQ(r.status, 1);
  VtermScreen s(25, GetParam());
  s.feed(r.out);
  EXPECT_EQ(s.rowText(5), "");
  EXPECT_EQ(s.rowText(6), std::string(18, ' ') + "\u2500\u2500 Initializing QQQuorel startup routine \u2500\u2500");
  EXPECT_EQ(s.rowText(7), "");
  EXPECT_EQ(s.rowText(8), std::string(21, ' ') + "\u25A0 Retrieving information from STATUS.DAT");
  EXPECT_EQ(s.rowText(9), std::string(21, ' ') + "\u25A0 Indexing USER.LST to memory");
  EXPECT_TRUE(s.bold(8, 22));   // done
  EXPECT_FALSE(s.bold(9, 22));  // still dim
  EXPECT_EQ(s.colour(9, 22), kBlue);
  // The second marker is on row 9 and the message begins with a newline and two blanks, hence row
  // 10 with its first blinking cell in column 3.
  EXPECT_EQ(s.rowText(10), "  Could not find USER.LST");
  EXPECT_EQ(s.cell(10, 3).attrs.blink, 1u);
}

TEST_P(TerminalWidth, MissingStatusDatShowsOnRow12) {
  TempDir dir;
  // No BBS folder is passed and the working directory is empty, so STATUS.DAT cannot be found and
  // the first marker stays dim.
  RunResult r = ansiRun(kQuorel, {"*ALL*"}, {}, dir.path());
  ASSERT_EQ(r.status, 1);
  VtermScreen s(25, GetParam());
  s.feed(r.out);
  EXPECT_FALSE(s.bold(8, 22));
  EXPECT_EQ(s.rowText(12), "Could not open STATUS.DAT");
}

TEST_P(TerminalWidth, CompletedRunLeavesTheCursorOnRow11) {
  TempDir dir;
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(dir / "bbs/"));
  writeBytes(dir / "bbs/USER.LST", userLst({"Sysop"}));
  // An empty area list is no error: the run prints no heading, reassigns nothing and ends with
  // status 0.
  writeBytes(dir / "bbs/UPLOADS.DAT", {});
  RunResult r = ansiRun(kQuorel, {"*ALL*"}, {{"BBS", dir / "bbs"}});
  ASSERT_EQ(r.status, 0);
  VtermScreen s(25, GetParam());
  s.feed(r.out);
  EXPECT_TRUE(s.bold(8, 22));
  EXPECT_TRUE(s.bold(9, 22));
  EXPECT_EQ(s.rowText(10), "");
  EXPECT_EQ(s.rowText(11), "");
  // The startup leaves the cursor on row 11; the closing line begins with a newline, so it stands
  // on row 12 and its own newline ends on row 13.
  EXPECT_EQ(s.rowText(12), "QQQuorel run complete.  Reassigned 0 users.");
  EXPECT_EQ(s.cursorRow(), 13);
  EXPECT_EQ(s.cursorCol(), 1);
}

TEST_P(TerminalWidth, HalvorneBannerAndStartupRows) {
  TempDir dir;
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(dir / "bbs/"));
  writeBytes(dir / "bbs/USER.LST", userLst({"Sysop"}));
  writeBytes(dir / "bbs/BOARDS.DAT", {});
  RunResult r = ansiRun(kHalvorne, {"*ALL*"}, {{"BBS", dir / "bbs"}});
  ASSERT_EQ(r.status, 0);
  VtermScreen s(25, GetParam());
  s.feed(r.out);
  expectBarRow(s, 1);
  EXPECT_EQ(s.rowText(2),
            " HHHalvorne v1.10 \u00B7 Corrects user number discrepancies \u00B7 For Corvinel BBS v2.7");
  // Column 20 is jumped over and not printed, so it must still be blank from the cleared screen.
  EXPECT_EQ(s.glyph(2, 20), ' ');
  EXPECT_EQ(s.glyph(2, 21), 'C');
  EXPECT_EQ(s.glyph(2, 78), '7');
  expectBarRow(s, 4);
  EXPECT_EQ(s.rowText(6), std::string(17, ' ') + "\u2500\u2500 Initializing HHHalvorne startup routine \u2500\u2500");
  EXPECT_EQ(s.rowText(8), std::string(20, ' ') + "\u25A0 Retrieving information from STATUS.DAT");
  EXPECT_TRUE(s.bold(8, 21));
  EXPECT_TRUE(s.bold(9, 21));
  EXPECT_EQ(s.rowText(12), "HHHalvorne run complete.  Reassigned 0 users.");
}

TEST_P(TerminalWidth, HalvorneSyntaxScreen) {
  RunResult r = ansiRun(kHalvorne, {});
  ASSERT_EQ(r.status, 1);
  VtermScreen s(25, GetParam());
  s.feed(r.out);
  EXPECT_EQ(s.rowText(6), "Syntax:");
  EXPECT_EQ(s.rowText(8), "HALVORNE [Area Name|*ALL*]");
  // Two empty lines follow the usage line on row 8, which puts this text on row 11 and not on row
  // 10 as in Quorel's screen.
  EXPECT_EQ(s.rowText(11), " Area Name \u2500 Specifies which message base (area tag) to fix user numbers in");
  EXPECT_EQ(s.rowText(14), " *ALL*     \u2500 Fix all LOCAL bases");
  EXPECT_EQ(s.rowText(17), "       NOTE:  Every time HALVORNE processes the EMAIL base, it will turn");
}

// At 80 columns a full row touches the right edge; at 132 there is room beyond it, so output that
// counted on the terminal's own wrapping would put the following text on the wrong row.
INSTANTIATE_TEST_SUITE_P(Widths, TerminalWidth, ::testing::Values(80, 132));

TEST(TerminalSafety, ControlBytesInDataShowAsGlyphs) {
  TempDir dir;
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(dir / "bbs/"));
  writeBytes(dir / "bbs/USER.LST", userLst({"Sysop"}));
  // An area name that would clear the screen and a file name that would
  // move the cursor home, were they passed to the terminal.
  writeBytes(dir / "bbs/UPLOADS.DAT", fileAreaRec("\x1b[2J\x1b[31mEvil", "EVIL"));
  writeBytes(dir / "bbs/EVIL.DIR", concat({listingHeader(1), listingRec("\x1b[H\x07X", 1, "Nobody\x1b[5A")}));
  for (const char* mode : {"ansi", "text"}) {
    RunResult r = runProgram(kQuorel, {"evil"}, {{"BBS", dir / "bbs"}, {"BBS_CONSOLE", mode}});
    ASSERT_EQ(r.status, 0) << mode;
    // The search starts at offset 10 to pass over the program's own clear sequence at the start of
    // the output; one found later would come from the area name.
    EXPECT_EQ(r.out.find("\x1b[2J", 10), std::string::npos) << mode;
    VtermScreen s(25, 80);
    s.feed(r.out);
    expectBarRow(s, 1, std::string(mode) == "ansi");
    // ESC shows as its code page 437 glyph, the left arrow, and the rest of the sequence as plain
    // text. BEL in the file name below becomes a bullet in the same way.
    EXPECT_NE(s.rowText(11).find("Processing \u2190[2J\u2190[31mEvil #0"), std::string::npos) << mode;
    EXPECT_EQ(s.rowText(13),
              "(\u2190[H\u2022X) Could not find \"Nobody\u2190[5A\" in user list.") << mode;
    if (std::string(mode) == "ansi") {
      // The label starts in column 39: its 16 characters give a width of 33 and 24 leading blanks.
      // Column 40 is therefore inside the name, and an obeyed \x1b[31m would have turned the
      // letters after it red (1).
      EXPECT_EQ(s.colour(11, 40), 6);  // still the heading's cyan
    }
  }
}

}  // namespace

namespace {

TEST(TerminalSafety, TagsAndPartyNamesWithControlBytes) {
  TempDir dir;
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(dir / "bbs/", dir / "bbs/"));
  writeBytes(dir / "bbs/USER.LST", userLst({"Sysop"}));
  writeBytes(dir / "bbs/UPLOADS.DAT", fileAreaRec("Files", "FILES"));
  writeBytes(dir / "bbs/BOARDS.DAT", boardRec("Chat", "CHAT"));
  // If obeyed, this name would send the cursor to the top left and erase that row, which the check
  // of row 1 below would notice.
  writeBytes(dir / "bbs/CHAT.BRD", message({"Evil\x1b[1;1H\x1b[2K", 3}, {"All", 0}, "text"));
  const Env env = {{"BBS", dir / "bbs"}};
  for (const char* mode : {"ansi", "text"}) {
    Env e = env;
    e["BBS_CONSOLE"] = mode;
    const bool ansi = std::string(mode) == "ansi";
    // The carriage return at the end of the tag matters too: it must show as a note glyph and not
    // send the cursor back to column 1, where the closing quote would overwrite the message.
    RunResult tag = runProgram(kQuorel, {"\x1b[2J\x1b[Hbad\r"}, e);
    EXPECT_EQ(tag.status, 1) << mode;
    VtermScreen s(25, 80);
    s.feed(tag.out);
    expectBarRow(s, 1, ansi);
    expectBarRow(s, 4, ansi);
    EXPECT_EQ(s.rowText(12), "  Could not find area \"\u2190[2J\u2190[Hbad\u266A\"") << mode;

    // The second argument is one too many, and the message repeats it. If obeyed, \x1b[5A would
    // move the cursor from row 6 up into the banner, so the bar is checked along with the text.
    RunResult surplus = runProgram(kHalvorne, {"A", "\x1b[5A\x1b[31mx"}, e);
    VtermScreen h(25, 80);
    h.feed(surplus.out);
    expectBarRow(h, 1, ansi);
    EXPECT_EQ(h.rowText(6), "Invalid argument specified: \u2190[5A\u2190[31mx") << mode;
    EXPECT_EQ(h.rowText(8), "Syntax:") << mode;

    RunResult party = runProgram(kHalvorne, {"*ALL*"}, e);
    EXPECT_EQ(party.status, 0) << mode;
    // Each run gets a fresh screen, so nothing left by the run before can satisfy or spoil these
    // checks.
    VtermScreen p(25, 80);
    p.feed(party.out);
    expectBarRow(p, 1, ansi);
    EXPECT_EQ(p.rowText(13), "(Message #2) Could not find \"Evil\u2190[1;1H\u2190[2K\" in user list.") << mode;
    EXPECT_EQ(p.rowText(16), "HHHalvorne run complete.  Reassigned 0 users.") << mode;
  }
}

}  // namespace
