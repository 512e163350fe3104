// Beside a live BBS: another program's change at the worst moments of a
// run and of bbs-undo (during the journal's sync, during bbs-undo's sync,
// between its check and its write), the journal removed during a run, the
// repair locks and the look at other holders with real processes, and
// names as DOS opens them.  The programs run in-process in forked children
// on a scripted disk where a moment must be hit exactly, and as built
// programs where other processes are the point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>

#include "common/platform.h"
#include "common/undo_journal.h"
#include "file_base_tool/file_tool.h"
#include "tests/child_process.h"
#include "tests/fault_disk.h"
#include "tests/screens.h"
#include "tests/test_support.h"
#include "tests/undo_checks.h"
#include "undo_tool/undo_tool.h"

namespace {

const std::string kFatal = "\n  \x1b[0;1;5;31m";
const std::string kFatalEnd = "\x1b[0m\n";
const std::string kDryLine = "Dry run: no file was changed.\n";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
std::string tailOf(const std::string& s, size_t n = 400) { return visible(s.substr(s.size() > n ? s.size() - n : 0)); }

// ---------------------------------------------------------------------------
// A BBS whose STATUS.DAT names its host folders.  ONE.DIR holds 1,200
// records (three read windows: records 1-447, 448-895, 896-1200), TWO.DIR
// 300 (one window); both need repairs throughout: John Doe (#2) stored
// under other numbers, Lost Soul (not in USER.LST) given to user 1 by /U1,
// Mary Smith (#3) stored under other numbers.

const int kOneRecords = 1200;
const int kTwoRecords = 300;
const size_t kRecord = 146;
// Where the second and the third window of ONE.DIR start.
const size_t kSecondWindow = kRecord * 448;
const size_t kThirdWindow = kRecord * 896;

void writeTree(const std::string& root) {
  const std::string data = root + "/bbs/data/";
  writeBytes(root + "/bbs/STATUS.DAT", statusDat(data));
  writeBytes(data + "USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
  writeBytes(data + "UPLOADS.DAT", concat({fileAreaRec("One", "ONE"), fileAreaRec("Two", "TWO")}));
  Bytes one = listingHeader(kOneRecords);
  for (int i = 0; i < kOneRecords; ++i)
    one = concat({one, listingRec("F" + std::to_string(i), i % 5, i % 7 ? "John Doe" : "Lost Soul")});
  writeBytes(data + "ONE.DIR", one);
  Bytes two = listingHeader(kTwoRecords);
  for (int i = 0; i < kTwoRecords; ++i) two = concat({two, listingRec("G" + std::to_string(i), i % 4, "Mary Smith")});
  writeBytes(data + "TWO.DIR", two);
}

// What another program does, and when.
enum class When { kNever, kSync, kOpenForUpdate, kUpdateRead, kRead };
enum class Act { kFlip, kTruncate, kReplace, kUnlink, kRemoveFolder };

// The script of a run; set in this process before the child forks.
struct Script {
  When when = When::kNever;
  std::string on;  // the end of the path of the file whose operation is counted
  int at = 0;      // the count at which the other program acts, before the operation
  Act act = Act::kFlip;
  std::string target;          // the host path acted on
  std::vector<size_t> offsets; // kFlip: these bytes get bit 5 flipped
  int64_t truncateTo = 0;
};
Script gScript;

// The disk of a scripted run, in memory shared with the child: plain
// numbers and characters only.  It counts the operations the script names
// (also when nothing is scripted, for the counts of an undisturbed run).
class LiveDisk : public ForwardingDisk {
 public:
  static const int kMaxHandles = 64;
  int hits = 0;
  bool acted = false;
  char paths[kMaxHandles][512] = {};
  bool forUpdate[kMaxHandles] = {};

  int open(const std::string& path, bool update) override {
    if (update && gScript.when == When::kOpenForUpdate && matches(path)) count();
    return note(ForwardingDisk::open(path, update), path, update);
  }
  int create(const std::string& path) override { return note(ForwardingDisk::create(path), path, true); }
  long read(int h, int64_t offset, void* buf, size_t size) override {
    if ((gScript.when == When::kRead || (gScript.when == When::kUpdateRead && updating(h))) && matches(h)) count();
    return ForwardingDisk::read(h, offset, buf, size);
  }
  bool sync(int h) override {
    if (gScript.when == When::kSync && matches(h)) count();
    return ForwardingDisk::sync(h);
  }

 private:
  int note(int h, const std::string& path, bool update) {
    if (h >= 0 && h < kMaxHandles) {
      std::snprintf(paths[h], sizeof paths[h], "%s", path.c_str());
      forUpdate[h] = update;
    }
    return h;
  }
  bool updating(int h) const { return h >= 0 && h < kMaxHandles && forUpdate[h]; }
  bool matches(const std::string& p) const {
    const std::string& on = gScript.on;
    return !on.empty() && p.size() >= on.size() && p.compare(p.size() - on.size(), on.size(), on) == 0;
  }
  bool matches(int h) const { return h >= 0 && h < kMaxHandles && matches(std::string(paths[h])); }
  void count() {
    if (++hits != gScript.at || acted) return;
    acted = true;
    act();
  }
  // Another program at work, through calls of its own.
  static void act() {
    const std::string& path = gScript.target;
    switch (gScript.act) {
      case Act::kFlip: {
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) std::abort();
        for (size_t at : gScript.offsets) {
          uint8_t b = 0;
          if (::pread(fd, &b, 1, static_cast<off_t>(at)) != 1) std::abort();
          b ^= 0x20;
          if (::pwrite(fd, &b, 1, static_cast<off_t>(at)) != 1) std::abort();
        }
        ::close(fd);
        return;
      }
      case Act::kTruncate:
        if (::truncate(path.c_str(), gScript.truncateTo) != 0) std::abort();
        return;
      case Act::kReplace: {
        // The same bytes in a new file renamed over the path: another inode.
        const std::string fresh = path + ".new";
        writeBytes(fresh, readBytes(path));
        if (::rename(fresh.c_str(), path.c_str()) != 0) std::abort();
        return;
      }
      case Act::kUnlink:
        if (::unlink(path.c_str()) != 0) std::abort();
        return;
      case Act::kRemoveFolder:
        removeTreeAt(path);
        return;
    }
  }
};

LiveDisk* gDisk = newSharedDisk<LiveDisk>();

void resetDisk() {
  gDisk->~LiveDisk();
  new (gDisk) LiveDisk;
}

// Quorel "*ALL*" /U1 in a child, on the scripted disk, with the journal
// given (empty: none).  The script is reset afterwards; the disk's counts
// stay until the next run.
RunResult runQuorelScripted(const std::string& root, const std::string& journal) {
  resetDisk();
  RunResult r = runInChild([&] {
    ::setenv("BBS", (root + "/bbs").c_str(), 1);
    ::setenv("BBS_CONSOLE", "cp437", 1);
    ::setenv("BBS_DRY_RUN", "0", 1);
    ::setenv("BBS_UNDO", journal.empty() ? "off" : journal.c_str(), 1);
    ::unsetenv("BBS_FORCE");
    setDisk(gDisk);
    char name[] = "quorel", all[] = "*ALL*", def[] = "/U1";
    char* argv[] = {name, all, def, nullptr};
    return runQuorel(3, argv);
  });
  gScript = Script();
  return r;
}

// bbs-undo JOURNAL in a child, on the scripted disk.
RunResult runUndoScripted(const std::string& journal) {
  resetDisk();
  RunResult r = runInChild([&] {
    ::unsetenv("BBS_DRY_RUN");
    ::unsetenv("BBS_FORCE");
    setDisk(gDisk);
    std::string word = journal;
    char name[] = "bbs-undo";
    char* argv[] = {name, &word[0], nullptr};
    return runBbsUndo(2, argv);
  });
  gScript = Script();
  return r;
}

// The repaired bytes of a listing record: the uploader's number and name.
bool sameRepairBytes(const Bytes& a, const Bytes& b, size_t record) {
  const size_t from = kRecord * record + 81, to = kRecord * record + 120;
  if (a.size() < to || b.size() < to) return false;
  return std::equal(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(to),
                    b.begin() + static_cast<long>(from));
}

// The records whose changes the screen showed ("(F12)" then a
// "Reassigned" or "Assigning" line), by the first letter of their file
// name (F: ONE.DIR, G: TWO.DIR), as record numbers in their listing.
std::map<char, std::vector<size_t>> shownRecords(const std::string& out) {
  const std::string open = "\x1b[1;30m(\x1b[0m", close = "\x1b[1;30m)";
  std::map<char, std::vector<size_t>> shown;
  size_t at = out.find(open);
  while (at != std::string::npos) {
    const size_t nameAt = at + open.size();
    const size_t nameEnd = out.find(close, nameAt);
    const size_t next = out.find(open, nameAt);
    const std::string report = out.substr(nameEnd, next == std::string::npos ? std::string::npos : next - nameEnd);
    if (contains(report, "Reassigned user") || contains(report, "Assigning file to")) {
      const std::string name = out.substr(nameAt, nameEnd - nameAt);
      shown[name[0]].push_back(static_cast<size_t>(std::atoi(name.c_str() + 1)) + 1);
    }
    at = next;
  }
  return shown;
}

// How many of the shown changes of a listing never reached it: records
// whose repaired bytes the file does not hold (or no longer has at all).
int shownNotWritten(const std::vector<size_t>& records, const Bytes& after, const Bytes& repaired) {
  int n = 0;
  for (size_t r : records) n += sameRepairBytes(after, repaired, r) ? 0 : 1;
  return n;
}

std::string notWrittenLine(int n, const std::string& path) {
  return std::to_string(n) + " of the changes shown for " + path +
         " were not written; run again when the BBS is stopped.\n";
}

// The tree a quorel run leaves on a fresh copy.
Tree repairedTree() {
  TempDir dir;
  writeTree(dir.path());
  const RunResult r = runQuorelScripted(dir.path(), "");
  EXPECT_EQ(r.status, 0) << tailOf(r.out);
  return snapshot(dir.path());
}

// ---------------------------------------------------------------------------
// Another program's change during the journal's sync of a window: the check
// that follows the sync finds it, nothing of that window is written, the
// journal says so, and bbs-undo puts back what was written.

struct JournalSyncCase {
  const char* what;
  int sync;            // the journal's sync: 1 the header, 2-4 the windows of ONE.DIR
  Act act;             // kFlip or kTruncate, on ONE.DIR
  std::vector<size_t> records;  // kFlip: the first letter of these records' file names
  size_t truncateTo;   // kTruncate
  size_t written;      // ONE.DIR's bytes below this are repaired, the rest as they were
};

TEST(LiveSeam, AChangeDuringTheJournalsSyncIsCaughtThenUndone) {
  const Tree repaired = repairedTree();
  const Bytes& repairedOne = repaired.at("bbs/data/ONE.DIR");
  {
    // The journal's syncs in an undisturbed run: the header, ONE.DIR's
    // three windows, TWO.DIR's one, the closing entry.
    TempDir dir;
    writeTree(dir / "t");
    makeDirs(dir / "j");
    gScript.when = When::kSync;
    gScript.on = dir / "j/run.undo";
    ASSERT_EQ(runQuorelScripted(dir / "t", dir / "j/run.undo").status, 0);
    ASSERT_EQ(gDisk->hits, 6);
  }
  const JournalSyncCase cases[] = {
      {"bytes in the second window", 3, Act::kFlip, {500, 800}, 0, kSecondWindow},
      {"cut in the second window", 3, Act::kTruncate, {}, kRecord * 600, kSecondWindow},
      {"bytes in the third window", 4, Act::kFlip, {900, 1100}, 0, kThirdWindow},
      {"cut in the third window", 4, Act::kTruncate, {}, kRecord * 1000 + 70, kThirdWindow},
  };
  for (const JournalSyncCase& c : cases) {
    TempDir dir;
    const std::string root = dir / "t", journal = dir / "j/run.undo";
    const std::string one = root + "/bbs/data/ONE.DIR";
    writeTree(root);
    makeDirs(dir / "j");
    const Tree before = snapshot(root);
    const Bytes original = before.at("bbs/data/ONE.DIR");
    gScript.when = When::kSync;
    gScript.on = journal;
    gScript.at = c.sync;
    gScript.act = c.act;
    gScript.target = one;
    for (size_t r : c.records) gScript.offsets.push_back(kRecord * r + 1);
    gScript.truncateTo = static_cast<int64_t>(c.truncateTo);
    const RunResult r = runQuorelScripted(root, journal);
    ASSERT_TRUE(gDisk->acted) << c.what;
    // The other program's file: its bytes kept, its length kept, the
    // windows before the change repaired, nothing of the others written.
    Bytes meddled = original;
    for (size_t rec : c.records) meddled[kRecord * rec + 1] ^= 0x20;
    if (c.act == Act::kTruncate) meddled.resize(c.truncateTo);
    Bytes expected = meddled;
    std::copy(repairedOne.begin(), repairedOne.begin() + static_cast<long>(c.written), expected.begin());
    const Bytes after = readBytes(one);
    EXPECT_EQ(after.size(), meddled.size()) << c.what;
    EXPECT_TRUE(after == expected) << c.what;
    EXPECT_TRUE(readBytes(root + "/bbs/data/TWO.DIR") == before.at("bbs/data/TWO.DIR")) << c.what;
    // The message, the count of shown changes that never reached the
    // file, and the journal to undo with.
    const int unwritten = shownNotWritten(shownRecords(r.out)['F'], after, repairedOne);
    EXPECT_GT(unwritten, 0) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(endsWith(r.out, kFatal + one + " was changed by another program during the repair." + kFatalEnd +
                                    notWrittenLine(unwritten, one) + "Undo with: bbs-undo " + journal + "\n"))
        << c.what << "\n" << tailOf(r.out);
    EXPECT_FALSE(contains(r.out, "run complete")) << c.what;
    // The window caught is in the journal, and marked as never written.
    JournalContents j;
    ASSERT_TRUE(readUndoJournal(journal, &j)) << c.what;
    int unwrittenRanges = 0;
    for (const JournalChange& change : j.changes) unwrittenRanges += change.unwritten ? 1 : 0;
    EXPECT_GT(unwrittenRanges, 0) << c.what;
    EXPECT_EQ(j.outcome, "fatal") << c.what;
    // bbs-undo passes the unwritten ranges over and puts the rest back:
    // the tree as the other program left it.
    Tree undone = before;
    undone["bbs/data/ONE.DIR"] = meddled;
    const std::string said = expectUndoRestores(root, undone, journal);
    EXPECT_TRUE(endsWith(said, " in 1 file; removed 0 created files.\n")) << c.what << ": " << said;
  }
}

// ---------------------------------------------------------------------------
// The journal removed while the run goes on: the run writes no window after
// it finds the journal gone, and never names it to undo with.

struct RemovedJournalCase {
  const char* what;
  When when;
  std::string on;  // under the test's folder
  int at;
  Act act;
  bool allWritten;  // the journal went after the last window: the files are repaired
};

TEST(LiveSeam, TheJournalRemovedDuringTheRunEndsIt) {
  const Tree repaired = repairedTree();
  const RemovedJournalCase cases[] = {
      // During the sync of the second window's group: that window is never written.
      {"unlinked during its sync", When::kSync, "j/run.undo", 3, Act::kUnlink, false},
      // Its folder removed between the first window's write and the second's.
      {"its folder removed", When::kRead, "t/bbs/data/ONE.DIR", 3, Act::kRemoveFolder, false},
      // After every window: at the sync of TWO.DIR as it is released.
      {"unlinked after the last window", When::kSync, "t/bbs/data/TWO.DIR", 1, Act::kUnlink, true},
  };
  for (const RemovedJournalCase& c : cases) {
    TempDir dir;
    const std::string root = dir / "t", journal = dir / "j/run.undo";
    const std::string one = root + "/bbs/data/ONE.DIR", two = root + "/bbs/data/TWO.DIR";
    writeTree(root);
    makeDirs(dir / "j");
    const Tree before = snapshot(root);
    gScript.when = c.when;
    gScript.on = dir / c.on;
    gScript.at = c.at;
    gScript.act = c.act;
    gScript.target = c.act == Act::kRemoveFolder ? dir / "j" : journal;
    const RunResult r = runQuorelScripted(root, journal);
    ASSERT_TRUE(gDisk->acted) << c.what;
    EXPECT_FALSE(fileExists(journal)) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_FALSE(contains(r.out, "run complete")) << c.what;
    EXPECT_FALSE(contains(r.out, "Undo with")) << c.what;
    const std::string message = kFatal + "Could not write undo journal " + journal + kFatalEnd;
    const Bytes after = readBytes(one);
    if (c.allWritten) {
      EXPECT_TRUE(after == repaired.at("bbs/data/ONE.DIR")) << c.what;
      EXPECT_TRUE(readBytes(two) == repaired.at("bbs/data/TWO.DIR")) << c.what;
      EXPECT_TRUE(endsWith(r.out, "\n\n" + message)) << c.what << "\n" << tailOf(r.out);
      continue;
    }
    // The first window repaired, nothing after it written.
    Bytes expected = before.at("bbs/data/ONE.DIR");
    const Bytes& repairedOne = repaired.at("bbs/data/ONE.DIR");
    std::copy(repairedOne.begin(), repairedOne.begin() + static_cast<long>(kSecondWindow), expected.begin());
    EXPECT_TRUE(after == expected) << c.what;
    EXPECT_TRUE(readBytes(two) == before.at("bbs/data/TWO.DIR")) << c.what;
    const int unwritten = shownNotWritten(shownRecords(r.out)['F'], after, repairedOne);
    EXPECT_GT(unwritten, 0) << c.what;
    EXPECT_TRUE(endsWith(r.out, message + notWrittenLine(unwritten, one))) << c.what << "\n" << tailOf(r.out);
  }
}

// ---------------------------------------------------------------------------
// bbs-undo beside another program: a file changed, cut or replaced during
// its sync of the file before, or between its check of a file and its
// write.  It stops at the change, what it restored stays restored, and it
// can run again.

struct UndoCase {
  const char* what;
  When when;
  std::string on;  // ONE.DIR or TWO.DIR
  int at;
  Act act;
  std::string target;  // ONE.DIR or TWO.DIR
  size_t flipAt;       // kFlip: this byte of the target
  size_t truncateTo;   // kTruncate
  bool oneRestored;    // ONE.DIR was put back before the change
  bool againRestores;  // a second bbs-undo completes (else it refuses: other bytes)
};

TEST(LiveSeam, AChangeDuringBbsUndoStopsIt) {
  // The ranges of each file are restored last first: TWO.DIR's record 1
  // (file G0, number 0 made 3) is its last to go back.
  const size_t twoFirstRecord = kRecord * 1 + 81;
  // ONE.DIR's record 1200 (file F1199, number 4 made 2) is its first.
  const size_t oneLastRecord = kRecord * 1200 + 81;
  const UndoCase cases[] = {
      // During the sync of ONE.DIR, put back whole: TWO.DIR changes.
      {"TWO.DIR's last range changed during ONE.DIR's sync", When::kSync, "ONE.DIR", 1, Act::kFlip, "TWO.DIR",
       twoFirstRecord, 0, true, false},
      {"TWO.DIR cut during ONE.DIR's sync", When::kSync, "ONE.DIR", 1, Act::kTruncate, "TWO.DIR", 0, kRecord * 150,
       true, false},
      {"TWO.DIR replaced during ONE.DIR's sync", When::kSync, "ONE.DIR", 1, Act::kReplace, "TWO.DIR", 0, 0, true,
       true},
      // Before the write-back opens ONE.DIR (after the check opened it).
      {"ONE.DIR replaced before it is opened to write", When::kOpenForUpdate, "ONE.DIR", 2, Act::kReplace, "ONE.DIR",
       0, 0, false, true},
      // Open to write: before the range read again just ahead of the write.
      {"ONE.DIR replaced after it is opened to write", When::kUpdateRead, "ONE.DIR", 1, Act::kReplace, "ONE.DIR", 0,
       0, false, true},
      {"ONE.DIR's first range changed before its write", When::kUpdateRead, "ONE.DIR", 1, Act::kFlip, "ONE.DIR",
       oneLastRecord, 0, false, false},
      {"ONE.DIR cut before its write", When::kUpdateRead, "ONE.DIR", 1, Act::kTruncate, "ONE.DIR", 0,
       kRecord * 1000, false, false},
  };
  for (const UndoCase& c : cases) {
    TempDir dir;
    const std::string root = dir / "t", journal = dir / "j/run.undo";
    const std::string data = root + "/bbs/data/";
    writeTree(root);
    makeDirs(dir / "j");
    const Tree original = snapshot(root);
    ASSERT_EQ(runQuorelScripted(root, journal).status, 0) << c.what;
    const Tree repaired = snapshot(root);
    gScript.when = c.when;
    gScript.on = "data/" + c.on;
    gScript.at = c.at;
    gScript.act = c.act;
    gScript.target = data + c.target;
    gScript.offsets = {c.flipAt};
    gScript.truncateTo = static_cast<int64_t>(c.truncateTo);
    const RunResult r = runUndoScripted(journal);
    ASSERT_TRUE(gDisk->acted) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, data + c.target + " was changed by another program during the undo; nothing more was written.\n")
        << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // The other program's file as it left it; ONE.DIR put back when it
    // came first.
    Tree expected = repaired;
    Bytes& changed = expected["bbs/data/" + c.target];
    if (c.act == Act::kFlip) changed[c.flipAt] ^= 0x20;
    if (c.act == Act::kTruncate) changed.resize(c.truncateTo);
    if (c.oneRestored) expected["bbs/data/ONE.DIR"] = original.at("bbs/data/ONE.DIR");
    if (c.act == Act::kFlip && c.target == "TWO.DIR") {
      // Every range of TWO.DIR restored before its first record's.
      Bytes& two = expected["bbs/data/TWO.DIR"];
      const Bytes& old = original.at("bbs/data/TWO.DIR");
      std::copy(old.begin() + static_cast<long>(kRecord * 2), old.end(), two.begin() + static_cast<long>(kRecord * 2));
    }
    const Tree after = snapshot(root);
    EXPECT_TRUE(after == expected) << c.what;
    // Run again: a replaced file is the same bytes, and is put back; a
    // changed or cut one holds bytes no run gave it.
    const RunResult again = runUndo({journal});
    if (c.againRestores) {
      EXPECT_EQ(again.status, 0) << c.what << ": " << again.out;
      EXPECT_TRUE(snapshot(root) == original) << c.what;
    } else {
      EXPECT_EQ(again.status, 1) << c.what;
      EXPECT_EQ(again.out.compare(0, 10, "Refused: " + data.substr(0, 1)), 0) << c.what << ": " << again.out;
      EXPECT_TRUE(contains(again.out, " holds other bytes at offset ")) << c.what << ": " << again.out;
      EXPECT_TRUE(snapshot(root) == after) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// The locks and the look at other holders, with real processes: a run held
// in the middle of its walk (stopped while it holds a listing or message
// file open), and what a second program started beside it does.

// Few areas, many records each: a full pipe holds a run up in the middle of
// a file (a heading's output goes out at once, between two files).
const std::vector<std::string> kSampleOptions = {"--users", "300", "--file-areas", "3", "--files", "40000",
                                                  "--message-areas", "3", "--messages", "15000", "--text", "1024"};

struct Prog {
  const char* path;
  std::vector<std::string> args;
};
const Prog kQ = {kQuorel, {"*ALL*", "/U1", "/I"}};
const Prog kH = {kHalvorne, {"*ALL*"}};

Env sampleEnv(const std::string& root, bool dry = false) {
  return {{"BBS", root + "/bbs"}, {"BBS_CONSOLE", "cp437"}, {"BBS_DRY_RUN", dry ? "1" : "0"}, {"BBS_UNDO", "off"}};
}

// The name of the listing or message file the process holds open, or "".
std::string heldDataFile(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 3; fd < 64; ++fd) {
    char target[4096];
    const ssize_t n = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 4) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (endsWith(t, ".DIR") || endsWith(t, ".BRD")) return t.substr(t.rfind('/') + 1);
  }
  return "";
}

// Stops a started run in its walk, with a data file open.  Its screen is
// read only as far as "Processing": from there on it goes only as far as a
// full pipe lets it (it sleeps, and the pipe holds no more than before),
// and between tries the pipe is read once.
bool pauseInWalk(Child& c) {
  if (!pumpUntil(c, "Processing")) return false;
  char buf[65536];
  for (int tries = 0; tries < 100; ++tries) {
    int last = -1, steady = 0;
    for (int waited = 0; steady < 20; ++waited) {
      int queued = 0;
      if (::ioctl(c.out, FIONREAD, &queued) != 0 || processState(c.pid) == 'Z' || waited > 20000) return false;
      steady = queued == last && processState(c.pid) == 'S' ? steady + 1 : 0;
      last = queued;
      ::usleep(1000);
    }
    stopProcess(c.pid);
    if (!heldDataFile(c.pid).empty()) return true;
    ::kill(c.pid, SIGCONT);
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    c.o.append(buf, static_cast<size_t>(n));
  }
  return false;
}

// Starts `program` (any executable, named as its file is) with the file
// open for reading on descriptor 3, and waits until it runs.
pid_t holdOpen(const std::string& path, const std::string& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl("/bin/sh", "sh", "-c", "exec 3<\"$0\"; exec \"$1\" 30", path.c_str(), program.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string name = program.substr(program.rfind('/') + 1) + "\n";
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  const std::string fd3 = "/proc/" + std::to_string(pid) + "/fd/3";
  for (int i = 0; i < 5000; ++i) {
    const Bytes b = readBytes(comm);
    if (std::string(b.begin(), b.end()) == name && fileExists(fd3)) break;
    ::usleep(1000);
  }
  return pid;
}

void release(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct LockCase {
  const char* what;
  const Prog* held;  // the run held in its walk
  bool heldDry;
  bool journal;      // first a Halvorne run with a journal, for bbs-undo
  std::function<void(const std::string& dir)> before;  // done while it is held
  std::function<RunResult(const std::string& dir)> second;
  int status;          // the second program's
  std::string ending;  // the end of its screen; # is the held run's process, % the file it holds
  int heldStatus;      // the held run's, once it goes on
  std::string heldEnding;  // the end of its screen, without the count of changes not written
};

// The text with # and % put in.
std::string filledIn(std::string text, pid_t pid, const std::string& file) {
  for (size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, std::to_string(pid));
  for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, file);
  return text;
}

void copyTree(const Tree& tree, const std::string& root) {
  removeTreeAt(root);
  for (const auto& kv : tree) writeBytes(root + "/" + kv.first, kv.second);
}

Tree sampleTree(const std::string& at) {
  std::vector<std::string> args = {at};
  args.insert(args.end(), kSampleOptions.begin(), kSampleOptions.end());
  EXPECT_EQ(runProgram(kSampleTool, args, {}).status, 0);
  return snapshot(at);
}

TEST(LiveLocks, ASecondProgramBesideAHeldRun) {
  TempDir work;
  const Tree original = sampleTree(work / "original");
  const std::string another = fatal("Another repair is running on this BBS.");
  const LockCase cases[] = {
      {"STATUS.DAT replaced by cp and mv", &kQ, false, false,
       [](const std::string& dir) {
         const std::string status = dir + "/s/bbs/STATUS.DAT";
         writeBytes(status + ".copy", readBytes(status));
         ASSERT_EQ(::rename((status + ".copy").c_str(), status.c_str()), 0);
       },
       [](const std::string& dir) { return runProgram(kQuorel, kQ.args, sampleEnv(dir + "/s")); }, 1,
       quorelPreamble() + another, 0, "users.\x1b[0m\n"},
      {"a second STATUS.DAT naming the same data folders", &kH, false, false,
       [](const std::string& dir) {
         writeBytes(dir + "/s/node2/STATUS.DAT", readBytes(dir + "/s/bbs/STATUS.DAT"));
       },
       [](const std::string& dir) {
         Env env = sampleEnv(dir + "/s");
         env["BBS"] = dir + "/s/node2";
         env["BBS_DRIVE_C"] = dir + "/s";
         return runProgram(kHalvorne, kH.args, env);
       },
       1, halvornePreamble() + another, 0, "users.\x1b[0m\n"},
      {"bbs-undo beside a run", &kQ, false, true, nullptr,
       [](const std::string& dir) { return runUndo({dir + "/halvorne.undo"}); }, 1,
       "Another repair is running on this BBS.\n", 0, "users.\x1b[0m\n"},
      // A real run holding a file for update is a holder like any other,
      // also to a dry run (which takes no lock).
      {"a dry run beside a real run", &kH, false, false, nullptr,
       [](const std::string& dir) { return runProgram(kHalvorne, kH.args, sampleEnv(dir + "/s", true)); }, 1,
       fatal("C:\\BBS\\MSGS\\% is open in process # (halvorne): stop the BBS first.") + kDryLine, 0,
       "users.\x1b[0m\n"},
      // Quorel holds its listings, none of Halvorne's files: no lock, no holder.
      {"a dry run of the other program beside a real run", &kQ, false, false, nullptr,
       [](const std::string& dir) { return runProgram(kHalvorne, kH.args, sampleEnv(dir + "/s", true)); }, 2,
       "users.\x1b[0m\n" + kDryLine, 0, "users.\x1b[0m\n"},
      // Our dry run holds its files only for reading: no holder.  Going on,
      // it finds the real run's repairs under its check, as a real run would.
      {"a real run beside our dry run", &kQ, true, false, nullptr,
       [](const std::string& dir) { return runProgram(kQuorel, kQ.args, sampleEnv(dir + "/s")); }, 0,
       "users.\x1b[0m\n", 1, fatal("C:\\BBS\\DATA\\% was changed by another program during the repair.") + kDryLine},
  };
  for (const LockCase& c : cases) {
    const std::string dir = work / "case";
    removeTreeAt(dir);
    copyTree(original, dir + "/s");
    if (c.journal) {
      Env env = sampleEnv(dir + "/s");
      env["BBS_UNDO"] = dir + "/halvorne.undo";
      ASSERT_EQ(runProgram(kHalvorne, kH.args, env).status, 0) << c.what;
    }
    Child held = spawnChild(c.held->path, c.held->args, sampleEnv(dir + "/s", c.heldDry));
    ChildReaper reaper{held};
    ASSERT_TRUE(pauseInWalk(held)) << c.what;
    const std::string file = heldDataFile(held.pid);
    if (c.before) c.before(dir);
    const Tree before = snapshot(dir + "/s");
    const RunResult r = c.second(dir);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << tailOf(r.out);
    EXPECT_TRUE(endsWith(r.out, filledIn(c.ending, held.pid, file))) << c.what << "\n" << tailOf(r.out);
    if (c.status != 0) {
      EXPECT_TRUE(snapshot(dir + "/s") == before) << c.what;
    }
    ::kill(held.pid, SIGCONT);
    const RunResult h = finishChild(held);
    EXPECT_EQ(h.status, c.heldStatus) << c.what << "\n" << tailOf(h.out);
    // A dry run writes nothing, so it counts no changes as not written.
    EXPECT_TRUE(endsWith(c.heldDry ? h.out : withoutNotWrittenLines(h.out), filledIn(c.heldEnding, held.pid, file)))
        << c.what << "\n" << tailOf(h.out);
  }
}

// A program that is not ours but is named as one of ours holds a listing:
// it is a holder like any other, for a real run, a dry run and bbs-undo
// (until BBS_FORCE skips the look).
TEST(LiveLocks, AProgramNamedQuorelIsAHolder) {
  TempDir work;
  const Tree original = sampleTree(work / "original");
  const std::string root = work / "s", bbs = root + "/bbs";
  copyTree(original, root);
  const std::string impostor = work / "bin/quorel";
  writeBytes(impostor, readBytes("/bin/sleep"));
  ASSERT_EQ(::chmod(impostor.c_str(), 0755), 0);
  const std::string held = "C:\\BBS\\DATA\\AREA1.DIR";
  pid_t holder = holdOpen(bbs + "/data/AREA1.DIR", impostor);
  for (const bool dry : {false, true}) {
    const Tree before = snapshot(work.path());
    const RunResult r = runProgram(kQuorel, kQ.args, sampleEnv(root, dry));
    EXPECT_EQ(r.status, 1) << dry;
    EXPECT_EQ(visible(r.out), visible(quorelPreamble() +
                                      fatal(held + " is open in process " + std::to_string(holder) +
                                            " (quorel): stop the BBS first.") +
                                      (dry ? kDryLine : "")))
        << dry;
    EXPECT_TRUE(snapshot(work.path()) == before) << dry;
  }
  release(holder);
  // A process's name is its own to choose: it reaches the screen as text,
  // even on the console that passes the BBS's bytes as they are.
  const std::string titled = work / "bin/q\x1b]0;x\x07\xC4";
  writeBytes(titled, readBytes("/bin/sleep"));
  ASSERT_EQ(::chmod(titled.c_str(), 0755), 0);
  holder = holdOpen(bbs + "/data/AREA1.DIR", titled);
  const RunResult named = runProgram(kQuorel, kQ.args, sampleEnv(root));
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(endsWith(named.out, fatal(held + " is open in process " + std::to_string(holder) +
                                        " (q\\x1B]0;x\\x07\\xC4): stop the BBS first.")))
      << visible(named.out);
  release(holder);
  // bbs-undo, with the journal of a run made while no one held the file.
  Env env = sampleEnv(root);
  env["BBS_UNDO"] = work / "quorel.undo";
  ASSERT_EQ(runProgram(kQuorel, kQ.args, env).status, 0);
  const Tree repaired = snapshot(root);
  holder = holdOpen(bbs + "/data/AREA1.DIR", impostor);
  const RunResult r = runUndo({work / "quorel.undo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, bbs + "/data/AREA1.DIR is open in process " + std::to_string(holder) +
                       " (quorel): stop the BBS first.\n");
  EXPECT_TRUE(snapshot(root) == repaired);
  const RunResult forced = runUndo({work / "quorel.undo"}, {{"BBS_FORCE", "1"}});
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_TRUE(snapshot(root) == original);
  release(holder);
}

// ---------------------------------------------------------------------------
// Names as DOS opens them: a stored name longer than 8.3 is found only in
// its 8.3 form, beside or instead of the long spelling on the host, which
// the run leaves alone and names on standard error; a host path (one that
// starts with '/') is found as stored first.

// A listing whose one record needs a repair (Mary Smith stored as #9), and
// a message base with one message (Mary Smith stored as #9).
Bytes longNameListing() { return concat({listingHeader(1), listingRec("A.ZIP", 9, "Mary Smith")}); }
Bytes longNameBase() { return message({"Mary Smith", 9, 0}, {"Sysop", 1, 0}, "hello"); }
// The same, repaired: number 3.
Bytes repairedListing() {
  Bytes b = longNameListing();
  putLe16(b, kRecord + 81, 3);
  return b;
}
Bytes repairedBase() {
  Bytes b = longNameBase();
  putLe16(b, 9, 3);
  return b;
}

struct LongNameCase {
  const char* what;
  bool quorel;
  bool hostFolders;        // STATUS.DAT names host folders, not DOS paths
  std::string area;        // the area's file name (its tag)
  std::string areaPath;    // Quorel: the area's own folder (DOS), or empty
  std::map<std::string, Bytes> files;  // under bbs/
  std::string repaired;    // under bbs/: the file the run repairs
  std::string created;     // under bbs/: the file the run creates empty
  int status;
  std::string err;         // standard error, whole; @ stands for the test's folder
};

TEST(LiveNames, ALongNameIsFoundAsDosOpensIt) {
  const Bytes listing = longNameListing(), base = longNameBase();
  const LongNameCase cases[] = {
      {"long listing beside its 8.3 file", true, false, "BIGFILESAREA", "",
       {{"data/BIGFILESAREA.DIR", listing}, {"data/BIGFILES.DIR", listing}}, "data/BIGFILES.DIR", "", 0,
       "quorel: BIGFILESAREA.DIR is not the file DOS opens (BIGFILES.DIR)\n"},
      {"long listing alone", true, false, "BIGFILESAREA", "", {{"data/BIGFILESAREA.DIR", listing}}, "",
       "data/BIGFILES.DIR", 0,
       "quorel: BIGFILESAREA.DIR is not the file DOS opens (BIGFILES.DIR)\n"
       "quorel: created C:\\BBS\\DATA\\BIGFILESAREA.DIR (empty)\n"},
      {"both in small letters", true, false, "BIGFILESAREA", "",
       {{"data/bigfilesarea.dir", listing}, {"data/bigfiles.dir", listing}}, "data/bigfiles.dir", "", 0,
       "quorel: bigfilesarea.dir is not the file DOS opens (bigfiles.dir)\n"},
      {"code page 437 letters, in UTF-8 on the host", true, false, "\x8ERGERLICHES", "",
       {{"data/\xC3\x84RGERLICHES.DIR", listing}, {"data/\xC3\x84RGERLIC.DIR", listing}},
       "data/\xC3\x84RGERLIC.DIR", "", 0,
       "quorel: \xC3\x84RGERLICHES.DIR is not the file DOS opens (\xC3\x84RGERLIC.DIR)\n"},
      {"long folder beside its 8.3 folder", true, false, "FILES", "C:\\BBS\\LONGFOLDERNAME\\",
       {{"LONGFOLDERNAME/FILES.DIR", listing}, {"LONGFOLD/FILES.DIR", listing}}, "LONGFOLD/FILES.DIR", "", 0,
       "quorel: LONGFOLDERNAME is not the file DOS opens (LONGFOLD)\n"},
      {"long folder alone", true, false, "FILES", "C:\\BBS\\LONGFOLDERNAME\\",
       {{"LONGFOLDERNAME/FILES.DIR", listing}}, "", "", 1,
       "quorel: looked for C:\\BBS\\LONGFOLDERNAME\\FILES.DIR at @/bbs (drive C: is @, worked out from "
       "BBS=@/bbs); no folder LONGFOLDERNAME there\n"
       "quorel: LONGFOLDERNAME is not the file DOS opens (LONGFOLD)\n"},
      {"host path, both spellings", true, true, "BIGFILESAREA", "",
       {{"data/BIGFILESAREA.DIR", listing}, {"data/BIGFILES.DIR", listing}}, "data/BIGFILESAREA.DIR", "", 0, ""},
      {"host path, the 8.3 file alone", true, true, "BIGFILESAREA", "", {{"data/BIGFILES.DIR", listing}},
       "data/BIGFILES.DIR", "", 0, ""},
      {"long message base beside its 8.3 file", false, false, "GENERALCHAT", "",
       {{"msgs/GENERALCHAT.BRD", base}, {"msgs/GENERALC.BRD", base}}, "msgs/GENERALC.BRD", "", 0,
       "halvorne: GENERALCHAT.BRD is not the file DOS opens (GENERALC.BRD)\n"},
      {"long message base alone", false, false, "GENERALCHAT", "", {{"msgs/GENERALCHAT.BRD", base}}, "",
       "msgs/GENERALC.BRD", 0,
       "halvorne: GENERALCHAT.BRD is not the file DOS opens (GENERALC.BRD)\n"
       "halvorne: created C:\\BBS\\MSGS\\GENERALCHAT.BRD (empty)\n"},
  };
  for (const LongNameCase& c : cases) {
    TempDir dir;
    const std::string bbs = dir / "bbs";
    const std::string dataDir = c.hostFolders ? bbs + "/data/" : "C:\\BBS\\DATA\\";
    const std::string msgDir = c.hostFolders ? bbs + "/msgs/" : "C:\\BBS\\MSGS\\";
    writeBytes(bbs + "/STATUS.DAT", statusDat(dataDir, msgDir));
    writeBytes(bbs + "/data/USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
    if (c.quorel)
      writeBytes(bbs + "/data/UPLOADS.DAT",
                 fileAreaRec("Big", c.area, c.areaPath, c.areaPath.empty() ? 0 : OWN_LISTING_PATH));
    else
      writeBytes(bbs + "/data/BOARDS.DAT", boardRec("General", c.area));
    makeDirs(bbs + "/msgs");
    for (const auto& f : c.files) writeBytes(bbs + "/" + f.first, f.second);
    const Tree before = snapshot(dir.path());
    const Env env = {{"BBS", bbs}, {"BBS_CONSOLE", "cp437"}};
    const RunResult r = runProgram(c.quorel ? kQuorel : kHalvorne, {"*ALL*"}, env);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The screen: the area's heading, then its one repair, nothing for a
    // file created empty, or the message for a folder DOS would not find.
    std::string screen = c.quorel ? quorelPreamble() + heading("Big #0") : halvornePreamble() + heading("General");
    if (!c.repaired.empty())
      screen += (c.quorel ? fileReassigned("A.ZIP", "Mary Smith", 9, 3) : msgReassigned(2, "Mary Smith", 9, 3)) + "\n";
    if (c.status == 0)
      screen += c.quorel ? quorelClosing(c.repaired.empty() ? 0 : 1) : halvorneClosing(c.repaired.empty() ? 0 : 1);
    else
      screen += fatal("Could not open C:\\BBS\\LONGFOLDERNAME\\FILES.DIR");
    EXPECT_EQ(visible(r.out), visible(screen)) << c.what;
    std::string err = c.err;
    for (size_t at; (at = err.find('@')) != std::string::npos;) err.replace(at, 1, dir.path());
    EXPECT_EQ(r.err, err) << c.what;
    Tree expected = before;
    if (!c.repaired.empty()) expected["bbs/" + c.repaired] = c.quorel ? repairedListing() : repairedBase();
    if (!c.created.empty()) expected["bbs/" + c.created] = Bytes();
    EXPECT_TRUE(snapshot(dir.path()) == expected) << c.what;
  }
}

}  // namespace
