// Finding the host's DOS paths on this file system.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/dos_path.h"
#include "tests/test_support.h"

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

struct PathCase {
  const char* what;
  std::string bbs;      // BBS, relative to the temporary root ("" unset)
  std::string driveC;   // BBS_DRIVE_C, relative to the root ("" unset)
  std::string dosPath;  // "$" stands for the root
  bool found;
  std::string expect;   // resolved path relative to the root
};

TEST(FindHostPath, Table) {
  TempDir root;
  writeBytes(root / "srv/dos/bbs/Data/user.lst", text("x"));
  writeBytes(root / "srv/dos/bbs/Data/USER.LST.BAK", text("x"));
  writeBytes(root / "srv/dos/bbs/STATUS.DAT", text("x"));
  writeBytes(root / "srv/dos/bbs/data2/STATUS.DAT", text("x"));
  makeDirs(root / "srv/dos/bbs/dir.lst");
  writeBytes(root / "other/bbs/bbs/x.dat", text("x"));
  const PathCase cases[] = {
      {"inferred from BBS, one component", "srv/dos/bbs", "", "C:\\BBS\\DATA\\USER.LST", true,
       "srv/dos/bbs/Data/user.lst"},
      {"inferred, drive letter in lower case", "srv/dos/bbs", "", "c:\\bbs\\data\\user.lst", true,
       "srv/dos/bbs/Data/user.lst"},
      {"inferred, two components", "srv/dos/bbs/Data", "", "C:\\BBS\\DATA\\USER.LST", true,
       "srv/dos/bbs/Data/user.lst"},
      {"inferred, longest tail wins", "other/bbs/bbs", "", "D:\\BBS\\BBS\\X.DAT", true,
       "other/bbs/bbs/x.dat"},
      {"no tail of BBS fits", "srv/dos/bbs", "", "C:\\HOST\\DATA\\USER.LST", false, ""},
      {"drive with no BBS", "", "", "C:\\BBS\\STATUS.DAT", false, ""},
      {"BBS_DRIVE_C", "", "srv/dos", "C:\\BBS\\STATUS.DAT", true, "srv/dos/bbs/STATUS.DAT"},
      {"BBS_DRIVE_C wins over BBS", "other/bbs/bbs", "srv/dos", "C:\\BBS\\STATUS.DAT", true,
       "srv/dos/bbs/STATUS.DAT"},
      {"absolute host path with backslashes", "", "", "$/srv/dos/bbs\\data\\USER.LST", true,
       "srv/dos/bbs/Data/user.lst"},
      {"relative path", "", "", "srv\\DOS\\bbs\\STATUS.DAT", true, "srv/dos/bbs/STATUS.DAT"},
      {"exact match wins", "", "", "$/srv/dos/bbs/data2/STATUS.DAT", true, "srv/dos/bbs/data2/STATUS.DAT"},
      {"missing file in a found directory", "", "", "$/srv/dos/bbs/data/NEW.DIR", true,
       "srv/dos/bbs/Data/NEW.DIR"},
      {"missing directory", "", "", "$/srv/dos/bbs/nodir/NEW.DIR", false, ""},
      {"a file where a directory should be", "", "", "$/srv/dos/bbs/STATUS.DAT/X", false, ""},
  };
  for (const PathCase& c : cases) {
    std::unique_ptr<ScopedEnv> bbs, drive;
    if (!c.bbs.empty()) bbs.reset(new ScopedEnv("BBS", root / c.bbs));
    else ::unsetenv("BBS");
    if (!c.driveC.empty()) drive.reset(new ScopedEnv("BBS_DRIVE_C", root / c.driveC));
    else ::unsetenv("BBS_DRIVE_C");
    std::string dos = c.dosPath;
    if (dos[0] == '$') dos = root.path() + dos.substr(1);
    std::string cwd = std::getenv("PWD") ? std::getenv("PWD") : "";
    ASSERT_EQ(::chdir(root.path().c_str()), 0);
    HostPath p = findHostPath(dos);
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(p.directoryFound, c.found) << c.what;
    if (c.found) {
      std::string full = p.full();
      if (full[0] != '/') full = root.path() + "/" + full;
      // Directories may come out as written in the path or as on disk; the
      // file system ignores the difference only where it matched.
      std::string want = root.path() + "/" + c.expect;
      std::string got;
      for (size_t i = 0; i < full.size(); ++i)
        if (!(full[i] == '/' && i + 1 < full.size() && full[i + 1] == '/')) got += full[i];
      EXPECT_EQ(got, want) << c.what;
    }
  }
  ::unsetenv("BBS");
  ::unsetenv("BBS_DRIVE_C");
}

TEST(FindHostPath, ADirectoryNamedLikeTheFileIsFoundButIsNoFile) {
  TempDir root;
  makeDirs(root / "dir.lst");
  HostPath p = findHostPath(root.path() + "\\DIR.LST");
  EXPECT_TRUE(p.directoryFound);
  EXPECT_TRUE(p.exists);  // the record file then refuses to open it
}

}  // namespace
