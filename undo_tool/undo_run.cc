// The undo: every check first, against the files as they are now; then the
// old bytes written back, the last change first; then the created files
// removed.
#include <algorithm>
#include <cstring>

#include "common/platform.h"
#include "undo_tool/undo_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A stretch of a data file that changes touch, merged where they meet.
// now: the bytes as the file holds them; the others are views worked out
// from it.
struct Segment {
  int64_t start = 0;
  Bytes now;
  Bytes undone;  // now, with every change that now shows undone
  Bytes before;  // the bytes before the run: the old bytes of the first change of each byte
};

struct DataFile {
  std::string path;  // as this process uses it
  int64_t size = 0;
  std::vector<Segment> segments;
};

// Where a range's bytes lie in its file's segments.
struct Place {
  size_t segment = 0;
  size_t at = 0;
};

const char kNothing[] = "; nothing was changed.";

int refuse(const std::string& what) {
  sayLine("Refused: " + what + kNothing);
  return 1;
}

bool isRepairFileName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return tail == ".DIR" || tail == ".BRD";
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads size bytes at offset, all of them.
bool readExactly(int h, int64_t offset, uint8_t* buf, size_t size) {
  while (size > 0) {
    long n = disk().read(h, offset, buf, size);
    if (n <= 0) return false;
    buf += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The interruption between two writes: what is written is synced, then
// the process dies of the signal.
[[noreturn]] void stopForSignal(int signalNumber, int openHandle, bool wroteAny) {
  if (openHandle >= 0) {
    disk().sync(openHandle);
    disk().close(openHandle);
  }
  sayLine(wroteAny ? "Interrupted: run bbs-undo again to finish." : "Interrupted: nothing was changed.");
  dieOfSignal(signalNumber);
}

// The pass in journal order over every file a change names: a repair
// program's file, present (a created file may be gone), and one this
// process may write.  Fills files (for the ranges) and returns the exit
// status of a refusal, or -1.
int checkFiles(const JournalContents& j, bool dryRun, std::vector<DataFile>* files) {
  std::vector<bool> seen(j.files.size(), false);
  for (const JournalChange& c : j.changes) {
    const bool created = c.kind == JournalChange::kCreated;
    if (!created && seen[c.file]) continue;
    const std::string path = resolvedPath(j.header, created ? c.createdPath : j.files[c.file]);
    if (!isRepairFileName(path)) return refuse(shown(path) + " is not a file the repair programs change");
    EntryInfo info = disk().stat(path);
    if (created) {
      if (info.kind == EntryKind::kMissing) continue;
      if (info.kind != EntryKind::kRegular) return refuse(shown(path) + " is not a file the repair programs change");
      if (info.size != 0) return refuse(shown(path) + ", created by the run, is no longer empty");
      continue;
    }
    seen[c.file] = true;
    if (info.kind == EntryKind::kMissing) return refuse(shown(path) + " is missing");
    if (info.kind != EntryKind::kRegular) return refuse(shown(path) + " is not a file the repair programs change");
    int h = disk().open(path, !dryRun);
    if (h < 0 || !info.writable) {
      if (h >= 0) disk().close(h);
      sayLine("Could not open " + shown(path) + kNothing);
      return 1;
    }
    disk().close(h);
    (*files)[c.file].path = path;
    (*files)[c.file].size = info.size;
  }
  return -1;
}

// Reads the stretches of each file that the ranges touch and places every
// range in them.  Returns the exit status of a refusal, or -1.
int readSegments(const JournalContents& j, std::vector<DataFile>* files, std::vector<Place>* places) {
  std::vector<std::vector<std::pair<int64_t, int64_t>>> spans(files->size());
  for (const JournalChange& c : j.changes) {
    if (c.kind != JournalChange::kRange) continue;
    const DataFile& f = (*files)[c.file];
    const int64_t len = static_cast<int64_t>(c.oldBytes.size());
    if (c.offset > f.size || len > f.size - c.offset)
      return refuse(shown(f.path) + " holds other bytes at offset " + std::to_string(c.offset));
    spans[c.file].push_back({c.offset, c.offset + len});
  }
  for (size_t i = 0; i < files->size(); ++i) {
    DataFile& f = (*files)[i];
    std::vector<std::pair<int64_t, int64_t>>& s = spans[i];
    if (s.empty()) continue;
    std::sort(s.begin(), s.end());
    int h = disk().open(f.path, false);
    if (h < 0) {
      sayLine("Could not open " + shown(f.path) + kNothing);
      return 1;
    }
    for (size_t k = 0; k < s.size();) {
      int64_t start = s[k].first, end = s[k].second;
      for (++k; k < s.size() && s[k].first <= end; ++k) end = std::max(end, s[k].second);
      Segment seg;
      seg.start = start;
      seg.now.resize(static_cast<size_t>(end - start));
      if (!readExactly(h, start, seg.now.data(), seg.now.size())) {
        disk().close(h);
        sayLine("Could not read " + shown(f.path) + kNothing);
        return 1;
      }
      seg.undone = seg.before = seg.now;
      f.segments.push_back(std::move(seg));
    }
    disk().close(h);
  }
  places->assign(j.changes.size(), Place());
  for (size_t k = 0; k < j.changes.size(); ++k) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange) continue;
    const std::vector<Segment>& segs = (*files)[c.file].segments;
    auto it = std::upper_bound(segs.begin(), segs.end(), c.offset,
                               [](int64_t off, const Segment& s) { return off < s.start; });
    (*places)[k].segment = static_cast<size_t>(it - segs.begin()) - 1;
    (*places)[k].at = static_cast<size_t>(c.offset - segs[(*places)[k].segment].start);
  }
  return -1;
}

}  // namespace

int undoJournal(const JournalContents& j, bool dryRun) {
  auto finish = [&](int status) {
    if (dryRun && status == 0) sayLine("Dry run: no file was changed.");
    return status;
  };
  if (!j.hasHeader) {
    sayLine("Nothing to undo: the files already hold their old bytes.");
    return finish(0);
  }
  if (!dryRun) {
    const std::string status = resolvedPath(j.header, j.header.statusPath);
    switch (takeRepairLock(status)) {
      case LockResult::kLocked:
        break;
      case LockResult::kBusy:
        sayLine("Another repair is running on this BBS.");
        return 1;
      case LockResult::kUnsupported: {
        const char line[] = "bbs-undo: STATUS.DAT cannot be locked here; make sure no other repair runs.\n";
        writeStandardError(line, sizeof line - 1);
        break;
      }
      case LockResult::kFailed:
        if (disk().stat(status).kind == EntryKind::kMissing) return refuse(shown(status) + " is missing");
        sayLine("Could not open " + shown(status) + kNothing);
        return 1;
    }
  }

  std::vector<DataFile> files(j.files.size());
  std::vector<Place> places;
  int refusal = checkFiles(j, dryRun, &files);
  if (refusal < 0) refusal = readSegments(j, &files, &places);
  if (refusal >= 0) return refusal;

  // Last change first: a change whose new bytes the file shows is undone in
  // the view and planned; one that does not show is left (the file holds
  // bytes from before it).  The bytes before the run come out the same way,
  // from the old bytes alone.
  const size_t n = j.changes.size();
  std::vector<size_t> plan;  // the changes to write back, last first
  for (size_t k = n; k-- > 0;) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange || c.oldBytes.empty()) continue;
    Segment& s = files[c.file].segments[places[k].segment];
    const size_t at = places[k].at, len = c.oldBytes.size();
    if (std::memcmp(s.undone.data() + at, c.newBytes.data(), len) == 0 && c.oldBytes != c.newBytes) {
      std::memcpy(s.undone.data() + at, c.oldBytes.data(), len);
      plan.push_back(k);
    }
    std::memcpy(s.before.data() + at, c.oldBytes.data(), len);
  }
  // Where undoing what shows does not arrive at the bytes before the run,
  // the file holds bytes the run never wrote there.
  bool allOld = true;
  for (size_t k = 0; k < n; ++k) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange || c.oldBytes.empty()) continue;
    const Segment& s = files[c.file].segments[places[k].segment];
    const size_t at = places[k].at, len = c.oldBytes.size();
    if (std::memcmp(s.undone.data() + at, s.before.data() + at, len) != 0)
      return refuse(shown(files[c.file].path) + " holds other bytes at offset " + std::to_string(c.offset));
    if (std::memcmp(s.now.data() + at, s.before.data() + at, len) != 0) allOld = false;
  }
  if (allOld) plan.clear();  // the files hold the old bytes already
  std::vector<bool> fileWritten(files.size(), false);
  int filesWritten = 0;
  for (size_t k : plan) {
    size_t f = j.changes[k].file;
    if (!fileWritten[f]) {
      fileWritten[f] = true;
      ++filesWritten;
    }
  }
  std::vector<std::string> toRemove;  // last created first
  for (size_t k = n; k-- > 0;) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kCreated) continue;
    const std::string path = resolvedPath(j.header, c.createdPath);
    if (disk().stat(path).kind == EntryKind::kRegular) toRemove.push_back(path);
  }
  if (plan.empty() && toRemove.empty()) {
    sayLine("Nothing to undo: the files already hold their old bytes.");
    return finish(0);
  }
  if (dryRun) {
    sayLine("Would restore " + std::to_string(plan.size()) + " ranges in " + std::to_string(filesWritten) +
            " files; would remove " + std::to_string(toRemove.size()) + " created files.");
    return finish(0);
  }

  int handle = -1;
  size_t handleFile = 0;
  bool wroteAny = false;
  auto release = [&]() {
    bool ok = true;
    if (handle >= 0) {
      ok = disk().sync(handle);
      ok = disk().close(handle) && ok;
      handle = -1;
    }
    return ok;
  };
  auto failWrite = [&](size_t file) {
    release();
    sayLine("Could not write " + shown(files[file].path));
    return 1;
  };
  for (size_t k : plan) {
    if (int sig = pendingInterrupt()) stopForSignal(sig, handle, wroteAny);
    const JournalChange& c = j.changes[k];
    if (handle < 0 || handleFile != c.file) {
      if (handle >= 0 && !release()) return failWrite(handleFile);
      handle = disk().open(files[c.file].path, true);
      handleFile = c.file;
      if (handle < 0) return failWrite(c.file);
    }
    long w = disk().write(handle, c.offset, c.oldBytes.data(), c.oldBytes.size());
    wroteAny = true;
    if (w != static_cast<long>(c.oldBytes.size())) return failWrite(c.file);
  }
  if (handle >= 0 && !release()) return failWrite(handleFile);

  int removed = 0;
  for (const std::string& path : toRemove) {
    if (int sig = pendingInterrupt()) stopForSignal(sig, -1, true);
    EntryInfo info = disk().stat(path);
    if (info.kind != EntryKind::kRegular || info.size != 0) continue;
    if (!disk().remove(path)) {
      sayLine("Could not remove " + shown(path));
      return 1;
    }
    disk().syncDirectory(folderOf(path));
    ++removed;
  }
  ignoreInterrupts();
  sayLine("Restored " + std::to_string(plan.size()) + " ranges in " + std::to_string(filesWritten) +
          " files; removed " + std::to_string(removed) + " created files.");
  return 0;
}
