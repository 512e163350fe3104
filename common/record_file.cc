#include "common/record_file.h"

#include <algorithm>
#include <cstring>

namespace {

const size_t kWindowSize = 64 * 1024;
// Changed bytes closer than this are one range of the journal and of the
// check: the bytes between them are checked and written unchanged.
const size_t kJoinGap = 8;
// Ranges closer than this go down in one write; every byte between them
// was checked just before.
const size_t kWriteGap = 16384;

// The first position from `from` on where a and b differ, or size.
size_t firstDifference(const uint8_t* a, const uint8_t* b, size_t from, size_t size) {
  size_t i = from;
  for (; i + 8 <= size; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  for (; i < size; ++i)
    if (a[i] != b[i]) return i;
  return size;
}

}  // namespace

RecordFile::~RecordFile() { close(); }

void RecordFile::link() {
  next_ = files_->open;
  prev_ = nullptr;
  if (files_->open) files_->open->prev_ = this;
  files_->open = this;
}

void RecordFile::unlink() {
  if (prev_) prev_->next_ = next_;
  else if (files_->open == this) files_->open = next_;
  if (next_) next_->prev_ = prev_;
  next_ = prev_ = nullptr;
}

std::vector<const RecordFile*> flushOpenFiles(FileSet& files) {
  std::vector<const RecordFile*> newlyTroubled;
  for (RecordFile* f = files.open; f; f = f->next_) {
    const bool before = f->troubled();
    if (!before) f->flushWindow();
    if (!f->syncWritten() || (!before && f->troubled())) {
      if (!before) newlyTroubled.push_back(f);
    }
  }
  return newlyTroubled;
}

std::vector<const RecordFile*> openFiles(const FileSet& files) {
  std::vector<const RecordFile*> out;
  for (const RecordFile* f = files.open; f; f = f->next_) out.push_back(f);
  return out;
}

void RecordFile::trouble(bool* which) {
  *which = true;
  atEnd_ = failed_ = true;
  // Nothing more of this window is written: what it shows stays unwritten.
  for (const Dirty& d : dirty_) unwrittenShown_ += d.shown;
  dirty_.clear();
}

void RecordFile::noteLostWrite() {
  // A file already in other trouble keeps that trouble first; the lost
  // write is reported after it.
  if (troubled()) lostWrite_ = true;
  else trouble(&lostWrite_);
}

void RecordFile::openForReading(FileSet& files, const std::string& dosPath, size_t hostPrefix) {
  openWith(files, dosPath, hostPrefix, false);
}
void RecordFile::openForUpdate(FileSet& files, const std::string& dosPath) { openWith(files, dosPath, 0, true); }

void RecordFile::openWith(FileSet& files, const std::string& dosPath, size_t hostPrefix, bool forUpdate) {
  if (open_) return;  // a record file is opened once
  files_ = &files;
  open_ = true;
  forUpdate_ = forUpdate;
  dosPath_ = dosPath;
  hostPrefix_ = hostPrefix;
  link();
  HostPath where = findHostPath(*files.paths, dosPath, hostPrefix);
  if (!where.directoryFound) {
    openFailure_ = where.failure;
    broken_ = true;
    return;
  }
  hostDirectory_ = where.directory;
  hostPath_ = where.full();
  if (where.exists) {
    handle_ = disk().open(hostPath_, forUpdate);
    if (handle_ == kHandleInUse) inUse_ = true;
  } else if (forUpdate) {
    // The lookup gives the name to create: 8.3, in capitals, as the folder
    // can take it.
    hostPath_ = where.directory + where.name;
    if (files.observer && !files.observer->beforeCreate(*this, hostPath_)) {
      stopped_ = broken_ = true;
      return;
    }
    handle_ = disk().create(hostPath_);
    if (handle_ >= 0) {
      created_ = true;
      noteCreatedFile(*files.paths, where.directory, where.name);
    }
  } else {
    openFailure_ = where.failure;
  }
  if (handle_ < 0) {
    if (!openFailure_.any()) openFailure_ = disk().lastFailure();
    handle_ = -1;
    broken_ = true;
    return;
  }
  identity_ = disk().identity(handle_);
  files.opened.push_back(FileSet::Opened{dosPath_, identity_});
  if (files.observer && !files.observer->opened(*this)) stopped_ = atEnd_ = failed_ = true;
}

void RecordFile::seekTo(int64_t position) {
  if (broken_) {
    failed_ = true;
    return;
  }
  position_ = position;
}

void RecordFile::readRecord(void* buffer, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (atEnd_ || failed_ || broken_ || !open_) {
    std::memset(out, 0, size);
    return;
  }
  int64_t windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  if (position_ < windowStart_ || position_ + static_cast<int64_t>(size) > windowEnd) {
    // The window moves to start at this record, so that the record and its
    // write-back lie inside it.
    if (!flushWindow()) {
      std::memset(out, 0, size);
      return;
    }
    fillWindow(std::max(kWindowSize, size), size);
    windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  }
  size_t available = position_ >= windowStart_ && position_ < windowEnd
                         ? static_cast<size_t>(windowEnd - position_)
                         : 0;
  size_t n = std::min(size, available);
  if (n > 0) std::memcpy(out, window_.data() + (position_ - windowStart_), n);
  position_ += static_cast<int64_t>(n);
  if (n < size) {
    std::memset(out + n, 0, size - n);
    atEnd_ = failed_ = true;
  }
}

void RecordFile::fillWindow(size_t want, size_t need) {
  window_.resize(want);
  windowStart_ = position_;
  size_t got = 0;
  bool aheadFailed = false;
  while (got < want && position_ >= 0) {
    // After a failed read-ahead only the record itself is asked for.
    const size_t ask = aheadFailed ? need - got : want - got;
    long n = disk().read(handle_, position_ + static_cast<int64_t>(got), window_.data() + got, ask);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (aheadFailed && got >= need) break;
      continue;
    }
    if (n == 0) break;  // the end of the file
    if (got >= need) break;  // the record is whole: the read-ahead counts for nothing
    if (aheadFailed) {
      readError_ = true;
      atEnd_ = failed_ = true;
      break;
    }
    aheadFailed = true;
  }
  window_.resize(got);
  origin_.resize(got);  // filled only where bytes change
}

void RecordFile::saveOrigin(size_t begin, size_t end) {
  if (end > begin) std::memcpy(origin_.data() + begin, window_.data() + begin, end - begin);
}

void RecordFile::markChanged(size_t begin, size_t end, int shown) {
  if (!dirty_.empty() && begin >= dirty_.back().begin) {
    Dirty& back = dirty_.back();
    if (begin <= back.end + kJoinGap) {
      if (end > back.end) {
        saveOrigin(back.end, end);
        back.end = end;
      }
      back.shown += shown;
      return;
    }
    saveOrigin(begin, end);
    dirty_.push_back(Dirty{begin, end, shown});
    return;
  }
  // Out of order (a caller that writes backwards): insert and join, and
  // save the bytes that no range held before.
  std::vector<Dirty> before = dirty_;
  dirty_.push_back(Dirty{begin, end, shown});
  std::sort(dirty_.begin(), dirty_.end(), [](const Dirty& a, const Dirty& b) { return a.begin < b.begin; });
  std::vector<Dirty> joined;
  for (const Dirty& r : dirty_) {
    if (!joined.empty() && r.begin <= joined.back().end + kJoinGap) {
      joined.back().end = std::max(joined.back().end, r.end);
      joined.back().shown += r.shown;
    } else {
      joined.push_back(r);
    }
  }
  size_t b = 0;
  for (const Dirty& r : joined) {
    size_t at = r.begin;
    for (; b < before.size() && before[b].end <= r.end; ++b) {
      saveOrigin(at, before[b].begin);
      at = before[b].end;
    }
    saveOrigin(at, r.end);
  }
  dirty_.swap(joined);
}

void RecordFile::writeRecord(const void* buffer, size_t size, int shown) {
  if (failed_ || broken_ || !open_ || !forUpdate_) {
    if (open_ && !broken_ && !forUpdate_) failed_ = true;
    unwrittenShown_ += shown;
    return;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  if (position_ < windowStart_ || position_ + static_cast<int64_t>(size) > windowEnd) {
    // A record not read just before: its old bytes are read first, so the
    // write goes through the same check as any other.
    if (!flushWindow()) {
      unwrittenShown_ += shown;
      return;
    }
    fillWindow(std::max(kWindowSize, size), size);
    windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
    if (failed_) {
      unwrittenShown_ += shown;
      return;
    }
    if (position_ + static_cast<int64_t>(size) > windowEnd) {
      unwrittenShown_ += shown;
      trouble(&lostWrite_);  // the file would grow: never
      return;
    }
  }
  // Only the bytes that differ from the file as this process sees it are
  // marked for writing: a record written back unchanged costs nothing.
  // Runs of changed bytes far apart are ranges of their own; the shown
  // changes go with the first.
  uint8_t* at = window_.data() + (position_ - windowStart_);
  const size_t base = static_cast<size_t>(at - window_.data());
  position_ += static_cast<int64_t>(size);
  size_t j = firstDifference(at, in, 0, size);
  while (j < size) {
    const size_t begin = j;
    size_t end = j + 1;
    for (size_t k = j + 1; k < size && k - end < kJoinGap; ++k)
      if (at[k] != in[k]) end = k + 1;
    markChanged(base + begin, base + end, shown);
    shown = 0;
    std::memcpy(at + begin, in + begin, end - begin);
    j = firstDifference(at, in, end, size);
  }
}

// 0: the file holds what this run read there; 1: other bytes (or fewer);
// 2: the read failed.
int RecordFile::checkRange(size_t firstRange, size_t lastRange) {
  const size_t first = dirty_[firstRange].begin, last = dirty_[lastRange].end;
  const size_t length = last - first;
  if (check_.size() < length) check_.resize(length);
  size_t got = 0;
  const int64_t at = windowStart_ + static_cast<int64_t>(first);
  while (got < length) {
    long n = disk().read(handle_, at + static_cast<int64_t>(got), check_.data() + got, length - got);
    if (n < 0) return 2;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // What this run read: the saved bytes inside the changed ranges, the
  // window itself between them.
  bool same = got == length;
  size_t p = first;
  for (size_t r = firstRange; same && r <= lastRange; ++r) {
    const size_t b = dirty_[r].begin, e = dirty_[r].end;
    same = std::memcmp(check_.data() + (p - first), window_.data() + p, b - p) == 0 &&
           std::memcmp(check_.data() + (b - first), origin_.data() + b, e - b) == 0;
    p = e;
  }
  return same ? 0 : 1;
}

bool RecordFile::flushWindow() {
  if (troubled()) return false;
  if (dirty_.empty()) return true;
  // The observer (the journal) takes the whole window first.
  ranges_.clear();
  for (const Dirty& r : dirty_)
    ranges_.push_back(JournalRange{windowStart_ + static_cast<int64_t>(r.begin), origin_.data() + r.begin,
                                   window_.data() + r.begin, r.end - r.begin});
  WriteObserver* observer = files_->observer;
  if (observer && !observer->beforeWindow(*this, ranges_.data(), ranges_.size())) {
    trouble(&stopped_);
    return false;
  }
  // Ranges closer than kWriteGap go down as one write, the unchanged bytes
  // between them included.  Each write is checked right before it is
  // made: the file must still hold what this run read over every byte of
  // it, and the path must still name the file this run opened (asked
  // after the bytes, so that a file renamed over the path while the bytes
  // were read again is seen).
  writes_.clear();
  for (size_t i = 0; i < dirty_.size();) {
    size_t j = i;
    while (j + 1 < dirty_.size() && dirty_[j + 1].begin <= dirty_[j].end + kWriteGap) ++j;
    writes_.emplace_back(i, j);
    i = j + 1;
  }
  for (size_t w = 0; w < writes_.size(); ++w) {
    const size_t firstRange = writes_[w].first, lastRange = writes_[w].second;
    bool* why = nullptr;
    bool attempted = false;
    int check = 0;
    if (observer && !observer->beforeWrite(*this)) {
      why = &stopped_;
    } else if ((check = checkRange(firstRange, lastRange)) == 2) {
      why = &readError_;
    } else if (check == 1 || disk().stat(hostPath_).identity != identity_) {
      why = &changedElsewhere_;
    } else {
      const size_t first = dirty_[firstRange].begin, last = dirty_[lastRange].end;
      const long length = static_cast<long>(last - first);
      wrote_ = true;
      synced_ = false;
      attempted = true;
      if (disk().write(handle_, windowStart_ + static_cast<int64_t>(first), window_.data() + first,
                       static_cast<size_t>(length)) != length)
        why = &lostWrite_;
    }
    if (why) {
      // The ranges never tried are not in the file; a write that failed
      // half way may be, in part.
      const size_t notTried = attempted ? lastRange + 1 : firstRange;
      if (observer && notTried < ranges_.size())
        observer->notWritten(*this, ranges_.data() + notTried, ranges_.size() - notTried);
      dirty_.erase(dirty_.begin(), dirty_.begin() + static_cast<long>(firstRange));
      trouble(why);
      return false;
    }
  }
  // The file now holds the window as it stands.
  dirty_.clear();
  return true;
}

bool RecordFile::syncWritten() {
  if (handle_ < 0 || synced_ || !(wrote_ || created_)) return true;
  synced_ = true;
  bool ok = disk().sync(handle_);
  if (ok && created_) ok = disk().syncDirectory(hostDirectory_);
  if (!ok) noteLostWrite();
  return ok;
}

void RecordFile::close() {
  if (!open_) return;
  flushWindow();
  if (handle_ >= 0) {
    syncWritten();
    if (!disk().close(handle_) && (wrote_ || created_)) noteLostWrite();
    handle_ = -1;
  }
  open_ = false;
  unlink();
  window_.release();
  origin_.release();
  check_.release();
}
