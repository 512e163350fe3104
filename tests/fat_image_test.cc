// A BBS kept inside a FAT16 disk image, repaired the way the README says:
// copied out with mtools, repaired on the host, copied back.  The image's
// files, read back with mtools, must hold byte for byte what the same
// repair leaves in a plain folder, and the image must stay a sound FAT.
// Needs dosfstools and mtools; skipped with a note without them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "tests/test_support.h"

namespace {

// The README's recipe, line for line; the image is /srv/dos/c.img there.
const char* const kReadmeImage = "/srv/dos/c.img";
const char* const kCopyOut = "mcopy -i /srv/dos/c.img -s -m -n ::/BBS .";
const char* const kQuorelLine = "BBS=$PWD/BBS quorel \"*ALL*\" /U1 /I";
const char* const kHalvorneLine = "BBS=$PWD/BBS halvorne \"*ALL*\"";
const char* const kCopyBack = "mcopy -i /srv/dos/c.img -s -m -o BBS ::/";

// The host tools, wherever Debian puts them (mkfs.fat is in /usr/sbin).
const char* const kToolPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// Runs a shell command line in cwd with the host tools on the PATH.
RunResult shell(const std::string& line, const std::string& cwd) {
  return runProgram("/bin/sh", {"-c", line}, {{"PATH", kToolPath}}, cwd);
}

bool toolsInstalled() {
  return shell("command -v mkfs.fat && command -v fsck.fat && command -v mcopy", "/").status == 0;
}

// A recipe line with the README's image path replaced by image.
std::string withImage(std::string line, const std::string& image) {
  const size_t at = line.find(kReadmeImage);
  return line.replace(at, std::string(kReadmeImage).size(), "'" + image + "'");
}

// Renames every name below dir to capitals, as DOS writes them.
void capitalize(const std::string& dir) {
  RunResult r = shell(
      "find . -depth -mindepth 1 | while IFS= read -r p; do d=${p%/*} b=${p##*/};"
      " u=$(printf %s \"$b\" | tr a-z A-Z); [ \"$b\" = \"$u\" ] || mv \"$p\" \"$d/$u\"; done",
      dir);
  ASSERT_EQ(r.status, 0) << r.err;
}

long long modified(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

struct Screens {
  std::string quorel, halvorne;
};

// quorel "*ALL*" /U1 /I, then halvorne "*ALL*", on the BBS at bbs.
Screens repair(const std::string& bbs) {
  const Env env = {{"BBS", bbs}, {"BBS_CONSOLE", "text"}};
  RunResult q = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, env);
  RunResult h = runProgram(kHalvorne, {"*ALL*"}, env);
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_EQ(h.status, 0) << h.out << h.err;
  return {q.out, h.out};
}

TEST(FatImage, CopiedOutRepairedAndBackHoldsTheFolderRepairByteForByte) {
  if (!toolsInstalled()) GTEST_SKIP() << "mkfs.fat (dosfstools) or mcopy (mtools) is not installed";

  // The README gives exactly the lines this test runs, one after another.
  std::ifstream in(README_PATH);
  std::vector<std::string> readme;
  for (std::string line; std::getline(in, line);) readme.push_back(line.erase(0, line.find_first_not_of(' ')));
  const std::vector<std::string> recipe = {kCopyOut, kQuorelLine, kHalvorneLine, kCopyBack};
  EXPECT_NE(std::search(readme.begin(), readme.end(), recipe.begin(), recipe.end()), readme.end())
      << "README.md does not give the recipe:\n" << kCopyOut << "\n" << kQuorelLine << "\n" << kHalvorneLine << "\n"
      << kCopyBack;

  // The sample BBS as DOS would have written it: every name in capitals,
  // C:\BBS\ at the image's root.
  TempDir d;
  ASSERT_EQ(runProgram(kSampleTool, {d / "sample"}, {}).status, 0);
  capitalize(d / "sample");
  ASSERT_EQ(shell("cp -a sample plain", d.path()).status, 0);
  const std::string image = d / "c.img";
  RunResult made = shell("mkfs.fat -F 16 -C '" + image + "' 16384", d.path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_EQ(shell("mcopy -i '" + image + "' -s -m BBS ::/", d / "sample").status, 0);

  // Out, repaired, back: the README's recipe in a folder of its own.
  makeDirs(d / "work");
  RunResult out = shell(withImage(kCopyOut, image), d / "work");
  ASSERT_EQ(out.status, 0) << out.err;
  ASSERT_EQ(snapshot(d / "work"), snapshot(d / "sample"));
  const long long userListTime = modified(d / "work/BBS/DATA/USER.LST");
  const Screens inImage = repair(d / "work/BBS");
  RunResult back = shell(withImage(kCopyBack, image), d / "work");
  ASSERT_EQ(back.status, 0) << back.err;

  // The same repair on a plain folder.
  const Screens inFolder = repair(d / "plain/BBS");
  EXPECT_EQ(inImage.quorel, inFolder.quorel);
  EXPECT_EQ(inImage.halvorne, inFolder.halvorne);
  ASSERT_NE(snapshot(d / "plain"), snapshot(d / "sample"));  // the repair changed something

  // The image read back: every file, the created ones included, byte for
  // byte the folder's, under the same 8.3 names; a file the repair left
  // alone keeps its time; and the FAT checks clean.
  makeDirs(d / "read");
  ASSERT_EQ(shell(withImage(kCopyOut, image), d / "read").status, 0);
  EXPECT_EQ(snapshot(d / "read"), snapshot(d / "plain"));
  EXPECT_TRUE(fileExists(d / "read/BBS/DATA/NEWUP.DIR"));
  EXPECT_EQ(modified(d / "read/BBS/DATA/USER.LST"), userListTime);
  RunResult check = shell("fsck.fat -n '" + image + "'", d.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
