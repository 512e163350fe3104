// Quorel's command line: the argument rules, their messages, the syntax
// screen and the exit statuses.
#include <gtest/gtest.h>

#include "file_base_tool/file_tool.h"
#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

struct RefusedCase {
  std::vector<std::string> args;
  // Holds the raw bytes, with the colour reset where the program sends one. Empty means that the
  // syntax screen follows the banner directly.
  std::string message;  // printed between the banner and the syntax screen
};

TEST(QuorelArguments, RefusedCommandLinesShowTheSyntaxScreen) {
  // The large numbers are picked for what they would become if cut to 32 bits: 4294967302 would
  // turn into 6 and -4294967295 into 1, both acceptable users. One bad /U refuses the line even
  // when a good /U5 or an area tag stands beside it.
  const RefusedCase cases[] = {
      {{}, ""},
      {{"/utils"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U0"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U-3"}, "\x1b[0mInvalid user number specified.\n\n"},
      // Numbers that do not fit 32 bits with their sign, refused where they stand.
      {{"/U2147483648"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U+2147483648"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U4294967295"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U4294967302"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/u 4294967302x"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U99999999999999999999"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U-2147483648"}, "\x1b[0mInvalid user number specified.\n\n"},  // fits, but not above 0
      {{"/U-2147483649"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U-4294967295"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"SYSOP", "/U4294967302", "*ALL*"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"/U4294967302", "/U5", "SYSOP"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"SYSOP", "/U0"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"*ALL*", "SYSOP"}, "\x1b[0mInvalid argument specified: SYSOP\n\n"},
      {{"SYSOP", "*ALL*"}, "\x1b[0mInvalid argument specified: *ALL*\n\n"},
      {{"SYSOP", "/Ix"}, "\x1b[0mInvalid argument specified: /Ix\n\n"},
      {{"*all*", "*ALL*"}, "\x1b[0mInvalid argument specified: *ALL*\n\n"},
      {{"/I", "/U3"}, "Did not specify area to fix.\n\n"},
      {{"/i"}, "Did not specify area to fix.\n\n"},
  };
  for (const RefusedCase& c : cases) {
    RunResult r = runProgram(kQuorel, c.args, {{"BBS_CONSOLE", "cp437"}});
    // Names the failing row by its first two arguments; the empty row has no c.args[0] to read.
    std::string where = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(visible(r.out), visible(kClear + banner(true) + c.message + kQuorelSyntax)) << where;
  }
}

struct AcceptedCase {
  std::vector<std::string> args;
  std::string tag;
  uint16_t flags;
  int32_t defaultUser;
};

TEST(QuorelArguments, AcceptedCommandLinesFillTheContext) {
  // Digits end at the first other character, so "/U12abc" is 12, and leading zeros do not count
  // against the range. The last /U wins, and 0 stands for none given. "/Ix" is a tag when it comes
  // first, though the refused cases reject it after SYSOP.
  const AcceptedCase cases[] = {
      {{"SYSOP"}, "SYSOP", AREA_ONE, 0},
      {{"*all*"}, "", AREA_ALL, 0},
      {{"sysop", "/U12abc"}, "sysop", AREA_ONE, 12},
      {{"/U+7", "X"}, "X", AREA_ONE, 7},
      {{"/u  17", "X"}, "X", AREA_ONE, 17},
      {{"/i", "X"}, "X", AREA_ONE | SKIP_DISTRIBUTION, 0},
      {{"/Ix"}, "/Ix", AREA_ONE, 0},
      {{"SYSOP", "/I", "/U3"}, "SYSOP", AREA_ONE | SKIP_DISTRIBUTION, 3},
      {{"/U3", "/I", "SYSOP"}, "SYSOP", AREA_ONE | SKIP_DISTRIBUTION, 3},
      {{"/U5", "A", "/U9"}, "A", AREA_ONE, 9},
      {{"/U2147483647", "X"}, "X", AREA_ONE, 2147483647},
      {{"/U+0000000002147483647", "X"}, "X", AREA_ONE, 2147483647},
      {{"/U2147483647", "X", "/U1"}, "X", AREA_ONE, 1},
      {{std::string(60, 'T')}, std::string(60, 'T'), AREA_ONE, 0},
  };
  for (const AcceptedCase& c : cases) {
    // The parser runs in a child because a refused line ends the process with status 1. Status 3
    // marks a context with wrong values, so the two failures can be told apart.
    RunResult r = runInChild([&] {
      std::vector<std::string> words = {"quorel"};
      words.insert(words.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv;
      // The pointers lead into words, which must not grow after this.
      for (auto& w : words) argv.push_back(&w[0]);
      argv.push_back(nullptr);
      RunContext ctx;
      // The count leaves out the program's name, although argv still begins with it.
      parseFileToolArguments(ctx, static_cast<int>(words.size()) - 1, argv.data());
      bool same = ctx.areaTag == c.tag && ctx.flags == c.flags && ctx.defaultUserNumber == c.defaultUser;
      return same ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0) << c.args[0];
    // An accepted line prints nothing from the parser itself.
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// A refused line ends with status 1 as well, so it is the startup rows in the output that prove
// the arguments were accepted.
TEST(QuorelArguments, AcceptedLineGoesOnToTheStartupRows) {
  TempDir dir;  // no STATUS.DAT here
  RunResult r = runProgram(kQuorel, {"/U12abc", "SYSOP"}, {{"BBS_CONSOLE", "cp437"}}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(visible(r.out), visible(kClear + banner(true) + kQuorelStartup + firstMarkerOnly(22) +
                                    fatal("\n\n\nCould not open STATUS.DAT")));
}

// 2147483647 passes the parser's range check and is then refused against a list of one user.
// UPLOADS.DAT is not laid out, so the user check has to come before that file is opened.
TEST(QuorelArguments, LargestUserNumberIsAcceptedAndThenNotFound) {
  TempDir dir;
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(dir / "bbs/"));
  writeBytes(dir / "bbs/USER.LST", userLst({"Sysop"}));
  RunResult r = runProgram(kQuorel, {"*ALL*", "/U2147483647"}, {{"BBS_CONSOLE", "cp437"}, {"BBS", dir / "bbs"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + fatal("User #2147483647 does not exist.\n\n")));
}

TEST(QuorelArguments, TextModeShowsTheSyntaxScreenAsPlainRows) {
  RunResult r = runProgram(kQuorel, {}, {{"BBS_CONSOLE", "text"}});
  EXPECT_EQ(r.status, 1);
  // Only this part of the output is looked for, so the banner above it may differ in text mode.
  EXPECT_NE(r.out.find(asWritten("\nSyntax:\n\nQUOREL [File Base] [/Unn] [/I]\n\n"
                                 "File Base \u2500 Specifies which file base (area tag) to fix user numbers in.\n")),
            std::string::npos)
      << r.out;
}

}  // namespace
