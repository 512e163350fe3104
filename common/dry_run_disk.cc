/*
 * Gives out handles of its own and lays the bytes written through them over what the disk beneath
 * holds. open and create take a slot in files_ through keep, and the slot's index is the handle
 * the caller passes back. write appends bytes to store_ and notes their place in the slot's
 * ranges, which read copies over the bytes of the file. The ranges belong to the handle and go
 * with it at close, while made_, store_ and changed_ last as long as the object.
 */
#include "common/dry_run_disk.h"

#include <algorithm>
#include <cstring>

namespace {

// The separator is kept, so "DATA/USER.LST" gives "DATA/"; a bare name gives an empty string.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// Null for a negative, out-of-range or released handle. The pointer goes stale when keep grows
// files_.
DryRunDisk::File* DryRunDisk::fileOf(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= files_.size() || !files_[static_cast<size_t>(handle)].used)
    return nullptr;
  return &files_[static_cast<size_t>(handle)];
}

int DryRunDisk::keep(int beneath, const std::string& path) {
  // The lowest released slot is taken first, so a handle number comes back into use after close.
  size_t i = 0;
  while (i < files_.size() && files_[i].used) ++i;
  if (i == files_.size()) files_.emplace_back();
  files_[i] = File();
  files_[i].used = true;
  files_[i].beneath = beneath;
  files_[i].path = path;
  return static_cast<int>(i);
}

EntryInfo DryRunDisk::stat(const std::string& path) {
  // made_ is searched first, because the disk beneath knows nothing of these names.
  for (const std::string& m : made_) {
    if (m == path) {
      EntryInfo info;
      info.kind = EntryKind::kRegular;
      info.writable = true;
      return info;
    }
  }
  return inner().stat(path);
}

int DryRunDisk::open(const std::string& path, bool forUpdate) {
  for (const std::string& m : made_)
    if (m == path) return keep(-1, path);
  // The real run could open it for update; the dry run holds it for
  // reading only.
  if (forUpdate && !inner().mayOpenForUpdate(path)) return -1;
  // Opened for reading even when forUpdate is set. A negative result goes up unchanged, so
  // kHandleInUse reaches the caller.
  int h = inner().open(path, false);
  if (h < 0) return h;
  return keep(h, path);
}

int DryRunDisk::create(const std::string& path) {
  // This class's own stat also knows made_, so creating the same path twice fails the second time.
  if (stat(path).kind != EntryKind::kMissing) return -1;
  if (!inner().canCreateIn(folderOf(path))) return -1;
  made_.push_back(path);
  changed_ = true;
  return keep(-1, path);
}

long DryRunDisk::read(int handle, int64_t offset, void* buf, size_t size) {
  File* f = fileOf(handle);
  if (!f) return -1;
  long n = f->beneath < 0 ? 0 : inner().read(f->beneath, offset, buf, size);
  if (n < 0) return n;
  // The bytes written here, over what the file holds; a write past the end
  // of the file grows what reads find, as it would grow the file.
  uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(n);
  for (const Range& r : f->ranges)
    if (r.offset >= end && r.offset < static_cast<uint64_t>(offset) + size) end = std::max<uint64_t>(end, r.offset + r.length);
  end = std::min<uint64_t>(end, static_cast<uint64_t>(offset) + size);
  auto it = std::upper_bound(f->ranges.begin(), f->ranges.end(), static_cast<uint64_t>(offset),
                             [](uint64_t o, const Range& r) { return o < r.offset; });
  // upper_bound finds the first range that starts after offset, but the one before it may still
  // reach over offset: a read at 15 needs the range 10 to 20.
  if (it != f->ranges.begin()) --it;
  uint8_t* out = static_cast<uint8_t*>(buf);
  for (; it != f->ranges.end() && it->offset < end; ++it) {
    const uint64_t s = std::max<uint64_t>(it->offset, static_cast<uint64_t>(offset));
    const uint64_t e = std::min<uint64_t>(it->offset + it->length, end);
    if (s < e) std::memcpy(out + (s - static_cast<uint64_t>(offset)), store_.data() + it->at + (s - it->offset), e - s);
  }
  return static_cast<long>(end - static_cast<uint64_t>(offset));
}

long DryRunDisk::write(int handle, int64_t offset, const void* buf, size_t size) {
  File* f = fileOf(handle);
  if (!f || offset < 0) return -1;
  if (size == 0) return 0;
  changed_ = true;
  uint64_t begin = static_cast<uint64_t>(offset), end = begin + size;
  // The ranges this one meets are taken into one.
  auto first = std::lower_bound(f->ranges.begin(), f->ranges.end(), begin,
                                [](const Range& r, uint64_t o) { return r.offset + r.length < o; });
  // first is the first range that ends at or after begin, and last stops at the first that starts
  // after end, so ranges that only touch are joined too: 10 to 14 and a write of 4 bytes at 14
  // become 10 to 18.
  auto last = first;
  while (last != f->ranges.end() && last->offset <= end) ++last;
  uint64_t mergedBegin = begin, mergedEnd = end;
  if (first != last) {
    mergedBegin = std::min(mergedBegin, first->offset);
    mergedEnd = std::max(mergedEnd, (last - 1)->offset + (last - 1)->length);
  }
  // Growing the store may move it, so ranges hold positions in it and not pointers. The bytes of
  // ranges merged away stay there unused.
  const size_t at = store_.size();
  store_.resize(at + static_cast<size_t>(mergedEnd - mergedBegin));
  for (auto it = first; it != last; ++it)
    std::memcpy(store_.data() + at + (it->offset - mergedBegin), store_.data() + it->at, it->length);
  // Copied after the old bytes, so the latest write wins where they overlap.
  std::memcpy(store_.data() + at + (begin - mergedBegin), buf, size);
  Range merged{mergedBegin, static_cast<uint32_t>(mergedEnd - mergedBegin), static_cast<uint32_t>(at)};
  // erase returns the place where the merged range keeps the list sorted by offset, which the
  // binary searches here and in read rely on.
  auto pos = f->ranges.erase(first, last);
  f->ranges.insert(pos, merged);
  return static_cast<long>(size);
}

bool DryRunDisk::sync(int handle) { return fileOf(handle) != nullptr; }
bool DryRunDisk::syncDirectory(const std::string&) { return true; }

FileIdentity DryRunDisk::identity(int handle) {
  File* f = fileOf(handle);
  if (!f || f->beneath < 0) return FileIdentity();
  return inner().identity(f->beneath);
}

int64_t DryRunDisk::linkCount(int handle) {
  File* f = fileOf(handle);
  if (!f) return 0;
  return f->beneath < 0 ? 1 : inner().linkCount(f->beneath);
}

bool DryRunDisk::close(int handle) {
  File* f = fileOf(handle);
  if (!f) return false;
  bool ok = f->beneath < 0 || inner().close(f->beneath);
  *f = File();
  return ok;
}

bool DryRunDisk::remove(const std::string&) { return false; }
