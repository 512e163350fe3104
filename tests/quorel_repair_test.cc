// Quorel end to end on trees laid out from the record offsets: the exact
// console bytes, every byte of every file, then a second run that finds
// nothing more to change.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tests/repair_checks.h"
#include "tests/screens.h"
#include "tests/test_support.h"

namespace {


// A user's number is the place in this list, counted from 1: Sysop 1, John Doe 2, Mary Smith 3.
// The colour code in the first name has to be ignored for "Sysop" to match. The fourth name is
// close to "Software Distribution System" but must not be taken for it.
const std::vector<std::string> kUsers = {"^3Sysop", "John Doe", "Mary Smith", "Software Distributor"};

// Lays out the smallest tree the program starts on: STATUS.DAT in bbs, pointing to the data
// folder, and USER.LST in that folder. UPLOADS.DAT is left to each test. data ends in a slash, so
// file names are appended to it directly, while bbs needs one added.
class QuorelTree : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs = dir / "bbs";
    data = bbs + "/data/";
    writeBytes(bbs + "/STATUS.DAT", statusDat(data));
    writeBytes(data + "USER.LST", userLst(kUsers));
  }
  RunResult run(const std::vector<std::string>& args, const Env& extra = {}) {
    // The two fixed settings are put in after extra and win over the same names in it.
    Env env = extra;
    env["BBS"] = bbs;
    env["BBS_CONSOLE"] = "cp437";
    return runProgram(kQuorel, args, env);
  }
  TempDir dir;
  std::string bbs, data;
};

TEST_F(QuorelTree, RepairsEveryAreaThenFindsNothingMore) {
  // One area for each way a listing can look: normal, a count of zero, a listing in its own
  // folder, a count below the real number of records, a negative count, and no file at all.
  writeBytes(data + "UPLOADS.DAT",
             concat({fileAreaRec("General", "GENERAL"), fileAreaRec("Empty Count", "ZERO"),
                     fileAreaRec("^2Own ^3Path", "OWN", dir / "elsewhere/", 4),
                     fileAreaRec("Short Count", "SHORT"), fileAreaRec("Negative", "NEG"),
                     fileAreaRec("Missing", "MISSING")}));
  // In order: a right number that must stay, a wrong number under a name in other case, an unknown
  // uploader, a distribution upload that /I skips, a number that reads as -2 in signed 16 bits,
  // and a right number under a name with colour codes.
  const Bytes general = concat({listingHeader(6), listingRec("OK.ZIP", 1, "Sysop"),
                                listingRec("MOVED.ZIP", 9, "john doe"), listingRec("GONE.ZIP", 4, "Ghost"),
                                listingRec("SDS.ZIP", 0, "SOFTWARE distribution SYSTEM"),
                                listingRec("NEG.ZIP", 0xFFFE, "Mary Smith"),
                                listingRec("COLOR.ZIP", 2, "^1Jo^2hn Doe")});
  writeBytes(data + "GENERAL.DIR", general);
  // The record carries a wrong number on purpose: the header's count of 0 decides, so it must stay
  // as it is.
  writeBytes(data + "ZERO.DIR", concat({listingHeader(0), listingRec("Z.ZIP", 7, "Sysop")}));
  // The header claims ten records where two exist, so the scan has to stop at the end of the file.
  const Bytes own = concat({listingHeader(10), listingRec("A.ZIP", 1, "Sysop"), listingRec("B.ZIP", 1, "Mary Smith")});
  writeBytes(dir / "elsewhere/OWN.DIR", own);
  writeBytes(data + "SHORT.DIR",
             concat({listingHeader(1), listingRec("S1.ZIP", 5, "Sysop"), listingRec("S2.ZIP", 5, "Sysop")}));
  writeBytes(data + "NEG.DIR", concat({listingHeader(-1), listingRec("N.ZIP", 5, "Sysop")}));
  const Tree before = snapshot(dir.path());

  // /U3 gives files of unknown uploaders to Mary Smith.
  RunResult r = run({"*ALL*", "/U3", "/I"});
  EXPECT_EQ(r.status, 0);
  std::string want = quorelPreamble();
  want += heading("General #0");
  want += fileReassigned("MOVED.ZIP", "john doe", 9, 2);
  want += fileNotFound("GONE.ZIP", "Ghost") + fileAssigned("Mary Smith", 3);
  want += fileSkipped("SDS.ZIP");
  want += fileReassigned("NEG.ZIP", "Mary Smith", -2, 3);
  // The blank line comes only after an area with at least one row; areas without rows run straight
  // on to the next heading.
  want += "\n";
  want += heading("Empty Count #1");
  want += heading("Own Path #2") + fileReassigned("B.ZIP", "Mary Smith", 1, 3) + "\n";
  // The count of 1 ends the scan before S2.ZIP, which keeps its wrong number 5.
  want += heading("Short Count #3") + fileReassigned("S1.ZIP", "Sysop", 5, 1) + "\n";
  want += heading("Negative #4");
  want += heading("Missing #5");
  // Five records were changed: MOVED, GONE, NEG, B and S1. The skipped SDS.ZIP does not count.
  want += quorelClosing(5);
  EXPECT_EQ(visible(r.out), visible(want));

  // Every byte of every file, patched here from the offsets.
  Bytes g = general;
  // Records are 146 bytes and the header fills the first slot, so record k starts at 146 * k. The
  // user number is at 81 and the name's length byte at 83; for MOVED.ZIP, the second record, the
  // number is at 373.
  putLe16(g, 146 * 2 + 81, 2);
  putLe16(g, 146 * 3 + 81, 3);
  putLenText(g, 146 * 3 + 83, "Mary Smith");  // the bytes after the name keep what they held
  putLe16(g, 146 * 5 + 81, 3);
  Tree after = snapshot(dir.path());
  EXPECT_EQ(after["bbs/data/GENERAL.DIR"], g);
  Bytes o = own;
  putLe16(o, 146 * 2 + 81, 3);
  EXPECT_EQ(after["elsewhere/OWN.DIR"], o);
  Bytes s = before.at("bbs/data/SHORT.DIR");
  putLe16(s, 146 + 81, 1);
  EXPECT_EQ(after["bbs/data/SHORT.DIR"], s);
  EXPECT_EQ(after["bbs/data/ZERO.DIR"], before.at("bbs/data/ZERO.DIR"));
  EXPECT_EQ(after["bbs/data/NEG.DIR"], before.at("bbs/data/NEG.DIR"));
  // The run leaves an empty listing behind for an area that had none. The count is asserted first
  // because after[...] would itself add an empty entry and pass the next check.
  ASSERT_TRUE(after.count("bbs/data/MISSING.DIR"));
  EXPECT_TRUE(after["bbs/data/MISSING.DIR"].empty());
  expectOnlyRepairsChanged(before, after);

  // GONE.ZIP now belongs to Mary Smith with number 3 and is found like any other. Only the skip
  // row comes again, because a skipped record is never changed.
  RunResult again = run({"*ALL*", "/U3", "/I"});
  EXPECT_EQ(again.status, 0);
  std::string second = quorelPreamble() + heading("General #0") + fileSkipped("SDS.ZIP") + "\n" +
                       heading("Empty Count #1") + heading("Own Path #2") + heading("Short Count #3") +
                       heading("Negative #4") + heading("Missing #5") + quorelClosing(0);
  EXPECT_EQ(visible(again.out), visible(second));
  EXPECT_EQ(snapshot(dir.path()), after);
}

// Without /I the distribution name is an ordinary unknown uploader and goes to the /U user. The
// second half shows that the user list is searched before /I is applied: with /I given, a listed
// name is still reassigned, not skipped.
TEST_F(QuorelTree, DistributionUploadsWithoutSkipAndWhenInTheUserList) {
  writeBytes(data + "UPLOADS.DAT", fileAreaRec("Files", "FILES"));
  writeBytes(data + "FILES.DIR", concat({listingHeader(1), listingRec("SDS.ZIP", 0, "Software Distribution System")}));
  RunResult r = run({"files", "/U1"});
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + heading("Files #0") +
                                    fileNotFound("SDS.ZIP", "Software Distribution System") +
                                    fileAssigned("Sysop", 1) + "\n" + quorelClosing(1)));
  // Now Software Distribution System is user 5: found like any uploader.
  std::vector<std::string> users = kUsers;
  users.push_back("Software Distribution System");
  writeBytes(data + "USER.LST", userLst(users));
  // The first run gave the record to Sysop, so the listing is laid out anew.
  writeBytes(data + "FILES.DIR", concat({listingHeader(1), listingRec("SDS.ZIP", 0, "Software Distribution System")}));
  RunResult found = run({"FILES", "/I"});
  EXPECT_EQ(visible(found.out), visible(quorelPreamble() + heading("Files #0") +
                                        fileReassigned("SDS.ZIP", "Software Distribution System", 0, 5) + "\n" +
                                        quorelClosing(1)));
}

TEST_F(QuorelTree, DefaultUserAssignmentWritesOnlyTheNameField) {
  // 36 characters fill the name field completely, so one byte too many would show up behind it.
  std::vector<std::string> users = {std::string(36, 'N'), "Short"};
  writeBytes(data + "USER.LST", userLst(users));
  writeBytes(data + "UPLOADS.DAT", fileAreaRec("Files", "FILES"));
  const Bytes listing = concat({listingHeader(2), listingRec("A.ZIP", 3, "Lost"), listingRec("B.ZIP", 3, "Lost One")});
  writeBytes(data + "FILES.DIR", listing);
  RunResult r = run({"FILES", "/U1"});
  EXPECT_EQ(r.status, 0);
  Bytes want = listing;
  putLe16(want, 146 + 81, 1);
  putLenText(want, 146 + 83, std::string(36, 'N'));  // bytes 83 to 119, nothing after
  putLe16(want, 292 + 81, 1);
  putLenText(want, 292 + 83, std::string(36, 'N'));
  EXPECT_EQ(readBytes(data + "FILES.DIR"), want);
  // Back to the original bytes, so that the short name is laid over the old ones and not over the
  // 36 letters.
  writeBytes(data + "FILES.DIR", listing);
  run({"FILES", "/U2"});
  want = listing;
  putLe16(want, 146 + 81, 2);
  putLenText(want, 146 + 83, "Short");
  putLe16(want, 292 + 81, 2);
  // "Short" covers only the first five characters of "Lost One", so "One" stays behind it while
  // the length byte says 5.
  putLenText(want, 292 + 83, "Short");
  EXPECT_EQ(readBytes(data + "FILES.DIR"), want);
}

TEST_F(QuorelTree, DefaultUserLimits) {
  // UPLOADS.DAT is missing: a /U number above the user count is what shows.
  RunResult above = run({"*ALL*", "/U5"});
  EXPECT_EQ(above.status, 1);
  EXPECT_EQ(visible(above.out), visible(quorelPreamble() + fatal("User #5 does not exist.\n\n")));
  // 4 is the number of users and still valid, so this run gets as far as opening the missing file.
  RunResult equal = run({"*ALL*", "/U4"});
  EXPECT_EQ(equal.status, 1);
  EXPECT_EQ(visible(equal.out), visible(quorelPreamble() + fatal("Could not open " + data + "UPLOADS.DAT")));
}

// The tag is compared with the areas' file names without regard to case, so both the third and the
// fourth area would match "sysop". The heading keeps the area's place in UPLOADS.DAT, #2, although
// it is the only one handled.
TEST_F(QuorelTree, OneAreaByItsFileName) {
  writeBytes(data + "UPLOADS.DAT",
             concat({fileAreaRec("First", "ONE"), fileAreaRec("Second", "TWO"),
                     fileAreaRec("Third", "SysOp"), fileAreaRec("Fourth", "SYSOP", dir / "second/", 4)}));
  // Both listings carry the same wrong number, so a repair of the second one would show.
  const Bytes sysop = concat({listingHeader(1), listingRec("X.ZIP", 7, "Sysop")});
  writeBytes(data + "SysOp.DIR", sysop);
  writeBytes(dir / "second/SYSOP.DIR", sysop);
  RunResult r = run({"sysop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + heading("Third #2") +
                                    fileReassigned("X.ZIP", "Sysop", 7, 1) + "\n" + quorelClosing(1)));
  EXPECT_EQ(le16(readBytes(data + "SysOp.DIR"), 146 + 81), 1u);
  EXPECT_EQ(readBytes(dir / "second/SYSOP.DIR"), sysop);  // only the first match is repaired
}

TEST_F(QuorelTree, AreaThatIsNotThere) {
  // Cut to 100 bytes below, this still holds the whole file name, which starts at byte 41. It must
  // not match all the same, because the record is incomplete.
  const Bytes part = fileAreaRec("Part", "SYSOP");
  struct Case {
    const char* what;
    Bytes uploads;
    // The empty tag is tried against 50 zero bytes, which would read as an area with an empty file
    // name if a partial record were accepted. The first case has SYSOP as an area's name only,
    // which is not searched.
    std::string tag;
  } cases[] = {
      {"no such file name", concat({fileAreaRec("First", "ONE"), fileAreaRec("SYSOP", "TWO")}), "SYSOP"},
      {"empty UPLOADS.DAT", {}, "SYSOP"},
      {"only a partial record", Bytes(part.begin(), part.begin() + 100), "SYSOP"},
      {"empty tag", fileAreaRec("First", "ONE"), ""},
      {"partial record after a whole one", concat({fileAreaRec("First", "ONE"), Bytes(50, 0)}), ""},
  };
  for (const Case& c : cases) {
    writeBytes(data + "UPLOADS.DAT", c.uploads);
    const Tree before = snapshot(dir.path());
    RunResult r = run({c.tag});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(visible(r.out), visible(quorelPreamble() + fatal("Could not find area \"" + c.tag + "\"")))
        << c.what;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;  // no stray listing left behind
  }
}

// 236 bytes are less than one record, so there is no area to visit. With *ALL* that is a success
// with nothing changed, while a named tag over such a list ends with status 1.
TEST_F(QuorelTree, AllAreasOverAListWithoutWholeRecords) {
  writeBytes(data + "UPLOADS.DAT", Bytes(236, 0x41));
  RunResult r = run({"*ALL*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + quorelClosing(0)));
}

TEST_F(QuorelTree, ListingThatCannotBeOpened) {
  writeBytes(data + "UPLOADS.DAT", concat({fileAreaRec("Good", "GOOD"), fileAreaRec("Bad", "BAD")}));
  writeBytes(data + "GOOD.DIR", concat({listingHeader(1), listingRec("G.ZIP", 3, "Sysop")}));
  // A folder under the listing's name makes the open fail, where a missing file would just have
  // been created.
  makeDirs(data + "BAD.DIR");
  RunResult r = run({"*ALL*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + heading("Good #0") + fileReassigned("G.ZIP", "Sysop", 3, 1) +
                                    "\n" + heading("Bad #1") + fatal("Could not open " + data + "BAD.DIR")));
  EXPECT_EQ(le16(readBytes(data + "GOOD.DIR"), 146 + 81), 1u);  // what was repaired stays repaired
  // An own listing path that does not exist.
  writeBytes(data + "UPLOADS.DAT", fileAreaRec("Lost", "LOST", "C:\\NOWHERE\\", 4));
  // The message shows the path as the record holds it, in DOS form, not a host path made from it.
  RunResult lost = run({"*ALL*"});
  EXPECT_EQ(visible(lost.out),
            visible(quorelPreamble() + heading("Lost #0") + fatal("Could not open C:\\NOWHERE\\LOST.DIR")));
}

// The names on disk differ in case from those in the records: uploads.dat, Files/Util and
// util.dir. They have to be found on a file system that tells case apart too.
TEST_F(QuorelTree, DosPathsFromTheHostRecords) {
  // The host's own layout: C:\BBS\DATA\ and an area in C:\BBS\FILES\UTIL\.
  TempDir drive;
  writeBytes(drive / "bbs/STATUS.DAT", statusDat("C:\\BBS\\DATA\\"));
  writeBytes(drive / "bbs/data/USER.LST", userLst(kUsers));
  writeBytes(drive / "bbs/data/uploads.dat", fileAreaRec("Utilities", "UTIL", "C:\\BBS\\FILES\\UTIL\\", 4));
  const Bytes util = concat({listingHeader(1), listingRec("U.ZIP", 8, "Mary Smith")});
  writeBytes(drive / "bbs/Files/Util/util.dir", util);
  // Run once with only BBS set and once with drive C named outright; both have to lead to the same
  // file.
  for (const Env& env : {Env{{"BBS", drive / "bbs"}}, Env{{"BBS", drive / "bbs"}, {"BBS_DRIVE_C", drive.path()}}}) {
    // The round before has repaired the listing, so each one starts from the wrong number 8 again.
    writeBytes(drive / "bbs/Files/Util/util.dir", util);
    Env e = env;
    e["BBS_CONSOLE"] = "cp437";
    RunResult r = runProgram(kQuorel, {"*ALL*"}, e);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(visible(r.out), visible(quorelPreamble() + heading("Utilities #0") +
                                      fileReassigned("U.ZIP", "Mary Smith", 8, 3) + "\n" + quorelClosing(1)));
    EXPECT_EQ(le16(readBytes(drive / "bbs/Files/Util/util.dir"), 146 + 81), 3u);
  }
}

TEST_F(QuorelTree, OverlongLengthBytesAreCutAtTheirFields) {
  Bytes area = fileAreaRec("Area", "LONG");
  // The 12 characters sit at 42 to 53. Trusting the length byte would carry the bytes after them
  // into the file name, and LONGNAMEFILE.DIR would not be opened.
  area[41] = 200;  // fileName claims far more than its 12 characters
  for (int i = 0; i < 12; ++i) area[42 + static_cast<size_t>(i)] = static_cast<uint8_t>("LONGNAMEFILE"[i]);
  writeBytes(data + "UPLOADS.DAT", area);
  Bytes rec = listingRec("F.ZIP", 2, "");
  rec[83] = 255;  // uploaderName claims 255: cut at 36
  for (int i = 0; i < 36; ++i) rec[84 + static_cast<size_t>(i)] = 'q';
  writeBytes(data + "LONGNAMEFILE.DIR", concat({listingHeader(1), rec}));
  RunResult r = run({"*ALL*"});
  EXPECT_EQ(r.status, 0);
  // Without /U an unknown uploader is only reported: no assignment row follows and the closing
  // count stays 0.
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + heading("Area #0") + fileNotFound("F.ZIP", std::string(36, 'q')) +
                                    "\n" + quorelClosing(0)));
}

#ifndef _WIN32  // a pipe whose reader is gone, and SIGPIPE
TEST_F(QuorelTree, AConsoleThatGoesAwayDoesNotStopTheRepair) {
  writeBytes(data + "UPLOADS.DAT", fileAreaRec("Files", "FILES"));
  // All 3000 records need a repair, so a run that gave up when its console output failed would
  // leave some at 9.
  Bytes listing = listingHeader(3000);
  for (int i = 0; i < 3000; ++i) {
    Bytes r = listingRec("F" + std::to_string(i), 9, "Mary Smith");
    listing.insert(listing.end(), r.begin(), r.end());
  }
  writeBytes(data + "FILES.DIR", listing);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads the console
  std::string bbsVar = "BBS=" + bbs, mode = "BBS_CONSOLE=cp437", undo = "BBS_UNDO=off";
  // The program gets just these three variables and nothing of the test's own environment. They
  // are built before the fork, as is argv, so the child only has to make system calls.
  char* envp[] = {&bbsVar[0], &mode[0], &undo[0], nullptr};
  std::vector<std::string> words = programCommand(kQuorel, {"*ALL*"});
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  // An ignored SIGPIPE would stay ignored across execve and hide the case. The default is put
  // back, so the program has to deal with the signal itself.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], 1);
    ::execve(argv[0], argv.data(), envp);
    // Reached only when execve fails, and the check for status 0 then reports it.
    _exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Fails when a signal such as SIGPIPE ended the program, before the exit status is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Bytes got = readBytes(data + "FILES.DIR");
  // k starts at 1 because slot 0 is the header. ASSERT stops at the first wrong record instead of
  // reporting thousands.
  for (int k = 1; k <= 3000; ++k) ASSERT_EQ(le16(got, 146 * static_cast<size_t>(k) + 81), 3u) << k;
}
#endif

}  // namespace
