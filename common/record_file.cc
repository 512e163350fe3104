#include "common/record_file.h"

#include <algorithm>
#include <cstring>

#include "common/dos_path.h"
#include "common/host_text.h"

namespace {

const size_t kWindowSize = 64 * 1024;
// Changed bytes closer than this are one range of the journal and of the
// check: the bytes between them are checked and written unchanged.
const size_t kJoinGap = 8;
// Ranges closer than this go down in one write; every byte between them
// was checked just before.
const size_t kWriteGap = 4096;

RecordFile* gOpenFiles = nullptr;
bool gDryRun = false;
bool gWouldChange = false;
void (*gOpenCheck)(const RecordFile&) = nullptr;
std::vector<RecordFile::Opened> gOpened;

std::string inCapitals(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(foldLetter(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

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
    hostPath_ = where.directory + inCapitals(where.name);
    if (journalActive() && !journalCreated(hostPath_)) {
      journalFailed_ = broken_ = true;
      return;
    }
    handle_ = disk().create(hostPath_);
    if (handle_ >= 0) {
      created_ = true;
      noteCreatedFile(where.directory, inCapitals(where.name));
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
  std::memset(out, 0, size);
  if (atEnd_ || failed_ || broken_ || !open_) return;
  if (phantom_) {
    if (size > 0) atEnd_ = failed_ = true;
    return;
  }
  int64_t windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  if (position_ < windowStart_ || position_ + static_cast<int64_t>(size) > windowEnd) {
    // The window moves to start at this record, so that the record and its
    // write-back lie inside it.
    if (!flushWindow()) return;
    fillWindow(std::max(kWindowSize, size), size);
    windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  }
  size_t available = position_ >= windowStart_ && position_ < windowEnd
                         ? static_cast<size_t>(windowEnd - position_)
                         : 0;
  size_t n = std::min(size, available);
  if (n > 0) std::memcpy(out, window_.data() + (position_ - windowStart_), n);
  position_ += static_cast<int64_t>(n);
  if (n < size) atEnd_ = failed_ = true;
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
  if (gDryRun) {
    applyHeld();
  } else {
    original_.assign(window_.begin(), window_.end());
  }
}

void RecordFile::markChanged(size_t begin, size_t end) {
  if (!dirty_.empty() && begin >= dirty_.back().first) {
    if (begin <= dirty_.back().second + kJoinGap) {
      dirty_.back().second = std::max(dirty_.back().second, end);
      return;
    }
    dirty_.emplace_back(begin, end);
    return;
  }
  // Out of order (a caller that writes backwards): insert and join.
  dirty_.emplace_back(begin, end);
  std::sort(dirty_.begin(), dirty_.end());
  std::vector<std::pair<size_t, size_t>> joined;
  for (const auto& r : dirty_) {
    if (!joined.empty() && r.first <= joined.back().second + kJoinGap)
      joined.back().second = std::max(joined.back().second, r.second);
    else
      joined.push_back(r);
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
  size_t j = 0;
  while (j < size) {
    if (at[j] == in[j]) {
      ++j;
      continue;
    }
    const size_t begin = j;
    size_t end = j + 1;
    for (size_t k = j + 1; k < size && k - end < kJoinGap; ++k)
      if (at[k] != in[k]) end = k + 1;
    markChanged(base + begin, base + end);
    std::memcpy(at + begin, in + begin, end - begin);
    j = end;
  }
}

bool RecordFile::checkRange(size_t first, size_t last) {
  const size_t length = last - first;
  check_.resize(length);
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
  if (got < length || std::memcmp(check_.data(), original_.data() + first, length) != 0) {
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
  // The file must still hold what this run read over every byte about to
  // be written, and the path must still name the file this run opened:
  // asked after the bytes, right before the write, so that a file renamed
  // over the path while the bytes were read again is seen.
  if (!checkRange(dirty_.front().first, dirty_.back().second)) return false;
  if (disk().stat(hostPath_).identity != identity_) {
    trouble(&changedElsewhere_);
    return false;
  }
  if (journalActive()) {
    journalRanges_.clear();
    for (const auto& r : dirty_)
      journalRanges_.push_back(JournalRange{windowStart_ + static_cast<int64_t>(r.first),
                                            original_.data() + r.first, window_.data() + r.first,
                                            r.second - r.first});
    if (!journalRanges(hostPath_, journalRanges_.data(), journalRanges_.size())) {
      trouble(&journalFailed_);
      return false;
    }
  }
  size_t i = 0;
  while (i < dirty_.size()) {
    size_t j = i;
    while (j + 1 < dirty_.size() && dirty_[j + 1].first <= dirty_[j].second + kWriteGap) ++j;
    const size_t first = dirty_[i].first, last = dirty_[j].second;
    const long length = static_cast<long>(last - first);
    wrote_ = true;
    synced_ = false;
    if (disk().write(handle_, windowStart_ + static_cast<int64_t>(first), window_.data() + first,
                     static_cast<size_t>(length)) != length) {
      trouble(&lostWrite_);
      return false;
    }
    std::memcpy(original_.data() + first, window_.data() + first, static_cast<size_t>(length));
    i = j + 1;
  }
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
  window_.clear();
  window_.shrink_to_fit();
  original_.clear();
  original_.shrink_to_fit();
  check_.clear();
  check_.shrink_to_fit();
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
