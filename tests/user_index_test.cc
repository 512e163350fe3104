// The user index and its lookup, and the start-up routine's failures as a
// sysop sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/host_text.h"
#include "common/run_context.h"
#include "common/user_index.h"
#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

// An index released with it.
struct IndexedContext {
  // The index goes when the context leaves scope, so a test that stops at a failed ASSERT still
  // releases it.
  ~IndexedContext() { releaseUserIndex(userIndex); }
  UserIndex* userIndex = nullptr;
  int32_t userCount = 0;
};

// Builds the index the lookups scan. Each name is turned into a length byte followed by its
// characters and goes through plainFromLenString, so a stored "^3Sysop" is found as "Sysop". Entry
// i answers as user number i + 1. A name must fit the one length byte, so at most 255 characters.
void fill(IndexedContext& ctx, const std::vector<std::string>& storedNames) {
  ctx.userIndex = allocateUserIndex(static_cast<int32_t>(storedNames.size()));
  ctx.userCount = static_cast<int32_t>(storedNames.size());
  for (size_t i = 0; i < storedNames.size(); ++i) {
    std::string field = std::string(1, static_cast<char>(storedNames[i].size())) + storedNames[i];
    setUserIndexEntry(ctx.userIndex, static_cast<int32_t>(i), plainFromLenString(field.data()));
  }
}

// One lookup and what it must yield. A number of 0 means not found. The compares are the entries
// looked at: the position of the hit, or the size of the whole index on a miss.
struct LookupCase {
  std::string name;
  int32_t number;
  uint16_t compares;
};

TEST(FindUserNumber, LinearScanInUserNumberOrder) {
  IndexedContext ctx;
  // The order matters, as each name's position is its number. "JOHN DOE" in ninth place repeats
  // "John Doe" in fifth and must lose to it, and the empty third name makes a lookup of "" a hit.
  fill(ctx, {"^3Sysop", "Ann", "", "Bob", "John Doe", "\xC4ric", "x", "y", "JOHN DOE", std::string(40, 'L'),
             "[brace]", "`grave@at", "Alexandra Konstantinopoulos-\xE9mith"});
  // The near misses differ by 0x20, the distance between a small and a capital letter: "{" is 0x7B
  // and "[" is 0x5B, so a fold that cleared that bit in all bytes would wrongly match "{BRACE}"
  // with "[brace]". The 40-letter lookup misses because the name asked for is not clipped to 36 as
  // the stored one is.
  const LookupCase cases[] = {
      {"Sysop", 1, 1},  {"sysop", 1, 1},  {"SYSOP", 1, 1},       {"John Doe", 5, 5},
      {"JOHN DOE", 5, 5}, {"", 3, 3},     {"\xC4ric", 6, 6},      {"\xC4RIC", 6, 6},
      {"\xE4ric", 0, 13}, {"Nobody", 0, 13}, {"{BRACE}", 0, 13},  {"[BRACE]", 11, 11},
      {std::string(36, 'l'), 10, 10},  // a stored name past 36 is indexed as its first 36
      {std::string(40, 'L'), 0, 13},
      // Only a to z fold, in every part of a long name: not ` @ { [ nor letters above 127.
      {"`GRAVE@AT", 12, 12}, {"@GRAVE@AT", 0, 13}, {"`GRAVE`AT", 0, 13},
      {"ALEXANDRA KONSTANTINOPOULOS-\xE9MITH", 13, 13}, {"alexandra konstantinopoulos-\xE9mitH", 13, 13},
      {"ALEXANDRA KONSTANTINOPOULOS-\xC9MITH", 0, 13}, {"Alexandra Konstantinopoulos-\xE9mit", 0, 13},
  };
  for (const LookupCase& c : cases) {
    EXPECT_EQ(findUserNumber(ctx.userIndex, c.name.c_str()), c.number) << visible(c.name);
    // The count must start afresh with each lookup: "sysop" after "Sysop" expects 1 again, not 2.
    EXPECT_EQ(ctx.userIndex->compareCount, c.compares) << visible(c.name);
  }
}

TEST(FindUserNumber, FindsEveryEntryOfAFullIndex) {
  std::vector<std::string> names;
  // 1,771 is the largest number of users the start-up routine accepts. Names repeat from entry
  // 1500 on, so entry 1600 is "User 100" again and must resolve to number 101.
  for (int i = 0; i < 1771; ++i) names.push_back("User " + std::to_string(i % 1500));
  IndexedContext ctx;
  fill(ctx, names);
  for (int i = 0; i < 1771; ++i) {
    int32_t want = i < 1500 ? i + 1 : i - 1500 + 1;  // a name stored twice resolves to the lower number
    ASSERT_EQ(findUserNumber(ctx.userIndex, names[static_cast<size_t>(i)].c_str()), want);
    // The scan starts at user 1 and stops at the first hit, so the count equals the number found.
    ASSERT_EQ(ctx.userIndex->compareCount, want);
  }
}

// The walks look a name field up through the memo: the same answer and the
// same compareCount as the plain scan, for fields seen again, fields that
// differ only past their length byte or in case, clipped lengths, and more
// fields than the memo keeps (so that it forgets and scans again).
TEST(FindUserNumber, TheMemoAnswersAsTheScan) {
  std::vector<std::string> names;
  for (int i = 0; i < 1771; ++i) names.push_back("User " + std::to_string(i % 1500));
  IndexedContext ctx;
  fill(ctx, names);
  std::unique_ptr<NameMemo> memo(new NameMemo);
  // Makes a 37-byte name field: the length byte, up to 36 characters of text, then the filler. The
  // length byte is given separately so that it can disagree with the text.
  auto field = [](std::string text, size_t lengthByte, char after) {
    std::string f(37, after);
    f[0] = static_cast<char>(lengthByte);
    f.replace(1, std::min<size_t>(text.size(), 36), text.substr(0, 36));
    return f;
  };
  // A length of 5 reads "User 7" as "User ", and a length of 6 reads "User 77" as "User 7". The
  // length of 200 has to be clipped to the 36 bytes the field holds.
  std::vector<std::string> fields = {
      field("User 7", 6, '\0'),  field("User 7", 6, 'x'),   field("USER 7", 6, '\0'),
      field("User 7", 5, '\0'),  field("User 77", 6, '\0'), field("", 0, 'y'),
      field(std::string(36, 'U'), 200, 'z'),                   field("Nobody", 6, '\0'),
  };
  // 7919 shares no factor with 2000, so each 2,000 steps visit all 2,000 names once, in scattered
  // order. The 500 names from "User 1500" up are not in the index, so misses are covered too.
  for (int i = 0; i < 30000; ++i) fields.push_back(field("User " + std::to_string((i * 7919) % 2000), 0, '\0'));
  // Sets the real lengths of the generated fields: in "User 42" the first zero byte is at 8,
  // giving 7. The search starts at 1 because byte 0 is itself still zero, and the loop starts at 8
  // to leave the handmade lengths above alone.
  for (size_t i = 8; i < fields.size(); ++i) fields[i][0] = static_cast<char>(fields[i].find('\0', 1) - 1);
  // The memo is kept across both passes, so the second one meets fields it has already been asked
  // for.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& f : fields) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(f.data());
      const int32_t want = findUserNumber(ctx.userIndex, plainFromField(bytes, 36));
      const uint16_t wantCompares = ctx.userIndex->compareCount;
      // Cleared so that the memo lookup has to set the count itself; the value left by the plain
      // scan would otherwise pass the check below.
      ctx.userIndex->compareCount = 0;
      ASSERT_EQ(findUserNumberOfField(ctx.userIndex, *memo, bytes), want) << visible(f);
      ASSERT_EQ(ctx.userIndex->compareCount, wantCompares) << visible(f);
    }
  }
}

// An empty name matches only a stored empty name, so with no entries even "" is not found.
TEST(FindUserNumber, EmptyIndexAnswersZeroAfterNoComparison) {
  IndexedContext ctx;
  fill(ctx, {});
  EXPECT_EQ(findUserNumber(ctx.userIndex, ""), 0);
  EXPECT_EQ(ctx.userIndex->compareCount, 0);
}

TEST(CountingNameCompare, CountsAndFoldsOnlyAToZ) {
  uint16_t compares = 0;
  EXPECT_EQ(countingNameCompare(&compares, "abc", "ABC"), 0);
  EXPECT_NE(countingNameCompare(&compares, "abc", "ABCD"), 0);
  EXPECT_NE(countingNameCompare(&compares, "\xE9", "\xC9"), 0);
  // The counter is added to, not reset, and unequal pairs count as well: three calls make 3.
  EXPECT_EQ(compares, 3);
}

// The start-up routine, end to end: message, where it stands, exit status.
struct StartupCase {
  const char* what;
  long statusSize;  // -1: no STATUS.DAT
  long userSize;    // -1: no USER.LST; -2: a directory named USER.LST
  std::string expectTail;
};

// Sizes sit just outside the limits: 5,665 bytes where 5,666 is enough, and 2,088 where one record
// takes 2,089. The user count is one less than the records, so 1,773 records are 1,772 users, one
// too many. Which marker is shown tells whether the run stopped at STATUS.DAT or got as far as
// USER.LST.
TEST(StartupRoutine, FailuresAndLimits) {
  const std::string reached = kClear + banner(true) + kQuorelStartup;
  const StartupCase cases[] = {
      {"missing STATUS.DAT", -1, 2089 * 2, firstMarkerOnly(22) + fatal("\n\n\nCould not open STATUS.DAT")},
      {"STATUS.DAT one byte short", 5665, 2089 * 2,
       firstMarkerOnly(22) + fatal("\n\n\nCould not open STATUS.DAT")},
      {"missing USER.LST", 5666, -1, secondMarkerOnly(22) + fatal("Could not find USER.LST")},
      {"USER.LST is a directory", 5666, -2, secondMarkerOnly(22) + fatal("Could not find USER.LST")},
      {"empty USER.LST", 5666, 0,
       secondMarkerOnly(22) + fatal("Insufficient memory for allocating user index.")},
      {"USER.LST of 2,088 bytes", 5666, 2088,
       secondMarkerOnly(22) + fatal("Insufficient memory for allocating user index.")},
      {"1,772 users", 5666, 2089L * 1773,
       secondMarkerOnly(22) + fatal("Insufficient memory for allocating user index.")},
  };
  for (const StartupCase& c : cases) {
    TempDir dir;
    // Made explicitly, since a case may put no STATUS.DAT in it.
    makeDirs(dir / "bbs");
    if (c.statusSize >= 0) {
      Bytes status = statusDat(dir / "bbs/");
      status.resize(static_cast<size_t>(c.statusSize), 0);
      writeBytes(dir / "bbs/STATUS.DAT", status);
    }
    if (c.userSize >= 0) writeBytes(dir / "bbs/USER.LST", Bytes(static_cast<size_t>(c.userSize), 0));
    if (c.userSize == -2) makeDirs(dir / "bbs/USER.LST");
    RunResult r = runProgram(kQuorel, {"*ALL*"}, {{"BBS", dir / "bbs"}, {"BBS_CONSOLE", "cp437"}});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(visible(r.out), visible(reached + c.expectTail)) << c.what;
  }
}

struct AcceptedStartup {
  const char* what;
  long statusSize;
  long userSize;
  std::string bbsSuffix;  // appended to BBS
};

// The accepted side of the same limits: 1,772 records are 1,771 users, and the 100 bytes after
// three whole records are no error.
TEST(StartupRoutine, AcceptedSizesAndBbsForms) {
  const AcceptedStartup cases[] = {
      {"STATUS.DAT of 6,000 bytes", 6000, 2089, ""},
      {"USER.LST of exactly one record", 5666, 2089, ""},
      {"USER.LST with a trailing partial record", 5666, 3 * 2089 + 100, ""},
      {"1,771 users", 5666, 2089L * 1772, ""},
      {"BBS with a trailing backslash", 5666, 2089, "\\"},
  };
  for (const AcceptedStartup& c : cases) {
    TempDir dir;
    Bytes status = statusDat(dir / "bbs/");
    // The padding is 0x5A rather than zero, and the screen must still be the same, so surplus
    // bytes may not affect the run.
    status.resize(static_cast<size_t>(c.statusSize), 0x5A);
    writeBytes(dir / "bbs/STATUS.DAT", status);
    writeBytes(dir / "bbs/USER.LST", Bytes(static_cast<size_t>(c.userSize), 0));
    // With no file area recorded, the run goes straight from its preamble to its closing screen.
    writeBytes(dir / "bbs/UPLOADS.DAT", {});
    RunResult r = runProgram(kQuorel, {"*ALL*"}, {{"BBS", dir / "bbs" + c.bbsSuffix}, {"BBS_CONSOLE", "cp437"}});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(visible(r.out), visible(quorelPreamble() + quorelClosing(0))) << c.what;
  }
}

TEST(StartupRoutine, BbsUnsetOrEmptyLooksInTheCurrentDirectory) {
  TempDir dir;
  writeBytes(dir / "STATUS.DAT", statusDat(""));  // data directory: the current one too
  writeBytes(dir / "USER.LST", userLst({"Sysop", "Guest"}));
  writeBytes(dir / "UPLOADS.DAT", {});
  // An unset BBS and an empty one must behave alike; the program is started in the folder that
  // holds the files.
  for (const Env& env : {Env{{"BBS_CONSOLE", "cp437"}}, Env{{"BBS_CONSOLE", "cp437"}, {"BBS", ""}}}) {
    RunResult r = runProgram(kQuorel, {"*ALL*", "/U2"}, env, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(visible(r.out), visible(quorelPreamble() + quorelClosing(0)));
  }
}

TEST(StartupRoutine, DosPathsInStatusDatByInferenceAndByDriveVariable) {
  TempDir dir;
  writeBytes(dir / "dos/bbs/STATUS.DAT", statusDat("C:\\BBS\\DATA\\"));
  writeBytes(dir / "dos/bbs/data/user.lst", userLst({"Sysop"}));
  writeBytes(dir / "dos/bbs/data/UPLOADS.DAT", {});
  RunResult inferred = runProgram(kQuorel, {"*ALL*"}, {{"BBS", dir / "dos/bbs"}, {"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(inferred.status, 0);
  EXPECT_EQ(visible(inferred.out), visible(quorelPreamble() + quorelClosing(0)));
  // STATUS.DAT itself found through a drive letter in BBS.
  RunResult mapped = runProgram(kQuorel, {"*ALL*"},
                                {{"BBS", "C:\\BBS"}, {"BBS_DRIVE_C", dir / "dos"}, {"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(mapped.status, 0);
  EXPECT_EQ(visible(mapped.out), visible(quorelPreamble() + quorelClosing(0)));
  // A data directory that no tail of BBS explains is not found.
  writeBytes(dir / "dos/bbs/STATUS.DAT", statusDat("C:\\ELSEWHERE\\DATA\\"));
  RunResult lost = runProgram(kQuorel, {"*ALL*"}, {{"BBS", dir / "dos/bbs"}, {"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find(fatal("Could not find USER.LST")), std::string::npos);
}

}  // namespace
