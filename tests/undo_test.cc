// bbs-undo end to end, on journals written through the journal writer by a
// run played in the test: a BBS tree laid out from the record offsets, its
// listings and message bases changed window by window as a repair run
// changes them, then the built bbs-undo run on the journal.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <random>

#include "common/undo_journal.h"
#include "tests/test_support.h"
#include "tests/undo_checks.h"

namespace {

struct Window {
  std::string file;
  std::vector<std::pair<int64_t, Bytes>> ranges;  // offset, new bytes
  bool written = true;                            // false: the run died before writing it
};

Bytes le16Bytes(unsigned v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// The uploader field of a listing record: number, then the name.
Bytes uploaderField(unsigned number, const std::string& name) {
  Bytes b = le16Bytes(number);
  Bytes field(37, 0);
  putLenText(field, 0, name);
  b.insert(b.end(), field.begin(), field.end());
  return b;
}

class UndoTree : public ::testing::Test {
 public:
  void SetUp() override {
    root = dir / "tree";
    BbsTree tree(root);
    bbs = tree.bbs;
    data = tree.data;
    msgs = tree.msgs;
    journal = dir / "quorel.undo";
    email = message({"Mary Smith", 7, 1}, {"John Doe", 8, 1}, "hello");
    tree.users({"Sysop", "John Doe", "Mary Smith"})
        .fileArea("General", "GENERAL",
                  concat({listingHeader(3), listingRec("A.ZIP", 9, "John Doe"), listingRec("B.ZIP", 4, "Ghost"),
                          listingRec("C.ZIP", 1, "Sysop")}))
        .fileArea("New", "NEW")
        .board("Mail", "EMAIL", concat({email, message({"Sysop", 5, 0}, {"Mary Smith", 1, 0}, "x")}))
        .board("Local", "local")
        .file("msgs/local.brd", message({"John Doe", 3, 0}, {"Sysop", 1, 0}, "local"))
        .write();
    before = snapshot(root);
  }

  // The windows of a run with every kind of change: uploader numbers, a /U
  // name and number, both parties, the EMAIL flags, bytes changed twice,
  // a created listing.
  std::vector<Window> everyKindOfChange() {
    const size_t second = email.size();
    return {
        {data + "GENERAL.DIR", {{146 + 81, le16Bytes(2)}, {292 + 81, uploaderField(1, "Sysop")}}},
        {msgs + "EMAIL.BRD", {{8, Bytes{0, 3, 0}}, {130, Bytes{0, 2, 0}}}},
        {msgs + "EMAIL.BRD", {{second + 9, le16Bytes(1)}, {second + 131, le16Bytes(3)}}},
        {msgs + "local.brd", {{9, le16Bytes(2)}}},
        {data + "GENERAL.DIR", {{146 + 81, le16Bytes(3)}, {292 + 82, Bytes{0}}}},  // the same bytes again
    };
  }

  // Plays a run: journals each window, then writes it; a created file is
  // journaled, then created.  created: paths created after the windows.
  // The header of a run on this tree, BBS set to it.
  JournalHeader runHeader() {
    JournalHeader h;
    h.program = "Quorel";
    h.version = "1.10";
    h.dateTime = "2027-01-02 10:00:00";
    h.currentFolder = systemDisk().currentDirectory();
    h.statusPath = bbs + "/STATUS.DAT";
    h.settings.bbsSet = true;
    h.settings.bbs = bbs;
    h.settings.currentFolder = h.currentFolder;
    h.words = {"quorel", "*ALL*", "/U1"};
    return h;
  }

  void playRun(const std::vector<Window>& windows, const std::vector<std::string>& created = {},
               const std::string& journalPath = "") {
    ASSERT_EQ(openUndoJournal(writer, journalPath.empty() ? journal : journalPath, runHeader(), false),
              JournalOpen::kOpened);
    for (const Window& w : windows) playWindow(w);
    for (const std::string& c : created) {
      ASSERT_TRUE(journalCreated(writer, c));
      writeBytes(c, {});
    }
    journalClose(writer, "completed");
  }

  void playWindow(const Window& w) {
    Bytes file = readBytes(w.file);
    std::vector<Bytes> olds;
    for (const auto& r : w.ranges) olds.emplace_back(file.begin() + r.first, file.begin() + r.first + static_cast<long>(r.second.size()));
    std::vector<JournalRange> ranges;
    for (size_t i = 0; i < w.ranges.size(); ++i)
      ranges.push_back({w.ranges[i].first, olds[i].data(), w.ranges[i].second.data(), olds[i].size()});
    ASSERT_TRUE(journalWindow(writer, w.file, ranges.data(), ranges.size()));
    if (!w.written) return;
    for (const auto& r : w.ranges) std::copy(r.second.begin(), r.second.end(), file.begin() + r.first);
    writeBytes(w.file, file);
  }

  // Runs bbs-undo and expects a refusal: the line, status 1, not a byte of
  // the tree changed.
  void expectRefused(const std::string& line, const std::string& journalPath = "", const Env& env = {}) {
    const Tree now = snapshot(root);
    RunResult r = runUndo({journalPath.empty() ? journal : journalPath}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line);
    EXPECT_TRUE(snapshot(root) == now) << "a refused undo changed the tree";
  }

  TempDir dir;
  JournalWriter writer;
  std::string root, bbs, data, msgs, journal;
  Bytes email;
  Tree before;
};

TEST_F(UndoTree, RoundTripRestoresEveryByteAndRemovesCreatedFiles) {
  playRun(everyKindOfChange(), {data + "NEW.DIR"});
  ASSERT_FALSE(snapshot(root) == before);
  EXPECT_EQ(expectUndoRestores(root, before, journal), restoredLine(8, 3, 1));
}

// Every state a run leaves when it is killed after a window (or an undo
// after a range): the undo restores the tree from each.
TEST_F(UndoTree, RestoresFromEveryStateOfACutShortRunOrUndo) {
  const std::vector<Window> windows = everyKindOfChange();
  std::vector<Tree> states = {before};
  for (size_t k = 0; k < windows.size(); ++k) {
    ASSERT_EQ(openUndoJournal(writer, dir / "scratch.undo", runHeader(), false), JournalOpen::kOpened);
    playWindow(windows[k]);
    journalClose(writer, "completed");
    removeTreeAt(dir / "scratch.undo");
    states.push_back(snapshot(root));
  }
  for (const auto& kv : states.back()) writeBytes(root + "/" + kv.first, before.at(kv.first));
  playRun(windows, {data + "NEW.DIR"});
  for (size_t k = 0; k < states.size(); ++k) {
    SCOPED_TRACE("state after " + std::to_string(k) + " windows");
    for (const auto& kv : states[k]) writeBytes(root + "/" + kv.first, kv.second);
    RunResult r = runUndo({journal});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(snapshot(root) == before);
    writeBytes(data + "NEW.DIR", {});
  }
}

TEST_F(UndoTree, AWindowThatNeverReachedItsFileHoldsOldBytes) {
  std::vector<Window> windows = everyKindOfChange();
  windows.back().written = false;  // journaled, then the write failed
  playRun(windows);
  EXPECT_EQ(expectUndoRestores(root, before, journal), restoredLine(7, 3, 0));
}

TEST_F(UndoTree, ALastEntryCutShortIsNotedAndTheRestUndone) {
  std::vector<Window> windows = everyKindOfChange();
  windows.back().written = false;  // the run was killed while journaling it
  playRun(windows);
  Bytes j = readBytes(journal);
  // The closing group and part of the last window's group go: the cut
  // lies inside the last window's group (two ranges and its end).
  const size_t closing = 9 + 9 + 4 + 25, lastGroup = (9 + 12 + 4 + 4) + (9 + 12 + 2 + 4) + 25;
  for (size_t cut : {closing + 1, closing + lastGroup / 2, closing + lastGroup - 1}) {
    SCOPED_TRACE(cut);
    writeBytes(journal, Bytes(j.begin(), j.end() - static_cast<long>(cut)));
    for (const auto& kv : before) writeBytes(root + "/" + kv.first, kv.second);
    for (size_t w = 0; w + 1 < windows.size(); ++w) {
      Bytes f = readBytes(windows[w].file);
      for (const auto& r : windows[w].ranges) std::copy(r.second.begin(), r.second.end(), f.begin() + r.first);
      writeBytes(windows[w].file, f);
    }
    EXPECT_EQ(expectUndoRestores(root, before, journal), std::string(kIncompleteNote) + restoredLine(7, 3, 0));
  }
}

TEST_F(UndoTree, ListShowsEveryChangeInTheOrderOfTheRun) {
  playRun({{data + "GENERAL.DIR", {{146 + 81, le16Bytes(2)}}}, {msgs + "EMAIL.BRD", {{8, Bytes{0, 0xAB, 0}}}}},
          {data + "NEW.DIR"});
  const Tree now = snapshot(root);
  RunResult r = runUndo({"--list", journal});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, data + "GENERAL.DIR 227: 0900 -> 0200\n" + msgs + "EMAIL.BRD 8: 010700 -> 00ab00\n" + data +
                       "NEW.DIR: created\n");
  EXPECT_TRUE(snapshot(root) == now);
}

TEST_F(UndoTree, DryRunSaysWhatItWouldDoAndWritesNothing) {
  playRun(everyKindOfChange(), {data + "NEW.DIR"});
  const Tree now = snapshot(root);
  RunResult r = runUndo({journal}, {{"BBS_DRY_RUN", "1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Would restore 8 ranges in 3 files; would remove 1 created file.\nDry run: no file was changed.\n");
  EXPECT_TRUE(snapshot(root) == now);
  writeBytes(data + "NEW.DIR", text("x"));
  const std::string refusal = "Refused: " + data + "NEW.DIR, created by the run, is no longer empty; nothing was changed.\n";
  expectRefused(refusal, "", {{"BBS_DRY_RUN", "1"}});
  writeBytes(data + "NEW.DIR", {});
  EXPECT_EQ(expectUndoRestores(root, before, journal), restoredLine(8, 3, 1));
  r = runUndo({journal}, {{"BBS_DRY_RUN", "1"}});
  EXPECT_EQ(r.out, std::string(kNothingToUndo) + "Dry run: no file was changed.\n");
}

// Each way the files can differ from what the journal allows: refused,
// nothing changed.
TEST_F(UndoTree, RefusesFilesThatAreNotAsTheRunLeftThem) {
  struct Case {
    const char* what;
    std::function<void(UndoTree&)> spoil;
    std::string line;  // after "Refused: "
    bool later = false;  // the hint about a later run's journal follows
  };
  const std::string general = data + "GENERAL.DIR";
  const std::vector<Case> cases = {
      {"a foreign byte in a range",
       [](UndoTree& t) {
         Bytes f = readBytes(t.data + "GENERAL.DIR");
         f[292 + 100] ^= 0x20;
         writeBytes(t.data + "GENERAL.DIR", f);
       },
       general + " holds other bytes at offset 373", true},
      {"a foreign byte where two changes overlap",
       [](UndoTree& t) {
         Bytes f = readBytes(t.data + "GENERAL.DIR");
         f[146 + 81] = 0x77;
         writeBytes(t.data + "GENERAL.DIR", f);
       },
       general + " holds other bytes at offset 227", true},
      {"a file cut short",
       [](UndoTree& t) {
         Bytes f = readBytes(t.msgs + "EMAIL.BRD");
         f.resize(t.email.size() + 100);
         writeBytes(t.msgs + "EMAIL.BRD", f);
       },
       msgs + "EMAIL.BRD holds other bytes at offset " + std::to_string(email.size() + 131), true},
      {"a file gone", [](UndoTree& t) { removeTreeAt(t.msgs + "local.brd"); }, msgs + "local.brd is missing"},
      {"a folder in place of a file",
       [](UndoTree& t) {
         removeTreeAt(t.msgs + "local.brd");
         makeDirs(t.msgs + "local.brd");
       },
       msgs + "local.brd is not a file the repair programs change"},
      {"a created file written since", [](UndoTree& t) { writeBytes(t.data + "NEW.DIR", text("A")); },
       data + "NEW.DIR, created by the run, is no longer empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& kv : before) writeBytes(root + "/" + kv.first, kv.second);
    removeTreeAt(msgs + "local.brd");
    writeBytes(msgs + "local.brd", before.at("bbs/msgs/local.brd"));
    removeTreeAt(data + "NEW.DIR");
    removeTreeAt(journal);
    playRun(everyKindOfChange(), {data + "NEW.DIR"});
    c.spoil(*this);
    expectRefused("Refused: " + c.line + "; nothing was changed.\n" + (c.later ? kLaterRunHint : ""));
  }
}

TEST_F(UndoTree, RefusesFilesNoRepairProgramChanges) {
  const Bytes status = readBytes(bbs + "/STATUS.DAT");
  playRun({{data + "GENERAL.DIR", {{146 + 81, le16Bytes(2)}}}, {data + "USER.LST", {{0, Bytes{0x55}}}}});
  expectRefused("Refused: " + data + "USER.LST is not a file the repair programs change; nothing was changed.\n");
  removeTreeAt(journal);
  playRun({}, {bbs + "/EVIL.EXE"});
  expectRefused("Refused: " + bbs + "/EVIL.EXE is not a file the repair programs change; nothing was changed.\n");
  EXPECT_EQ(readBytes(bbs + "/STATUS.DAT"), status);
  // Names in either letter case are the programs' files.
  removeTreeAt(journal);
  writeBytes(data + "UPLOADS.DAT", concat({fileAreaRec("General", "GENERAL"), fileAreaRec("Upper", "UPPER")}));
  writeBytes(data + "upper.Dir", concat({listingHeader(1), listingRec("A.ZIP", 9, "John Doe")}));
  writeBytes(data + "USER.LST", before.at("bbs/data/USER.LST"));
  before = snapshot(root);
  playRun({{data + "upper.Dir", {{146 + 81, le16Bytes(2)}}}});
  EXPECT_EQ(expectUndoRestores(root, before, journal), restoredLine(1, 1, 0));
}

TEST_F(UndoTree, RefusesADamagedJournalAtTheEntry) {
  playRun(everyKindOfChange(), {data + "NEW.DIR"});
  Bytes j = readBytes(journal);
  JournalContents parsed = parseUndoJournal(j.data(), j.size());
  ASSERT_FALSE(parsed.damaged);
  // The header and its group's end, the file entry of GENERAL.DIR, then
  // the first range.
  size_t header = 9 + (static_cast<size_t>(j[1]) | static_cast<size_t>(j[2]) << 8) + 4 + 25;
  size_t fileEntry = 9 + 4 + (data + "GENERAL.DIR").size() + 4;
  size_t range = header + fileEntry;
  j[range + 9 + 12] ^= 1;  // an old byte of the first range
  writeBytes(journal, j);
  expectRefused("Refused: the journal is damaged at byte " + std::to_string(range) + "; nothing was changed.\n");
  RunResult list = runUndo({"--list", journal});
  EXPECT_EQ(list.status, 1);
  j[1] ^= 1;  // the header's frame
  writeBytes(journal, j);
  expectRefused("Refused: the journal is damaged at byte 0; nothing was changed.\n");
}

#ifndef _WIN32  // flock and fork; windows_test holds the Windows lock
TEST_F(UndoTree, AnotherRepairHoldingTheLockIsRefused) {
  playRun(everyKindOfChange());
  int fd = ::open(bbs.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The lock is the other process's: the test forks one to hold it.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::pause();
    _exit(0);
  }
  ::close(fd);
  expectRefused("Another repair is running on this BBS.\n");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(expectUndoRestores(root, before, journal), restoredLine(8, 3, 0));
}

#endif

TEST_F(UndoTree, ARelativeBbsIsFoundFromAnyFolder) {
  // The run's BBS was "bbs", relative to the tree; the undo runs elsewhere.
  JournalHeader h = runHeader();
  h.program = "Halvorne";
  h.currentFolder = root;
  h.settings.bbs = "bbs";
  h.settings.currentFolder = root;
  ASSERT_EQ(openUndoJournal(writer, dir / "rel.undo", h, false), JournalOpen::kOpened);
  const uint8_t o[] = {7}, n[] = {3};
  JournalRange r[] = {{9, o, n, 1}};
  ASSERT_TRUE(journalWindow(writer, msgs + "EMAIL.BRD", r, 1));
  Bytes f = readBytes(msgs + "EMAIL.BRD");
  f[9] = 3;
  writeBytes(msgs + "EMAIL.BRD", f);
  journalClose(writer, "completed");
  RunResult list = runUndo({"--list", "rel.undo"}, {}, dir.path());
  EXPECT_EQ(list.out, msgs + "EMAIL.BRD 9: 07 -> 03\n");
  EXPECT_EQ(expectUndoRestores(root, before, dir / "rel.undo"), restoredLine(1, 1, 0));
}

#ifndef _WIN32  // POSIX signals
// Interrupted at random moments, bbs-undo dies of the signal with what it
// wrote synced; run again, it completes.
TEST_F(UndoTree, InterruptedThenRunAgainCompletes) {
  // A large message base: 2,000 messages, both parties of each changed.
  Bytes base;
  std::vector<Window> windows;
  for (int m = 0; m < 2000; ++m) {
    size_t at = base.size();
    Bytes msg = message({"John Doe", 9, 0}, {"Sysop", 7, 1}, "body");
    base.insert(base.end(), msg.begin(), msg.end());
    if (m % 50 == 0) windows.push_back({msgs + "BIG.BRD", {}});
    windows.back().ranges.push_back({static_cast<int64_t>(at + 8), Bytes{0, 2, 0}});
    windows.back().ranges.push_back({static_cast<int64_t>(at + 130), Bytes{0, 1, 0}});
  }
  writeBytes(msgs + "BIG.BRD", base);
  writeBytes(data + "BOARDS.DAT", concat({boardRec("Mail", "EMAIL"), boardRec("Local", "local"), boardRec("Big", "BIG")}));
  before = snapshot(root);
  playRun(windows);
  const Tree afterRun = snapshot(root);
  // The signals fall anywhere in the time an undo takes on this build.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runUndo({journal}).status, 0);
  const int undoMicros = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  std::mt19937 rng(12);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // At least three trials, and more until one fell between two writes.
    int midway = 0;
    for (int trial = 0; trial < 25 && (trial < 3 || midway == 0); ++trial) {
      SCOPED_TRACE(std::to_string(sig) + "/" + std::to_string(trial));
      for (const auto& kv : afterRun) writeBytes(root + "/" + kv.first, kv.second);
      std::vector<std::string> undoWords = programCommand(bbsUndoPath(), {journal});
      std::vector<char*> undoArgv;
      for (auto& w : undoWords) undoArgv.push_back(&w[0]);
      undoArgv.push_back(nullptr);
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        char* envp[] = {nullptr};
        ::execve(undoArgv[0], undoArgv.data(), envp);
        _exit(127);
      }
      ::close(out[1]);
      ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, undoMicros)(rng)));
      ::kill(pid, sig);
      std::string said;
      char buf[256];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
      ::close(out[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFSIGNALED(status)) {
        if (said == "Interrupted: run bbs-undo again to finish.\n") ++midway;
        EXPECT_EQ(WTERMSIG(status), sig);
        // Empty: the signal came before the program had started.
        EXPECT_TRUE(said.empty() || said == "Interrupted: nothing was changed.\n" ||
                    said == "Interrupted: run bbs-undo again to finish.\n")
            << said;
        if (said != "Interrupted: run bbs-undo again to finish.\n") {
          EXPECT_TRUE(snapshot(root) == afterRun) << "changed before the first write";
        }
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
      RunResult again = runUndo({journal});
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_TRUE(snapshot(root) == before);
    }
    // Where the signals fall depends on the machine's load; whether one
    // fell between two writes is said, and every trial above was checked.
    if (midway == 0) std::printf("note: no trial of signal %d fell between two writes\n", sig);
  }
}

#endif

TEST(UndoCommandLine, UsageVersionAndWrongArguments) {
  const std::string usage =
      "Usage: bbs-undo JOURNAL | bbs-undo --list JOURNAL | bbs-undo --version | bbs-undo (lists your journals)\n";
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"--version"}, 0, "bbs-undo 1.10\n"},
      {{"--help"}, 0, usage},
      {{"--list"}, 1, usage},
      {{"--bogus"}, 1, usage},
      {{"a.undo", "b.undo"}, 1, usage},
      {{""}, 1, usage},
      {{dir / "none.undo"}, 1, "Could not read undo journal " + dir / "none.undo" + "\n"},
  };
  for (const Case& c : cases) {
    RunResult r = runUndo(c.args);
    EXPECT_EQ(r.status, c.status) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
