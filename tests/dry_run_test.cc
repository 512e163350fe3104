// BBS_DRY_RUN: the screens of a real run and one more line, and not a byte
// changed or a file created.
#include <gtest/gtest.h>

#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

const char kDryLine[] = "Dry run: no file was changed.\n";

struct Program {
  const char* path;
  std::vector<std::string> args;
};

void expectDryRunMatchesRealRun(const std::string& root, const std::string& bbs, const Program& p,
                                const std::string& mode) {
  const Tree before = snapshot(root);
  RunResult dry = runProgram(p.path, p.args, {{"BBS", bbs}, {"BBS_CONSOLE", mode}, {"BBS_DRY_RUN", "1"}});
  EXPECT_EQ(snapshot(root), before) << "the dry run changed the tree";
  RunResult real = runProgram(p.path, p.args, {{"BBS", bbs}, {"BBS_CONSOLE", mode}, {"BBS_DRY_RUN", "0"}});
  const bool changed = snapshot(root) != before;
  // A completed dry run says with 2 that the real run changes something;
  // every other ending has the real run's status.
  EXPECT_EQ(dry.status, real.status == 0 && changed ? 2 : real.status);
  // Every dry run ends with its note, after the closing line or a fatal
  // message alike.
  ASSERT_GE(dry.out.size(), sizeof kDryLine - 1);
  EXPECT_EQ(dry.out.substr(dry.out.size() - (sizeof kDryLine - 1)), kDryLine);
  EXPECT_EQ(visible(dry.out.substr(0, dry.out.size() - (sizeof kDryLine - 1))), visible(real.out));
  // Standard error says the same, in the dry run's words.
  std::string said = dry.err;
  for (const auto& words : {std::make_pair(std::string("would create "), std::string("created ")),
                            std::make_pair(std::string("would clear "), std::string("cleared "))}) {
    for (size_t at; (at = said.find(words.first)) != std::string::npos;) said.replace(at, words.first.size(), words.second);
  }
  EXPECT_EQ(said, real.err);
}

TEST(DryRun, SampleBbsBothProgramsEveryMode) {
  for (const char* mode : {"cp437", "text"}) {
    TempDir dir;
    ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
    const std::string bbs = dir / "s/bbs";
    expectDryRunMatchesRealRun(dir.path(), bbs, {kQuorel, {"*ALL*", "/U1", "/I"}}, mode);
    expectDryRunMatchesRealRun(dir.path(), bbs, {kHalvorne, {"*ALL*"}}, mode);
    expectDryRunMatchesRealRun(dir.path(), bbs, {kQuorel, {"sysop"}}, mode);
    expectDryRunMatchesRealRun(dir.path(), bbs, {kHalvorne, {"email"}}, mode);
    // The tree is repaired now: a dry run finds nothing and says so with 0.
    RunResult again = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, {{"BBS", bbs}, {"BBS_CONSOLE", mode}, {"BBS_DRY_RUN", "1"}});
    EXPECT_EQ(again.status, 0);
  }
}

TEST(DryRun, SameFatalMessageWhereTheRealRunCannotOpen) {
  TempDir dir;
  const std::string data = dir / "bbs/data/";
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(data, dir / "bbs/msgs/"));
  writeBytes(data + "USER.LST", userLst({"Sysop"}));
  writeBytes(data + "UPLOADS.DAT", concat({fileAreaRec("Fine", "FINE"), fileAreaRec("Lost", "LOST", dir / "gone/", 4)}));
  writeBytes(data + "FINE.DIR", concat({listingHeader(1), listingRec("A.ZIP", 9, "Sysop")}));
  writeBytes(data + "BOARDS.DAT", boardRec("Mail", "EMAIL"));
  makeDirs(dir / "bbs/msgs/EMAIL.BRD");
  expectDryRunMatchesRealRun(dir.path(), dir / "bbs", {kQuorel, {"*ALL*"}}, "cp437");
  expectDryRunMatchesRealRun(dir.path(), dir / "bbs", {kHalvorne, {"*ALL*"}}, "cp437");
}

TEST(DryRun, ZeroOrEmptyIsARealRun) {
  TempDir dir;
  ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
  RunResult r = runProgram(kHalvorne, {"*ALL*"}, {{"BBS", dir / "s/bbs"}, {"BBS_CONSOLE", "cp437"}, {"BBS_DRY_RUN", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Dry run"), std::string::npos);
}

}  // namespace
