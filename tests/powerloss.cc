// Power cuts: every change a run makes to the file system is recorded
// through the disk seam, and from the tree before the run every crash
// state a file system may leave is laid out (a cut after each operation;
// each file as its last sync left it plus some of its later writes: none,
// all, each one lost, each one torn, random subsets; see powerloss_disk.h)
// and checked:
//   (a) bbs-undo on the state's journal gives back the tree before the
//       run, byte for byte; where no journal header reached the disk, the
//       tree must be untouched (and bbs-undo must leave it so);
//   (b) the program run again, without a journal, on a fresh copy of the
//       state, leaves the tree an uninterrupted run leaves.
// Both programs, on a tree of several 64 KiB windows per file and on one
// with a missing listing and message file the run creates; then bbs-undo
// itself, recorded undoing the crash-free run's journal and cut the same
// way: bbs-undo run again on each of its states must give back the tree
// before the repair.  Two modes: 512-byte sectors with new and removed
// names durable at their folder's sync (mode 0), and 4 KiB pages with
// names durable at once (mode 1).
//
// Every state is laid out in the same folder as the recorded run (the
// journal and STATUS.DAT hold absolute paths), one after another, and the
// programs run in-process in a forked child; a state whose files equal
// those of one checked before is counted, not checked again.  Options:
// --max-states N checks a sample of N states of each case (seeded by
// --seed), --each N bounds the writes each lost and torn alone at a
// point, --random N the random subsets, --case NAME,... and --mode 0|1
// pick cases and modes.  A failing state prints its name
// CASE/MODE/POINT/STATE, which --replay lays out again (and leaves in its
// folder) with every check run aloud; the last line reads "N passed, M
// failed".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_base_tool/file_tool.h"
#include "message_base_tool/message_tool.h"
#include "tests/powerloss_disk.h"
#include "tests/test_support.h"
#include "undo_tool/undo_tool.h"

namespace {

const char kJournalName[] = "run.undo";

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- The trees ----

const std::vector<std::string> kUsers = {"Sysop",     "John Doe",   "Mary Smith", "Ann Lee",   "Bob Ray",
                                         "Cy Young",  "Di Prince",  "Ed Norton",  "Flo Rida",  "Gus Grissom",
                                         "Hal Jordan", "Ivy League"};

// A listing of count records: in the first `dense` records two of three
// uploader numbers are wrong (in both bytes), every eleventh uploader is
// not in the user list (so /U1 rewrites the name), every thirteenth is the
// distribution system (/I passes it over); after them only every 250th
// record changes, each change a write of its own.
Bytes bigListing(int count, int dense) {
  Bytes b = listingHeader(count);
  for (int i = 0; i < count; ++i) {
    const int u = i % static_cast<int>(kUsers.size());
    std::string name = kUsers[static_cast<size_t>(u)];
    int number = u + 1;
    if (i < dense) {
      if (i % 3 != 0) number += 0x0307;  // both bytes change
      if (i % 11 == 0) name = "Lost Soul";
      else if (i % 13 == 0) name = "Software Distribution System";
    } else if (i % 250 == 0) {
      number = 999;
      if (i % 500 == 0) name = "Lost Soul";
    }
    Bytes r = listingRec("F" + std::to_string(i) + ".ZIP", number, name);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// A message base of count messages with texts of 150 to 549 bytes: in the
// first `dense` messages most party numbers are wrong, anonymous flags set
// on a third, every ninth message to ALL; after them every 60th message
// changes.
Bytes bigBase(int count, int dense) {
  Bytes b;
  for (int i = 0; i < count; ++i) {
    const size_t u = static_cast<size_t>(i) % kUsers.size(), v = static_cast<size_t>(i * 5 + 1) % kUsers.size();
    PartySpec first{kUsers[u], static_cast<unsigned>(u + 1), static_cast<uint8_t>(i % 3 == 0)};
    PartySpec second{kUsers[v], static_cast<unsigned>(v + 1), 0};
    if (i < dense) {
      if (i % 4 != 0) first.number += 20;
      if (i % 2 == 0) second.number = 0x0305;
      if (i % 9 == 0) second = PartySpec{"All", 0, 0};
    } else if (i % 60 == 0) {
      first.number = 777;
    }
    const std::string text(static_cast<size_t>(150 + (i * 37) % 400), static_cast<char>('a' + i % 26));
    Bytes m = message(first, second, text);
    b.insert(b.end(), m.begin(), m.end());
  }
  return b;
}

// Several 64 KiB windows per file: ONE.DIR of 3,000 records (7 windows),
// TWO.DIR of 900; EMAIL.BRD of about 340 KiB, CHAT.BRD of about 140 KiB.
// Dense changes in the first windows (a window's ranges go down in one
// write), sparse ones after them (a write per range).
void writeWindowsTree(const std::string& root) {
  BbsTree(root)
      .users(kUsers)
      .fileArea("One", "ONE", bigListing(3000, 700))
      .fileArea("Two", "TWO", bigListing(900, 300))
      .board("Mail", "EMAIL", bigBase(500, 150))
      .board("Chat", "CHAT", bigBase(200, 80))
      .write();
}

// Small files around a missing one the run creates: NEW.DIR between
// GENERAL.DIR and LAST.DIR, NEWS.BRD between EMAIL.BRD and LOCAL.BRD.
void writeCreatedTree(const std::string& root) {
  BbsTree(root)
      .users(kUsers)
      .fileArea("General", "GENERAL", bigListing(40, 40))
      .fileArea("New", "NEW")
      .fileArea("Last", "LAST", bigListing(30, 30))
      .board("Mail", "EMAIL", bigBase(20, 20))
      .board("News", "NEWS")
      .board("Local", "LOCAL", bigBase(12, 12))
      .write();
}

// ---- Runs ----

struct Tool {
  const char* name;
  Runner runner;
  std::vector<std::string> args;  // argv[0] first
};
const Tool kPrograms[2] = {{"quorel", runQuorel, {"quorel", "*ALL*", "/U1", "/I"}},
                              {"halvorne", runHalvorne, {"halvorne", "*ALL*"}}};
const Tool kUndoProgram = {"bbs-undo", runBbsUndo, {"bbs-undo"}};

// ---- Comparing trees ----

std::string hex2(uint8_t b) {
  char s[4];
  std::snprintf(s, sizeof s, "%02x", b);
  return s;
}

// The first way got differs from want, the journal left out; "" when they
// are the same.
std::string treeDifference(const Tree& got, const Tree& want) {
  for (const auto& kv : want) {
    if (kv.first == kJournalName) continue;
    auto it = got.find(kv.first);
    if (it == got.end()) return kv.first + " is missing";
    const Bytes& g = it->second;
    const Bytes& w = kv.second;
    if (g == w) continue;
    size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i]) ++i;
    if (i == g.size() || i == w.size())
      return kv.first + " is " + std::to_string(g.size()) + " bytes long, not " + std::to_string(w.size());
    return kv.first + " holds " + hex2(g[i]) + " at byte " + std::to_string(i) + ", not " + hex2(w[i]);
  }
  for (const auto& kv : got)
    if (kv.first != kJournalName && !want.count(kv.first)) return kv.first + " is there";
  return std::string();
}

// A program's console in one line: its lines joined by " / ", escapes
// shown, at most about 300 bytes.
std::string oneLine(const std::string& out) {
  std::string s;
  for (char c : out) {
    if (c == '\n') s += " / ";
    else if (c != '\r') s += c;
  }
  while (s.size() >= 3 && s.compare(s.size() - 3, 3, " / ") == 0) s.resize(s.size() - 3);
  s = visible(s);
  if (s.size() > 300) s = "..." + s.substr(s.size() - 300);
  return s;
}

// A problem with its numbers and the work folder taken out, to count the
// failures of each kind.
std::string kindOf(const std::string& problem, const std::string& root) {
  std::string p = problem, out;
  for (size_t at; (at = p.find(root)) != std::string::npos;) p.replace(at, root.size(), "ROOT");
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] >= '0' && p[i] <= '9') {
      while (i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '9') ++i;
      out += 'N';
    } else {
      out += p[i];
    }
  }
  return out;
}

uint64_t treeHash(const Tree& t) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& kv : t) {
    const std::string_view bytes(reinterpret_cast<const char*>(kv.second.data()), kv.second.size());
    h = (h ^ std::hash<std::string>()(kv.first)) * 1099511628211ull;
    h = (h ^ std::hash<std::string_view>()(bytes)) * 1099511628211ull;
  }
  return h;
}

// ---- The cases ----

const CrashModel kModes[2] = {{512, false}, {4096, true}};
const char* const kModeNames[2] = {"512-byte sectors, names durable at their folder's sync",
                                   "4 KiB pages, names durable at once"};

struct Options {
  unsigned seed = 1;
  size_t maxStates = 0;  // per case; 0: all
  size_t eachLimit = 8;
  unsigned randoms = 3;
  size_t show = 8;
  std::set<std::string> only;
  std::vector<int> modes = {0, 1};
  std::string replay;
  std::string self;
};

// One recorded run and what its states must give.
struct Case {
  std::string name;       // "quorel-windows", "undo-quorel-windows"
  const Tool* program; // the program whose run was recorded
  const Tool* rerun;    // (b): the repair program run again; nullptr for bbs-undo's cases
  std::string root;
  Tree before;            // the tree before the recorded run
  Tree undone;            // what bbs-undo must give back
  Tree finished;          // (b): what an uninterrupted run leaves
  std::vector<DiskOp> ops;
  Bytes journalHeader;    // the journal's first write (repair cases)
};

struct Failure {
  std::string id, where, problem;
};

struct Totals {
  size_t ops = 0, points = 0, states = 0, sampled = 0, checked = 0, same = 0, passed = 0, failed = 0;
};

// Runs a program on the state as it lies in the case's folder and
// compares the tree with want (the journal left out).  "" when the run
// ended with status 0 (or, unless mustSucceed, with any status) and the
// tree is want; else what went wrong, named by what.
std::string runAndCompare(const std::string& what, Runner runner, const std::vector<std::string>& args, const Case& c,
                          const Tree& want, bool mustSucceed, Tree* onDisk, bool verbose) {
  RunResult r = runInProcess(runner, args, c.root, "", "");
  *onDisk = snapshot(c.root);
  const std::string d = treeDifference(*onDisk, want);
  if (verbose)
    std::printf("%s: status %d: %s\n  then %s\n", what.c_str(), r.status, oneLine(r.out).c_str(),
                d.empty() ? "the tree is as it must be" : d.c_str());
  if (mustSucceed && r.status != 0)
    return what + ": status " + std::to_string(r.status) + ": " + oneLine(r.out) +
           (r.err.empty() ? "" : " (standard error: " + oneLine(r.err) + ")");
  if (!d.empty()) return what + " said \"" + oneLine(r.out) + "\" and left " + d;
  return std::string();
}

// Checks one laid-out state; "" when it holds, else every problem.
std::string checkState(const Case& c, const Tree& state, Tree* onDisk, bool verbose) {
  const std::vector<std::string> undo = {"bbs-undo", c.root + "/" + kJournalName};
  std::vector<std::string> problems;
  auto note = [&](const std::string& problem) {
    if (!problem.empty()) problems.push_back(problem);
  };
  writeState(c.root, state, onDisk);
  if (!c.rerun) {
    note(runAndCompare("bbs-undo run again", runBbsUndo, undo, c, c.undone, true, onDisk, verbose));
  } else {
    auto j = state.find(kJournalName);
    const bool headerWhole = j != state.end() && j->second.size() >= c.journalHeader.size() &&
                             std::equal(c.journalHeader.begin(), c.journalHeader.end(), j->second.begin());
    if (!headerWhole) {
      const std::string d = treeDifference(state, c.undone);
      if (verbose)
        std::printf("(a) no journal header reached the disk; %s\n", d.empty() ? "the tree is untouched" : d.c_str());
      if (!d.empty()) problems.push_back("(a) no journal header reached the disk, yet " + d);
    }
    // bbs-undo runs on every journal that reached the disk at all: where
    // its header did not, it must still leave the tree as it is.
    if (j != state.end())
      note(runAndCompare("(a) bbs-undo", runBbsUndo, undo, c, c.undone, headerWhole, onDisk, verbose));
    writeState(c.root, state, onDisk);
    note(runAndCompare(std::string("(b) ") + c.rerun->name + " run again", c.rerun->runner, c.rerun->args, c,
                       c.finished, true, onDisk, verbose));
  }
  std::string all;
  for (const std::string& p : problems) all += (all.empty() ? "" : "; ") + p;
  return all;
}

std::string stateId(const Case& c, int mode, size_t cut, size_t index) {
  return c.name + "/" + std::to_string(mode) + "/" + std::to_string(cut) + "/" + std::to_string(index);
}

std::string cutText(const Case& c, size_t cut) {
  if (cut == 0) return "before operation 1 of " + std::to_string(c.ops.size());
  return "after operation " + std::to_string(cut) + " of " + std::to_string(c.ops.size()) + " (" +
         describeOp(c.ops[cut - 1], c.root) + ")";
}

// Lays out and checks the case's states (all, or a seeded sample of
// maxStates), adding to totals and failures.
void runCase(const Case& c, const Options& o, Totals* totals, std::vector<Failure>* failures) {
  const double t0 = now();
  struct Pick {
    int mode;
    size_t cut, index;
    bool operator<(const Pick& p) const {
      return mode != p.mode ? mode < p.mode : cut != p.cut ? cut < p.cut : index < p.index;
    }
  };
  std::vector<Pick> picks;
  for (int mode : o.modes) {
    CrashReplay replay(c.before, c.ops, c.root, kModes[mode]);
    for (size_t cut = 0; cut <= c.ops.size(); ++cut) {
      replay.advanceTo(cut);
      const size_t n = crashStates(replay, o.seed, o.eachLimit, o.randoms).size();
      for (size_t k = 0; k < n; ++k) picks.push_back({mode, cut, k});
    }
  }
  const size_t all = picks.size();
  if (o.maxStates > 0 && picks.size() > o.maxStates) {
    std::mt19937 rng(o.seed);
    for (size_t i = 0; i < o.maxStates; ++i) std::swap(picks[i], picks[i + rng() % (picks.size() - i)]);
    picks.resize(o.maxStates);
    std::sort(picks.begin(), picks.end());
  }
  size_t checked = 0, same = 0, failed = 0, shown = 0;
  Tree onDisk = snapshot(c.root);
  {
    Progress progress(static_cast<unsigned>(picks.size()), "states", c.name + ": ");
    std::set<uint64_t> seen;
    for (size_t p = 0; p < picks.size();) {
      const int mode = picks[p].mode;
      CrashReplay replay(c.before, c.ops, c.root, kModes[mode]);
      for (; p < picks.size() && picks[p].mode == mode;) {
        const size_t cut = picks[p].cut;
        replay.advanceTo(cut);
        const std::vector<CrashState> states = crashStates(replay, o.seed, o.eachLimit, o.randoms);
        for (; p < picks.size() && picks[p].mode == mode && picks[p].cut == cut; ++p) {
          const CrashState& s = states[picks[p].index];
          const Tree state = replay.layOut(s.choices);
          progress.caseDone();
          if (!seen.insert(treeHash(state)).second) {
            ++same;
            continue;
          }
          ++checked;
          const std::string problem = checkState(c, state, &onDisk, false);
          if (problem.empty()) continue;
          ++failed;
          Failure f{stateId(c, mode, cut, picks[p].index), cutText(c, cut) + "; " + s.label, problem};
          if (shown++ < o.show) {
            std::printf("FAIL %s: %s: %s\n  replay: %s --seed %u --replay %s\n", f.id.c_str(), f.where.c_str(),
                        f.problem.c_str(), o.self.c_str(), o.seed, f.id.c_str());
          }
          failures->push_back(std::move(f));
        }
      }
    }
  }
  if (shown > o.show) std::printf("... and %zu more failed states of %s\n", shown - o.show, c.name.c_str());
  size_t writes = 0, syncs = 0;
  for (const DiskOp& op : c.ops) {
    if (op.kind == DiskOp::kWrite) ++writes;
    if (op.kind == DiskOp::kSync || op.kind == DiskOp::kSyncDir) ++syncs;
  }
  const size_t points = (c.ops.size() + 1) * o.modes.size();
  std::printf("%s: %zu operations (%zu writes, %zu syncs), %zu crash points in %zu mode%s, %zu states, %zu laid "
              "out, %zu checked (%zu the same as one before), %zu failed, %.1f s\n",
              c.name.c_str(), c.ops.size(), writes, syncs, points, o.modes.size(), o.modes.size() == 1 ? "" : "s", all,
              picks.size(), checked, same, failed, now() - t0);
  totals->ops += c.ops.size();
  totals->points += points;
  totals->states += all;
  totals->sampled += picks.size();
  totals->checked += checked;
  totals->same += same;
  totals->failed += failed;
  totals->passed += checked - failed;
}

// Lays out one state, shows what it holds, runs its checks aloud, and
// lays it out again for a look by hand.
int replayState(const Case& c, const Options& o, int mode, size_t cut, size_t index) {
  CrashReplay replay(c.before, c.ops, c.root, kModes[mode]);
  replay.advanceTo(cut);
  const std::vector<CrashState> states = crashStates(replay, o.seed, o.eachLimit, o.randoms);
  if (index >= states.size()) {
    std::printf("%s has %zu states at point %zu\n", c.name.c_str(), states.size(), cut);
    return 1;
  }
  const CrashState& s = states[index];
  std::printf("%s: %s\nmode %d: %s\nstate %zu of %zu: %s\n", stateId(c, mode, cut, index).c_str(),
              cutText(c, cut).c_str(), mode, kModeNames[mode], index, states.size(), s.label.c_str());
  // The operations around the cut, from the first unsynced write on.
  size_t from = cut > 4 ? cut - 4 : 0;
  if (!replay.pending().empty()) from = std::min(from, replay.pending().front());
  for (size_t i = from; i < c.ops.size() && i < cut + 3; ++i)
    std::printf("  %s op %zu: %s\n", i < cut ? "done" : "    ", i + 1, describeOp(c.ops[i], c.root).c_str());
  static const char* const shapes[] = {"lost", "landed", "torn, the part before new", "torn, the file ending there",
                                       "torn, the part after new", "its length landed, none of its bytes"};
  for (size_t k = 0; k < replay.pending().size(); ++k) {
    const WriteChoice& w = s.choices[k];
    const size_t op = replay.pending()[k];
    std::printf("  unsynced op %zu: %s: %s", op + 1, describeOp(c.ops[op], c.root).c_str(),
                shapes[static_cast<int>(w.shape)]);
    if (w.shape == Shape::kHeadNew || w.shape == Shape::kHeadOnly || w.shape == Shape::kTailNew)
      std::printf(" at %lld", static_cast<long long>(w.tearAt));
    std::printf("\n");
  }
  const Tree state = replay.layOut(s.choices);
  Tree onDisk = snapshot(c.root);
  const std::string problem = checkState(c, state, &onDisk, true);
  writeState(c.root, state, &onDisk);
  std::printf("The state is laid out again in %s (journal %s/%s).\n%s\n", c.root.c_str(), c.root.c_str(), kJournalName,
              problem.empty() ? "It passes." : ("FAIL: " + problem).c_str());
  return problem.empty() ? 0 : 1;
}

bool wanted(const Options& o, const std::string& name) { return o.only.empty() || o.only.count(name); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.self = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--seed" && more) o.seed = static_cast<unsigned>(std::atol(argv[++i]));
    else if (a == "--max-states" && more) o.maxStates = static_cast<size_t>(std::atol(argv[++i]));
    else if (a == "--each" && more) o.eachLimit = static_cast<size_t>(std::atol(argv[++i]));
    else if (a == "--random" && more) o.randoms = static_cast<unsigned>(std::atol(argv[++i]));
    else if (a == "--show" && more) o.show = static_cast<size_t>(std::atol(argv[++i]));
    else if (a == "--replay" && more) o.replay = argv[++i];
    else if (a == "--mode" && more) o.modes = {std::atoi(argv[++i]) == 1 ? 1 : 0};
    else if (a == "--case" && more) {
      std::string list = argv[++i];
      for (size_t s = 0; s <= list.size();) {
        size_t comma = list.find(',', s);
        if (comma == std::string::npos) comma = list.size();
        if (comma > s) o.only.insert(list.substr(s, comma - s));
        s = comma + 1;
      }
    } else {
      std::printf("Usage: %s [--seed N] [--max-states N] [--each N] [--random N] [--mode 0|1] [--case NAME,...] "
                  "[--show N] [--replay CASE/MODE/POINT/STATE]\n",
                  argv[0]);
      return 2;
    }
  }
  int replayMode = 0;
  size_t replayCut = 0, replayIndex = 0;
  if (!o.replay.empty()) {
    const size_t a = o.replay.find('/');
    char name[128];
    if (a == std::string::npos || a >= sizeof name ||
        std::sscanf(o.replay.c_str() + a, "/%d/%zu/%zu", &replayMode, &replayCut, &replayIndex) != 3 ||
        replayMode < 0 || replayMode > 1) {
      std::printf("--replay takes CASE/MODE/POINT/STATE\n");
      return 2;
    }
    o.only = {o.replay.substr(0, a)};
    o.modes = {replayMode};
  }

  // The work folder; a replay keeps its folder for a look by hand.  Its
  // name has the same length every time: the journal's header holds it,
  // and a replay must see the same offsets.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bbs-powerloss-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) {
    std::printf("cannot make a work folder\n0 passed, 1 failed\n");
    return 1;
  }
  const std::string work = buf.data();
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() {
      if (!path.empty()) removeTreeAt(path);
    }
  } removeAtEnd{o.replay.empty() ? work : std::string()};

  const double t0 = now();
  Totals totals;
  std::vector<Failure> failures;
  bool setupFailed = false;
  struct TreeKind {
    const char* name;
    void (*write)(const std::string&);
  };
  const TreeKind trees[2] = {{"windows", writeWindowsTree}, {"created", writeCreatedTree}};
  for (const TreeKind& tree : trees) {
    for (const Tool& program : kPrograms) {
      const std::string name = std::string(program.name) + "-" + tree.name;
      const bool repair = wanted(o, name), undo = wanted(o, "undo-" + name);
      if (!repair && !undo) continue;
      Case c;
      c.name = name;
      c.program = &program;
      c.rerun = &program;
      c.root = cleanPath(work + "/" + name, "/");
      tree.write(c.root);
      c.before = c.undone = snapshot(c.root);
      const std::string journal = c.root + "/" + kJournalName, log = work + "/" + name + ".log";
      RunResult r = runInProcess(program.runner, program.args, c.root, journal, log);
      c.finished = snapshot(c.root);
      c.ops = readDiskLog(log);
      for (const DiskOp& op : c.ops)
        if (op.kind == DiskOp::kWrite && op.path == journal) {
          c.journalHeader = op.bytes;
          break;
        }
      // The uninterrupted run: complete, something changed, a journal kept,
      // the same bytes as a run without a journal.
      Tree plain;
      {
        Tree onDisk = c.finished;
        writeState(c.root, c.before, &onDisk);
        runInProcess(program.runner, program.args, c.root, "", "");
        plain = snapshot(c.root);
      }
      if (r.status != 0 || treeDifference(c.finished, c.before).empty() || c.journalHeader.empty() ||
          !treeDifference(plain, c.finished).empty()) {
        std::printf("%s: the uninterrupted run failed (status %d): %s\n", name.c_str(), r.status,
                    oneLine(r.out).c_str());
        setupFailed = true;
        continue;
      }
      Tree onDisk = plain;
      writeState(c.root, c.before, &onDisk);
      if (repair) {
        if (!o.replay.empty()) return replayState(c, o, replayMode, replayCut, replayIndex);
        runCase(c, o, &totals, &failures);
      }
      if (!undo) continue;
      // bbs-undo recorded undoing the crash-free run's journal, from the
      // tree that run left.
      Case u;
      u.name = "undo-" + name;
      u.program = &kUndoProgram;
      u.rerun = nullptr;
      u.root = c.root;
      u.before = c.finished;
      u.undone = c.before;
      onDisk = snapshot(c.root);
      writeState(c.root, u.before, &onDisk);
      RunResult ur = runInProcess(runBbsUndo, {"bbs-undo", journal}, c.root, "", log);
      u.ops = readDiskLog(log);
      const std::string d = treeDifference(snapshot(c.root), u.undone);
      if (ur.status != 0 || !d.empty()) {
        std::printf("%s: the crash-free undo failed (status %d): %s %s\n", u.name.c_str(), ur.status,
                    oneLine(ur.out).c_str(), d.c_str());
        setupFailed = true;
        continue;
      }
      onDisk = snapshot(c.root);
      writeState(c.root, u.before, &onDisk);
      if (!o.replay.empty()) return replayState(u, o, replayMode, replayCut, replayIndex);
      runCase(u, o, &totals, &failures);
    }
  }
  if (!o.replay.empty()) {
    std::printf("no case named %s\n", o.replay.c_str());
    return 2;
  }

  // The failures by kind, numbers left out, each with one state to replay.
  std::map<std::string, std::pair<size_t, const Failure*>> kinds;
  for (const Failure& f : failures) {
    std::string problem = f.problem;
    auto& k = kinds[kindOf(problem, work)];
    if (k.first++ == 0) k.second = &f;
  }
  if (!kinds.empty()) std::printf("Failed states by kind:\n");
  for (const auto& kv : kinds)
    std::printf("  %zu x %s\n     e.g. %s: %s\n     replay: %s --seed %u --replay %s\n", kv.second.first,
                kv.first.c_str(), kv.second.second->id.c_str(), kv.second.second->where.c_str(), o.self.c_str(),
                o.seed, kv.second.second->id.c_str());
  std::printf("%zu operations, %zu crash points, %zu crash states (%zu laid out, %zu the same as one before), "
              "each checked with bbs-undo and a second run, %.1f s\n",
              totals.ops, totals.points, totals.states, totals.sampled, totals.same, now() - t0);
  if (setupFailed) ++totals.failed;
  std::printf("%zu passed, %zu failed\n", totals.passed, totals.failed);
  return totals.failed == 0 ? 0 : 1;
}
