// The undo journal end to end: Quorel and Halvorne run with BBS_UNDO on
// trees laid out from the record offsets, then bbs-undo puts every byte
// back.  Also how a run ends when its journal cannot be had or fails on
// the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/platform.h"
#include "common/undo_journal.h"
#include "file_base_tool/file_tool.h"
#include "message_base_tool/message_tool.h"
#include "tests/fault_disk.h"
#include "tests/repair_checks.h"
#include "tests/screens.h"
#include "tests/test_support.h"
#include "tests/undo_checks.h"

namespace {

// The line naming the journal, by its absolute path (in Windows' own
// separators there).
std::string undoWith(const std::string& journal) {
  std::string shown = journal;
#ifdef _WIN32
  for (char& c : shown)
    if (c == '/') c = '\\';
#endif
  return "Undo with: bbs-undo " + shown + "\n";
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A BBS with something of every kind for both programs to change: wrong
// uploader numbers, an uploader not in the user list (given to the /U
// user, name and number), an area and a message base whose files are
// missing (created by the run), wrong numbers on both parties of a header,
// and EMAIL's anonymous flags.  The journals lie outside the tree.
class JournalRun : public ::testing::Test {
 public:
  void SetUp() override {
    root = dir / "tree";
    BbsTree tree(root);
    bbs = tree.bbs;
    data = tree.data;
    msgs = tree.msgs;
    journal = dir / "run.undo";
    general = concat({listingHeader(4), listingRec("A.ZIP", 9, "John Doe"), listingRec("B.ZIP", 1, "Sysop"),
                      listingRec("C.ZIP", 4, "Lost Soul"), listingRec("D.ZIP", 0, "mary smith")});
    games = concat({listingHeader(1), listingRec("G.ZIP", 7, "Sysop")});
    email = concat({message({"John Doe", 5, 1}, {"Sysop", 1, 1}, "Hello there.\r\n"),
                    message({"Mary Smith", 3, 0}, {"John Doe", 2, 1}, "x")});
    board = concat({message({"Mary Smith", 9, 0}, {"sysop", 0xFFFF, 0}, std::string(700, 't')),
                    message({"Sysop", 1, 0}, {"John Doe", 2, 0}, "fine")});
    tree.users({"Sysop", "John Doe", "Mary Smith"})
        .fileArea("General", "GENERAL", general)
        .fileArea("New Files", "NEW")
        .fileArea("Games", "GAMES", games)
        .board("Private Mail", "EMAIL", email)
        .board("General", "GENERAL", board)
        .board("Fresh", "FRESH")
        .board("Net", "NET", message({"John Doe", 7, 0}, {"All", 0, 0}, "not local"), 1)
        .write();
    before = snapshot(root);
  }

  Env env(const std::string& undo, bool dry = false) const {
    Env e = {{"BBS", bbs}, {"BBS_CONSOLE", "cp437"}, {"BBS_UNDO", undo}};
    if (dry) e["BBS_DRY_RUN"] = "1";
    return e;
  }
  RunResult quorel(const std::string& undo, bool dry = false, const std::string& cwd = "") {
    return runProgram(kQuorel, {"*ALL*", "/U2", "/I"}, env(undo, dry), cwd);
  }
  RunResult halvorne(const std::string& undo, bool dry = false, const std::string& cwd = "") {
    return runProgram(kHalvorne, {"*ALL*"}, env(undo, dry), cwd);
  }

  // Quorel's screen on this tree, up to its closing line.
  std::string quorelScreen() const {
    return quorelPreamble() + heading("General #0") + fileReassigned("A.ZIP", "John Doe", 9, 2) + fileNotFound("C.ZIP", "Lost Soul") +
           fileAssigned("John Doe", 2) + fileReassigned("D.ZIP", "mary smith", 0, 3) + "\n" +
           heading("New Files #1") + heading("Games #2") + fileReassigned("G.ZIP", "Sysop", 7, 1) + "\n" +
           quorelClosing(4);
  }
  // The tree as Quorel leaves it, every changed byte patched from the offsets.
  Tree quorelRepaired() const {
    Tree t = before;
    Bytes& g = t["bbs/data/GENERAL.DIR"];
    putLe16(g, 146 * 1 + 81, 2);
    putLe16(g, 146 * 3 + 81, 2);
    putLenText(g, 146 * 3 + 83, "John Doe");  // the bytes after the name keep what they held
    putLe16(g, 146 * 4 + 81, 3);
    putLe16(t["bbs/data/GAMES.DIR"], 146 + 81, 1);
    t["bbs/data/NEW.DIR"] = {};
    return t;
  }
  std::string halvorneScreen() const {
    return halvornePreamble() + heading("Private Mail") + msgReassigned(2, "John Doe", 5, 2) + "\n" + heading("General") + msgReassigned(2, "Mary Smith", 9, 3) +
           msgReassigned(2, "sysop", 65535, 1) + "\n" + heading("Fresh") + halvorneClosing(3);
  }
  Tree halvorneRepaired() const {
    Tree t = before;
    Bytes& e = t["bbs/msgs/EMAIL.BRD"];
    const size_t second = 344 + 14;
    putLe16(e, 9, 2);
    e[8] = e[130] = 0;
    e[second + 130] = 0;
    Bytes& g = t["bbs/msgs/GENERAL.BRD"];
    putLe16(g, 9, 3);
    putLe16(g, 131, 1);
    t["bbs/msgs/FRESH.BRD"] = {};
    return t;
  }

  TempDir dir;
  std::string root, bbs, data, msgs, journal;
  Bytes general, games, email, board;
  Tree before;
};

// Each program with a journal: its screen, then the one line naming the
// journal; the files repaired to the byte; then the undo puts back every
// byte, removes the created file, and a second undo finds nothing to do.
TEST_F(JournalRun, EveryKindOfChangeUndoneToTheByte) {
  struct Case {
    const char* what;
    RunResult (JournalRun::*run)(const std::string&, bool, const std::string&);
    std::string (JournalRun::*screen)() const;
    Tree (JournalRun::*repaired)() const;
    std::string restored;
  };
  const Case cases[] = {
      {"quorel", &JournalRun::quorel, &JournalRun::quorelScreen, &JournalRun::quorelRepaired, restoredLine(4, 2, 1)},
      {"halvorne", &JournalRun::halvorne, &JournalRun::halvorneScreen, &JournalRun::halvorneRepaired,
       restoredLine(5, 2, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTreeAt(journal);
    RunResult r = (this->*c.run)(journal, false, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(visible(r.out), visible((this->*c.screen)() + undoWith(journal)));
    EXPECT_TRUE(snapshot(root) == (this->*c.repaired)()) << "the run did not repair the tree as it should";
    EXPECT_EQ(expectUndoRestores(root, before, journal), c.restored);
  }
}

// The journal's own record of the run: the header and the closing entry.
JournalContents readJournal(const std::string& path) {
  const Bytes image = readBytes(path);
  return parseUndoJournal(image.data(), image.size());
}

// Two runs on one tree, each with its journal: undone the last run first,
// the tree is as it was.  A third run that finds nothing to change names
// no journal, and its journal holds nothing to undo.
TEST_F(JournalRun, BothProgramsOnOneTreeThenNothingLeftToChange) {
  const std::string second = dir / "second.undo", third = dir / "third.undo";
  RunResult q = quorel(journal);
  ASSERT_EQ(q.status, 0);
  EXPECT_TRUE(endsWith(q.out, quorelClosing(4) + undoWith(journal))) << visible(q.out);
  // The second journal named relative to the run's folder: shown by its
  // absolute path, which works from any folder.
  RunResult h = halvorne("second.undo", false, dir.path());
  ASSERT_EQ(h.status, 0);
  EXPECT_TRUE(endsWith(h.out, halvorneClosing(3) + undoWith(second))) << visible(h.out);
  Tree both = quorelRepaired();
  for (const auto& kv : halvorneRepaired())
    if (kv.first.find("/msgs/") != std::string::npos) both[kv.first] = kv.second;
  ASSERT_TRUE(snapshot(root) == both);

  const JournalContents qj = readJournal(journal), hj = readJournal(second);
  EXPECT_FALSE(qj.damaged || qj.incompleteTail || hj.damaged || hj.incompleteTail);
  EXPECT_EQ(qj.header.program, "Quorel");
  EXPECT_EQ(hj.header.program, "Halvorne");
  EXPECT_EQ(qj.header.version, "1.10");
  EXPECT_EQ(qj.header.words, (std::vector<std::string>{kQuorel, "*ALL*", "/U2", "/I"}));
  EXPECT_EQ(hj.header.words, (std::vector<std::string>{kHalvorne, "*ALL*"}));
  EXPECT_EQ(qj.outcome, "completed");
  EXPECT_EQ(hj.outcome, "completed");

  // Nothing left to change: the screens end at the closing line.
  RunResult again = quorel(third);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(visible(again.out), visible(quorelPreamble() + heading("General #0") + heading("New Files #1") +
                                        heading("Games #2") + quorelClosing(0)));
  RunResult undoNothing = runUndo({third});
  EXPECT_EQ(undoNothing.status, 0);
  EXPECT_EQ(undoNothing.out, kNothingToUndo);
  removeTreeAt(third);
  again = halvorne(third);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(visible(again.out), visible(halvornePreamble() + heading("Private Mail") + heading("General") +
                                        heading("Fresh") + halvorneClosing(0)));
  EXPECT_EQ(readJournal(third).changes.size(), 0u);
  EXPECT_TRUE(snapshot(root) == both);

  EXPECT_EQ(runUndo({"second.undo"}, {}, dir.path()).out, restoredLine(5, 2, 1));
  EXPECT_EQ(expectUndoRestores(root, before, journal), restoredLine(4, 2, 1));
}

// A journal that exists already, or that cannot be created, ends the run
// before any change, in a real run and in a dry run alike; the path is
// shown as given.
TEST_F(JournalRun, AJournalThatCannotBeHadEndsTheRunBeforeAnyChange) {
  writeBytes(journal, text("someone's file"));
  makeDirs(dir / "folder.undo");
  struct Case {
    const char* what;
    std::string undo;  // BBS_UNDO, relative to dir
    std::string message;
  };
  const Case cases[] = {
      {"journal exists", "run.undo", "Undo journal run.undo already exists."},
      {"journal exists, absolute path", journal, "Undo journal " + journal + " already exists."},
      {"a folder in its place", "folder.undo", "Undo journal folder.undo already exists."},
      {"no such folder", "none/run.undo", "Could not write undo journal none/run.undo"},
      {"no such folder, absolute path", dir / "none/run.undo", "Could not write undo journal " + dir / "none/run.undo"},
  };
  for (const Case& c : cases) {
    for (bool dry : {false, true}) {
      for (bool q : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (q ? ", quorel" : ", halvorne") + (dry ? ", dry run" : ""));
        RunResult r = q ? quorel(c.undo, dry, dir.path()) : halvorne(c.undo, dry, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(visible(r.out), visible((q ? quorelPreamble() : halvornePreamble()) + fatal(c.message) +
                                          (dry ? "Dry run: no file was changed.\n" : "")));
        EXPECT_TRUE(snapshot(root) == before) << "a refused run changed the tree";
        EXPECT_EQ(readBytes(journal), text("someone's file"));
        EXPECT_FALSE(fileExists(dir / "none"));
      }
    }
  }
}

// A dry run with a journal that could be created creates none.
TEST_F(JournalRun, ADryRunWritesNoJournal) {
  for (bool q : {true, false}) {
    SCOPED_TRACE(q ? "quorel" : "halvorne");
    RunResult r = q ? quorel(journal, true) : halvorne(journal, true);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(endsWith(r.out, (q ? quorelClosing(4) : halvorneClosing(3)) + "Dry run: no file was changed.\n"))
        << visible(r.out);
    EXPECT_FALSE(fileExists(journal));
    EXPECT_TRUE(snapshot(root) == before);
  }
}

// A run that ends in the fatal style after some areas were repaired and a
// file created: its journal says so, names itself after the message, and
// undoes what the run did.
TEST_F(JournalRun, AFatalRunMidwayIsUndoneByItsJournal) {
  writeBytes(data + "UPLOADS.DAT", concat({fileAreaRec("General", "GENERAL"), fileAreaRec("New Files", "NEW"),
                                           fileAreaRec("Broken", "BROKEN"), fileAreaRec("Games", "GAMES")}));
  makeDirs(data + "BROKEN.DIR");
  writeBytes(data + "BOARDS.DAT", concat({boardRec("Private Mail", "EMAIL"), boardRec("Fresh", "FRESH"),
                                          boardRec("Bad", "BAD"), boardRec("General", "GENERAL")}));
  makeDirs(msgs + "BAD.BRD");
  before = snapshot(root);
  const std::string second = dir / "second.undo";

  RunResult q = quorel(journal);
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(visible(q.out), visible(quorelPreamble() + heading("General #0") +
                                    fileReassigned("A.ZIP", "John Doe", 9, 2) + fileNotFound("C.ZIP", "Lost Soul") +
                                    fileAssigned("John Doe", 2) + fileReassigned("D.ZIP", "mary smith", 0, 3) + "\n" +
                                    heading("New Files #1") + heading("Broken #2") +
                                    fatal("Could not open " + data + "BROKEN.DIR") + undoWith(journal)));
  RunResult h = halvorne(second);
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(visible(h.out), visible(halvornePreamble() + heading("Private Mail") +
                                    msgReassigned(2, "John Doe", 5, 2) + "\n" + heading("Fresh") + heading("Bad") +
                                    fatal("Could not open BAD") + undoWith(second)));
  // Games and General, after the trouble, are as they were.
  const Tree after = snapshot(root);
  EXPECT_EQ(after.at("bbs/data/GAMES.DIR"), before.at("bbs/data/GAMES.DIR"));
  EXPECT_EQ(after.at("bbs/msgs/GENERAL.BRD"), before.at("bbs/msgs/GENERAL.BRD"));
  EXPECT_EQ(readJournal(journal).outcome, "fatal");
  EXPECT_EQ(readJournal(second).outcome, "fatal");
  EXPECT_EQ(runUndo({journal}).out, restoredLine(3, 1, 1));
  EXPECT_EQ(expectUndoRestores(root, before, second), restoredLine(3, 1, 1));
}

#ifndef _WIN32  // shared memory with a forked child: the fault runner's way
// A disk that passes everything to the real one but fails the n-th write
// or sync of the undo journal, once: a failing write puts half its bytes
// down, as a full disk does.  Its counts live in memory shared with the
// parent, since a run ends its own process.
struct JournalFaultCounts {
  int writes = 0, syncs = 0;
  bool fired = false;
};

class JournalFaultDisk : public ForwardingDisk {
 public:
  enum Op { kWrite, kSync };
  JournalFaultDisk(const std::string& journal, Op op, int n, JournalFaultCounts* counts)
      : journal_(journal), op_(op), n_(n), counts_(counts) {}

  int create(const std::string& path) override {
    int h = real().create(path);
    if (path == journal_) handle_ = h;
    return h;
  }
  long write(int h, int64_t offset, const void* buf, size_t size) override {
    if (h == handle_ && fail(kWrite, &counts_->writes)) return size > 1 ? real().write(h, offset, buf, size / 2) : -1;
    return real().write(h, offset, buf, size);
  }
  bool sync(int h) override { return h == handle_ && fail(kSync, &counts_->syncs) ? false : real().sync(h); }
  bool close(int h) override {
    if (h == handle_) handle_ = -1;
    return real().close(h);
  }

 private:
  static DiskInterface& real() { return systemDisk(); }
  bool fail(Op op, int* count) {
    ++*count;
    if (op != op_ || *count != n_) return false;
    counts_->fired = true;
    return true;
  }
  std::string journal_;
  Op op_;
  int n_;
  JournalFaultCounts* counts_;
  int handle_ = -1;
};

JournalFaultCounts* sharedFaultCounts() {
  static JournalFaultCounts* counts = newSharedDisk<JournalFaultCounts>();
  return counts;
}

// Runs a program's whole run in a child, through a disk that fails the
// n-th write or sync of its journal.
RunResult runWithJournalFault(bool quorelRun, const std::string& bbs, const std::string& journal,
                              JournalFaultDisk::Op op, int n) {
  *sharedFaultCounts() = JournalFaultCounts();
  return runInChild([&] {
    ::setenv("BBS", bbs.c_str(), 1);
    ::setenv("BBS_CONSOLE", "cp437", 1);
    ::setenv("BBS_UNDO", journal.c_str(), 1);
    static JournalFaultDisk* faults = new JournalFaultDisk(journal, op, n, sharedFaultCounts());
    setDisk(faults);
    char name[] = "prog", all[] = "*ALL*", def[] = "/U2", skip[] = "/I";
    char* argv[] = {name, all, def, skip, nullptr};
    return quorelRun ? runQuorel(4, argv) : runHalvorne(2, argv);
  });
}

// Every write and every sync of the journal made to fail in turn: the run
// ends with "Could not write undo journal", status 1, the window in hand
// not written; the journal, where it holds changes, names itself and
// undoes every byte the run wrote.
TEST_F(JournalRun, AJournalWriteOrSyncFailingMidRunEndsTheRunAndStillUndoes) {
  for (bool q : {true, false}) {
    for (JournalFaultDisk::Op op : {JournalFaultDisk::kWrite, JournalFaultDisk::kSync}) {
      int points = 0;
      for (int n = 1;; ++n) {
        const std::string where = std::string(q ? "quorel" : "halvorne") + (op == JournalFaultDisk::kWrite ? " write #" : " sync #") +
                                  std::to_string(n);
        SCOPED_TRACE(where);
        for (const auto& kv : before) writeBytes(root + "/" + kv.first, kv.second);
        removeTreeAt(data + "NEW.DIR");
        removeTreeAt(msgs + "FRESH.BRD");
        removeTreeAt(journal);
        RunResult r = runWithJournalFault(q, bbs, journal, op, n);
        r.out = withoutNotWrittenLines(r.out);
        if (!sharedFaultCounts()->fired) {
          EXPECT_EQ(r.status, 0);  // past the last journal write: the run completes
          break;
        }
        ++points;
        EXPECT_EQ(r.status, 1);
        const std::string message = fatal("Could not write undo journal " + journal);
        // Named only when it holds a change that reached a file.
        const bool named = endsWith(r.out, message + undoWith(journal));
        EXPECT_TRUE(named || endsWith(r.out, message)) << visible(r.out);
        EXPECT_EQ(r.out.find("run complete"), std::string::npos);
        // After the failure the journal takes nothing more: each entry is
        // one write, then its sync.
        EXPECT_EQ(sharedFaultCounts()->writes, n);
        if (op == JournalFaultDisk::kWrite) {
          EXPECT_TRUE(readJournal(journal).outcome.empty());
        }
        if (!named) {
          EXPECT_TRUE(snapshot(root) == before) << "changes made, and no journal named";
        }
        if (n == 1) {
          // The header: no journal is left, and nothing was changed.
          EXPECT_EQ(visible(r.out), visible((q ? quorelPreamble() : halvornePreamble()) + message));
          EXPECT_FALSE(fileExists(journal));
        }
        if (n == 2) {
          // The first window of the run, journaled and never written.
          EXPECT_FALSE(named);
          EXPECT_TRUE(snapshot(root) == before);
        }
        if (fileExists(journal)) {
          RunResult u = runUndo({journal});
          EXPECT_EQ(u.status, 0) << u.out;
        }
        EXPECT_TRUE(snapshot(root) == before) << "the undo left the tree other than it was";
      }
      EXPECT_GE(points, 4);
    }
  }
}

#endif

}  // namespace
