// What only Windows has: drive letters in host paths, files another
// program holds open, and a console that must not add carriage returns.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

std::string label(const std::string& fileName) { return "\x1b[1;30m(\x1b[0m" + fileName + "\x1b[1;30m)"; }
std::string reassigned(const std::string& file, const std::string& name, int from, int to) {
  return label(file) + " \x1b[34mReassigned user \x1b[0;34m\"\x1b[1;37m" + name + " #" + std::to_string(from) +
         "\x1b[0;34m\" \x1b[1mto account \x1b[37m#" + std::to_string(to) + "\n";
}

// A host path with Windows' separators.
std::string windowsPath(const std::string& path) {
  std::string s = path;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

const Bytes kListing = concat({listingHeader(1), listingRec("U.ZIP", 8, "Mary Smith")});

// A BBS whose data folder is dataDir (as STATUS.DAT stores it) and lies at
// dataHost; one area, UTILS, whose listing gives Mary Smith number 8.
void layOut(const std::string& bbsHost, const std::string& dataDir, const std::string& dataHost) {
  writeBytes(bbsHost + "/STATUS.DAT", statusDat(dataDir));
  writeBytes(dataHost + "/USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
  writeBytes(dataHost + "/UPLOADS.DAT", fileAreaRec("Utilities", "UTILS"));
  writeBytes(dataHost + "/UTILS.DIR", kListing);
}

const std::string kRepaired = heading("Utilities #0") + reassigned("U.ZIP", "Mary Smith", 8, 3) + "\n";

TEST(WindowsConsole, Cp437IsTheExactByteStreamWithNoCarriageReturn) {
  TempDir dir;
  layOut(dir / "bbs", windowsPath(dir / "data\\"), dir / "data");
  RunResult r = runProgram(kQuorel, {"*ALL*"}, {{"BBS", windowsPath(dir / "bbs")}, {"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + kRepaired + quorelClosing(1)));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// Drive letters: a stored path on the drive BBS lies on is that drive's
// own path; BBS_DRIVE_X maps a letter to a Windows folder; a letter that
// maps neither way is refused with the line that says so.
TEST(WindowsPaths, DriveLettersAsWindowsPathsAndMappedOnes) {
  TempDir dir;
  const std::string root = windowsPath(dir.path());
  ASSERT_TRUE(root.size() > 3 && root[1] == ':') << root;
  const std::string drive(1, root[0]);
  struct Case {
    const char* what;
    std::string bbsHost, dataDir, dataHost;
    Env env;
    int status;
  } cases[] = {
      {"the drive BBS lies on", dir / "a/bbs", root + "\\a\\data\\", dir / "a/data", {{"BBS", root + "\\a\\bbs"}}, 0},
      {"BBS_DRIVE_D", dir / "b/BBS", "D:\\BBS\\DATA\\", dir / "b/BBS/DATA",
       {{"BBS", root + "\\b\\BBS"}, {"BBS_DRIVE_D", root + "\\b"}}, 0},
      {"BBS_DRIVE_D with BBS elsewhere", dir / "c/bbs", "D:\\DATA\\", dir / "c/dosd/DATA",
       {{"BBS", root + "\\c\\bbs"}, {"BBS_DRIVE_D", root + "\\c\\dosd\\"}}, 0},
      {"a letter that maps neither way", dir / "d/bbs", "Q:\\DATA\\", dir / "d/DATA", {{"BBS", root + "\\d\\bbs"}}, 1},
  };
  for (const Case& c : cases) {
    layOut(c.bbsHost, c.dataDir, c.dataHost);
    Env env = c.env;
    env["BBS_CONSOLE"] = "cp437";
    RunResult r = runProgram(kQuorel, {"*ALL*"}, env);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << visible(r.out) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(visible(r.out), visible(quorelPreamble() + kRepaired + quorelClosing(1))) << c.what;
      EXPECT_EQ(le16(readBytes(c.dataHost + "/UTILS.DIR"), 146 + 81), 3u) << c.what;
      RunResult again = runProgram(kQuorel, {"*ALL*"}, env);
      EXPECT_EQ(again.status, 0) << c.what;
      EXPECT_EQ(visible(again.out), visible(quorelPreamble() + heading("Utilities #0") + quorelClosing(0)))
          << c.what;
    } else {
      EXPECT_EQ(r.err, "quorel: looked for Q:\\DATA\\USER.LST at Q:\\DATA\\USER.LST (drive Q: has no mapping: set "
                       "BBS_DRIVE_Q)\n")
          << c.what;
      EXPECT_EQ(readBytes(c.dataHost + "/UTILS.DIR"), kListing) << c.what;
    }
  }
}

// A listing another program holds open for writing is refused before a
// byte of it changes; once that program lets it go, the run repairs it.
TEST(WindowsFiles, AFileHeldOpenForWritingIsRefused) {
  TempDir dir;
  const std::string data = windowsPath(dir / "data\\");
  layOut(dir / "bbs", data, dir / "data");
  const Env env = {{"BBS", windowsPath(dir / "bbs")}, {"BBS_CONSOLE", "cp437"}};
  std::wstring listing;
  for (char ch : windowsPath(dir / "data/UTILS.DIR")) listing += static_cast<wchar_t>(static_cast<unsigned char>(ch));
  HANDLE held = ::CreateFileW(listing.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunResult r = runProgram(kQuorel, {"*ALL*"}, env);
  ::CloseHandle(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + heading("Utilities #0") +
                                    fatal(data + "UTILS.DIR is open in another program: stop the BBS first.")));
  EXPECT_EQ(readBytes(dir / "data/UTILS.DIR"), kListing);
  RunResult after = runProgram(kQuorel, {"*ALL*"}, env);
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(visible(after.out), visible(quorelPreamble() + kRepaired + quorelClosing(1)));
}

}  // namespace
