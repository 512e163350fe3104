// Power cuts, played back: a disk behind the platform seam that records
// every change a run makes to the file system (each write with its bytes,
// each creation, removal, file sync and folder sync, in order), and the
// crash states a file system may leave when the power goes after any one
// of those operations.
//
// The model.  A sync of a file makes every earlier write to it durable; a
// write after a file's last sync may be lost, in any order with the other
// unsynced writes, or land in part: torn at a sector (512 bytes) or page
// (4 KiB) boundary, the sectors before the tear new and the rest old, or
// the sectors after it new.  Where a torn or lost write would have made
// the file longer, the file ends at its old end, at the tear, or at the
// write's end with zeros wherever no new byte landed.  A file the run
// created shows in its folder once the folder was synced (or, in the eager
// mode, as soon as it was created); a file the run removed is gone once
// its folder was synced (eager: as soon as it was removed).
#ifndef TESTS_POWERLOSS_DISK_H
#define TESTS_POWERLOSS_DISK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/platform.h"
#include "tests/test_support.h"

// One change a run made to the file system.  Paths are absolute, with no
// "." or ".." parts, no doubled and no trailing slash.
struct DiskOp {
  enum Kind { kCreate, kWrite, kSync, kSyncDir, kRemove };
  Kind kind = kWrite;
  std::string path;  // the file; for kSyncDir the folder
  int64_t offset = 0;
  Bytes bytes;  // kWrite: the bytes that reached the kernel
};

// The path with "." and ".." parts resolved by their names, doubled and
// trailing slashes dropped; a relative one is taken from cwd.
std::string cleanPath(const std::string& path, const std::string& cwd);

// Passes every call to the system's disk and appends each change that
// succeeded to the log file given, at once (a run ends its process
// without returning).  Reads, opens and looks are not recorded.
class RecordingDisk : public DiskInterface {
 public:
  // logPath is created (or emptied) here.
  explicit RecordingDisk(const std::string& logPath);
  ~RecordingDisk() override;

  EntryInfo stat(const std::string& path) override { return real().stat(path); }
  bool readDir(const std::string& dir, std::vector<std::string>* names) override { return real().readDir(dir, names); }
  int open(const std::string& path, bool forUpdate) override { return opened(real().open(path, forUpdate), path); }
  int create(const std::string& path) override;
  long read(int h, int64_t offset, void* buf, size_t size) override { return real().read(h, offset, buf, size); }
  long write(int h, int64_t offset, const void* buf, size_t size) override;
  bool sync(int h) override;
  bool syncDirectory(const std::string& dir) override;
  FileIdentity identity(int h) override { return real().identity(h); }
  bool close(int h) override;
  bool remove(const std::string& path) override;
  bool canCreateIn(const std::string& dir) override { return real().canCreateIn(dir); }
  std::string currentDirectory() override { return real().currentDirectory(); }
  int64_t linkCount(int h) override { return real().linkCount(h); }
  bool mayOpenForUpdate(const std::string& p) override { return real().mayOpenForUpdate(p); }
  void limitRightsTo(const std::string& p) override { real().limitRightsTo(p); }
  bool ownAlone(int h) override { return real().ownAlone(h); }
  std::string canonicalFolder(const std::string& dir) override { return real().canonicalFolder(dir); }
  DiskFailure lastFailure() override { return real().lastFailure(); }
  void useOwnRights(bool own) override { real().useOwnRights(own); }

 private:
  static DiskInterface& real() { return systemDisk(); }
  int opened(int handle, const std::string& path);
  void note(DiskOp::Kind kind, const std::string& path, int64_t offset = 0, const void* bytes = nullptr,
            size_t size = 0);
  int log_ = -1;
  std::map<int, std::string> handles_;  // open handle -> clean path
};

// The operations a RecordingDisk logged, in order.
std::vector<DiskOp> readDiskLog(const std::string& logPath);
// "write bbs/data/ONE.DIR 65536+4102", with paths shown from root.
std::string describeOp(const DiskOp& op, const std::string& root);

// A program's whole run, in-process, in a forked child: runner is
// runQuorel, runHalvorne or runBbsUndo, args its argv (argv[0] first).
// It runs in root, with BBS naming root/bbs, BBS_CONSOLE=cp437, BBS_FORCE
// set, BBS_UNDO set to undo when that is not empty, else off; with
// logPath every change goes through a RecordingDisk logging there.
using Runner = int (*)(int, char**);
RunResult runInProcess(Runner runner, const std::vector<std::string>& args, const std::string& root,
                       const std::string& undo, const std::string& logPath);

// How the file system behaves at the cut.
struct CrashModel {
  int64_t tearUnit = 512;      // writes tear at multiples of this
  bool eagerNames = false;     // creations and removals show at once
};

// What became of one unsynced write in a crash state.
enum class Shape {
  kLost,        // none of its bytes landed (nor the file's new length)
  kWhole,       // every byte landed
  kHeadNew,     // the bytes before tearAt new, the rest old (zeros past the old end)
  kHeadOnly,    // the bytes before tearAt new, the file ends at tearAt (a write that made it longer)
  kTailNew,     // the bytes from tearAt on new, the rest old (zeros past the old end)
  kLengthOnly,  // the file's new length landed, none of the bytes: zeros (a write that made it longer)
};
struct WriteChoice {
  Shape shape = Shape::kWhole;
  int64_t tearAt = 0;  // an absolute file offset, for the torn shapes
};

// One crash state at a cut: a choice for each unsynced write, in the order
// of pending(), and a line that says which.
struct CrashState {
  std::string label;
  std::vector<WriteChoice> choices;
};

// The file system's durable state as a run's operations play on the tree
// before it, one cut after another.
class CrashReplay {
 public:
  // before: every regular file under root before the run, by path from
  // root.  ops: the run's operations (absolute paths under root; others
  // are passed over).
  CrashReplay(const Tree& before, const std::vector<DiskOp>& ops, const std::string& root, const CrashModel& model);
  // Plays operations up to cut: operations [0, cut) happened.  Never goes
  // back: cut is at least the last one given.
  void advanceTo(size_t cut);
  size_t cut() const { return cut_; }
  // The unsynced writes of the files the state shows, as op indexes in
  // order.
  const std::vector<size_t>& pending() const { return pending_; }
  // Whether the pending write (an op index) reaches past its file's end as
  // the writes before it leave it.
  bool extendsFile(size_t op) const;
  // Where the pending write (an op index) is torn in the crash states: up
  // to limit boundaries of the tear unit inside it, first those that split
  // a run of bytes the write changes (a tear there leaves a changed range
  // part new, part old), then the first, middle and last one.
  std::vector<int64_t> tearPoints(size_t op, size_t limit) const;
  // Every boundary of the tear unit inside the write.
  std::vector<int64_t> allTearPoints(size_t op) const;
  // The crash state: every file the state shows, with its bytes.
  Tree layOut(const std::vector<WriteChoice>& choices) const;
  const std::vector<DiskOp>& ops() const { return ops_; }
  int64_t tearUnit() const { return model_.tearUnit; }
  const std::string& root() const { return root_; }
  // The op's path from root, or "" when it lies elsewhere.
  std::string relative(const std::string& path) const;

 private:
  struct FileState {
    Bytes durable;
    bool named = false;  // the live tree has it
    bool shown = false;  // the crash state shows it
    std::vector<size_t> pending;
  };
  void play(size_t index);
  // The byte at offset as the writes before op leave its file; 0 past the end.
  uint8_t byteBefore(size_t op, int64_t offset) const;
  void collectPending();
  const std::vector<DiskOp>& ops_;
  std::string root_;
  CrashModel model_;
  size_t cut_ = 0;
  std::map<std::string, FileState> files_;  // by path from root
  std::vector<size_t> pending_;
};

// The crash states of the replay's cut: nothing unsynced landed, all of
// it, each write lost alone or torn alone (the others landed) at up to
// three boundaries in each shape, and randomCount random ones (each write
// lost, landed or torn).  With more unsynced writes than eachLimit, the
// lost-alone and torn states are made for eachLimit of them (the latest
// half and a random choice from the rest).  The list depends only on the
// cut and on seed.
std::vector<CrashState> crashStates(const CrashReplay& replay, unsigned seed, size_t eachLimit, unsigned randomCount);

// Puts state onto root: every file whose bytes differ from onDisk (the
// tree as it lies there now) is written, every file of onDisk that state
// does not hold is removed.  onDisk becomes state.
void writeState(const std::string& root, const Tree& state, Tree* onDisk);

#endif  // TESTS_POWERLOSS_DISK_H
