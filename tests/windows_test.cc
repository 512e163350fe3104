// What only Windows has: drive letters in host paths, files another
// program holds open, and a console that must not add carriage returns.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/cp437.h"
#include "common/dos_path.h"
#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

// The lookup of a run, made from the environment as it stands now.
DosPaths gPaths;
void forgetFolders() {
  gPaths = DosPaths();
  gPaths.settings = pathSettingsFromEnvironment();
}



// A host path with Windows' separators.
std::string windowsPath(const std::string& path) {
  std::string s = path;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Sets (or, given nullptr, clears) an environment variable for a scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) { set(value); }
  ~ScopedVar() { set(nullptr); }

 private:
  void set(const char* value) {
    std::wstring n(name_, name_ + std::strlen(name_));
    std::wstring v;
    for (const char* p = value; p && *p; ++p) {
      const unsigned char b = static_cast<unsigned char>(*p);
      v += b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(kCp437[b]);
    }
    ::SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
  }
  const char* name_;
};

const Bytes kListing = concat({listingHeader(1), listingRec("U.ZIP", 8, "Mary Smith")});

// A BBS whose data folder is dataDir (as STATUS.DAT stores it) and lies at
// dataHost; one area, UTILS, whose listing gives Mary Smith number 8.
void layOut(const std::string& bbsHost, const std::string& dataDir, const std::string& dataHost) {
  writeBytes(bbsHost + "/STATUS.DAT", statusDat(dataDir));
  writeBytes(dataHost + "/USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
  writeBytes(dataHost + "/UPLOADS.DAT", fileAreaRec("Utilities", "UTILS"));
  writeBytes(dataHost + "/UTILS.DIR", kListing);
}

const std::string kRepaired = heading("Utilities #0") + fileReassigned("U.ZIP", "Mary Smith", 8, 3) + "\n";

TEST(WindowsConsole, Cp437IsTheExactByteStreamWithNoCarriageReturn) {
  TempDir dir;
  layOut(dir / "bbs", windowsPath(dir / "data\\"), dir / "data");
  RunResult r = runProgram(kQuorel, {"*ALL*"}, {{"BBS", windowsPath(dir / "bbs")}, {"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + kRepaired + quorelClosing(1)));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// Runs a built program as "PROGRAM ARGS > out 2> err" would, in this
// process's environment: the status and the two files' bytes.
RunResult runToFiles(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  RunResult result;
  std::wstring commandLine;
  for (const std::string& word : programCommand(program, args)) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += L'"' + std::wstring(word.begin(), word.end()) + L'"';
  }
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::string outPath = folder + "\\out.txt", errPath = folder + "\\err.txt";
  HANDLE out = ::CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = ::CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi;
  std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back(0);
  if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ::WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    result.status = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::CloseHandle(out);
  ::CloseHandle(err);
  const Bytes o = readBytes(outPath), e = readBytes(errPath);
  result.out.assign(o.begin(), o.end());
  result.err.assign(e.begin(), e.end());
  return result;
}

// The text screen, piped or in a file, reaches the reader in the OEM code
// page (437 here, with no console): glyphs and the letters of names as
// their bytes, a control byte of a name never as itself; standard error
// and bbs-undo's lines the same.  The cp437 console stays the exact stream.
TEST(WindowsConsole, TextPipedOrInAFileIsInTheCodePageOfTheReader) {
  TempDir dir;
  const std::string data = windowsPath(dir / "data\\");
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(data));
  writeBytes(dir / "data/USER.LST", userLst({"Sysop", "J\x94rg M\x81ller", "Mary Smith"}));
  writeBytes(dir / "data/UPLOADS.DAT", concat({fileAreaRec("\x8Epfel", "UTILS"), fileAreaRec("Neu", "\x8ERGER")}));
  writeBytes(dir / "data/UTILS.DIR", concat({listingHeader(2), listingRec("U.ZIP", 8, "J\x94rg M\x81ller"),
                                             listingRec("X\x01.ZIP", 9, "Mary Smith")}));
  makeDirs(dir / "B\x84r");
  const Tree before = snapshot(dir.path());
  const std::string bar = rep("\u2580", 80) + "\n";
  const std::string screen =
      bar + " QQQuorel v1.10 \u00B7 Corrects user number discrepancies \u00B7 For Corvinel BBS v2.7\n" +
      "        -    Repairs the user numbers stored in the BBS data files     -\n" + bar + "\n" +
      "                  \u2500\u2500 Initializing QQQuorel startup routine \u2500\u2500\n\n" +
      "                     \u25A0 Retrieving information from STATUS.DAT\n" +
      "                     \u25A0 Indexing USER.LST to memory\n\n" +
      "                            \u2500\u2500 Processing \u00C4pfel #0 \u2500\u2500\n\n" +
      "(U.ZIP) Reassigned user \"J\u00F6rg M\u00FCller #8\" to account #2\n" +
      "(X?.ZIP) Reassigned user \"Mary Smith #9\" to account #3\n\n" +
      "                             \u2500\u2500 Processing Neu #1 \u2500\u2500\n\n\n" +
      "QQQuorel run complete.  Reassigned 2 users.\n";
  // Piped, a dry run.
  RunResult piped = runProgram(kQuorel, {"*ALL*"}, {{"BBS", windowsPath(dir / "bbs")}, {"BBS_CONSOLE", "text"},
                                                     {"BBS_DRY_RUN", "1"}});
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(visible(piped.out), visible(asWritten(screen + "Dry run: no file was changed.\n")));
  EXPECT_EQ(visible(piped.err), visible("quorel: would create " + data + "\x8ERGER.DIR (empty)\n"));
  // Into files, as "> out.txt 2> err.txt" leaves them, a real run with its
  // journal in a folder whose name has a letter of the code page.
  const std::string journal = windowsPath(dir / "B\x84r\\q.undo");
  TempDir logs;
  RunResult filed;
  {
    ScopedVar b("BBS", windowsPath(dir / "bbs").c_str());
    ScopedVar c("BBS_CONSOLE", "text");
    ScopedVar u("BBS_UNDO", journal.c_str());
    filed = runToFiles(kQuorel, {"*ALL*"}, windowsPath(logs.path()));
  }
  EXPECT_EQ(filed.status, 0);
  // The last line is as long as the folder's path: in rows of 80.
  const std::string undoLine = "Undo with: bbs-undo " + journal;
  ASSERT_NE(undoLine.size() % 80, 0u);
  std::string undoRows;
  for (size_t at = 0; at < undoLine.size(); at += 80) undoRows += undoLine.substr(at, 80) + "\n";
  EXPECT_EQ(visible(filed.out), visible(asWritten(screen) + undoRows));
  EXPECT_EQ(visible(filed.err), visible("quorel: created " + data + "\x8ERGER.DIR (empty)\n"));
  // The new listing has its name in the code page too, as DOS spells it.
  EXPECT_TRUE(fileExists(dir / "data/\x8ERGER.DIR"));
  // bbs-undo's lines, piped, and its journal named by a word of the
  // command line with that letter.
  RunResult list = runProgram(BBS_UNDO_PATH, {"--list", journal}, {});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(visible(list.out), visible(data + "UTILS.DIR 227: 08 -> 02\n" + data + "UTILS.DIR 373: 09 -> 03\n" + data +
                                       "\x8ERGER.DIR: created\n"));
  RunResult undo = runProgram(BBS_UNDO_PATH, {journal}, {});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(undo.out, "Restored 2 ranges in 1 file; removed 1 created file.\n");
  Tree after = snapshot(dir.path());
  after.erase("B\x84r/q.undo");
  EXPECT_TRUE(after == before);
  // The cp437 console is the exact stream, control byte and all.
  RunResult exact = runProgram(kQuorel, {"UTILS"}, {{"BBS", windowsPath(dir / "bbs")}, {"BBS_CONSOLE", "cp437"},
                                                    {"BBS_DRY_RUN", "1"}});
  EXPECT_NE(exact.out.find("(\x1b[0mX\x01.ZIP\x1b[1;30m)"), std::string::npos) << visible(exact.out);
  EXPECT_NE(exact.out.find("\x1b[1m\x8Epfel #0 "), std::string::npos) << visible(exact.out);
}

// A folder with a blank in its name, quoted as Windows users quote it
// (set BBS="D:\My BBS\BBS"): one surrounding pair of quotes is dropped from
// BBS, BBS_DRIVE_X and BBS_UNDO.
TEST(WindowsPaths, QuotedFoldersWithBlanks) {
  TempDir dir;
  const std::string root = windowsPath(dir / "My BBS");
  writeBytes(dir / "My BBS/BBS/STATUS.DAT", statusDat("C:\\BBS\\DATA\\"));
  writeBytes(dir / "My BBS/BBS/DATA/USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
  writeBytes(dir / "My BBS/BBS/DATA/UPLOADS.DAT", fileAreaRec("Utilities", "UTILS"));
  writeBytes(dir / "My BBS/BBS/DATA/UTILS.DIR", kListing);
  const std::string journal = root + "\\q.undo";
  RunResult r = runProgram(kQuorel, {"*ALL*"},
                           {{"BBS", "\"" + root + "\\BBS\""}, {"BBS_DRIVE_C", "\"" + root + "\""},
                            {"BBS_UNDO", "\"" + journal + "\""}, {"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // A path with a blank comes quoted, as cmd and PowerShell need it pasted.
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + kRepaired + quorelClosing(1) + "Undo with: bbs-undo \"" +
                                    journal + "\"\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(le16(readBytes(dir / "My BBS/BBS/DATA/UTILS.DIR"), 146 + 81), 3u);
  RunResult undo = runProgram(BBS_UNDO_PATH, {journal}, {});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(readBytes(dir / "My BBS/BBS/DATA/UTILS.DIR"), kListing);
}

// With BBS_UNDO unset, the journal goes into %LOCALAPPDATA%\quorel-halvorne\,
// bbs-undo with no argument lists it there, and it undoes the run; with no
// LOCALAPPDATA the run stops before any change and says what to set.
TEST(WindowsUndo, TheDefaultJournalInLocalAppData) {
  TempDir dir;
  layOut(dir / "bbs", windowsPath(dir / "data\\"), dir / "data");
  const std::string local = windowsPath(dir / "Local");
  makeDirs(dir / "Local");
  const Env env = {{"BBS", windowsPath(dir / "bbs")}, {"BBS_CONSOLE", "cp437"}, {"BBS_UNDO", kUnsetVariable}};
  RunResult refused = runProgram(kQuorel, {"*ALL*"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(visible(refused.out),
            visible(quorelPreamble() + fatal("Could not write undo journal (no state folder)")));
  EXPECT_EQ(refused.err, "quorel: set BBS_UNDO=FILE to write it elsewhere, or BBS_UNDO=off to run without one\n");
  EXPECT_EQ(readBytes(dir / "data/UTILS.DIR"), kListing);

  Env withState = env;
  withState["LOCALAPPDATA"] = local;
  RunResult r = runProgram(kQuorel, {"*ALL*"}, withState);
  EXPECT_EQ(r.status, 0) << visible(r.out);
  const Tree journals = snapshot(dir / "Local");
  ASSERT_EQ(journals.size(), 1u);
  const std::string rel = journals.begin()->first;  // quorel-halvorne/quorel-YYYYMMDD-HHMMSS.undo
  ASSERT_EQ(rel.size(), std::string("quorel-halvorne/quorel-20250101-120000.undo").size()) << rel;
  ASSERT_EQ(rel.compare(0, 23, "quorel-halvorne/quorel-"), 0) << rel;
  const std::string name = rel.substr(16);
  const std::string journal = local + "\\quorel-halvorne\\" + name;
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + kRepaired + quorelClosing(1) + "Undo with: bbs-undo " +
                                    journal + "\n"));
  const std::string when = name.substr(7, 4) + "-" + name.substr(11, 2) + "-" + name.substr(13, 2) + " " +
                           name.substr(16, 2) + ":" + name.substr(18, 2) + ":" + name.substr(20, 2);
  const std::string listed = name + "  Quorel  " + when + "  " + windowsPath(dir / "bbs/STATUS.DAT") + "  1 change  ";
  const Env undoEnv = {{"LOCALAPPDATA", local}};
  RunResult list = runProgram(BBS_UNDO_PATH, {}, undoEnv);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, listed + "undoable\n");
  RunResult undo = runProgram(BBS_UNDO_PATH, {journal}, undoEnv);
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(readBytes(dir / "data/UTILS.DIR"), kListing);
  EXPECT_EQ(runProgram(BBS_UNDO_PATH, {}, undoEnv).out, listed + "undone\n");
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

// The repair lock is one byte far beyond STATUS.DAT's end: while another
// process holds it, a real run stops before changing anything and a dry
// run goes on; reading the file stays free.
TEST(WindowsFiles, TheRepairLockHeldElsewhere) {
  TempDir dir;
  layOut(dir / "bbs", windowsPath(dir / "data\\"), dir / "data");
  const Env env = {{"BBS", windowsPath(dir / "bbs")}, {"BBS_CONSOLE", "cp437"}};
  std::wstring status;
  for (char ch : windowsPath(dir / "bbs/STATUS.DAT")) status += static_cast<wchar_t>(static_cast<unsigned char>(ch));
  HANDLE h = ::CreateFileW(status.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED at = {};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  ASSERT_TRUE(::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  RunResult locked = runProgram(kQuorel, {"*ALL*"}, env);
  Env dry = env;
  dry["BBS_DRY_RUN"] = "1";
  RunResult dryRun = runProgram(kQuorel, {"*ALL*"}, dry);
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.out.find("Another repair is running on this BBS."), std::string::npos) << visible(locked.out);
  EXPECT_EQ(readBytes(dir / "data/UTILS.DIR"), kListing);
  EXPECT_EQ(dryRun.status, 2);
  RunResult after = runProgram(kQuorel, {"*ALL*"}, env);
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(le16(readBytes(dir / "data/UTILS.DIR"), 146 + 81), 3u);
}

// The lookup itself, as a table: Windows folders in BBS, BBS_DRIVE_X and
// the current folder, each with its drive as the first component.
TEST(WindowsPaths, LookupTable) {
  TempDir dir;
  const std::string root = windowsPath(dir.path());
  const std::string letter(1, root[0]);
  writeBytes(dir / "a/BBS/STATUS.DAT", statusDat(""));
  writeBytes(dir / "a/BBS/DATA/USER.LST", userLst({"Sysop"}));
  const std::string user = root + "\\a\\BBS\\DATA\\USER.LST";
  struct Case {
    const char* what;
    const char* bbs;    // "$" is the temporary folder
    const char* driveC;
    const char* cwd;
    std::string dosPath;
    bool found;
    std::string how;
  } cases[] = {
      {"worked out from BBS", "$\\a\\BBS", nullptr, nullptr, "C:\\BBS\\DATA\\USER.LST", true,
       "drive C: is $\\a, worked out from BBS=$\\a\\BBS"},
      {"from BBS_DRIVE_C", nullptr, "$\\a\\", nullptr, "C:\\BBS\\DATA\\USER.LST", true,
       "drive C: is $\\a, from BBS_DRIVE_C"},
      {"'..' stops at the drive's root", nullptr, "$\\a", nullptr, "C:\\..\\..\\BBS\\.\\DATA\\USER.LST", true,
       "drive C: is $\\a, from BBS_DRIVE_C"},
      {"worked out from the current folder", nullptr, nullptr, "$\\a\\BBS", "c:\\bbs\\data\\user.lst", true,
       "drive C: is $\\a, worked out from the current folder"},
      {"the drive BBS lies on", "$\\a\\BBS", nullptr, nullptr, user, true,
       "drive " + letter + ": is " + letter + ":\\, worked out from BBS=$\\a\\BBS"},
      {"a letter that maps neither way", "$\\a\\BBS", nullptr, nullptr, "Q:\\DATA\\USER.LST", false,
       "drive Q: has no mapping: set BBS_DRIVE_Q"},
      {"BBS on another drive than the letter", "Q:\\BBS", nullptr, nullptr, user, false,
       "drive " + letter + ": has no mapping: set BBS_DRIVE_" + letter},
  };
  auto at = [&](const char* s) {
    std::string out;
    for (const char* p = s; *p; ++p) out += *p == '$' ? root : std::string(1, *p);
    return out;
  };
  wchar_t saved[MAX_PATH + 1];
  ::GetCurrentDirectoryW(MAX_PATH, saved);
  for (const Case& c : cases) {
    const std::string bbs = c.bbs ? at(c.bbs) : "", driveC = c.driveC ? at(c.driveC) : "";
    ScopedVar b("BBS", c.bbs ? bbs.c_str() : nullptr);
    ScopedVar d("BBS_DRIVE_C", c.driveC ? driveC.c_str() : nullptr);
    if (c.cwd) ::SetCurrentDirectoryW(std::filesystem::path(at(c.cwd)).c_str());
    forgetFolders();
    HostPath p = findHostPath(gPaths, c.dosPath);
    const std::string line = lookupLine(gPaths, "quorel", c.dosPath);
    ::SetCurrentDirectoryW(saved);
    EXPECT_EQ(p.exists, c.found) << c.what;
    if (c.found) {
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(p.full()), std::filesystem::path(user), ec))
          << c.what << ": " << p.full();
      EXPECT_EQ(line, "quorel: looked for " + c.dosPath + " at " + windowsPath(p.full()) + " (" + at(c.how.c_str()) + ")")
          << c.what;
    } else {
      EXPECT_EQ(line, "quorel: looked for " + c.dosPath + " at " + c.dosPath + " (" + at(c.how.c_str()) + ")")
          << c.what;
    }
  }
  // STATUS.DAT under a BBS that is a Windows folder, and under one that is
  // a DOS path on a mapped drive.
  {
    ScopedVar d("BBS_DRIVE_C", (root + "\\a").c_str());
    forgetFolders();
    EXPECT_TRUE(bbsIsHostFolder(gPaths.settings, root + "\\a\\BBS"));
    EXPECT_FALSE(bbsIsHostFolder(gPaths.settings, "C:\\BBS"));
    EXPECT_TRUE(findHostPath(gPaths, "C:\\BBS\\STATUS.DAT").exists);
    const std::string folder = root + "\\a\\BBS\\";
    EXPECT_TRUE(findHostPath(gPaths, folder + "STATUS.DAT", folder.size()).exists);
  }
}

}  // namespace
