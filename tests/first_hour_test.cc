// What a sysop meets in the first hour: the line on standard error that
// says where a missing file was looked for (the screen unchanged by it),
// the BBS found from the folder the sysop stands in, and a created file
// that belongs to the owner of its folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

// The sample tree: STATUS.DAT names C:\BBS\DATA\ and C:\BBS\MSGS\.
class SampleTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0); }
  std::string root() const { return dir / "s"; }
  TempDir dir;
};

struct LookedCase {
  const char* what;
  bool quorel;
  std::vector<std::string> args;
  // Set up the tree and the environment; returns the cwd for the run.
  std::function<std::string(const std::string& root, Env& env)> prepare;
  // The expected standard error, with ROOT standing for the tree's folder.
  std::string err;
  // A piece the screen must end with.
  std::string screenTail;
};

std::string withRoot(std::string s, const std::string& root) {
  for (size_t at; (at = s.find("ROOT")) != std::string::npos;) s.replace(at, 4, root);
  return s;
}

TEST_F(SampleTree, StandardErrorSaysWhereItLookedAndTheScreenStaysAsItWas) {
  const std::vector<LookedCase> cases = {
      {"BBS unset, STATUS.DAT not in the current folder", true, {"SYSOP"},
       [](const std::string& r, Env&) { return r; },
       "quorel: looked for STATUS.DAT at STATUS.DAT (from the current folder ROOT)\n"
       "quorel: set BBS to the folder that holds STATUS.DAT; there is one in ROOT/bbs\n",
       "Could not open STATUS.DAT\x1b[0m\n"},
      {"a wrong BBS_DRIVE_C", true, {"SYSOP"},
       [](const std::string& r, Env& env) {
         env["BBS"] = r + "/bbs";
         env["BBS_DRIVE_C"] = r + "/elsewhere";
         makeDirs(r + "/elsewhere");
         return std::string();
       },
       "quorel: looked for C:\\BBS\\DATA\\USER.LST at ROOT/elsewhere (drive C: is ROOT/elsewhere, from "
       "BBS_DRIVE_C); no folder BBS there\n",
       "Could not find USER.LST\x1b[0m\n"},
      {"a BBS whose last folder does not match the stored path", false, {"*ALL*"},
       [](const std::string& r, Env& env) {
         makeDirs(r + "/board");
         writeBytes(r + "/board/STATUS.DAT", readBytes(r + "/bbs/STATUS.DAT"));
         env["BBS"] = r + "/board";
         return std::string();
       },
       "halvorne: looked for C:\\BBS\\DATA\\USER.LST at C:\\BBS\\DATA\\USER.LST (drive C: has no mapping: set "
       "BBS_DRIVE_C)\n",
       "Could not find USER.LST\x1b[0m\n"},
      {"a missing message folder", false, {"GENERAL"},
       [](const std::string& r, Env& env) {
         removeTreeAt(r + "/bbs/msgs");
         env["BBS"] = r + "/bbs";
         return std::string();
       },
       "halvorne: looked for C:\\BBS\\MSGS\\GENERAL.BRD at ROOT/bbs (drive C: is ROOT, worked out from "
       "BBS=ROOT/bbs); no folder MSGS there\n",
       "Could not open GENERAL\x1b[0m\n"},
      {"a missing BOARDS.DAT, BBS unset inside the BBS", false, {"*ALL*"},
       [](const std::string& r, Env&) {
         ::unlink((r + "/bbs/data/BOARDS.DAT").c_str());
         return r + "/bbs";
       },
       "halvorne: looked for C:\\BBS\\DATA\\BOARDS.DAT at ROOT/bbs/data/BOARDS.DAT (drive C: is ROOT, worked "
       "out from the current folder)\n",
       "Could not open BOARDS.DAT\x1b[0m\n"},
  };
  for (const LookedCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_EQ(runProgram(kSampleTool, {d / "s"}, {}).status, 0);
    const std::string r = d / "s";
    Env env = {{"BBS_CONSOLE", "cp437"}};
    const std::string cwd = c.prepare(r, env);
    RunResult run = runProgram(c.quorel ? kQuorel : kHalvorne, c.args, env, cwd);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, withRoot(c.err, r));
    // The screen is what it always was: the diagnostics go elsewhere.
    ASSERT_GE(run.out.size(), c.screenTail.size());
    EXPECT_EQ(visible(run.out.substr(run.out.size() - c.screenTail.size())), visible(c.screenTail));
    EXPECT_EQ(run.out.find("looked for"), std::string::npos);
  }
}

TEST_F(SampleTree, BbsUnsetInsideTheBbsWorksAsBbsSetToIt) {
  TempDir other;
  ASSERT_EQ(runProgram(kSampleTool, {other / "s"}, {}).status, 0);
  RunResult here = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, {{"BBS_CONSOLE", "cp437"}}, root() + "/bbs");
  RunResult set = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, {{"BBS_CONSOLE", "cp437"}, {"BBS", "."}},
                             other / "s/bbs");
  EXPECT_EQ(here.status, 0);
  EXPECT_EQ(here.err, "quorel: created C:\\BBS\\DATA\\NEWUP.DIR (empty)\nquorel: 1 name not found in USER.LST\n");
  EXPECT_EQ(visible(here.out), visible(set.out));
  Tree a = snapshot(root()), b = snapshot(other / "s");
  a.erase("bbs/STATUS.DAT");
  b.erase("bbs/STATUS.DAT");
  EXPECT_EQ(a, b);
}

TEST_F(SampleTree, ACreatedFileBelongsToTheOwnerOfItsFolder) {
  // The sample's area NEWUP has no listing: the run creates it empty.
  const std::string data = root() + "/bbs/data";
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    // The BBS's folders and files are that user's: a root run works there
    // with that user's rights (the folders above it stay root's).
    const std::string bbs = root() + "/bbs";
    ASSERT_EQ(::chown(bbs.c_str(), 4321, 4322), 0);
    std::function<void(const std::string&)> chownBelow = [&](const std::string& folder) {
      DIR* d = ::opendir(folder.c_str());
      ASSERT_NE(d, nullptr);
      while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        ASSERT_EQ(::lchown(path.c_str(), 4321, 4322), 0);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chownBelow(path);
      }
      ::closedir(d);
    };
    chownBelow(bbs);
  }
  std::vector<std::string> args = {"-c", "umask 027; exec \"$0\" \"$@\""};
  const std::vector<std::string> command = programCommand(kQuorel, {"*ALL*", "/U1"});
  args.insert(args.end(), command.begin(), command.end());
  RunResult r = runProgram("/bin/sh", args, {{"BBS", root() + "/bbs"}, {"BBS_CONSOLE", "cp437"}});
  ASSERT_EQ(r.status, 0) << visible(r.out);
  struct stat st;
  ASSERT_EQ(::stat((data + "/NEWUP.DIR").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask
  if (root_user) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

}  // namespace
