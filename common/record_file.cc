#include "common/record_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/dos_path.h"

namespace {

const size_t kWindowSize = 64 * 1024;
// Changed bytes closer than this are one range of the journal and of the
// check: the bytes between them are checked and written unchanged.
const size_t kJoinGap = 8;
// Ranges closer than this go down in one write; every byte between them
// was checked just before.
const size_t kWriteGap = 16384;

RecordFile* gOpenFiles = nullptr;
bool gDryRun = false;
bool gWouldChange = false;
void (*gOpenCheck)(const RecordFile&) = nullptr;
std::vector<RecordFile::Opened> gOpened;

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

// Window memory released by closed files, for the next ones: at most two
// files are open at a time, each with three buffers.
struct SpareBlock {
  uint8_t* bytes;
  size_t room;
};
SpareBlock gSpare[6];
size_t gSpareCount = 0;

}  // namespace

void WindowBuffer::resize(size_t n) {
  if (n > room) {
    release();
    if (gSpareCount > 0) {
      const SpareBlock spare = gSpare[--gSpareCount];
      bytes = spare.bytes;
      room = spare.room;
    }
    if (n > room) {
      std::free(bytes);
      bytes = static_cast<uint8_t*>(std::malloc(n));
      if (!bytes) throw std::bad_alloc();
      room = n;
    }
  }
  length = n;
}

void WindowBuffer::release() {
  if (bytes && gSpareCount < sizeof gSpare / sizeof gSpare[0])
    gSpare[gSpareCount++] = SpareBlock{bytes, room};
  else
    std::free(bytes);
  bytes = nullptr;
  length = room = 0;
}

RecordFile::~RecordFile() { close(); }

void RecordFile::setDryRun(bool dryRun) {
  gDryRun = dryRun;
  gWouldChange = false;
}
bool RecordFile::wouldChange() { return gWouldChange; }
void RecordFile::setOpenCheck(void (*check)(const RecordFile&)) { gOpenCheck = check; }
const std::vector<RecordFile::Opened>& RecordFile::openedFiles() { return gOpened; }

void RecordFile::link() {
  next_ = gOpenFiles;
  prev_ = nullptr;
  if (gOpenFiles) gOpenFiles->prev_ = this;
  gOpenFiles = this;
}

void RecordFile::unlink() {
  if (prev_) prev_->next_ = next_;
  else if (gOpenFiles == this) gOpenFiles = next_;
  if (next_) next_->prev_ = prev_;
  next_ = prev_ = nullptr;
}

std::vector<const RecordFile*> RecordFile::flushAll() {
  std::vector<const RecordFile*> newlyTroubled;
  for (RecordFile* f = gOpenFiles; f; f = f->next_) {
    const bool before = f->troubled();
    if (!before) f->flushWindow();
    if (!f->syncWritten() || (!before && f->troubled())) {
      if (!before) newlyTroubled.push_back(f);
    }
  }
  return newlyTroubled;
}

void RecordFile::trouble(bool* which) {
  *which = true;
  atEnd_ = failed_ = true;
  dirty_.clear();  // nothing more of this window is written
}

void RecordFile::noteLostWrite() {
  // A file already in other trouble keeps that trouble first; the lost
  // write is reported after it.
  if (troubled()) lostWrite_ = true;
  else trouble(&lostWrite_);
}

void RecordFile::openForReading(const std::string& dosPath, size_t hostPrefix) {
  openWith(dosPath, hostPrefix, false);
}
void RecordFile::openForUpdate(const std::string& dosPath) { openWith(dosPath, 0, true); }

void RecordFile::openWith(const std::string& dosPath, size_t hostPrefix, bool forUpdate) {
  if (open_) return;  // a record file is opened once
  open_ = true;
  forUpdate_ = forUpdate;
  dosPath_ = dosPath;
  hostPrefix_ = hostPrefix;
  link();
  HostPath where = findHostPath(dosPath, hostPrefix);
  if (!where.directoryFound) {
    broken_ = true;
    return;
  }
  hostDirectory_ = where.directory;
  hostPath_ = where.full();
  if (where.exists) {
    handle_ = disk().open(hostPath_, forUpdate);
    if (handle_ == kHandleInUse) inUse_ = true;
  } else if (!forUpdate) {
    handle_ = -1;
  } else if (gDryRun) {
    phantom_ = disk().canCreateIn(where.directory);
    if (phantom_) {
      gWouldChange = true;
      return;
    }
  } else {
    // The lookup gives the name to create: 8.3, in capitals, as the folder
    // can take it.
    hostPath_ = where.directory + where.name;
    if (journalActive() && !journalCreated(hostPath_)) {
      journalFailed_ = broken_ = true;
      return;
    }
    handle_ = disk().create(hostPath_);
    if (handle_ >= 0) {
      created_ = true;
      noteCreatedFile(where.directory, where.name);
    }
  }
  if (handle_ < 0) {
    handle_ = -1;
    broken_ = true;
    return;
  }
  identity_ = disk().identity(handle_);
  gOpened.push_back(Opened{dosPath_, identity_});
  // A file this run has just created is held by no one.
  if (gOpenCheck && !created_) gOpenCheck(*this);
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
  if (atEnd_ || failed_ || broken_ || !open_ || phantom_) {
    std::memset(out, 0, size);
    if (phantom_ && !atEnd_ && size > 0) atEnd_ = failed_ = true;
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
  if (gDryRun) applyHeld();
}

void RecordFile::saveOrigin(size_t begin, size_t end) {
  if (end > begin) std::memcpy(origin_.data() + begin, window_.data() + begin, end - begin);
}

void RecordFile::markChanged(size_t begin, size_t end) {
  if (!dirty_.empty() && begin >= dirty_.back().first) {
    std::pair<size_t, size_t>& back = dirty_.back();
    if (begin <= back.second + kJoinGap) {
      if (end > back.second) {
        saveOrigin(back.second, end);
        back.second = end;
      }
      return;
    }
    saveOrigin(begin, end);
    dirty_.emplace_back(begin, end);
    return;
  }
  // Out of order (a caller that writes backwards): insert and join, and
  // save the bytes that no range held before.
  std::vector<std::pair<size_t, size_t>> before = dirty_;
  dirty_.emplace_back(begin, end);
  std::sort(dirty_.begin(), dirty_.end());
  std::vector<std::pair<size_t, size_t>> joined;
  for (const auto& r : dirty_) {
    if (!joined.empty() && r.first <= joined.back().second + kJoinGap)
      joined.back().second = std::max(joined.back().second, r.second);
    else
      joined.push_back(r);
  }
  size_t b = 0;
  for (const auto& r : joined) {
    size_t at = r.first;
    for (; b < before.size() && before[b].second <= r.second; ++b) {
      saveOrigin(at, before[b].first);
      at = before[b].second;
    }
    saveOrigin(at, r.second);
  }
  dirty_.swap(joined);
}

void RecordFile::writeRecord(const void* buffer, size_t size) {
  if (failed_ || broken_ || !open_) return;
  if (!forUpdate_) {
    failed_ = true;
    return;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  if (position_ < windowStart_ || position_ + static_cast<int64_t>(size) > windowEnd) {
    // A record not read just before: its old bytes are read first, so the
    // write goes through the same check as any other.
    if (!flushWindow()) return;
    fillWindow(std::max(kWindowSize, size), size);
    windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
    if (failed_) return;
    if (position_ + static_cast<int64_t>(size) > windowEnd) {
      trouble(&lostWrite_);  // the file would grow: never
      return;
    }
  }
  // Only the bytes that differ from the file as this process sees it are
  // marked for writing: a record written back unchanged costs nothing.
  // Runs of changed bytes far apart are ranges of their own.
  uint8_t* at = window_.data() + (position_ - windowStart_);
  const size_t base = static_cast<size_t>(at - window_.data());
  position_ += static_cast<int64_t>(size);
  size_t j = firstDifference(at, in, 0, size);
  while (j < size) {
    const size_t begin = j;
    size_t end = j + 1;
    for (size_t k = j + 1; k < size && k - end < kJoinGap; ++k)
      if (at[k] != in[k]) end = k + 1;
    markChanged(base + begin, base + end);
    std::memcpy(at + begin, in + begin, end - begin);
    j = firstDifference(at, in, end, size);
  }
}

bool RecordFile::checkRange(size_t firstRange, size_t lastRange) {
  const size_t first = dirty_[firstRange].first, last = dirty_[lastRange].second;
  const size_t length = last - first;
  if (check_.size() < length) check_.resize(length);
  size_t got = 0;
  const int64_t at = windowStart_ + static_cast<int64_t>(first);
  while (got < length) {
    long n = disk().read(handle_, at + static_cast<int64_t>(got), check_.data() + got, length - got);
    if (n < 0) {
      trouble(&readError_);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // What this run read: the saved bytes inside the changed ranges, the
  // window itself between them.
  bool same = got == length;
  size_t p = first;
  for (size_t r = firstRange; same && r <= lastRange; ++r) {
    const size_t b = dirty_[r].first, e = dirty_[r].second;
    same = std::memcmp(check_.data() + (p - first), window_.data() + p, b - p) == 0 &&
           std::memcmp(check_.data() + (b - first), origin_.data() + b, e - b) == 0;
    p = e;
  }
  if (!same) {
    trouble(&changedElsewhere_);
    return false;
  }
  return true;
}

bool RecordFile::flushWindow() {
  if (troubled()) return false;
  if (dirty_.empty()) return true;
  if (gDryRun) {
    for (const auto& r : dirty_)
      holdRange(windowStart_ + static_cast<int64_t>(r.first), window_.data() + r.first, r.second - r.first);
    gWouldChange = true;
    dirty_.clear();
    return true;
  }
  // Ranges closer than kWriteGap go down as one write, the unchanged
  // bytes between them included.  The file must still hold what this run
  // read over every byte of every write, and the path must still name the
  // file this run opened: asked after the bytes, right before the writes,
  // so that a file renamed over the path while the bytes were read again
  // is seen.
  writes_.clear();
  for (size_t i = 0; i < dirty_.size();) {
    size_t j = i;
    while (j + 1 < dirty_.size() && dirty_[j + 1].first <= dirty_[j].second + kWriteGap) ++j;
    writes_.emplace_back(i, j);
    i = j + 1;
  }
  for (const auto& w : writes_)
    if (!checkRange(w.first, w.second)) return false;
  if (disk().stat(hostPath_).identity != identity_) {
    trouble(&changedElsewhere_);
    return false;
  }
  if (journalActive()) {
    journalRanges_.clear();
    for (const auto& r : dirty_)
      journalRanges_.push_back(JournalRange{windowStart_ + static_cast<int64_t>(r.first),
                                            origin_.data() + r.first, window_.data() + r.first,
                                            r.second - r.first});
    if (!journalRanges(hostPath_, journalRanges_.data(), journalRanges_.size())) {
      trouble(&journalFailed_);
      return false;
    }
  }
  for (const auto& w : writes_) {
    const size_t first = dirty_[w.first].first, last = dirty_[w.second].second;
    const long length = static_cast<long>(last - first);
    wrote_ = true;
    synced_ = false;
    if (disk().write(handle_, windowStart_ + static_cast<int64_t>(first), window_.data() + first,
                     static_cast<size_t>(length)) != length) {
      trouble(&lostWrite_);
      return false;
    }
  }
  // The file now holds the window as it stands.
  dirty_.clear();
  return true;
}

bool RecordFile::syncWritten() {
  if (gDryRun || handle_ < 0 || synced_ || !(wrote_ || created_)) return true;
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
  held_.clear();
}

void RecordFile::holdRange(int64_t at, const uint8_t* bytes, size_t length) {
  if (length == 0) return;
  int64_t begin = at, end = at + static_cast<int64_t>(length);
  // Join every held range that overlaps or touches [begin, end).
  auto it = held_.upper_bound(begin);
  if (it != held_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + static_cast<int64_t>(prev->second.size()) >= begin) it = prev;
  }
  std::vector<uint8_t> merged;
  int64_t mergedStart = begin;
  while (it != held_.end() && it->first <= end) {
    const int64_t s = it->first, e = s + static_cast<int64_t>(it->second.size());
    if (s < mergedStart) mergedStart = s;
    if (e > end) end = e;
    if (merged.empty()) merged.resize(static_cast<size_t>(end - mergedStart));
    else merged.resize(static_cast<size_t>(end - mergedStart));
    std::memcpy(merged.data() + (s - mergedStart), it->second.data(), it->second.size());
    it = held_.erase(it);
  }
  merged.resize(static_cast<size_t>(end - mergedStart));
  std::memcpy(merged.data() + (begin - mergedStart), bytes, length);
  held_[mergedStart] = std::move(merged);
}

void RecordFile::applyHeld() {
  const int64_t windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  auto it = held_.upper_bound(windowStart_);
  if (it != held_.begin()) --it;
  for (; it != held_.end() && it->first < windowEnd; ++it) {
    const int64_t s = std::max(it->first, windowStart_);
    const int64_t e = std::min(it->first + static_cast<int64_t>(it->second.size()), windowEnd);
    if (s < e)
      std::memcpy(window_.data() + (s - windowStart_), it->second.data() + (s - it->first), static_cast<size_t>(e - s));
  }
}
