// The undo, in named steps: the BBS the journal belongs to (its STATUS.DAT
// and the files a repair of it may change), the lock, the check of every
// file against the journal, the plan (each byte holds its old value or one
// the run gave it, else the undo is refused), the look at other holders,
// the write-back one file at a time (last change first, each range read
// again just before it is written), the removal of the files the run
// created, and the report.
#include <algorithm>
#include <cstring>
#include <set>

#include "common/area_files.h"
#include "common/guard.h"
#include "common/host_records.h"
#include "common/host_text.h"
#include "common/platform.h"
#include "common/run_course.h"
#include "common/shown_text.h"
#include "undo_tool/undo_run.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kNothing[] = "; nothing was changed.";

// A stretch of a data file that ranges touch, merged where they meet.
struct Segment {
  int64_t start = 0;
  Bytes now;        // the bytes as the file holds them
  Bytes before;     // the bytes before the run: the old bytes of the first change of each byte
  Bytes explained;  // 1 where the byte holds its old value or one the run gave it
};

struct DataFile {
  std::string path;  // as this process uses it
  FileIdentity identity;
  int64_t size = 0;
  std::vector<Segment> segments;
  std::vector<size_t> restore;  // the changes to write back, last first
};

// Where a range's bytes lie in its file's segments.
struct Place {
  size_t segment = 0;
  size_t at = 0;
};

struct Plan {
  std::vector<DataFile> files;  // by the journal's file index
  std::vector<Place> places;    // by change
  std::vector<std::string> toRemove;  // created files, last first
  size_t ranges = 0;
  int filesToWrite = 0;
  std::string statusPath;
};

// How a step ended: status -1 goes on.
struct Step {
  int status = -1;
  std::string line;
  bool refused = false;
  bool later = false;  // other bytes: a later run's journal may come first
};

Step refuse(const std::string& what) {
  Step s;
  s.status = 1;
  s.line = "Refused: " + what + kNothing;
  s.refused = true;
  return s;
}
Step fail(const std::string& line) {
  Step s;
  s.status = 1;
  s.line = line;
  return s;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of(hostPathsHaveDrives() ? "/\\" : "/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A host path with its folder's links worked out, for comparing with the
// files a repair would open.
std::string canonicalPath(const std::string& path) {
  const std::string folder = folderOf(path);
  const std::string real = disk().canonicalFolder(folder.empty() ? std::string(".") : folder);
  return real.empty() ? path : real + path.substr(folder.size());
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

bool isStatusFile(const std::string& path) {
  const std::string name = path.substr(folderOf(path).size());
  return equalIgnoringCase(name, "STATUS.DAT");
}

// ---- Step: the BBS of the journal ----

// The journal's STATUS.DAT, and every listing and message file that a
// repair of that BBS would open today, found with the BBS and the drive
// mappings the run had.
Step readBbs(const JournalContents& j, Plan* plan, std::set<std::string>* repairable) {
  plan->statusPath = resolvedPath(j.header, j.header.statusPath);
  const std::string& status = plan->statusPath;
  EntryInfo info = disk().stat(status);
  if (info.kind == EntryKind::kMissing) return refuse(shown(status) + " is missing");
  if (info.kind != EntryKind::kRegular || !isStatusFile(status))
    return refuse(shown(status) + " is not a file the repair programs change");
  int h = disk().open(status, false);
  disk().limitRightsTo(status);
  uint8_t record[kStatusRecordSize] = {};
  const bool read = h >= 0 && readExactly(h, 0, record, kStatusRecordSize);
  if (h >= 0) disk().close(h);
  if (!read) return fail("Could not read " + shown(status) + kNothing);
  DosPaths paths;
  paths.settings = j.header.settings;
  if (j.header.magic == kJournalMagicFirst) {
    // The first layout kept no BBS: the folder of STATUS.DAT is it.
    paths.settings.bbsSet = true;
    paths.settings.bbs = folderOf(status);
  }
  FileSet files;
  files.paths = &paths;
  const std::string dataDir = plainFromLenString(record + kStatusDataDirectory);
  const std::string messageDir = plainFromLenString(record + kStatusMessageDirectory);
  std::vector<std::string> dosPaths;
  fileAreaListings(files, dataDir, nullptr, &dosPaths);
  messageAreaBases(files, dataDir, messageDir, nullptr, false, &dosPaths);
  for (const std::string& dos : dosPaths) {
    HostPath where = findHostPath(paths, dos);
    if (!where.directoryFound) continue;
    const std::string real = disk().canonicalFolder(where.directory.empty() ? std::string(".") : where.directory);
    if (!real.empty()) repairable->insert(real + where.name);
  }
  return Step();
}

// ---- Step: every file the journal names ----

Step checkFiles(const JournalContents& j, bool dryRun, const std::set<std::string>& repairable, Plan* plan) {
  plan->files.assign(j.files.size(), DataFile());
  std::vector<bool> seen(j.files.size(), false);
  for (const JournalChange& c : j.changes) {
    const bool created = c.kind == JournalChange::kCreated;
    if (!created && (seen[c.file] || c.unwritten)) continue;
    const std::string path = resolvedPath(j.header, created ? c.createdPath : j.files[c.file]);
    EntryInfo info = disk().stat(path);
    if (created && info.kind == EntryKind::kMissing) continue;  // already gone
    if (info.kind == EntryKind::kMissing) return refuse(shown(path) + " is missing");
    if (!repairable.count(canonicalPath(path)))
      return refuse(shown(path) + " is not a file the repair programs change");
    if (created) {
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
      return fail("Could not open " + shown(path) + kNothing);
    }
    plan->files[c.file].identity = disk().identity(h);
    disk().close(h);
    plan->files[c.file].path = path;
    plan->files[c.file].size = info.size;
  }
  return Step();
}

// ---- Step: the plan ----

// Reads the stretches of each file that the ranges touch, and works out
// which ranges to write back: every byte must hold the value it had before
// the run or one of the values the run gave it; a range any of whose bytes
// is not its old one is restored.
Step planRestore(const JournalContents& j, Plan* plan) {
  std::vector<std::vector<std::pair<int64_t, int64_t>>> spans(plan->files.size());
  for (const JournalChange& c : j.changes) {
    if (c.kind != JournalChange::kRange || c.unwritten) continue;
    const DataFile& f = plan->files[c.file];
    const int64_t len = static_cast<int64_t>(c.oldBytes.size());
    if (c.offset > f.size || len > f.size - c.offset) {
      Step s = refuse(shown(f.path) + " holds other bytes at offset " + std::to_string(c.offset));
      s.later = true;
      return s;
    }
    spans[c.file].push_back({c.offset, c.offset + len});
  }
  for (size_t i = 0; i < plan->files.size(); ++i) {
    DataFile& f = plan->files[i];
    std::vector<std::pair<int64_t, int64_t>>& s = spans[i];
    if (s.empty()) continue;
    std::sort(s.begin(), s.end());
    int h = disk().open(f.path, false);
    if (h < 0) return fail("Could not open " + shown(f.path) + kNothing);
    for (size_t k = 0; k < s.size();) {
      int64_t start = s[k].first, end = s[k].second;
      for (++k; k < s.size() && s[k].first <= end; ++k) end = std::max(end, s[k].second);
      Segment seg;
      seg.start = start;
      seg.now.resize(static_cast<size_t>(end - start));
      if (!readExactly(h, start, seg.now.data(), seg.now.size())) {
        disk().close(h);
        return fail("Could not read " + shown(f.path) + kNothing);
      }
      seg.before = seg.now;
      seg.explained.assign(seg.now.size(), 0);
      f.segments.push_back(std::move(seg));
    }
    disk().close(h);
  }
  const size_t n = j.changes.size();
  plan->places.assign(n, Place());
  for (size_t k = 0; k < n; ++k) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange || c.unwritten) continue;
    const std::vector<Segment>& segs = plan->files[c.file].segments;
    auto it = std::upper_bound(segs.begin(), segs.end(), c.offset,
                               [](int64_t off, const Segment& s) { return off < s.start; });
    plan->places[k].segment = static_cast<size_t>(it - segs.begin()) - 1;
    plan->places[k].at = static_cast<size_t>(c.offset - segs[plan->places[k].segment].start);
  }
  // The bytes before the run: the old bytes of the first change of each
  // byte (the changes taken last first, so the first one's stay).
  for (size_t k = n; k-- > 0;) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange || c.unwritten) continue;
    Segment& s = plan->files[c.file].segments[plan->places[k].segment];
    std::memcpy(s.before.data() + plan->places[k].at, c.oldBytes.data(), c.oldBytes.size());
  }
  // A byte is explained when it holds its old value or the new value of
  // some change of it (a torn write, or a byte changed twice).
  for (size_t k = 0; k < n; ++k) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange || c.unwritten) continue;
    Segment& s = plan->files[c.file].segments[plan->places[k].segment];
    const size_t at = plan->places[k].at;
    for (size_t i = 0; i < c.oldBytes.size(); ++i) {
      const uint8_t now = s.now[at + i];
      if (now == s.before[at + i] || now == c.newBytes[i]) s.explained[at + i] = 1;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange || c.unwritten) continue;
    const Segment& s = plan->files[c.file].segments[plan->places[k].segment];
    const size_t at = plan->places[k].at;
    for (size_t i = 0; i < c.oldBytes.size(); ++i) {
      if (!s.explained[at + i]) {
        Step st = refuse(shown(plan->files[c.file].path) + " holds other bytes at offset " + std::to_string(c.offset));
        st.later = true;
        return st;
      }
    }
  }
  // Last change first: a range whose bytes are neither its old ones nor
  // those before the run (in the file as the ranges planned before it
  // leave it) gets its old bytes back; the first change of each byte brings
  // the byte it had before the run.
  std::vector<std::vector<Bytes>> view(plan->files.size());
  for (size_t i = 0; i < plan->files.size(); ++i)
    for (const Segment& s : plan->files[i].segments) view[i].push_back(s.now);
  for (size_t k = n; k-- > 0;) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kRange || c.unwritten || c.oldBytes.empty()) continue;
    DataFile& f = plan->files[c.file];
    const Segment& s = f.segments[plan->places[k].segment];
    Bytes& v = view[c.file][plan->places[k].segment];
    const size_t at = plan->places[k].at;
    // Already its old bytes, or already those before the run: nothing to do.
    if (std::memcmp(v.data() + at, c.oldBytes.data(), c.oldBytes.size()) == 0 ||
        std::memcmp(v.data() + at, s.before.data() + at, c.oldBytes.size()) == 0)
      continue;
    std::memcpy(v.data() + at, c.oldBytes.data(), c.oldBytes.size());
    f.restore.push_back(k);
    ++plan->ranges;
  }
  for (const DataFile& f : plan->files)
    if (!f.restore.empty()) ++plan->filesToWrite;
  for (size_t k = n; k-- > 0;) {
    const JournalChange& c = j.changes[k];
    if (c.kind != JournalChange::kCreated) continue;
    const std::string path = resolvedPath(j.header, c.createdPath);
    if (disk().stat(path).kind == EntryKind::kRegular &&
        std::find(plan->toRemove.begin(), plan->toRemove.end(), path) == plan->toRemove.end())
      plan->toRemove.push_back(path);
  }
  return Step();
}

// ---- Step: the lock and the look at other holders ----

Step lockBbs(const Plan& plan) {
  std::vector<std::string> folders = {folderOf(plan.statusPath)};
  for (const DataFile& f : plan.files)
    if (!f.path.empty() && std::find(folders.begin(), folders.end(), folderOf(f.path)) == folders.end())
      folders.push_back(folderOf(f.path));
  for (const std::string& r : plan.toRemove)
    if (std::find(folders.begin(), folders.end(), folderOf(r)) == folders.end()) folders.push_back(folderOf(r));
  bool busy = false, unsupported = false;
  lockFolders(folders, &busy, &unsupported);
  if (busy) return fail("Another repair is running on this BBS.");
  if (unsupported) {
    const char line[] = "bbs-undo: STATUS.DAT cannot be locked here; make sure no other repair runs.\n";
    writeStandardError(line, sizeof line - 1);
  }
  return Step();
}

Step lookAtHolders(const Plan& plan) {
  if (setAndNotZero("BBS_FORCE")) return Step();
  Guard guard;
  std::vector<std::pair<std::string, FileIdentity>> files;
  for (const DataFile& f : plan.files)
    if (!f.path.empty()) files.emplace_back(shown(f.path), f.identity);
  std::string message;
  if (!guardStart(guard, files, &message)) return fail(message);
  return Step();
}

// ---- Step: the write-back ----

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

// One file at a time, through one handle, only while the path still names
// it and each range still holds what the check read.
Step writeBack(const JournalContents& j, Plan* plan, bool* wroteAny) {
  for (DataFile& f : plan->files) {
    if (f.restore.empty()) continue;
    if (int sig = pendingInterrupt()) stopForSignal(sig, -1, *wroteAny);
    int h = disk().open(f.path, true);
    if (h < 0) return fail("Could not write " + shown(f.path));
    const std::string changed = shown(f.path) + " was changed by another program during the undo; nothing more was written.";
    if (disk().identity(h) != f.identity) {
      disk().close(h);
      return fail(changed);
    }
    Bytes again;
    for (size_t k : f.restore) {
      if (int sig = pendingInterrupt()) stopForSignal(sig, h, *wroteAny);
      const JournalChange& c = j.changes[k];
      const Place& p = plan->places[k];
      const Segment& s = f.segments[p.segment];
      const size_t len = c.oldBytes.size();
      again.resize(len);
      if (!readExactly(h, c.offset, again.data(), len) || std::memcmp(again.data(), s.now.data() + p.at, len) != 0 ||
          disk().stat(f.path).identity != f.identity) {
        disk().sync(h);
        disk().close(h);
        return fail(changed);
      }
      long w = disk().write(h, c.offset, c.oldBytes.data(), len);
      *wroteAny = true;
      if (w != static_cast<long>(len)) {
        disk().close(h);
        return fail("Could not write " + shown(f.path));
      }
      // What the file holds now, for the checks of the ranges still to come.
      std::memcpy(f.segments[p.segment].now.data() + p.at, c.oldBytes.data(), len);
    }
    bool ok = disk().sync(h);
    ok = disk().close(h) && ok;
    if (!ok) return fail("Could not write " + shown(f.path));
  }
  return Step();
}

// ---- Step: the created files ----

Step removeCreated(const Plan& plan, int* removed) {
  for (const std::string& path : plan.toRemove) {
    if (int sig = pendingInterrupt()) stopForSignal(sig, -1, true);
    EntryInfo info = disk().stat(path);
    if (info.kind != EntryKind::kRegular || info.size != 0) continue;
    if (!disk().remove(path)) return fail("Could not remove " + shown(path));
    disk().syncDirectory(folderOf(path));
    ++*removed;
  }
  return Step();
}

std::string counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The steps up to the plan; a refusal or failure ends there.
Step lookUp(const JournalContents& j, bool dryRun, Plan* plan) {
  std::set<std::string> repairable;
  Step s = readBbs(j, plan, &repairable);
  if (s.status >= 0) return s;
  s = checkFiles(j, dryRun, repairable, plan);
  if (s.status >= 0) return s;
  return planRestore(j, plan);
}

int say(const Step& s) {
  sayLine(s.line);
  if (s.later) sayLine("A later repair over the same files? Undo its journal first (the newest first), then this one.");
  return s.status;
}

}  // namespace

void sayLine(const std::string& line) {
  std::string s = line + "\n";
  writeStandardOutput(s.data(), s.size());
}

std::string shown(const std::string& hostPath) { return shownHostText(hostPath); }

std::string resolvedPath(const JournalHeader& header, const std::string& recorded) {
  bool absolute = !recorded.empty() && (recorded[0] == '/' || recorded[0] == '\\' ||
                                        (recorded.size() >= 2 && recorded[1] == ':'));
  if (absolute || header.currentFolder.empty()) return recorded;
  std::string folder = header.currentFolder;
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + recorded;
}

UndoFinding lookAtJournal(const JournalContents& j) {
  UndoFinding finding;
  if (!j.hasHeader) return finding;
  Plan plan;
  Step s = j.ownAlone ? lookUp(j, true, &plan) : refuse("the journal belongs to another user, or others may write it");
  if (s.status >= 0) {
    finding.kind = UndoFinding::kRefused;
    finding.line = s.line;
    return finding;
  }
  finding.kind = plan.ranges > 0 || !plan.toRemove.empty() ? UndoFinding::kUndoable : UndoFinding::kUndone;
  return finding;
}

int undoJournal(const std::string& journalPath, const JournalContents& j, bool dryRun) {
  auto finish = [&](int status) {
    if (dryRun && status == 0) sayLine("Dry run: no file was changed.");
    return status;
  };
  if (!j.hasHeader) {
    sayLine("Nothing to undo: the files already hold their old bytes.");
    return finish(0);
  }
  // A journal another user could have written says nothing to be trusted.
  if (!j.ownAlone)
    return say(refuse("the journal " + shown(journalPath) + " belongs to another user, or others may write it"));
  Plan plan;
  std::set<std::string> repairable;
  Step s = readBbs(j, &plan, &repairable);
  if (s.status >= 0) return say(s);
  s = checkFiles(j, dryRun, repairable, &plan);
  if (s.status >= 0) return say(s);
  if (!dryRun) {
    s = lockBbs(plan);
    if (s.status >= 0) return say(s);
  }
  s = planRestore(j, &plan);
  if (s.status >= 0) return say(s);
  if (plan.ranges == 0 && plan.toRemove.empty()) {
    sayLine("Nothing to undo: the files already hold their old bytes.");
    return finish(0);
  }
  s = lookAtHolders(plan);
  if (s.status >= 0) return say(s);
  if (dryRun) {
    sayLine("Would restore " + counted(plan.ranges, "range", "ranges") + " in " +
            counted(static_cast<size_t>(plan.filesToWrite), "file", "files") + "; would remove " +
            counted(plan.toRemove.size(), "created file", "created files") + ".");
    return finish(0);
  }
  bool wroteAny = false;
  s = writeBack(j, &plan, &wroteAny);
  if (s.status >= 0) return say(s);
  int removed = 0;
  s = removeCreated(plan, &removed);
  if (s.status >= 0) return say(s);
  ignoreInterrupts();
  sayLine("Restored " + counted(plan.ranges, "range", "ranges") + " in " +
          counted(static_cast<size_t>(plan.filesToWrite), "file", "files") + "; removed " +
          counted(static_cast<size_t>(removed), "created file", "created files") + ".");
  return 0;
}
