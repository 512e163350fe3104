// Safe writing, end to end: closed standard descriptors, another program
// changing a file between a run's read and its write-back, syncs at every
// way out, read errors at every read of each file, and the dry run's check
// that a missing file could be created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "file_base_tool/file_tool.h"
#include "message_base_tool/message_tool.h"
#include "tests/fault_disk.h"
#include "tests/header_chain.h"
#include "tests/repair_checks.h"
#include "tests/test_support.h"

namespace {

const std::string kFatal = "\n  \x1b[0;1;5;31m";
const std::string kFatalEnd = "\x1b[0m\n";

// A BBS whose STATUS.DAT names host folders.  ONE.DIR (1,200 records, more
// than one read window) needs repairs throughout, TWO.DIR none; THREE.DIR
// is missing when asked for.  EMAIL.BRD and CHAT.BRD hold 400 messages.
void writeTree(const std::string& root, bool withMissingListing = false) {
  Bytes two = listingHeader(30);
  for (int i = 0; i < 30; ++i) two = concat({two, listingRec("G" + std::to_string(i), 3, "Mary Smith")});
  const Bytes base = mixedBase(400);
  BbsTree tree(root);
  tree.users({"Sysop", "John Doe", "Mary Smith"}).fileArea("One", "ONE", mixedListing(1200)).fileArea("Two", "TWO", two);
  if (withMissingListing) tree.fileArea("Three", "THREE");
  tree.board("Mail", "EMAIL", base).board("Chat", "CHAT", base).write();
}

// What another program does to the target file, right before one of the
// run's reads of it.
enum class Meddle { kNone, kBytes, kTruncate, kReplace };

// How a scripted run goes; set in this process before the child forks.
struct Script {
  std::string target;  // the file acted on: the end of its host path
  int readFailFrom = 0;  // the target's reads fail from this one on
  Meddle meddle = Meddle::kNone;
  int meddleAt = 0;  // before this read of the target
  std::vector<size_t> meddleOffsets;  // kBytes: these bytes get bit 5 flipped
  int64_t truncateTo = 0;
  int signalAt = 0;  // this read of the target raises signalNumber
  int signalNumber = 0;
  bool refuseCreate = false;  // no new file fits (no free inode)
};
Script gScript;

// The disk of a scripted run.  It lives in shared memory: everything it
// keeps is plain numbers and characters.
class ScriptedDisk : public FaultDisk {
 public:
  static const int kMaxHandles = 64;
  int targetReads = 0;
  int syncs = 0;
  char synced[16][256] = {};
  char paths[kMaxHandles][256] = {};

  int open(const std::string& path, bool forUpdate) override { return note(FaultDisk::open(path, forUpdate), path); }
  int create(const std::string& path) override {
    if (gScript.refuseCreate) return -1;
    return note(FaultDisk::create(path), path);
  }
  bool canCreateIn(const std::string& dir) override {
    return !gScript.refuseCreate && FaultDisk::canCreateIn(dir);
  }
  long read(int h, int64_t offset, void* buf, size_t size) override {
    if (isTarget(h)) {
      ++targetReads;
      if (gScript.meddle != Meddle::kNone && targetReads == gScript.meddleAt) meddle(paths[h]);
      if (gScript.signalAt == targetReads) ::raise(gScript.signalNumber);
      if (gScript.readFailFrom > 0 && targetReads >= gScript.readFailFrom) return -1;
    }
    return FaultDisk::read(h, offset, buf, size);
  }
  bool sync(int h) override {
    noteSync(h >= 0 && h < kMaxHandles ? paths[h] : "?");
    return FaultDisk::sync(h);
  }
  bool syncDirectory(const std::string& dir) override {
    noteSync((dir + "(folder)").c_str());
    return FaultDisk::syncDirectory(dir);
  }
  std::set<std::string> syncedNames() const {
    std::set<std::string> s;
    for (int i = 0; i < syncs && i < 16; ++i) s.insert(synced[i]);
    return s;
  }

 private:
  int note(int h, const std::string& path) {
    if (h >= 0 && h < kMaxHandles) std::snprintf(paths[h], sizeof paths[h], "%s", path.c_str());
    return h;
  }
  bool isTarget(int h) const {
    if (h < 0 || h >= kMaxHandles || gScript.target.empty()) return false;
    const std::string p = paths[h];
    return p.size() >= gScript.target.size() && p.compare(p.size() - gScript.target.size(), gScript.target.size(), gScript.target) == 0;
  }
  void noteSync(const char* what) {
    if (syncs < 16) std::snprintf(synced[syncs], sizeof synced[syncs], "%s", what);
    ++syncs;
  }
  // Another program at work on the file, through a descriptor of its own.
  static void meddle(const char* path) {
    if (gScript.meddle == Meddle::kTruncate) {
      if (::truncate(path, gScript.truncateTo) != 0) std::abort();
      return;
    }
    if (gScript.meddle == Meddle::kReplace) {
      // The same bytes in a new file renamed over the path: another inode.
      Bytes now = readBytes(path);
      std::string tmp = std::string(path) + ".new";
      writeBytes(tmp, now);
      if (::rename(tmp.c_str(), path) != 0) std::abort();
      return;
    }
    int fd = ::open(path, O_RDWR);
    if (fd < 0) std::abort();
    for (size_t at : gScript.meddleOffsets) {
      uint8_t b = 0;
      if (::pread(fd, &b, 1, static_cast<off_t>(at)) != 1) std::abort();
      b ^= 0x20;
      if (::pwrite(fd, &b, 1, static_cast<off_t>(at)) != 1) std::abort();
    }
    ::close(fd);
  }
};

ScriptedDisk* gDisk = newSharedDisk<ScriptedDisk>();

struct Run {
  bool quorel;
  std::vector<std::string> args;
};
const Run kQuorelAll = {true, {"*ALL*", "/U1"}};
const Run kHalvorneAll = {false, {"*ALL*"}};

// Runs a program's whole run in a child, on the scripted disk.  The
// script is reset afterwards; the disk's counts stay until the next run.
RunResult runScripted(const Run& run, const std::string& root, bool dry = false) {
  gDisk->~ScriptedDisk();
  new (gDisk) ScriptedDisk;
  RunResult r = runInChild([&] {
    ::setenv("BBS", (root + "/bbs").c_str(), 1);
    ::setenv("BBS_CONSOLE", "cp437", 1);
    ::setenv("BBS_DRY_RUN", dry ? "1" : "0", 1);
    ::unsetenv("BBS_FORCE");
    setDisk(gDisk);
    std::vector<std::string> words = {run.quorel ? "quorel" : "halvorne"};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    return run.quorel ? runQuorel(argc, argv.data()) : runHalvorne(argc, argv.data());
  });
  gScript = Script();
  return r;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A tree without its STATUS.DAT, which names the tree's own folders.
Tree withoutStatus(Tree tree) {
  tree.erase("bbs/STATUS.DAT");
  return tree;
}

// The tree as a run on a fresh copy leaves it.
Tree referenceResult(const Run& run, bool withMissingListing = false) {
  TempDir dir;
  writeTree(dir.path(), withMissingListing);
  RunResult r = runScripted(run, dir.path());
  EXPECT_EQ(r.status, 0) << visible(r.out);
  return snapshot(dir.path());
}

// ---------------------------------------------------------------------------
// Closed standard descriptors.

TEST(ClosedDescriptors, EveryFileAsANormalRunLeavesIt) {
  TempDir work;
  ASSERT_EQ(runProgram(kSampleTool, {work / "original", "--users", "300", "--file-areas", "3", "--files", "24000",
                                     "--message-areas", "3", "--messages", "9000", "--text", "100"},
                       {})
                .status,
            0);
  const Tree original = snapshot(work / "original");
  const struct {
    const char* program;
    std::vector<std::string> args;
  } programs[] = {{kQuorel, {"*ALL*", "/U1", "/I"}}, {kHalvorne, {"*ALL*"}}};
  const char* closings[] = {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"};
  int n = 0;
  for (const auto& p : programs) {
    for (const bool dry : {false, true}) {
      const std::string root = work / ("normal" + std::to_string(n++));
      writeSnapshot(root, original);
      const Env env = {{"BBS", root + "/bbs"}, {"BBS_CONSOLE", "cp437"}, {"BBS_DRY_RUN", dry ? "1" : "0"}};
      const RunResult normal = runProgram(p.program, p.args, env);
      ASSERT_EQ(normal.status, dry ? 2 : 0);
      const Tree expected = snapshot(root);
      for (const char* closing : closings) {
        const std::string where = std::string(p.program) + (dry ? " dry " : " ") + closing;
        const std::string trial = work / ("closed" + std::to_string(n++));
        writeSnapshot(trial, original);
        std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + closing};
        const std::vector<std::string> command = programCommand(p.program, p.args);
        args.insert(args.end(), command.begin(), command.end());
        Env trialEnv = env;
        trialEnv["BBS"] = trial + "/bbs";
        const RunResult r = runProgram("/bin/sh", args, trialEnv);
        EXPECT_EQ(r.status, normal.status) << where;
        EXPECT_TRUE(snapshot(trial) == expected) << where << ": a file differs from the normal run's";
        const bool screenKept = std::string(closing) == "<&-" || std::string(closing) == "2>&-";
        if (screenKept) {
          EXPECT_EQ(r.out, normal.out) << where;
        }
        removeTreeAt(trial);
      }
      removeTreeAt(root);
    }
  }
}

// ---------------------------------------------------------------------------
// Another program changing a file between the run's read and its write-back.

struct MeddleCase {
  Run run;
  std::string file;  // under bbs/
  Meddle meddle;
};

// Bit 5 of one byte a run never changes in every record: the file name's
// first letter of a listing record, the first text byte of a message.
std::vector<size_t> untouchedBytes(const std::string& file, const Bytes& bytes) {
  std::vector<size_t> at;
  if (endsWith(file, ".DIR")) {
    for (size_t pos = 146; pos + 146 <= bytes.size(); pos += 146) at.push_back(pos + 1);
  } else {
    for (size_t pos : headerChain(bytes)) at.push_back(pos + 344);
  }
  return at;
}

// Whatever read of the file the other program's change comes before,
// nothing of it is undone, the file never grows, and the run either stops
// with the message (when the change lies under a check) or completes to
// the repaired file with the other program's change in it.
TEST(ConcurrentChange, NothingRevertedNothingGrownAtEveryRead) {
  const MeddleCase cases[] = {
      {kQuorelAll, "data/ONE.DIR", Meddle::kBytes},
      {kQuorelAll, "data/ONE.DIR", Meddle::kTruncate},
      {kQuorelAll, "data/ONE.DIR", Meddle::kReplace},
      {kHalvorneAll, "msgs/CHAT.BRD", Meddle::kBytes},
      {kHalvorneAll, "msgs/EMAIL.BRD", Meddle::kTruncate},
      {kHalvorneAll, "msgs/EMAIL.BRD", Meddle::kReplace},
  };
  for (const MeddleCase& c : cases) {
    const Tree reference = referenceResult(c.run);
    const std::string rel = "bbs/" + c.file;
    // The count of the file's reads in an undisturbed run.
    int reads = 0;
    {
      TempDir dir;
      writeTree(dir.path());
      gScript.target = c.file;
      runScripted(c.run, dir.path());
      reads = gDisk->targetReads;
    }
    ASSERT_GT(reads, 2) << c.file;
    int stopped = 0;
    for (int n = 1; n <= reads; ++n) {
      const std::string where = c.file + " meddled with (" + std::to_string(static_cast<int>(c.meddle)) +
                                ") before read " + std::to_string(n);
      TempDir dir;
      writeTree(dir.path());
      const Tree before = snapshot(dir.path());
      const Bytes original = before.at(rel);
      gScript.target = c.file;
      gScript.meddle = c.meddle;
      gScript.meddleAt = n;
      gScript.meddleOffsets = untouchedBytes(c.file, original);
      // A third of the records or messages, cut at a record's start.
      gScript.truncateTo = static_cast<int64_t>(endsWith(c.file, ".DIR") ? 146 * 400 : headerChain(original)[130]);
      const std::vector<size_t> offsets = gScript.meddleOffsets;
      std::vector<bool> meddledAt(original.size());
      if (c.meddle == Meddle::kBytes)
        for (size_t at : offsets) meddledAt[at] = true;
      const int64_t truncatedSize = gScript.truncateTo;
      const RunResult r = runScripted(c.run, dir.path());
      const Bytes after = readBytes(dir / rel);
      // The file as the other program left it, repaired where the run
      // completed: what a completed run must leave.
      Bytes expected = reference.at(rel);
      if (c.meddle == Meddle::kBytes)
        for (size_t at : offsets) expected[at] = static_cast<uint8_t>(original[at] ^ 0x20);
      if (c.meddle == Meddle::kTruncate) {
        EXPECT_EQ(after.size(), static_cast<size_t>(truncatedSize)) << where << ": the file grew";
        expected.resize(static_cast<size_t>(truncatedSize));
      } else {
        EXPECT_EQ(after.size(), original.size()) << where;
      }
      if (c.meddle == Meddle::kBytes && after.size() == original.size()) {
        for (size_t at : offsets) ASSERT_EQ(after[at], original[at] ^ 0x20) << where << ": reverted at " << at;
      }
      const std::string message = kFatal + dir.path() + "/" + rel +
                                  " was changed by another program during the repair." + kFatalEnd;
      if (r.status == 0) {
        EXPECT_TRUE(contains(r.out, "run complete")) << where;
        EXPECT_TRUE(after == expected) << where << ": a completed run left other bytes";
      } else {
        ++stopped;
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), message))
            << where << "\n" << visible(r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0));
        EXPECT_FALSE(contains(r.out, "run complete")) << where;
        // Each byte as it was, as the other program made it, or repaired.
        ASSERT_LE(after.size(), original.size());
        for (size_t i = 0; i < after.size(); ++i) {
          if (after[i] != (meddledAt[i] ? original[i] ^ 0x20 : original[i]) && after[i] != reference.at(rel)[i]) {
            ADD_FAILURE() << where << ": byte " << i << " is neither old nor repaired";
            break;
          }
        }
      }
    }
    EXPECT_GT(stopped, 0) << c.file << ": no change was ever caught";
  }
}

// The check right before the first window goes back finds the change: not
// a byte of that window is written.
TEST(ConcurrentChange, ACaughtChangeWritesNothingOfItsWindow) {
  TempDir dir;
  writeTree(dir.path());
  const Bytes original = readBytes(dir / "bbs/data/ONE.DIR");
  gScript.target = "data/ONE.DIR";
  gScript.meddle = Meddle::kBytes;
  gScript.meddleAt = 2;  // the first read fills the window; the second checks it
  gScript.meddleOffsets = {146 * 5 + 1};
  RunResult r = runScripted(kQuorelAll, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), kFatal + dir.path() + "/bbs/data/ONE.DIR was changed by another program during the repair." +
                                  kFatalEnd))
      << visible(r.out);
  Bytes expected = original;
  expected[146 * 5 + 1] ^= 0x20;
  EXPECT_TRUE(readBytes(dir / "bbs/data/ONE.DIR") == expected);
}

// ---------------------------------------------------------------------------
// Syncs.

// Only the files a run wrote or created are synced, a created one with its
// folder; a dry run syncs nothing.
TEST(Sync, OnlyWrittenAndCreatedFilesAreSynced) {
  TempDir dir;
  writeTree(dir.path(), true);
  const std::string data = dir.path() + "/bbs/data/";
  RunResult dry = runScripted(kQuorelAll, dir.path(), true);
  EXPECT_EQ(dry.status, 2);
  EXPECT_EQ(gDisk->syncs, 0);
  RunResult real = runScripted(kQuorelAll, dir.path());
  EXPECT_EQ(real.status, 0) << visible(real.out);
  EXPECT_EQ(gDisk->syncedNames(), (std::set<std::string>{data + "ONE.DIR", data + "THREE.DIR", data + "(folder)"}));
  EXPECT_EQ(gDisk->syncs, 3);
  RunResult halvorne = runScripted(kHalvorneAll, dir.path());
  EXPECT_EQ(halvorne.status, 0);
  const std::string msgs = dir.path() + "/bbs/msgs/";
  EXPECT_EQ(gDisk->syncedNames(), (std::set<std::string>{msgs + "EMAIL.BRD", msgs + "CHAT.BRD"}));
  // Repaired already: nothing is written, nothing synced.
  runScripted(kQuorelAll, dir.path());
  EXPECT_EQ(gDisk->syncs, 0);
}

TEST(Sync, ADryRunThatCannotSyncStillCompletes) {
  TempDir dir;
  writeTree(dir.path(), true);
  const Tree before = snapshot(dir.path());
  gDisk->~ScriptedDisk();
  RunResult r = runInChild([&] {
    ::setenv("BBS", (dir.path() + "/bbs").c_str(), 1);
    ::setenv("BBS_CONSOLE", "cp437", 1);
    ::setenv("BBS_DRY_RUN", "1", 1);
    static FaultDisk faults;
    faults.failAt(FaultDisk::kSync, 1, true);
    setDisk(&faults);
    char name[] = "quorel", all[] = "*ALL*", def[] = "/U1";
    char* argv[] = {name, all, def, nullptr};
    return runQuorel(3, argv);
  });
  new (gDisk) ScriptedDisk;
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), "Dry run: no file was changed.\n"));
  EXPECT_TRUE(snapshot(dir.path()) == before);
}

struct SyncCase {
  const char* what;
  Run run;
  std::string target;        // the file scripted
  int readFailFrom;          // a read error there (the fatal way out)
  bool meddle;               // a change by another program (the fatal way out)
  int signalAt;              // a signal at this read (the interrupted way out)
  std::vector<std::string> lines;  // the fatal lines, in order, at the end
};

// A failing sync at each way out: a completed run (the sync at a file's
// close), a fatal ending (the file's written windows synced after the
// message, whose line stands first) and an interruption (its line
// replaced).  The status is 1 every time.
TEST(Sync, AFailingSyncAtEveryWayOutIsCouldNotWrite) {
  const SyncCase cases[] = {
      {"completed", kQuorelAll, "", 0, false, 0, {"Could not write @data/ONE.DIR"}},
      {"completed", kHalvorneAll, "", 0, false, 0, {"Could not write @msgs/EMAIL.BRD"}},
      {"fatal: a read error", kQuorelAll, "data/ONE.DIR", 4, false, 0,
       {"Could not read @data/ONE.DIR", "Could not write @data/ONE.DIR"}},
      {"fatal: a change elsewhere", kQuorelAll, "data/ONE.DIR", 0, true, 0,
       {"@data/ONE.DIR was changed by another program during the repair.", "Could not write @data/ONE.DIR"}},
      {"fatal: a read error", kHalvorneAll, "msgs/EMAIL.BRD", 4, false, 0,
       {"Could not read @msgs/EMAIL.BRD", "Could not write @msgs/EMAIL.BRD"}},
      {"interrupted", kQuorelAll, "data/ONE.DIR", 0, false, 3, {"Could not write @data/ONE.DIR"}},
      {"interrupted", kHalvorneAll, "msgs/EMAIL.BRD", 0, false, 3, {"Could not write @msgs/EMAIL.BRD"}},
  };
  for (const SyncCase& c : cases) {
    TempDir dir;
    writeTree(dir.path());
    const Tree before = snapshot(dir.path());
    gScript.target = c.target;
    gScript.readFailFrom = c.readFailFrom;
    if (c.meddle) {
      // Before the check of the second window: the first one is written.
      gScript.meddle = Meddle::kBytes;
      gScript.meddleAt = 4;
      gScript.meddleOffsets = {146 * 700 + 1};
    }
    gScript.signalAt = c.signalAt;
    gScript.signalNumber = SIGINT;
    gDisk->~ScriptedDisk();
    new (gDisk) ScriptedDisk;
    const Script script = gScript;
    RunResult r = runInChild([&] {
      ::setenv("BBS", (dir.path() + "/bbs").c_str(), 1);
      ::setenv("BBS_CONSOLE", "cp437", 1);
      ::setenv("BBS_DRY_RUN", "0", 1);
      gScript = script;
      gDisk->failAt(FaultDisk::kSync, 1, true);
      setDisk(gDisk);
      std::vector<std::string> words = {"prog"};
      words.insert(words.end(), c.run.args.begin(), c.run.args.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(&w[0]);
      argv.push_back(nullptr);
      const int argc = static_cast<int>(words.size());
      return c.run.quorel ? runQuorel(argc, argv.data()) : runHalvorne(argc, argv.data());
    });
    gScript = Script();
    const std::string where = std::string(c.what) + " " + (c.run.quorel ? "quorel" : "halvorne");
    std::string tail;
    for (std::string line : c.lines) {
      line.replace(line.find('@'), 1, dir.path() + "/bbs/");
      tail += kFatal + line + kFatalEnd;
    }
    EXPECT_EQ(r.signal, 0) << where;
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), tail)) << where << "\n" << visible(r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0));
    EXPECT_FALSE(contains(r.out, "run complete")) << where;
    EXPECT_FALSE(contains(r.out, "Interrupted")) << where;
    expectOnlyRepairsChanged(before, snapshot(dir.path()), [&](const std::string& path, const Bytes& b, size_t at) {
      return repairByte(path, b, at) || (c.meddle && at == 146 * 700 + 1);
    });
  }
}

// ---------------------------------------------------------------------------
// Read errors.

struct ReadCase {
  Run run;
  std::string file;     // under bbs/
  std::string message;  // @ stands for the built path of the file
};

// A read that fails, from the n-th read of a file on, for every n: the run
// ends with the file's message and status 1, never "run complete", with
// only repairs in the files; a second run completes the repair.
TEST(ReadErrors, EveryReadOfEveryFile) {
  const ReadCase cases[] = {
      {kQuorelAll, "STATUS.DAT", "\n\n\nCould not open STATUS.DAT"},
      {kQuorelAll, "data/USER.LST", "Could not read USER.LST"},
      {kQuorelAll, "data/UPLOADS.DAT", "Could not read @"},
      {{true, {"two"}}, "data/UPLOADS.DAT", "Could not read @"},
      {kQuorelAll, "data/ONE.DIR", "Could not read @"},
      {kHalvorneAll, "data/BOARDS.DAT", "Could not read @"},
      {{false, {"chat"}}, "data/BOARDS.DAT", "Could not read @"},
      {kHalvorneAll, "msgs/EMAIL.BRD", "Could not read @"},
      {kHalvorneAll, "msgs/CHAT.BRD", "Could not read @"},
  };
  for (const ReadCase& c : cases) {
    int reads = 0;
    Tree reference;
    {
      TempDir dir;
      writeTree(dir.path());
      gScript.target = c.file;
      RunResult good = runScripted(c.run, dir.path());
      ASSERT_EQ(good.status, 0) << c.file;
      reads = gDisk->targetReads;
      reference = withoutStatus(snapshot(dir.path()));
    }
    ASSERT_GT(reads, 0) << c.file;
    // A read that fails after the records it serves are whole (a read
    // ahead, the read that finds the end) costs nothing: such a run
    // completes to the very bytes of an undisturbed one.
    for (int n = 1; n <= reads; ++n) {
      const std::string where = c.file + " " + c.run.args[0] + ": reads fail from " + std::to_string(n);
      TempDir dir;
      writeTree(dir.path());
      const Tree before = snapshot(dir.path());
      gScript.target = c.file;
      gScript.readFailFrom = n;
      RunResult r = runScripted(c.run, dir.path());
      std::string message = c.message;
      if (message.find('@') != std::string::npos) message.replace(message.find('@'), 1, dir.path() + "/bbs/" + c.file);
      if (r.status == 0 && n > 1) {
        EXPECT_TRUE(contains(r.out, "run complete")) << where;
        EXPECT_TRUE(withoutStatus(snapshot(dir.path())) == reference) << where;
        continue;
      }
      EXPECT_EQ(r.status, 1) << where;
      EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), kFatal + message + kFatalEnd)) << where << "\n" << visible(r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0));
      EXPECT_FALSE(contains(r.out, "run complete")) << where;
      expectOnlyRepairsChanged(before, snapshot(dir.path()));
      RunResult again = runScripted(c.run, dir.path());
      EXPECT_EQ(again.status, 0) << where;
      EXPECT_TRUE(withoutStatus(snapshot(dir.path())) == reference) << where << ": the second run's result differs";
    }
  }
}

// ---------------------------------------------------------------------------
// The dry run's promise about a missing file.

// No free inode (through the seam): the dry run ends as the real run does,
// with "Could not open" for the listing it would have to create.
TEST(DryRunCreate, NoFreeInodeEndsAsTheRealRun) {
  TempDir dir;
  writeTree(dir.path(), true);
  const Tree before = snapshot(dir.path());
  gScript.refuseCreate = true;
  RunResult dry = runScripted(kQuorelAll, dir.path(), true);
  EXPECT_TRUE(snapshot(dir.path()) == before);
  gScript.refuseCreate = true;
  RunResult real = runScripted(kQuorelAll, dir.path());
  const std::string message = kFatal + "Could not open " + dir.path() + "/bbs/data/THREE.DIR" + kFatalEnd;
  EXPECT_EQ(real.status, 1);
  EXPECT_TRUE(endsWith(real.out, message)) << visible(real.out);
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(visible(dry.out), visible(real.out + "Dry run: no file was changed.\n"));
  EXPECT_EQ(dry.err, real.err);
}

// The same on a small file system whose inodes are all taken (when this
// process may mount one).
TEST(DryRunCreate, NoFreeInodeOnAMountedFileSystem) {
  TempDir dir;
  const std::string mnt = dir / "small";
  makeDirs(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,nr_inodes=16") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  writeTree(dir.path());
  const std::string data = dir.path() + "/bbs/data/";
  writeBytes(data + "UPLOADS.DAT",
             concat({fileAreaRec("One", "ONE"), fileAreaRec("Small", "SMALL", mnt + "/", OWN_LISTING_PATH)}));
  for (int i = 0;; ++i) {
    int fd = ::open((mnt + "/fill" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) break;
    ::close(fd);
    ASSERT_LT(i, 100);
  }
  const Tree before = snapshot(dir.path());
  const Env env = {{"BBS", dir / "bbs"}, {"BBS_CONSOLE", "cp437"}};
  Env dryEnv = env;
  dryEnv["BBS_DRY_RUN"] = "1";
  RunResult dry = runProgram(kQuorel, {"*ALL*", "/U1"}, dryEnv);
  EXPECT_TRUE(snapshot(dir.path()) == before);
  RunResult real = runProgram(kQuorel, {"*ALL*", "/U1"}, env);
  EXPECT_EQ(real.status, 1);
  EXPECT_TRUE(endsWith(real.out, kFatal + "Could not open " + mnt + "/SMALL.DIR" + kFatalEnd)) << visible(real.out);
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(visible(dry.out), visible(real.out + "Dry run: no file was changed.\n"));
}

}  // namespace
