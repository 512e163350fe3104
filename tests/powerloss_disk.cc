/*
 * Records the changes one run makes to the file system in a flat binary log, and turns that log
 * into the trees a power cut could leave. runInProcess runs the program in a child on a
 * RecordingDisk, and readDiskLog parses its records back into operations. CrashReplay plays them
 * up to a cut, keeping for each file its durable bytes and the indexes of its unsynced writes.
 * crashStates picks one WriteChoice per unsynced write, layOut applies the choices, and writeState
 * puts the tree on the real disk. Choices match writes by position in pending(), so a state
 * belongs to the cut it was made at.
 */
#include "tests/powerloss_disk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace {

void writeAll(int fd, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    // A signal that came before any byte was taken leaves p and size as they were, so the same
    // range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Lowest byte first: 300 in 4 bytes goes out as 2C 01 00 00. Bits above size bytes are dropped,
// and getNumber has to be called with the same size.
void putNumber(Bytes& out, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t getNumber(const Bytes& in, size_t* at, int size) {
  if (*at + static_cast<size_t>(size) > in.size()) throw std::runtime_error("the disk log is cut short");
  uint64_t v = 0;
  // The cast comes before the shift because a plain byte is promoted to int, which is too narrow
  // for shifts of up to 56 bits.
  for (int i = 0; i < size; ++i) v |= static_cast<uint64_t>(in[*at + static_cast<size_t>(i)]) << (8 * i);
  *at += static_cast<size_t>(size);
  return v;
}

// A file directly under the root gives "", the same value play uses for the root folder when it
// handles a folder sync.
std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Writes one pending write onto a file's bytes as the choice says.
void applyWrite(Bytes& file, const DiskOp& op, const WriteChoice& choice) {
  // Example: a 500-byte file, a write of 100 bytes at 500, a tear at 512. kHeadNew leaves 600
  // bytes with zeros from 512 on, kHeadOnly leaves 512 bytes, and kTailNew leaves 600 bytes with
  // zeros from 500 to 511.
  const size_t off = static_cast<size_t>(op.offset), end = off + op.bytes.size();
  size_t tear = static_cast<size_t>(std::max<int64_t>(choice.tearAt, 0));
  // Clamping the tear into [off, end] keeps both copy ranges inside op.bytes whatever offset the
  // choice carries.
  tear = std::min(std::max(tear, off), end);
  auto grow = [&](size_t to) {
    // Only ever lengthens: a write inside the file leaves its length alone, so kLengthOnly changes
    // nothing there.
    if (file.size() < to) file.resize(to, 0);
  };
  auto put = [&](size_t from, size_t to) {
    if (to > from) std::memcpy(file.data() + from, op.bytes.data() + (from - off), to - from);
  };
  switch (choice.shape) {
    case Shape::kLost:
      break;
    case Shape::kWhole:
      grow(end);
      put(off, end);
      break;
    case Shape::kHeadNew:
      grow(end);
      put(off, tear);
      break;
    case Shape::kHeadOnly:
      grow(tear);
      put(off, tear);
      break;
    case Shape::kTailNew:
      grow(end);
      put(tear, end);
      break;
    case Shape::kLengthOnly:
      grow(end);
      break;
  }
}

// Every boundary of unit strictly inside a write.
std::vector<int64_t> boundariesIn(const DiskOp& op, int64_t unit) {
  // Example: 4102 bytes at 65536 with unit 512 end at 69638 and give the eight boundaries 66048 to
  // 69632. A boundary at the very start or end of the write is left out, since a tear there would
  // be the same as a lost or whole write.
  const int64_t end = op.offset + static_cast<int64_t>(op.bytes.size());
  std::vector<int64_t> at;
  for (int64_t b = (op.offset / unit + 1) * unit; b < end; b += unit) at.push_back(b);
  return at;
}

}  // namespace

// Splits at slashes and keeps a stack of parts, so "../x//y/." from "/t/bbs" becomes "/t/x/y". A
// ".." with nothing left to pop is dropped, which keeps the result at or below "/".
std::string cleanPath(const std::string& path, const std::string& cwd) {
  std::string full = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  size_t start = 0;
  // The last part sets slash to full.size(), so start then passes the end and the loop stops.
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

RecordingDisk::RecordingDisk(const std::string& logPath) {
  // The log is opened with the system call itself, not through the disk interface, so writing it
  // adds no operations to it. O_TRUNC drops the records of an earlier run.
  log_ = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (log_ < 0) throw std::runtime_error("cannot write the disk log " + logPath);
}

RecordingDisk::~RecordingDisk() {
  if (log_ >= 0) ::close(log_);
}

int RecordingDisk::opened(int handle, const std::string& path) {
  // The path is made absolute now, because the current folder may be another one when a write or
  // sync comes through this handle. A failed open leaves no entry, and a reused number replaces
  // the old one.
  if (handle >= 0) handles_[handle] = cleanPath(path, real().currentDirectory());
  return handle;
}

// One record is kind (1 byte), path length (4), path, offset (8), byte count (4), bytes: a sync of
// "/t/a" takes 21 bytes. readDiskLog reads the fields in this order, so both have to change
// together.
void RecordingDisk::note(DiskOp::Kind kind, const std::string& path, int64_t offset, const void* bytes, size_t size) {
  Bytes rec;
  rec.push_back(static_cast<uint8_t>(kind));
  putNumber(rec, path.size(), 4);
  rec.insert(rec.end(), path.begin(), path.end());
  putNumber(rec, static_cast<uint64_t>(offset), 8);
  putNumber(rec, size, 4);
  if (size > 0) rec.insert(rec.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  writeAll(log_, rec.data(), rec.size());
}

int RecordingDisk::create(const std::string& path) {
  int h = real().create(path);
  if (h >= 0) note(DiskOp::kCreate, cleanPath(path, real().currentDirectory()));
  return opened(h, path);
}

long RecordingDisk::write(int h, int64_t offset, const void* buf, size_t size) {
  long n = real().write(h, offset, buf, size);
  // Logs n bytes, not size: after a short write only the part that was taken belongs in the
  // replay.
  if (n > 0) note(DiskOp::kWrite, handles_[h], offset, buf, static_cast<size_t>(n));
  return n;
}

bool RecordingDisk::sync(int h) {
  bool ok = real().sync(h);
  if (ok) note(DiskOp::kSync, handles_[h]);
  return ok;
}

bool RecordingDisk::syncDirectory(const std::string& dir) {
  bool ok = real().syncDirectory(dir);
  if (ok) note(DiskOp::kSyncDir, cleanPath(dir.empty() ? "." : dir, real().currentDirectory()));
  return ok;
}

bool RecordingDisk::close(int h) {
  // The entry goes before the handle is closed, since a closed number may be handed out again for
  // another file.
  handles_.erase(h);
  return real().close(h);
}

bool RecordingDisk::remove(const std::string& path) {
  bool ok = real().remove(path);
  if (ok) note(DiskOp::kRemove, cleanPath(path, real().currentDirectory()));
  return ok;
}

RunResult runInProcess(Runner runner, const std::vector<std::string>& args, const std::string& root,
                       const std::string& undo, const std::string& logPath) {
  // Folder, environment and disk are changed only in the child, so the parent test keeps its own.
  // root and logPath have to be absolute, because both are used after the chdir. A failed chdir
  // shows as status 125.
  return runInChild([&]() -> int {
    // From the tree's own folder: the journal's header holds the current
    // folder, and a replay must see the same offsets.
    if (::chdir(root.c_str()) != 0) return 125;
    ::setenv("BBS", (root + "/bbs").c_str(), 1);
    ::setenv("BBS_CONSOLE", "cp437", 1);
    ::setenv("BBS_FORCE", "1", 1);  // the look at other processes' files is not what is tried here
    ::unsetenv("BBS_DRY_RUN");
    if (undo.empty()) ::setenv("BBS_UNDO", "off", 1);
    else ::setenv("BBS_UNDO", undo.c_str(), 1);
    // The _exit below runs no destructors, so the log is complete only because note writes each
    // record out at once.
    if (!logPath.empty()) setDisk(new RecordingDisk(logPath));
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Straight out: nothing of the parent's (stdio buffers, locks another
    // thread held at the fork) is touched on the way.
    _exit(runner(static_cast<int>(words.size()), argv.data()));
  });
}

std::vector<DiskOp> readDiskLog(const std::string& logPath) {
  const Bytes log = readBytes(logPath);
  std::vector<DiskOp> ops;
  size_t at = 0;
  while (at < log.size()) {
    DiskOp op;
    op.kind = static_cast<DiskOp::Kind>(getNumber(log, &at, 1));
    const size_t pathSize = static_cast<size_t>(getNumber(log, &at, 4));
    // Checked before the copy, as a damaged length would otherwise read past the end of the log.
    if (at + pathSize > log.size()) throw std::runtime_error("the disk log is cut short");
    op.path.assign(reinterpret_cast<const char*>(log.data() + at), pathSize);
    at += pathSize;
    op.offset = static_cast<int64_t>(getNumber(log, &at, 8));
    const size_t size = static_cast<size_t>(getNumber(log, &at, 4));
    if (at + size > log.size()) throw std::runtime_error("the disk log is cut short");
    op.bytes.assign(log.begin() + static_cast<long>(at), log.begin() + static_cast<long>(at + size));
    at += size;
    ops.push_back(std::move(op));
  }
  return ops;
}

// A path outside root is kept whole here, while relative turns it into "".
std::string describeOp(const DiskOp& op, const std::string& root) {
  std::string path = op.path;
  if (path == root) path = ".";
  else if (path.compare(0, root.size() + 1, root + "/") == 0) path = path.substr(root.size() + 1);
  switch (op.kind) {
    case DiskOp::kCreate:
      return "create " + path;
    case DiskOp::kWrite:
      return "write " + path + " " + std::to_string(op.offset) + "+" + std::to_string(op.bytes.size());
    case DiskOp::kSync:
      return "sync " + path;
    case DiskOp::kSyncDir:
      return "sync folder " + path;
    case DiskOp::kRemove:
      return "remove " + path;
  }
  return "?";
}

// ops is held by reference, so the caller's vector has to outlive the replay unchanged. Everything
// in before counts as durable and already shown.
CrashReplay::CrashReplay(const Tree& before, const std::vector<DiskOp>& ops, const std::string& root,
                         const CrashModel& model)
    : ops_(ops), root_(root), model_(model) {
  for (const auto& kv : before) {
    FileState& f = files_[kv.first];
    f.durable = kv.second;
    f.named = f.shown = true;
  }
}

std::string CrashReplay::relative(const std::string& path) const {
  if (path == root_) return ".";
  // The slash is part of the comparison, so "/tmp/ab" is not taken as lying under "/tmp/a".
  if (path.compare(0, root_.size() + 1, root_ + "/") == 0) return path.substr(root_.size() + 1);
  return std::string();
}

void CrashReplay::play(size_t index) {
  const DiskOp& op = ops_[index];
  const std::string rel = relative(op.path);
  if (rel.empty()) return;
  // Handled before files_[rel] below, which would otherwise make a file entry for the folder. Only
  // direct children are updated: new names appear and removed ones vanish, while a subfolder needs
  // its own sync.
  if (op.kind == DiskOp::kSyncDir) {
    const std::string folder = rel == "." ? std::string() : rel;
    for (auto& kv : files_)
      if (parentOf(kv.first) == folder) kv.second.shown = kv.second.named;
    return;
  }
  FileState& f = files_[rel];
  switch (op.kind) {
    case DiskOp::kCreate:
      // Emptying counts as durable at once. shown stays as it was, so recreating a file that was
      // already visible shows it empty until new writes land.
      f.durable.clear();
      f.pending.clear();
      f.named = true;
      if (model_.eagerNames) f.shown = true;
      break;
    case DiskOp::kWrite:
      // A write through a handle whose file has been removed is dropped. Only the index is kept;
      // the bytes stay in ops_.
      if (f.named) f.pending.push_back(index);
      break;
    case DiskOp::kSync:
      // Applied in the order they were made, so the later of two overlapping writes wins.
      for (size_t w : f.pending) applyWrite(f.durable, ops_[w], WriteChoice{Shape::kWhole, 0});
      f.pending.clear();
      break;
    case DiskOp::kRemove:
      // The pending writes are kept: until the folder is synced the old name may still show, with
      // any of them landed or lost.
      f.named = false;
      if (model_.eagerNames) f.shown = false;
      break;
    case DiskOp::kSyncDir:
      break;
  }
}

void CrashReplay::collectPending() {
  pending_.clear();
  for (const auto& kv : files_)
    if (kv.second.shown) pending_.insert(pending_.end(), kv.second.pending.begin(), kv.second.pending.end());
  // files_ runs by path, so the indexes arrive grouped by file. layOut searches this list with
  // lower_bound and needs it ascending.
  std::sort(pending_.begin(), pending_.end());
}

void CrashReplay::advanceTo(size_t cut) {
  if (cut > ops_.size()) cut = ops_.size();
  while (cut_ < cut) play(cut_++);
  collectPending();
}

bool CrashReplay::extendsFile(size_t op) const {
  const std::string rel = relative(ops_[op].path);
  auto it = files_.find(rel);
  if (it == files_.end()) return true;
  // Example: 1000 durable bytes and an earlier pending write ending at 1536 make the size 1536. A
  // write ending at 1500 or exactly at 1536 does not extend the file, one ending at 1600 does.
  int64_t size = static_cast<int64_t>(it->second.durable.size());
  for (size_t w : it->second.pending) {
    if (w == op) break;
    size = std::max(size, ops_[w].offset + static_cast<int64_t>(ops_[w].bytes.size()));
  }
  return ops_[op].offset + static_cast<int64_t>(ops_[op].bytes.size()) > size;
}

uint8_t CrashReplay::byteBefore(size_t op, int64_t offset) const {
  auto it = files_.find(relative(ops_[op].path));
  if (it == files_.end()) return 0;
  const std::vector<size_t>& pending = it->second.pending;
  const size_t before = static_cast<size_t>(std::lower_bound(pending.begin(), pending.end(), op) - pending.begin());
  // Goes from the newest earlier write back to the oldest, so the last one to cover the offset
  // decides. Testing k before the decrement keeps the unsigned index from wrapping at 0.
  for (size_t k = before; k-- > 0;) {
    const DiskOp& w = ops_[pending[k]];
    if (offset >= w.offset && offset < w.offset + static_cast<int64_t>(w.bytes.size()))
      return w.bytes[static_cast<size_t>(offset - w.offset)];
  }
  const Bytes& d = it->second.durable;
  return offset < static_cast<int64_t>(d.size()) ? d[static_cast<size_t>(offset)] : 0;
}

std::vector<int64_t> CrashReplay::allTearPoints(size_t op) const { return boundariesIn(ops_[op], model_.tearUnit); }

std::vector<int64_t> CrashReplay::tearPoints(size_t op, size_t limit) const {
  const DiskOp& w = ops_[op];
  const std::vector<int64_t> all = allTearPoints(op);
  // Valid only for offsets inside the write. Each boundary b lies strictly inside it, so both b -
  // 1 and b qualify.
  auto changes = [&](int64_t at) { return w.bytes[static_cast<size_t>(at - w.offset)] != byteBefore(op, at); };
  std::vector<int64_t> splitting, picked;
  for (int64_t b : all)
    if (changes(b - 1) && changes(b)) splitting.push_back(b);
  auto add = [&](const std::vector<int64_t>& from, size_t i) {
    if (i < from.size() && picked.size() < limit && std::find(picked.begin(), picked.end(), from[i]) == picked.end())
      picked.push_back(from[i]);
  };
  // The order of the calls is the priority once limit is reached. Example with limit 3: boundaries
  // 512 to 2560 in steps of 512, only 1536 splitting, give 1536, then 512, then 2560, as the
  // middle one is 1536 again.
  if (!splitting.empty()) {
    add(splitting, 0);
    add(splitting, splitting.size() - 1);
  }
  if (!all.empty()) {
    add(all, 0);
    add(all, all.size() / 2);
    add(all, all.size() - 1);
  }
  std::sort(picked.begin(), picked.end());
  return picked;
}

Tree CrashReplay::layOut(const std::vector<WriteChoice>& choices) const {
  Tree state;
  for (const auto& kv : files_) {
    const FileState& f = kv.second;
    if (!f.shown) continue;
    Bytes bytes = f.durable;
    for (size_t w : f.pending) {
      // Turns the op index into its place in pending_, which is also its place in choices. A write
      // past the end of choices counts as lost, so an empty list lays out the durable bytes alone.
      const size_t k = static_cast<size_t>(std::lower_bound(pending_.begin(), pending_.end(), w) - pending_.begin());
      applyWrite(bytes, ops_[w], k < choices.size() ? choices[k] : WriteChoice{Shape::kLost, 0});
    }
    state[kv.first] = std::move(bytes);
  }
  return state;
}

std::vector<CrashState> crashStates(const CrashReplay& replay, unsigned seed, size_t eachLimit, unsigned randomCount) {
  const std::vector<size_t>& pending = replay.pending();
  const size_t n = pending.size();
  if (n == 0) return {CrashState{"nothing unsynced", {}}};
  const std::string& root = replay.root();
  // Mixing in the cut gives each cut its own random picks, repeatable from the seed. Plain % is
  // used on the generator because its sequence is fixed by the standard, while the library's
  // distributions may differ between platforms.
  std::mt19937 rng(seed * 2654435761u ^ static_cast<unsigned>(replay.cut()) * 40503u);
  std::vector<CrashState> states;
  auto all = [&](Shape s) { return std::vector<WriteChoice>(n, WriteChoice{s, 0}); };
  states.push_back({"every unsynced write lost", all(Shape::kLost)});
  states.push_back({"every unsynced write landed", all(Shape::kWhole)});

  std::vector<size_t> each;  // indexes into pending
  if (n <= eachLimit) {
    for (size_t k = 0; k < n; ++k) each.push_back(k);
  } else {
    // The odd one goes to the latest writes: with eachLimit 5 and ten pending, 7, 8 and 9 are
    // taken and two more are drawn from 0 to 6.
    const size_t latest = eachLimit - eachLimit / 2;
    std::vector<size_t> rest;
    for (size_t k = 0; k < n - latest; ++k) rest.push_back(k);
    for (size_t k = 0; k < eachLimit / 2 && !rest.empty(); ++k) {
      const size_t pick = rng() % rest.size();
      each.push_back(rest[pick]);
      // A drawn index is removed so that it cannot be drawn twice.
      rest.erase(rest.begin() + static_cast<long>(pick));
    }
    for (size_t k = n - latest; k < n; ++k) each.push_back(k);
    std::sort(each.begin(), each.end());
  }
  for (size_t k : each) {
    const DiskOp& op = replay.ops()[pending[k]];
    // Labels count operations from 1, while pending holds indexes from 0.
    const std::string name = "op " + std::to_string(pending[k] + 1) + " (" + describeOp(op, root) + ")";
    const bool extends = replay.extendsFile(pending[k]);
    auto with = [&](Shape s, int64_t at) {
      std::vector<WriteChoice> c = all(Shape::kWhole);
      c[k] = WriteChoice{s, at};
      return c;
    };
    // With a single pending write this would repeat the "every unsynced write lost" state.
    if (n > 1) states.push_back({name + " lost, the others landed", with(Shape::kLost, 0)});
    if (extends)
      states.push_back({name + ": the file's new length landed, none of its bytes", with(Shape::kLengthOnly, 0)});
    for (int64_t at : replay.tearPoints(pending[k], 3)) {
      const std::string torn = name + " torn at " + std::to_string(at);
      states.push_back({torn + ", the part before new", with(Shape::kHeadNew, at)});
      states.push_back({torn + ", the part after new", with(Shape::kTailNew, at)});
      if (extends) states.push_back({torn + ", the file ending there", with(Shape::kHeadOnly, at)});
    }
  }
  for (unsigned r = 0; r < randomCount; ++r) {
    std::vector<WriteChoice> c(n);
    for (size_t k = 0; k < n; ++k) {
      // 0 is lost and 3 is torn; 1 and 2 keep the default kWhole, as does 3 when the write has no
      // boundary inside it. About half the writes therefore land whole.
      const unsigned x = rng() % 4;
      if (x == 0) {
        c[k].shape = Shape::kLost;
      } else if (x == 3) {
        const std::vector<int64_t> at = replay.allTearPoints(pending[k]);
        if (!at.empty()) {
          c[k].tearAt = at[rng() % at.size()];
          c[k].shape = rng() % 2 ? Shape::kHeadNew : Shape::kTailNew;
        }
      }
    }
    states.push_back({"random subset " + std::to_string(r + 1), c});
  }
  return states;
}

// onDisk has to be a true picture of root, since files that match it are not written again. An
// empty onDisk makes every file of state be written but removes nothing.
void writeState(const std::string& root, const Tree& state, Tree* onDisk) {
  for (const auto& kv : *onDisk)
    if (!state.count(kv.first)) ::unlink((root + "/" + kv.first).c_str());
  for (const auto& kv : state) {
    auto it = onDisk->find(kv.first);
    if (it == onDisk->end() || it->second != kv.second) writeBytes(root + "/" + kv.first, kv.second);
  }
  *onDisk = state;
}
