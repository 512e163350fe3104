// The console layer in its three modes, the area heading, the fatal exit
// and the closing lines.
#include <gtest/gtest.h>

#include "common/console.h"
#include "common/run_course.h"
#include "common/screens.h"
#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

// Runs body in a child process, so a body that ends the program ends just the child. The final
// conFinish and the status 0 are reached only when body returns.
RunResult inMode(ConsoleMode mode, const std::function<void()>& body, bool noColor = false) {
  return runInChild([&] {
    consoleSetupMode(mode, noColor);
    body();
    conFinish();
    return 0;
  });
}

TEST(AreaHeading, CentresWithTheOddColumnOnTheLeft) {
  // Apart from the label the heading takes 17 columns: 14 up to the label and 3 after it. A label
  // of 10 leaves 80 - 27 = 53 blanks, of which 27 go left; 11 leaves 52, so 26. At 63 the row is
  // exactly full, and longer labels get no blanks rather than a negative count.
  struct Case {
    size_t labelLength;
    size_t blanks;
  } cases[] = {{10, 27}, {11, 26}, {63, 0}, {64, 0}, {300, 0}};
  for (const Case& c : cases) {
    std::string label(c.labelLength, 'L');
    RunResult r = inMode(ConsoleMode::kCp437, [&] { printAreaHeading(label); });
    EXPECT_EQ(r.out, std::string(c.blanks, ' ') + "\x1b[0m\xC4\xC4 \x1b[36mProcessing \x1b[1m" + label +
                         " \x1b[0m\xC4\xC4\n\n")
        << "label of " << c.labelLength;
  }
}

TEST(AreaHeading, GeneralOneFillsColumns28To54) {
  RunResult r = inMode(ConsoleMode::kText, [] { printAreaHeading("General #1"); });
  // 27 blanks and a heading of 27 columns end at column 54. The empty row that follows the heading
  // in CP437 mode is not written here, being the last on the screen.
  EXPECT_EQ(r.out, asWritten(std::string(27, ' ') + "\u2500\u2500 Processing General #1 \u2500\u2500\n"));
}

TEST(ReportFatal, PrintsInBlinkingRedAndExitsWithOne) {
  RunResult r = inMode(ConsoleMode::kCp437, [] {
    conWrite("before");
    RunContext ctx;
    // Ends the child here, so inMode's conFinish is not reached: both the earlier text and the
    // message have to come out on the fatal path itself.
    reportFatal(ctx, "Could not open %s", "C:\\BBS\\MSGS\\GENERAL.BRD");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "before\n  \x1b[0;1;5;31mCould not open C:\\BBS\\MSGS\\GENERAL.BRD\x1b[0m\n");
}

TEST(ReportFatal, TakesTextsOfAnyLength) {
  // Compared in full below, so a message cut to some fixed buffer size would fail.
  std::string longPath(5000, 'p');
  RunResult r = inMode(ConsoleMode::kCp437, [&] {
    RunContext ctx;
    reportFatal(ctx, "Could not open %s", longPath.c_str());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, fatal("Could not open " + longPath));
}

TEST(ClosingLine, SingularOnlyForExactlyOne) {
  // 0 and 2 lie on either side of the singular, and 40000 is more than a signed 16-bit count can
  // hold.
  for (long long n : {0LL, 1LL, 2LL, 40000LL}) {
    RunResult q = inMode(ConsoleMode::kCp437, [&] { printClosingLine(Screen::kQuorel, n); });
    EXPECT_EQ(q.out, quorelClosing(n));
    RunResult h = inMode(ConsoleMode::kCp437, [&] { printClosingLine(Screen::kHalvorne, n); });
    EXPECT_EQ(h.out, halvorneClosing(n));
  }
}

TEST(Cp437Mode, PassesEveryByteAndPlacesTheCursorAsAnsi) {
  RunResult r = inMode(ConsoleMode::kCp437, [] {
    conClear();
    conWrite("\x1b[1mA\xDF\n");
    conData("\x1b[2Jname\x01");
    // Column first, then row, while the ANSI sequence has the row first: this gives ESC[8;22H.
    conGoto(22, 8);
    conPrintf("#%d %s %u%%", -5, "x\x1b", 65535u);
  });
  EXPECT_EQ(r.out, std::string("\x1b[2J\x1b[H\x1b[1mA\xDF\n\x1b[2Jname\x01\x1b[8;22H#-5 x\x1b 65535%"));
}

TEST(TextMode, DrawsTheScreenAsPlainRows) {
  RunResult r = inMode(ConsoleMode::kText, [] {
    conClear();
    conWrite("\x1b[0;34m" + rep("\xDF", 59) + "\n");  // 59 bars, then the row goes on at 60
    // Goes back up to the first row and right to column 60, where 21 more bars fill it to 80. The
    // text after them therefore wraps to the start of the second row.
    conWrite("\x1b[A\x1b[59C" + rep("\xDF", 21) + "tail\n");
    conWrite("\n\x1b[5Cfive\n");
    // Column 3 of row 2 holds the i of "tail", so the X turns it into "taXl".
    conGoto(3, 2);
    conWrite("X");
  });
  EXPECT_EQ(r.out, asWritten(rep("\u2580", 80) + "\n" + "taXl\n" + "\n" + "     five\n"));
}

TEST(TextMode, RowsScrolledOffAreReleasedAndBlankRowsBetweenKept) {
  RunResult r = inMode(ConsoleMode::kText, [] {
    // Passes 0, 3, 6 and so on up to 39 write text, each followed by two empty rows except the
    // last. Those empty rows must survive when the screen scrolls.
    for (int i = 0; i < 40; ++i) conWrite(i % 3 ? "\n" : "row\n");
  });
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += i % 3 ? "\n" : "row\n";
  // Trailing empty rows are not written.
  while (expected.size() >= 2 && expected.substr(expected.size() - 2) == "\n\n") expected.pop_back();
  EXPECT_EQ(r.out, expected);
}

TEST(TextMode, DataControlBytesAreGlyphs) {
  RunResult r = inMode(ConsoleMode::kText, [] { conData("a\x1b[2Jb\n\x07"); });
#ifdef _WIN32
  // Code page 437 has these glyphs only on the control bytes themselves:
  // written to a pipe they are their plain stand-ins.
  EXPECT_EQ(r.out, "a<[2Jb#*\n");
#else
  // The escape byte becomes an arrow, and the newline and bell inside the data become glyphs too.
  // Only the final newline is real: it ends the row.
  EXPECT_EQ(r.out, "a\u2190[2Jb\u25D9\u2022\n");
#endif
}

TEST(AnsiMode, GlyphsAsUtf8AndTheWrapMadeImmediate) {
  RunResult r = inMode(ConsoleMode::kAnsi, [] {
    conWrite(rep("\xDF", 80) + "\n");
    conWrite("\x1b[1mx\n");
  });
  // After 80 columns a terminal may hold the cursor at the edge until the next character. The CR
  // LF forces the wrap at once, so the written newline then moves down one more row and leaves an
  // empty one.
  EXPECT_EQ(r.out, asWritten(rep("\u2580", 80)) + "\r\n\n\x1b[1mx\n");
}

TEST(AnsiMode, DataNeverActsOnTheTerminal) {
  RunResult r = inMode(ConsoleMode::kAnsi, [] { conData("\x1b[31mred\x0d\x0a\x08"); });
#ifdef _WIN32
  EXPECT_EQ(r.out, "<[31mred?##");  // the stand-ins, as above
#else
  // Carriage return, line feed and backspace come out as three glyphs in that order, and no escape
  // byte reaches the terminal.
  EXPECT_EQ(r.out, "\u2190[31mred\u266A\u25D9\u25D8");
#endif
}

TEST(AnsiMode, NoColorDropsAttributesButKeepsCursorMovement) {
  RunResult r = inMode(ConsoleMode::kAnsi, [] { conWrite("\x1b[0;1;34mA\x1b[A\x1b[5CB"); conGoto(2, 3); },
                       /*noColor=*/true);
  // All three attributes of the first sequence and the sequence itself are gone, while up, right
  // and the absolute move stay, or the text would land elsewhere.
  EXPECT_EQ(r.out, "A\x1b[A\x1b[5CB\x1b[3;2H");
}

TEST(ConsoleSetup, RefusesAnUnknownModeWithOneLine) {
  RunResult r = runProgram(kQuorel, {"*ALL*"}, {{"BBS_CONSOLE", "vga"}});
  EXPECT_EQ(r.status, 1);
  // The whole output is this line: although *ALL* is a valid argument, the run stops before any
  // banner is drawn.
  EXPECT_EQ(r.out, "BBS_CONSOLE must be one of: cp437, ansi, text, auto.\n");
}

// The syntax screen of a run without arguments, in a mode named in lower
// case, through a pipe: what every other way of choosing that mode must give.
std::string syntaxScreenIn(const char* mode) {
  RunResult r = runProgram(kQuorel, {}, {{"BBS_CONSOLE", mode}});
  EXPECT_EQ(r.status, 1);
  return r.out;
}

TEST(ConsoleSetup, ModesAreTakenInAnyLetterCase) {
  const std::string cp437 = syntaxScreenIn("cp437"), ansi = syntaxScreenIn("ansi"),
                    text = syntaxScreenIn("text");
  // The three differ, so each case below shows which mode was chosen.
  ASSERT_NE(cp437, ansi);
  ASSERT_NE(ansi, text);
  ASSERT_NE(cp437, text);
  struct Case {
    const char* value;
    // Points to one of the screens captured above. Auto expects the text screen because the child
    // writes to a pipe, not a terminal.
    const std::string* expected;
  } cases[] = {{"CP437", &cp437}, {"Cp437", &cp437}, {"Ansi", &ansi}, {"ANSI", &ansi},
               {"TEXT", &text},   {"tExT", &text},   {"Auto", &text}, {"AUTO", &text}};
  for (const Case& c : cases) {
    RunResult r = runProgram(kQuorel, {}, {{"BBS_CONSOLE", c.value}});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.out, *c.expected) << c.value;
  }
  // Near misses: the value must match as a whole, with no blanks trimmed, no punctuation skipped
  // and no match on a mere beginning.
  for (const char* wrong : {"ansi ", " text", "cp-437", "autoo"}) {
    RunResult r = runProgram(kQuorel, {}, {{"BBS_CONSOLE", wrong}});
    EXPECT_EQ(r.status, 1) << wrong;
    EXPECT_EQ(r.out, "BBS_CONSOLE must be one of: cp437, ansi, text, auto.\n") << "[" << wrong << "]";
  }
}

// auto on a terminal: ansi from 80 columns on and on one that reports no
// width, the plain rows on a narrower one.  Unset is auto.
#ifndef _WIN32  // pseudo-terminals
TEST(ConsoleSetup, AutoFollowsTheTerminalWidth) {
  const std::string ansi = syntaxScreenIn("ansi"), text = syntaxScreenIn("text");
  struct Case {
    int columns;
    const std::string* expected;
  } cases[] = {{60, &text}, {79, &text}, {80, &ansi}, {132, &ansi}, {0, &ansi}};
  for (const Case& c : cases) {
    // The last environment leaves the variable unset; the variable count in the failure message, 0
    // or 1, tells it from the other two.
    for (const Env& env : {Env{{"BBS_CONSOLE", "auto"}}, Env{{"BBS_CONSOLE", "Auto"}}, Env{}}) {
      RunResult r = runOnTerminal(kQuorel, {}, env, c.columns);
      EXPECT_EQ(r.status, 1) << c.columns << " columns";
      EXPECT_EQ(r.out, *c.expected) << c.columns << " columns, " << env.size() << " variables";
      EXPECT_EQ(r.err, "");
    }
  }
}

#endif

TEST(ConsoleSetup, AutoIsTextWhenNotATerminal) {
  RunResult r = runProgram(kQuorel, {}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Without this, a run that printed nothing would also pass the check for escape bytes.
  EXPECT_NE(r.out.find("Syntax:"), std::string::npos);
}

}  // namespace
