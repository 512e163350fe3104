// Finding the host's DOS paths on this file system.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "common/cp437.h"
#include "common/dos_path.h"
#include "common/platform.h"
#include "common/record_file.h"
#include "tests/test_support.h"

namespace {

// The lookup of a run, made from the environment as it stands now.
DosPaths gPaths;
// Assigning a new DosPaths drops the remembered folder listings, and the settings are then read
// afresh. It has to run after a test has set its variables and current folder and before the first
// lookup, or the lookup would work with the settings of the case before.
void forgetFolders() {
  gPaths = DosPaths();
  gPaths.settings = pathSettingsFromEnvironment();
}


// Sets (or, given nullptr, unsets) an environment variable for a scope.
class ScopedVar {
 public:
  // The name is kept as a bare pointer and must outlive the object, so callers pass literals. The
  // value is needed only during construction, because setenv copies it; that is why callers may
  // pass c_str() of a temporary string.
  ScopedVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Tells unset from empty: a variable that was set to "" goes back to "" and is not removed.
    had_ = old != nullptr;
    // A copy is needed, since the setenv below may invalidate the text getenv pointed to.
    if (had_) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// Runs in another current folder for a scope.
class ScopedCwd {
 public:
  // A failed chdir is reported with the folder's name but does not stop the test, which then goes
  // on in the folder it was in. If getcwd fails, the scope ends in "/".
  explicit ScopedCwd(const std::string& dir) {
    char buf[PATH_MAX];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  // Locals end in reverse order, so the process has left the tree before a TempDir declared
  // earlier is destroyed.
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// realpath resolves symbolic links, "." and "..", and needs every component to exist. On failure
// the text returned starts with "(none: ", which can't equal an absolute path, so the comparison
// fails and shows the path. Tests pass the temp root through it too, because a root reached by a
// link would otherwise differ from the resolved results.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : "(none: " + path + ")";
}

// Every "$" in s replaced by base.
std::string at(const std::string& s, const std::string& base) {
  // The output is not scanned again, so a "$" inside base does no harm. A "$" in s itself can't be
  // kept.
  std::string out;
  for (char c : s) {
    if (c == '$') out += base;
    else out += c;
  }
  return out;
}

// The test tree: a BBS under srv/dos/bbs with names as DOS hosts and their
// copies spell them.
void layOutTree(const std::string& base) {
  // A hex escape swallows every hex digit after it, so the letter behind an escaped byte must lie
  // outside A-F and a-f. "\x8ERGER" works because R ends the escape; a name going on with E would
  // need the literal split in two.
  const char* files[] = {
      "srv/dos/bbs/Data/user.lst",
      "srv/dos/bbs/Data/USER.LST.BAK",
      "srv/dos/bbs/STATUS.DAT",
      "srv/dos/bbs/data2/STATUS.DAT",
      "other/bbs/bbs/x.dat",
      "other/STATUS.DAT.OLD",
      "srv/dos/OUTSIDE/HALV",  // inside drive C: (srv/dos)
      "srv/OUTSIDE/HALV",      // outside it
      "srv/dos/bbs/FILES/GENERALF.DIR",
      "srv/dos/bbs/FILES/\xC3\x84RGER.DIR",    // \x8E in UTF-8
      "srv/dos/bbs/FILES/\xC3\x84RGERLIC.DIR",  // 8.3 of \x8ERGERLICHES.DIR
      "srv/dos/bbs/Umlaut/\xC3\xA4rger.dir",   // \x84 in UTF-8, lower case
      "srv/dos/bbs/Cases/ABC.DIR",
      "srv/dos/bbs/Cases/Abc.dir",
      "srv/dos/bbs/Cases/abc.dir",
      "srv/dos/bbs/Long/generalfiles.dir",
      "srv/dos/bbs/Long/GENERALF.DIR",
      "srv/dos/bbs/LONGFOLD/X.DAT",
      "srv/dos/bbs/Raw/\x8ELTER.DIR",  // code page bytes: not UTF-8
      "srv/dos/bbs/Raw/\x8EX.DIR",
      "srv/dos/bbs/Raw/\xC3\x84X.DIR",
  };
  // The three spellings under Cases and the bytes under Raw need a file system that tells letter
  // cases apart and accepts names that are not UTF-8.
  for (const char* f : files) writeBytes(base + "/" + f, text("x"));
  // A folder under a file-like name: asking for DIR.LST must report it as an existing entry.
  makeDirs(base + "/srv/dos/bbs/dir.lst");
  // Stays empty, so that a drive mapped to it has no BBS folder to enter.
  makeDirs(base + "/wrong");
}

// One row's surroundings. A null BBS and an empty one both make the lookup work from the current
// folder, and the table has a row for each.
struct Setting {
  const char* bbs;     // BBS ("$" the root; nullptr unset)
  const char* driveC;  // BBS_DRIVE_C (nullptr unset)
  const char* cwd;     // current folder, relative to the root
};

// The fields dir, name and exists are compared only when found is true, so rows that find no
// folder leave them blank.
struct PathCase {
  const char* what;
  Setting env;
  std::string dosPath;
  // Speaks of the folder, not the file: data/NEW.DIR is found with exists false, while
  // nodir/NEW.DIR is not found at all.
  bool found;
  std::string dir;   // the host folder, relative to the root
  std::string name;  // as the folder spells it, or the name to create
  bool exists;
};

// Keeps the "$" because the temp root is known only once a test runs; at() fills it in.
const char* const kBbs = "$/srv/dos/bbs";

// Each row runs one lookup in its own environment and checks four things: whether the folder was
// found, which folder it is, the name's spelling and whether the entry exists.
TEST(FindHostPath, Table) {
  TempDir root;
  const std::string base = canonical(root.path());
  layOutTree(base);
  // Drive C: follows from the tail of BBS that matches the start of the DOS path. With
  // $/srv/dos/bbs and C:\BBS\DATA\USER.LST the tail "bbs" fits BBS, so C: is $/srv/dos. The
  // longest tail wins: for $/other/bbs/bbs and D:\BBS\BBS\X.DAT both components match and D: is
  // $/other; taking one alone would give $/other/bbs and look for a third bbs.
  const Setting inBbs{kBbs, nullptr, ""};
  // With a drive letter, ".." can't climb above the drive's folder. In
  // C:\BBS\MSGS\..\..\..\OUTSIDE\HALV the first two remove MSGS and BBS and the third does
  // nothing, which gives srv/dos/OUTSIDE. The relative path srv\dos\bbs\..\..\OUTSIDE\HALV does
  // leave srv/dos and ends in srv/OUTSIDE; HALV exists in both places so that the rows can tell
  // them apart.
  const Setting driveC{nullptr, "$/srv/dos", ""};
  // Run from the root, where no folder fits C:\BBS, so drive letters map to nothing while host
  // paths still work.
  const Setting none{nullptr, nullptr, ""};
  // The 8.3 cut counts code page characters, not UTF-8 bytes: \x8ERGERLICHES keeps \x8E and seven
  // letters, and its name on disk is then nine bytes before the dot. Only a-z and A-Z fold, so
  // \x84 and \x8E remain different letters. When a folder holds a name both as raw bytes and in
  // UTF-8, the raw one wins: \x8Ex.dir gives \x8EX.DIR.
  const PathCase cases[] = {
      // Drives.
      {"worked out from BBS", inBbs, "C:\\BBS\\DATA\\USER.LST", true, "srv/dos/bbs/Data", "user.lst", true},
      {"drive letter in lower case", inBbs, "c:\\bbs\\data\\user.lst", true, "srv/dos/bbs/Data", "user.lst", true},
      {"BBS two folders deep", {"$/srv/dos/bbs/Data", nullptr, ""}, "C:\\BBS\\DATA\\USER.LST", true,
       "srv/dos/bbs/Data", "user.lst", true},
      {"longest tail of BBS wins", {"$/other/bbs/bbs", nullptr, ""}, "D:\\BBS\\BBS\\X.DAT", true, "other/bbs/bbs",
       "x.dat", true},
      {"relative BBS", {"srv/dos/bbs", nullptr, ""}, "C:\\BBS\\STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT", true},
      {"no tail of BBS fits", inBbs, "C:\\HOST\\DATA\\USER.LST", false, "", "", false},
      {"BBS with a drive letter maps nothing", {"C:\\BBS", nullptr, "srv/dos/bbs"}, "C:\\BBS\\STATUS.DAT", false, "",
       "", false},
      {"BBS_DRIVE_C", driveC, "C:\\BBS\\STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT", true},
      {"BBS_DRIVE_C wins over BBS", {"$/other/bbs/bbs", "$/srv/dos", ""}, "C:\\BBS\\STATUS.DAT", true, "srv/dos/bbs",
       "STATUS.DAT", true},
      {"relative BBS_DRIVE_C", {nullptr, "srv/dos/", ""}, "C:\\BBS\\STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT",
       true},
      {"BBS unset: from the current folder", {nullptr, nullptr, "srv/dos/bbs"}, "C:\\BBS\\DATA\\USER.LST", true,
       "srv/dos/bbs/Data", "user.lst", true},
      {"BBS empty: from the current folder", {"", nullptr, "srv/dos/bbs/Data"}, "C:\\BBS\\DATA\\USER.LST", true,
       "srv/dos/bbs/Data", "user.lst", true},
      {"BBS unset outside the BBS", none, "C:\\BBS\\STATUS.DAT", false, "", "", false},
      // ".." after a drive letter, on the text, stopping at the root.
      {"area file name climbs past the root", driveC, "C:\\BBS\\MSGS\\..\\..\\..\\OUTSIDE\\HALV", true,
       "srv/dos/OUTSIDE", "HALV", true},
      {".. at the root", driveC, "C:\\..\\BBS\\.\\STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT", true},
      {".. through a folder that is not there", inBbs, "C:\\BBS\\MSGS\\..\\DATA\\USER.LST", true, "srv/dos/bbs/Data",
       "user.lst", true},
      {"past the root, then no tail of BBS fits", inBbs, "C:\\BBS\\..\\..\\OUTSIDE\\HALV", false, "", "", false},
      // Without a drive letter "." and ".." are the host's.
      {"absolute host path with backslashes", none, "$/srv/dos/bbs\\data\\USER.LST", true, "srv/dos/bbs/Data",
       "user.lst", true},
      {"relative path", none, "srv\\DOS\\bbs\\STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT", true},
      {"relative .. leaves the drive's folder", none, "srv\\dos\\bbs\\..\\..\\OUTSIDE\\HALV", true, "srv/OUTSIDE",
       "HALV", true},
      {".. past the host's root", none, "/../..$/srv/dos/bbs/STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT", true},
      {"exact match", none, "$/srv/dos/bbs/data2/STATUS.DAT", true, "srv/dos/bbs/data2", "STATUS.DAT", true},
      {"missing file in a found folder", none, "$/srv/dos/bbs/data/NEW.DIR", true, "srv/dos/bbs/Data", "NEW.DIR",
       false},
      {"missing folder", none, "$/srv/dos/bbs/nodir/NEW.DIR", false, "", "", false},
      {"a file where a folder should be", none, "$/srv/dos/bbs/STATUS.DAT/X", false, "", "", false},
      {"a folder named like the file", none, "$/srv/dos/bbs/DIR.LST", true, "srv/dos/bbs", "dir.lst", true},
      // 8.3.
      {"long tag finds its 8.3 file", inBbs, "C:\\BBS\\FILES\\GENERALFILES.DIR", true, "srv/dos/bbs/FILES",
       "GENERALF.DIR", true},
      {"long tag missing: created as 8.3", inBbs, "C:\\BBS\\DATA\\generalfiles.dir", true, "srv/dos/bbs/Data",
       "GENERALF.DIR", false},
      {"both spellings: the 8.3 file is the one DOS opens", inBbs, "C:\\BBS\\LONG\\GENERALFILES.DIR", true,
       "srv/dos/bbs/Long", "GENERALF.DIR", true},
      {"long folder name", inBbs, "C:\\BBS\\LONGFOLDERNAME\\X.DAT", true, "srv/dos/bbs/LONGFOLD", "X.DAT", true},
      {"two dots: no 8.3", inBbs, "C:\\BBS\\DATA\\user.lst.backup", true, "srv/dos/bbs/Data", "USER.LST.BACKUP",
       false},
      {"missing name created in capitals", inBbs, "C:\\BBS\\DATA\\new.dir", true, "srv/dos/bbs/Data", "NEW.DIR", false},
      // Code page 437 letters.
      {"CP437 byte finds its UTF-8 name", inBbs, "C:\\BBS\\FILES\\\x8ERGER.DIR", true, "srv/dos/bbs/FILES",
       "\xC3\x84RGER.DIR", true},
      {"UTF-8 ignoring a-z case", inBbs, "C:\\BBS\\UMLAUT\\\x84RGER.DIR", true, "srv/dos/bbs/Umlaut",
       "\xC3\xA4rger.dir", true},
      {"only a-z fold: a different letter is created in UTF-8", inBbs, "C:\\BBS\\FILES\\\x84rger.dir", true,
       "srv/dos/bbs/FILES", "\xC3\xA4RGER.DIR", false},
      {"CP437 8.3 in UTF-8", inBbs, "C:\\BBS\\FILES\\\x8ERGERLICHES.DIR", true, "srv/dos/bbs/FILES",
       "\xC3\x84RGERLIC.DIR", true},
      {"CP437 bytes on disk", inBbs, "C:\\BBS\\RAW\\\x8ELTER.DIR", true, "srv/dos/bbs/Raw", "\x8ELTER.DIR", true},
      {"CP437 bytes ignoring case", inBbs, "C:\\BBS\\RAW\\\x8Elter.dir", true, "srv/dos/bbs/Raw", "\x8ELTER.DIR", true},
      {"the bytes come before UTF-8", inBbs, "C:\\BBS\\RAW\\\x8Ex.dir", true, "srv/dos/bbs/Raw", "\x8EX.DIR", true},
      {"folder with a name not in UTF-8: created as bytes", inBbs, "C:\\BBS\\RAW\\\x8Eneu.dir", true,
       "srv/dos/bbs/Raw", "\x8ENEU.DIR", false},
      // Letter cases: the folder's spelling.
      {"exact among three spellings", inBbs, "C:\\BBS\\CASES\\abc.dir", true, "srv/dos/bbs/Cases", "abc.dir", true},
      {"another exact one", inBbs, "C:\\BBS\\CASES\\Abc.dir", true, "srv/dos/bbs/Cases", "Abc.dir", true},
      {"no exact one: first in byte order", inBbs, "C:\\BBS\\CASES\\aBC.DiR", true, "srv/dos/bbs/Cases", "ABC.DIR",
       true},
  };
  for (const PathCase& c : cases) {
    // The temporary made by at() lives to the end of this statement, long enough for the
    // constructor to hand its text to setenv.
    std::unique_ptr<ScopedVar> bbs(new ScopedVar("BBS", c.env.bbs ? at(c.env.bbs, base).c_str() : nullptr));
    ScopedVar drive("BBS_DRIVE_C", c.env.driveC ? at(c.env.driveC, base).c_str() : nullptr);
    // Declared after the variables, so each round goes back to the old folder first and then
    // restores the variables before the next row.
    ScopedCwd cwd(base + "/" + c.env.cwd);
    // Comes after the three settings above, because it reads the environment they have changed.
    forgetFolders();
    HostPath p = findHostPath(gPaths, at(c.dosPath, base));
    EXPECT_EQ(p.directoryFound, c.found) << c.what;
    // Without a folder there is nothing more to compare; checking the result as well keeps one
    // wrong lookup from reporting three further failures.
    if (!c.found || !p.directoryFound) continue;
    // An empty directory means the current folder here, but realpath fails on "", so "." is
    // passed. Relative results must be resolved while cwd is still in force.
    EXPECT_EQ(canonical(p.directory.empty() ? "." : p.directory), base + "/" + c.dir) << c.what;
    // Compared byte for byte: an existing entry keeps its spelling on disk, a missing one has the
    // spelling it would be created with.
    EXPECT_EQ(p.name, c.name) << c.what;
    EXPECT_EQ(p.exists, c.exists) << c.what;
  }
}

// A path that starts with the text of BBS: that part is a host folder.
TEST(FindHostPath, HostPrefixIsUsedAsItStands) {
  // The third argument of findHostPath is the length of the leading text to take literally. Only
  // what follows it is matched in the DOS way, so status.dat finds STATUS.DAT while the folder
  // srv/dos/BBS is not found.
  TempDir root;
  const std::string base = canonical(root.path());
  layOutTree(base);
  struct Case {
    const char* what;
    std::string folder;  // the BBS text ("$" the root)
    const char* cwd;
    std::string file;
    bool found;
    std::string dir, name;
  } cases[] = {
      {"absolute", "$/srv/dos/bbs", "", "STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT"},
      {"ending in a slash", "$/srv/dos/bbs/", "", "STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT"},
      {"the file is still found as DOS found it", "$/srv/dos/bbs", "", "status.dat", true, "srv/dos/bbs",
       "STATUS.DAT"},
      {"no case folding in the folder", "$/srv/dos/BBS", "", "STATUS.DAT", false, "", ""},
      {"no 8.3 in the folder", "$/srv/dos/bbs/LONGFOLDERNAME", "", "X.DAT", false, "", ""},
      {"relative", "srv/dos/bbs", "", "STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT"},
      {"the current folder", ".", "srv/dos/bbs", "STATUS.DAT", true, "srv/dos/bbs", "STATUS.DAT"},
  };
  for (const Case& c : cases) {
    ScopedCwd cwd(base + "/" + c.cwd);
    forgetFolders();
    // The closing backslash belongs to the prefix. A folder text that already ends in a slash gets
    // both, and the lookup must cope with that.
    std::string folder = at(c.folder, base) + "\\";
    HostPath p = findHostPath(gPaths, folder + c.file, folder.size());
    EXPECT_EQ(p.directoryFound, c.found) << c.what;
    if (!c.found || !p.directoryFound) continue;
    EXPECT_EQ(canonical(p.directory), base + "/" + c.dir) << c.what;
    EXPECT_EQ(p.name, c.name) << c.what;
    EXPECT_TRUE(p.exists) << c.what;
  }
  // With a drive letter there is no host prefix.
  ScopedVar bbs("BBS", nullptr);
  ScopedCwd cwd(base + "/srv/dos/bbs");
  // 7 is the length of "C:\BBS\". Taken literally it would name a host folder called "C:", so
  // finding the file shows that the drive letter overrides the prefix length.
  HostPath p = findHostPath(gPaths, "C:\\BBS\\STATUS.DAT", 7);
  EXPECT_TRUE(p.exists);
  EXPECT_EQ(canonical(p.full()), base + "/srv/dos/bbs/STATUS.DAT");
}

// The line names the deepest folder that was reached and the first component missing from it.
// C:\BBS\NOFILES\GENERAL.DIR stops at $/srv/dos/bbs with "no folder NOFILES there". When only the
// file is missing, the full path it would have is shown and that ending is left out.
TEST(LookupLine, SaysWhereItLooked) {
  TempDir root;
  const std::string base = canonical(root.path());
  layOutTree(base);
  struct Case {
    // The environment also decides the words in brackets: BBS_DRIVE_C, BBS or the current folder.
    // An unmapped drive is named in capitals even if the path has it in lower case, as d:\x\y.dir
    // shows.
    Setting env;
    std::string dosPath;  // "$" the root
    bool prefix;          // the text up to the last backslash is the BBS folder
    // Uses "$" like the path, and is expanded with the same base before comparing. Code page bytes
    // appear as UTF-8 in the line, so \x8ENEU in the path becomes \xC3\x84NEU here.
    std::string line;
  } cases[] = {
      {{nullptr, "$/wrong", ""}, "C:\\BBS\\DATA\\USER.LST", false,
       "quorel: looked for C:\\BBS\\DATA\\USER.LST at $/wrong (drive C: is $/wrong, from BBS_DRIVE_C); no folder BBS "
       "there"},
      {{nullptr, "$/srv/dos/", ""}, "C:\\BBS\\STATUS.DAT", false,
       "quorel: looked for C:\\BBS\\STATUS.DAT at $/srv/dos/bbs/STATUS.DAT (drive C: is $/srv/dos, from BBS_DRIVE_C)"},
      {{nullptr, "/", ""}, "C:\\bbs-no-such-folder\\X.DIR", false,
       "quorel: looked for C:\\bbs-no-such-folder\\X.DIR at / (drive C: is /, from BBS_DRIVE_C); no folder "
       "bbs-no-such-folder there"},
      {{kBbs, nullptr, ""}, "C:\\HOST\\DATA\\USER.LST", false,
       "quorel: looked for C:\\HOST\\DATA\\USER.LST at C:\\HOST\\DATA\\USER.LST (drive C: has no mapping: set "
       "BBS_DRIVE_C)"},
      {{kBbs, nullptr, ""}, "d:\\x\\y.dir", false,
       "quorel: looked for d:\\x\\y.dir at d:\\x\\y.dir (drive D: has no mapping: set BBS_DRIVE_D)"},
      {{kBbs, nullptr, ""}, "C:\\BBS\\NOFILES\\GENERAL.DIR", false,
       "quorel: looked for C:\\BBS\\NOFILES\\GENERAL.DIR at $/srv/dos/bbs (drive C: is $/srv/dos, worked out from "
       "BBS=$/srv/dos/bbs); no folder NOFILES there"},
      {{kBbs, nullptr, ""}, "C:\\BBS\\STATUS.DAT\\X.DIR", false,
       "quorel: looked for C:\\BBS\\STATUS.DAT\\X.DIR at $/srv/dos/bbs (drive C: is $/srv/dos, worked out from "
       "BBS=$/srv/dos/bbs); no folder STATUS.DAT there"},
      {{kBbs, nullptr, ""}, "C:\\BBS\\\x8ENEU\\X.DIR", false,
       "quorel: looked for C:\\BBS\\\xC3\x84NEU\\X.DIR at $/srv/dos/bbs (drive C: is $/srv/dos, worked out from "
       "BBS=$/srv/dos/bbs); no folder \xC3\x84NEU there"},
      {{kBbs, nullptr, ""}, "C:\\BBS\\DATA\\MISSING.LST", false,
       "quorel: looked for C:\\BBS\\DATA\\MISSING.LST at $/srv/dos/bbs/Data/MISSING.LST (drive C: is $/srv/dos, "
       "worked out from BBS=$/srv/dos/bbs)"},
      {{kBbs, nullptr, ""}, "c:\\bbs\\data\\user.lst", false,
       "quorel: looked for c:\\bbs\\data\\user.lst at $/srv/dos/bbs/Data/user.lst (drive C: is $/srv/dos, worked out "
       "from BBS=$/srv/dos/bbs)"},
      {{nullptr, nullptr, "srv/dos/bbs"}, "C:\\BBS\\DATA\\NONE.LST", false,
       "halvorne: looked for C:\\BBS\\DATA\\NONE.LST at $/srv/dos/bbs/Data/NONE.LST (drive C: is $/srv/dos, worked out "
       "from the current folder)"},
      {{nullptr, nullptr, "other"}, "STATUS.DAT", false,
       "halvorne: looked for STATUS.DAT at STATUS.DAT (from the current folder $/other)"},
      {{nullptr, nullptr, ""}, "$/srv/dos/bbs/NODIR/X.DIR", false,
       "halvorne: looked for $/srv/dos/bbs/NODIR/X.DIR at $/srv/dos/bbs (from the host's root); no folder NODIR "
       "there"},
      {{nullptr, nullptr, ""}, "nodir\\X.DIR", false,
       "halvorne: looked for nodir\\X.DIR at . (from the current folder $); no folder nodir there"},
      {{nullptr, nullptr, ""}, "$/srv/nobbs\\STATUS.DAT", true,
       "halvorne: looked for $/srv/nobbs\\STATUS.DAT at $/srv (from the host's root); no folder nobbs there"},
      {{nullptr, nullptr, ""}, "srv/dos/bbs\\STATUS.DAT", true,
       "halvorne: looked for srv/dos/bbs\\STATUS.DAT at srv/dos/bbs/STATUS.DAT (from the current folder $)"},
      {{nullptr, nullptr, ""}, "srv/dos/bbs\\NONE.DAT", true,
       "halvorne: looked for srv/dos/bbs\\NONE.DAT at srv/dos/bbs/NONE.DAT (from the current folder $)"},
  };
  for (const Case& c : cases) {
    ScopedVar bbs("BBS", c.env.bbs ? at(c.env.bbs, base).c_str() : nullptr);
    ScopedVar drive("BBS_DRIVE_C", c.env.driveC ? at(c.env.driveC, base).c_str() : nullptr);
    ScopedCwd cwd(base + "/" + c.env.cwd);
    forgetFolders();
    std::string dos = at(c.dosPath, base);
    // For srv/dos/bbs\STATUS.DAT the backslash is at index 11, so the prefix is 12 characters and
    // includes it.
    size_t prefix = c.prefix ? dos.rfind('\\') + 1 : 0;
    // The program name is an argument of lookupLine that the rows don't list, so it is taken from
    // the start of the expected line: "quorel" if its six letters match, else "halvorne".
    const char* program = c.line.compare(0, 6, "quorel") == 0 ? "quorel" : "halvorne";
    EXPECT_EQ(lookupLine(gPaths, program, dos, prefix), at(c.line, base));
  }
}

// Counts the folder reads and stats that go through the disk seam.
class CountingDisk : public ForwardingDisk {
 public:
  int readDirs = 0;
  int stats = 0;
  // Counted before the call, so a stat that finds nothing counts too. The same holds for readDir
  // below.
  EntryInfo stat(const std::string& p) override { ++stats; return systemDisk().stat(p); }
  bool readDir(const std::string& d, std::vector<std::string>* n) override {
    ++readDirs;
    return systemDisk().readDir(d, n);
  }
};

// The steps share one gPaths and one running read count, so their order matters: each expected
// number builds on the lookups before it.
TEST(FolderCache, EachFolderIsReadOncePerRun) {
  TempDir root;
  const std::string base = canonical(root.path());
  layOutTree(base);
  ScopedVar bbs("BBS", nullptr);
  ScopedVar drive("BBS_DRIVE_C", (base + "/srv/dos").c_str());
  CountingDisk counting;
  // The seam keeps pointing at this local object, so it must be released before the test returns.
  // EXPECT checks don't return on failure, which lets the call at the end be reached.
  setDisk(&counting);
  forgetFolders();

  // The folder given by BBS_DRIVE_C is taken as it stands, so reading starts inside it and not at
  // the host's root.
  EXPECT_TRUE(findHostPath(gPaths, "C:\\BBS\\DATA\\USER.LST").exists);
  EXPECT_EQ(counting.readDirs, 3);  // the drive's root, bbs, Data
  // Found, found ignoring case, missing, 8.3: none reads a folder again.
  EXPECT_TRUE(findHostPath(gPaths, "C:\\BBS\\DATA\\USER.LST.BAK").exists);
  EXPECT_TRUE(findHostPath(gPaths, "c:\\bbs\\data\\user.lst.bak").exists);
  // Misses are answered from the remembered listing as well. The long name in the next check also
  // needs its 8.3 form GENERALF.DIR looked for, still without a read.
  EXPECT_FALSE(findHostPath(gPaths, "C:\\BBS\\DATA\\AREA1.DIR").exists);
  EXPECT_FALSE(findHostPath(gPaths, "C:\\BBS\\DATA\\GENERALFILES.DIR").exists);
  EXPECT_EQ(counting.readDirs, 3);

  // A file the run creates is known at once, under the name it was made.
  {
    // The inner scope destroys the file object before the lookups that follow.
    RecordFile f;
    FileSet files;
    // The open must go through the same gPaths as the lookups, or the new name would not be noted
    // in the listings they use.
    files.paths = &gPaths;
    f.openForUpdate(files, "C:\\BBS\\DATA\\new.dir");
    EXPECT_FALSE(f.broken());
  }
  // Cleared so that the count covers the next lookup alone.
  counting.stats = 0;
  HostPath made = findHostPath(gPaths, "C:\\BBS\\DATA\\NEW.DIR");
  EXPECT_TRUE(made.exists);
  EXPECT_EQ(made.name, "NEW.DIR");
  // Creating the file changed the folder Data, yet the run's own change costs no new read.
  EXPECT_EQ(counting.readDirs, 3);
  EXPECT_EQ(counting.stats, 3);  // one per component: bbs, Data, the file

  // What another program changes meanwhile is still seen.
  writeBytes(base + "/srv/dos/bbs/Data/LATE.DIR", text("x"));
  // LATE.DIR was made behind the lookup's back and is not in the remembered listing. This change
  // and the removal below cost two reads together, from 3 to 5.
  EXPECT_TRUE(findHostPath(gPaths, "C:\\BBS\\DATA\\LATE.DIR").exists);
  ::unlink((base + "/srv/dos/bbs/Data/user.lst").c_str());
  EXPECT_FALSE(findHostPath(gPaths, "C:\\BBS\\DATA\\USER.LST").exists);
  EXPECT_EQ(counting.readDirs, 5);

  // Forgetting makes the next lookup read the drive's root, bbs and Data again, so 5 becomes 8.
  forgetFolders();
  EXPECT_TRUE(findHostPath(gPaths, "C:\\BBS\\DATA\\NEW.DIR").exists);
  EXPECT_EQ(counting.readDirs, 8);
  setDisk(nullptr);
}

// Guards against a cost that grows with the number of names: a read for each name would make 500.
TEST(FolderCache, ManyNamesStoredInAnotherCaseCostNoMoreReads) {
  TempDir root;
  const std::string base = canonical(root.path());
  // AREA499 has seven letters, so all the names fit 8.3 and shortening plays no part.
  for (int i = 0; i < 500; ++i) writeBytes(base + "/FILES/AREA" + std::to_string(i) + ".DIR", Bytes());
  CountingDisk counting;
  setDisk(&counting);
  forgetFolders();
  for (int i = 0; i < 500; ++i) {
    std::string folder = base + "/FILES/";
    // The names are asked for in lower case, so none matches exactly and the spelling has to come
    // from the listing. Passing the whole folder as the prefix keeps the folders above FILES out
    // of the read count.
    HostPath p = findHostPath(gPaths, folder + "area" + std::to_string(i) + ".dir", folder.size());
    EXPECT_EQ(p.name, "AREA" + std::to_string(i) + ".DIR");
  }
  EXPECT_EQ(counting.readDirs, 1);
  setDisk(nullptr);
}

TEST(Cp437, Utf8FormsAndTheirCheck) {
  // Byte \x8E is U+00C4, two bytes in UTF-8; ASCII letters stay as they are.
  EXPECT_EQ(cp437ToUtf8("\x8ERGER.DIR"), "\xC3\x84RGER.DIR");
  // \x01 and \x7F pass through as control characters, not as the symbols the code page draws for
  // them. \xE1 becomes U+00DF and \xFF the no-break space U+00A0, so four bytes turn into six.
  EXPECT_EQ(cp437ToUtf8(std::string("\x01\x7F\xE1\xFF", 4)), std::string("\x01\x7F\xC3\x9F\xC2\xA0", 6));
  // The shade block U+2591 covers the three-byte form.
  EXPECT_EQ(cp437ToUtf8("\xB0"), "\xE2\x96\x91");
  // The refused rows cover a lone continuation byte, sequences cut short, overlong forms (C0 80
  // for zero, E0 80 AF for a slash), the surrogate U+D800 as ED A0 80, U+110000 just past the last
  // code point, and a continuation byte too many.
  struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},           {"\xC3\x84RGER", true},   {"\xE2\x96\x91", true},
      {"\xF0\x9F\x98\x80", true}, {"\x8ERGER", false},       {"\xC3", false},
      {"\xC0\x80", false},        {"\xE0\x80\xAF", false},   {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xE2\x96", false},      {"\xC3\x84\x84", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << visible(c.bytes);
}

}  // namespace
