#include "common/record_file.h"

#include <algorithm>
#include <cstring>

#include "common/dos_path.h"
#include "common/host_text.h"
#include "common/platform.h"

namespace {

const size_t kWindowSize = 64 * 1024;
// Changed bytes closer than this go down in one write.
const size_t kWriteGap = kWindowSize;

RecordFile* gOpenFiles = nullptr;
bool gDryRun = false;

std::string inCapitals(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(foldLetter(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

RecordFile::~RecordFile() { close(); }

void RecordFile::setDryRun(bool dryRun) { gDryRun = dryRun; }

void RecordFile::link() {
  next_ = gOpenFiles;
  prev_ = nullptr;
  if (gOpenFiles) gOpenFiles->prev_ = this;
  gOpenFiles = this;
}

void RecordFile::unlink() {
  if (prev_) prev_->next_ = next_;
  else gOpenFiles = next_;
  if (next_) next_->prev_ = prev_;
  next_ = prev_ = nullptr;
}

void RecordFile::flushAll() {
  for (RecordFile* f = gOpenFiles; f; f = f->next_) {
    if (!f->flushWindow()) f->loseWrite();
  }
}

void RecordFile::openForReading(const std::string& dosPath) { openWith(dosPath, false); }
void RecordFile::openForUpdate(const std::string& dosPath) { openWith(dosPath, true); }

void RecordFile::openWith(const std::string& dosPath, bool forUpdate) {
  if (open_) return;  // a record file is opened once
  open_ = true;
  forUpdate_ = forUpdate;
  link();
  HostPath where = findHostPath(dosPath);
  if (!where.directoryFound) {
    broken_ = true;
    return;
  }
  if (where.exists) {
    handle_ = disk().open(where.full(), forUpdate);
  } else if (!forUpdate) {
    handle_ = -1;
  } else if (gDryRun) {
    phantom_ = disk().canCreateIn(where.directory);
    if (phantom_) return;
  } else {
    handle_ = disk().create(where.directory + inCapitals(where.name));
    if (handle_ >= 0) noteCreatedFile(where.directory, inCapitals(where.name));
  }
  if (handle_ < 0) broken_ = true;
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
    if (!flushWindow()) {
      loseWrite();
      return;
    }
    fillWindow(std::max(kWindowSize, size));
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

void RecordFile::fillWindow(size_t want) {
  window_.resize(want);
  windowStart_ = position_;
  size_t got = 0;
  while (got < want && position_ >= 0) {
    long n = disk().read(handle_, position_ + static_cast<int64_t>(got), window_.data() + got, want - got);
    if (n <= 0) break;  // the end of the file, or an error: both end the reading
    got += static_cast<size_t>(n);
  }
  window_.resize(got);
  if (gDryRun) applyHeld();
}

void RecordFile::writeRecord(const void* buffer, size_t size) {
  if (failed_ || broken_ || !open_) return;
  if (!forUpdate_) {
    failed_ = true;
    return;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  if (position_ >= windowStart_ && position_ + static_cast<int64_t>(size) <= windowEnd) {
    // Only the bytes that differ from the file as this process sees it are
    // marked for writing: a record written back unchanged costs nothing.
    uint8_t* at = window_.data() + (position_ - windowStart_);
    position_ += static_cast<int64_t>(size);
    if (size == 0 || std::memcmp(at, in, size) == 0) return;
    size_t first = 0, last = size - 1;
    while (at[first] == in[first]) ++first;
    while (at[last] == in[last]) --last;
    std::memcpy(at + first, in + first, last + 1 - first);
    size_t begin = static_cast<size_t>(at - window_.data()) + first;
    size_t end = static_cast<size_t>(at - window_.data()) + last + 1;
    // A dry run keeps the changed bytes themselves, so that its memory
    // grows with the changes, not with the file.
    const size_t gap = gDryRun ? 0 : kWriteGap;
    if (!dirty_.empty() && begin <= dirty_.back().second + gap && end >= dirty_.back().first) {
      dirty_.back().first = std::min(dirty_.back().first, begin);
      dirty_.back().second = std::max(dirty_.back().second, end);
    } else {
      dirty_.emplace_back(begin, end);
    }
    return;
  }
  if (!flushWindow()) {
    loseWrite();
    return;
  }
  window_.clear();  // the window may hold bytes this write replaces
  if (gDryRun) {
    for (size_t i = 0; i < size; ++i) held_[position_ + static_cast<int64_t>(i)] = in[i];
  } else if (position_ < 0 ||
             disk().write(handle_, position_, in, size) != static_cast<long>(size)) {
    loseWrite();
    return;
  }
  position_ += static_cast<int64_t>(size);
}

void RecordFile::close() {
  if (!open_) return;
  if (!flushWindow()) loseWrite();
  if (handle_ >= 0) {
    if (!disk().close(handle_) && forUpdate_) loseWrite();
    handle_ = -1;
  }
  open_ = false;
  unlink();
  window_.clear();
  window_.shrink_to_fit();
  held_.clear();
}

bool RecordFile::flushWindow() {
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.swap(dirty_);
  for (const auto& r : ranges) {
    const int64_t at = windowStart_ + static_cast<int64_t>(r.first);
    const size_t length = r.second - r.first;
    if (gDryRun) {
      for (size_t i = 0; i < length; ++i) held_[at + static_cast<int64_t>(i)] = window_[r.first + i];
    } else if (disk().write(handle_, at, window_.data() + r.first, length) != static_cast<long>(length)) {
      return false;
    }
  }
  return true;
}

void RecordFile::applyHeld() {
  const int64_t windowEnd = windowStart_ + static_cast<int64_t>(window_.size());
  for (auto it = held_.lower_bound(windowStart_); it != held_.end() && it->first < windowEnd; ++it)
    window_[static_cast<size_t>(it->first - windowStart_)] = it->second;
}

void RecordFile::loseWrite() {
  lostWrite_ = atEnd_ = failed_ = true;
  dirty_.clear();
}
