/*
 * Writes and reads the undo journal, which keeps the old and new bytes of changes to data files.
 * The writer packs checked entries into groups, each closed by a 'G' entry, and counts a group as
 * written only once it is synced. The reader takes a group whole or not at all, and tells a
 * journal cut short at its end from one damaged in the middle. Writing runs from openUndoJournal
 * through the change calls to journalClose, with the handle, end offset and file ids kept in
 * JournalWriter. What the builders lay out must match what parseHeader and takeEntry expect.
 */
#include "common/undo_journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "common/coding.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t crcUpdate(uint32_t crc, const uint8_t* bytes, size_t size) {
  uLong c = crc;
  // zlib takes at most a uInt at a time.
  while (size > 0) {
    uInt chunk = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    c = crc32(c, bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(c);
}
uint32_t crcOf(const uint8_t* bytes, size_t size) {
  return crcUpdate(static_cast<uint32_t>(crc32(0L, Z_NULL, 0)), bytes, size);
}

// A text is its length in four bytes, low byte first, then its bytes with no terminator: "AB" is
// 02 00 00 00 41 42.
void putText(Bytes& out, const std::string& s) {
  appendLe32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Appends one framed entry to out.
void appendEntry(Bytes& out, char kind, const uint8_t* body, size_t size) {
  // Nine bytes of frame come first: the kind, the body's length, and a check of those five bytes.
  // After the body comes a check of frame and body together, so a body of 14 bytes makes an entry
  // of 27. The body must not lie inside out, which may move as it grows.
  size_t start = out.size();
  out.push_back(static_cast<uint8_t>(kind));
  appendLe32(out, static_cast<uint32_t>(size));
  appendLe32(out, crcOf(out.data() + start, 5));
  out.insert(out.end(), body, body + size);
  appendLe32(out, crcOf(out.data() + start, out.size() - start));
}

// Closes the group that starts at groupStart in out with its 'G' entry.
void closeGroup(Bytes& out, size_t groupStart, uint32_t entries) {
  // The sums cover the bytes from groupStart up to here, so they have to be taken before the 'G'
  // entry itself is added. readGroup compares the same three values.
  Bytes body;
  appendLe32(body, entries);
  appendLe32(body, static_cast<uint32_t>(out.size() - groupStart));
  appendLe32(body, crcOf(out.data() + groupStart, out.size() - groupStart));
  appendEntry(out, kJournalGroupEnd, body.data(), body.size());
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Makes a deferred journal now.
bool makeJournal(JournalWriter& j);

// Writes the group at the journal's end and syncs it.  False (and the
// journal broken) on failure.
bool appendAndSync(JournalWriter& j, const Bytes& group) {
  // One failure breaks the journal for good: later groups are refused, so nothing can be added
  // behind a group that may be half written.
  if (j.broken) return false;
  if (j.deferred && !makeJournal(j)) {
    j.broken = true;
    return false;
  }
  OwnRights own;
  long n = disk().write(j.handle, j.end, group.data(), group.size());
  if (n != static_cast<long>(group.size()) || !disk().sync(j.handle)) {
    j.broken = true;
    return false;
  }
  // Moves on only after the whole group is written and synced. A short write counts as a failure.
  j.end += static_cast<int64_t>(group.size());
  return true;
}

// The n-th name of a numbered journal: "NAME-n.undo" from "NAME.undo".
std::string numberedName(const std::string& path, int n) {
  // "run.undo" becomes "run-2.undo" for n = 2, and a path that does not end in ".undo" gets "-2"
  // at its end. The first try uses the path as it is.
  if (n <= 1) return path;
  const size_t dot = path.rfind(".undo");
  if (dot == std::string::npos || dot + 5 != path.size()) return path + "-" + std::to_string(n);
  return path.substr(0, dot) + "-" + std::to_string(n) + ".undo";
}

bool makeJournal(JournalWriter& j) {
  j.deferred = false;
  OwnRights own;
  int h = -1;
  // Kept aside because pathAsGiven is replaced on each try. Numbering from the last try would pile
  // up suffixes.
  const std::string base = j.pathAsGiven;
  for (int n = 1; n <= (j.numbered ? 1000 : 1); ++n) {
    j.pathAsGiven = numberedName(base, n);
    h = disk().create(j.pathAsGiven);
    // Stops at the first file created, or when creating failed although nothing has that name. In
    // the second case the name was not the obstacle, and another number would not help.
    if (h >= 0 || disk().stat(j.pathAsGiven).kind == EntryKind::kMissing) break;
  }
  if (h < 0) return false;
  const std::string folder = folderOf(j.pathAsGiven);
  long n = disk().write(h, 0, j.headerGroup.data(), j.headerGroup.size());
  // The header and the folder's entry for the new file must both be on disk before the journal
  // counts as made. Otherwise the file is removed again, so that no journal without a whole header
  // stays behind.
  if (n != static_cast<long>(j.headerGroup.size()) || !disk().sync(h) || !disk().syncDirectory(folder)) {
    disk().close(h);
    disk().remove(j.pathAsGiven);
    disk().syncDirectory(folder);
    return false;
  }
  j.handle = h;
  j.end = static_cast<int64_t>(j.headerGroup.size());
  j.identity = disk().identity(h);
  j.headerGroup.clear();
  j.headerGroup.shrink_to_fit();
  return true;
}

// The id of a data file in the journal, and whether it is new.
uint32_t fileId(JournalWriter& j, const std::string& hostPath, bool* isNew) {
  // Ids are handed out in order from 0, by the number of files already known. A new file is not
  // noted here: the caller does that once the group naming it is on disk.
  for (const auto& f : j.fileIds)
    if (f.first == hostPath) {
      *isNew = false;
      return f.second;
    }
  *isNew = true;
  return static_cast<uint32_t>(j.fileIds.size());
}

}  // namespace

std::vector<uint8_t> journalEntry(char kind, const std::vector<uint8_t>& body) {
  Bytes out;
  appendEntry(out, kind, body.data(), body.size());
  return out;
}

// The entries must already be framed, as journalEntry returns them. An empty list still gives a
// closed group, but the reader refuses a group without entries.
std::vector<uint8_t> journalGroup(const std::vector<std::vector<uint8_t>>& entries) {
  Bytes out;
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  closeGroup(out, 0, static_cast<uint32_t>(entries.size()));
  return out;
}

std::vector<uint8_t> journalHeaderGroup(const JournalHeader& h) {
  Bytes body(kJournalMagic, kJournalMagic + kJournalMagicSize);
  putText(body, h.program);
  putText(body, h.version);
  putText(body, h.dateTime);
  putText(body, h.currentFolder);
  putText(body, h.statusPath);
  // BBS unset and BBS set to an empty text are different settings, so a flag goes first and the
  // text follows only when it is set.
  body.push_back(h.settings.bbsSet ? 1 : 0);
  if (h.settings.bbsSet) putText(body, h.settings.bbs);
  uint32_t drives = 0;
  for (int i = 0; i < 26; ++i) drives += h.settings.driveSet[i] ? 1 : 0;
  // The number of drives set comes before them, as unset letters are skipped. With only C and E
  // set, that is 2, then 'C' and its text, then 'E' and its text.
  appendLe32(body, drives);
  for (int i = 0; i < 26; ++i) {
    if (!h.settings.driveSet[i]) continue;
    body.push_back(static_cast<uint8_t>('A' + i));
    putText(body, h.settings.drive[i]);
  }
  appendLe32(body, static_cast<uint32_t>(h.words.size()));
  for (const std::string& w : h.words) putText(body, w);
  Bytes group;
  appendEntry(group, kJournalHeader, body.data(), body.size());
  closeGroup(group, 0, 1);
  return group;
}

JournalOpen checkUndoJournal(const std::string& path) {
  OwnRights own;
  // Only asks the disk and opens nothing: kOpened here means that the name is free and the folder
  // would take a new file.
  if (disk().stat(path).kind != EntryKind::kMissing) return JournalOpen::kExists;
  return disk().canCreateIn(folderOf(path)) ? JournalOpen::kOpened : JournalOpen::kFailed;
}

JournalOpen openUndoJournal(JournalWriter& j, const std::string& path, const JournalHeader& header,
                            bool deferred) {
  j = JournalWriter();
  j.pathAsGiven = path;
  j.headerGroup = journalHeaderGroup(header);
  // Checked before anything is created. The reader relies on this limit when it decides whether a
  // journal of zero bytes is a header that was never written.
  if (j.headerGroup.size() > kJournalMaxHeader) return JournalOpen::kFailed;
  j.active = true;
  // Nothing touches the disk yet. The first group written makes the file through appendAndSync, so
  // a run without changes leaves no journal.
  if (deferred) {
    // A journal of the user's own folder takes the next free name then.
    j.deferred = j.numbered = true;
    return JournalOpen::kOpened;
  }
  {
    OwnRights own;
    if (disk().stat(path).kind != EntryKind::kMissing) {
      j.active = false;
      return JournalOpen::kExists;
    }
  }
  if (!makeJournal(j)) {
    j.active = false;
    OwnRights own;
    // Looks again, because a file of that name may have appeared between the first look and the
    // attempt to create it.
    return disk().stat(path).kind != EntryKind::kMissing ? JournalOpen::kExists : JournalOpen::kFailed;
  }
  return JournalOpen::kOpened;
}

// Returns true for an active journal only when the old and new bytes are synced, so a caller that
// waits for it before writing the data file can have the change undone. Without an active journal
// it returns true at once. The old and new bytes of a range must both be r.length long.
bool journalWindow(JournalWriter& j, const std::string& hostPath, const JournalRange* ranges, size_t count) {
  if (!j.active) return true;
  if (count == 0) return !j.broken;
  Bytes group, body;
  bool isNew = false;
  const uint32_t id = fileId(j, hostPath, &isNew);
  uint32_t entries = 0;
  // The entry naming the file shares a group with its first ranges, so a reader never meets ranges
  // whose id is unknown because the journal was cut between them.
  if (isNew) {
    appendLe32(body, id);
    body.insert(body.end(), hostPath.begin(), hostPath.end());
    appendEntry(group, kJournalFile, body.data(), body.size());
    ++entries;
  }
  for (size_t i = 0; i < count; ++i) {
    const JournalRange& r = ranges[i];
    body.clear();
    appendLe32(body, id);
    appendLe64(body, static_cast<uint64_t>(r.offset));
    // A range of two bytes has a body of 16: the id at 0, the offset at 4, the old bytes at 12 and
    // the new ones at 14. No length is stored, as the reader halves what follows byte 12.
    body.insert(body.end(), r.oldBytes, r.oldBytes + r.length);
    body.insert(body.end(), r.newBytes, r.newBytes + r.length);
    appendEntry(group, kJournalRange, body.data(), body.size());
    ++entries;
  }
  closeGroup(group, 0, entries);
  if (!appendAndSync(j, group)) return false;
  // Only now is the id in use. Had the group failed, noting it earlier would leave an id the
  // journal never explains.
  if (isNew) j.fileIds.emplace_back(hostPath, id);
  j.changes += static_cast<long long>(count);
  return true;
}

// Withdraws ranges that were journaled but did not reach the data file. Nothing is erased: a
// further entry lists their offsets and lengths, and the reader marks the ranges that match both
// exactly. The caller therefore has to pass them cut as journalWindow got them.
bool journalUnwritten(JournalWriter& j, const std::string& hostPath, const JournalRange* ranges, size_t count) {
  if (!j.active || count == 0) return true;
  bool isNew = false;
  const uint32_t id = fileId(j, hostPath, &isNew);
  if (isNew) return true;  // nothing of it was journaled
  Bytes body, group;
  appendLe32(body, id);
  appendLe32(body, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    appendLe64(body, static_cast<uint64_t>(ranges[i].offset));
    appendLe32(body, static_cast<uint32_t>(ranges[i].length));
  }
  appendEntry(group, kJournalUnwritten, body.data(), body.size());
  closeGroup(group, 0, 1);
  if (!appendAndSync(j, group)) return false;
  j.changes -= static_cast<long long>(count);
  return true;
}

bool journalCreated(JournalWriter& j, const std::string& hostPath) {
  if (!j.active) return true;
  Bytes group;
  appendEntry(group, kJournalCreated, reinterpret_cast<const uint8_t*>(hostPath.data()), hostPath.size());
  closeGroup(group, 0, 1);
  if (!appendAndSync(j, group)) return false;
  ++j.changes;
  return true;
}

bool journalStillThere(JournalWriter& j) {
  if (!j.active || j.deferred || j.handle < 0) return true;
  OwnRights own;
  // An open handle outlives its name, so two things are asked: whether the file still has a link,
  // and whether the path still leads to this same file and not to another put in its place.
  return disk().linkCount(j.handle) > 0 && disk().stat(j.pathAsGiven).identity == j.identity;
}

bool journalClose(JournalWriter& j, const char* outcome) {
  if (!j.active) return true;
  bool ok = false;
  if (j.deferred) {
    // Never made: the run changed nothing.
    j.active = false;
    return !j.broken;
  }
  if (!j.broken) {
    Bytes group;
    std::string text = outcome ? outcome : "";
    appendEntry(group, kJournalEnd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    closeGroup(group, 0, 1);
    ok = appendAndSync(j, group);
  }
  {
    OwnRights own;
    disk().close(j.handle);
  }
  j.handle = -1;
  j.active = false;
  // True only when the end entry was written and synced. A journal that broke earlier is still
  // closed, but gets no end entry.
  return ok;
}

// ---- Reading ----

namespace {

// The journal's bytes, read a piece at a time.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t size() const = 0;
  // Bytes [at, at + n) into out; false when they cannot be read.
  virtual bool read(int64_t at, size_t n, uint8_t* out) = 0;
};

class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  int64_t size() const override { return static_cast<int64_t>(size_); }
  bool read(int64_t at, size_t n, uint8_t* out) override {
    if (at < 0 || static_cast<uint64_t>(at) + n > size_) return false;
    // An empty body may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(out, bytes_ + at, n);
    return true;
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
};

class FileSource : public Source {
 public:
  FileSource(int handle, int64_t size) : handle_(handle), size_(size) {}
  int64_t size() const override { return size_; }
  bool read(int64_t at, size_t n, uint8_t* out) override {
    // With bytes 0 to 65535 in the buffer, a read of 100 at 65500 takes 36 from it, loads the
    // piece that starts at 65536 and takes the other 64 from there.
    while (n > 0) {
      // Served from the last piece read when it holds them.
      if (at >= bufStart_ && at < bufStart_ + static_cast<int64_t>(buf_.size())) {
        size_t k = std::min(n, static_cast<size_t>(bufStart_ + static_cast<int64_t>(buf_.size()) - at));
        std::memcpy(out, buf_.data() + (at - bufStart_), k);
        out += k;
        at += static_cast<int64_t>(k);
        n -= k;
        continue;
      }
      buf_.resize(kPiece);
      bufStart_ = at;
      size_t got = 0;
      // One read may return less than asked, so it goes on until the piece is full or the file
      // ends.
      while (got < kPiece) {
        long r = disk().read(handle_, at + static_cast<int64_t>(got), buf_.data() + got, kPiece - got);
        if (r < 0) {
          failed_ = true;
          buf_.clear();
          return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      buf_.resize(got);
      // The file ended before the bytes asked for. This returns false without setting failed_,
      // which is kept for errors of the disk.
      if (got == 0) return false;
    }
    return true;
  }
  bool failed() const { return failed_; }

 private:
  static const size_t kPiece = 64 * 1024;
  int handle_;
  int64_t size_;
  Bytes buf_;
  int64_t bufStart_ = 0;
  bool failed_ = false;
};

struct Entry {
  int64_t at = 0;
  char kind = 0;
  Bytes body;
  int64_t next = 0;  // where the entry after it begins
};

enum class Read { kWhole, kShort, kBad };

// Reads the entry at at.  kShort: it runs past the end of the journal;
// kBad: a check is wrong or it is larger than any entry is.
Read readEntry(Source& src, int64_t at, Entry* e, uint32_t* groupCrc) {
  const int64_t size = src.size();
  uint8_t frame[kJournalFrameSize];
  if (size - at < static_cast<int64_t>(kJournalFrameSize)) return Read::kShort;
  if (!src.read(at, kJournalFrameSize, frame)) return Read::kBad;
  // The frame's own check is tested before the length in it is used. A damaged length could
  // otherwise ask for a huge body or make the entry look cut short.
  if (crcOf(frame, 5) != decodeLe32(frame + 5)) return Read::kBad;
  const uint32_t n = decodeLe32(frame + 1);
  if (n > kJournalMaxBody) return Read::kBad;
  if (size - at - static_cast<int64_t>(kJournalFrameSize) < static_cast<int64_t>(n) + static_cast<int64_t>(kJournalCheckSize))
    return Read::kShort;
  e->body.resize(n);
  uint8_t check[kJournalCheckSize];
  if (!src.read(at + static_cast<int64_t>(kJournalFrameSize), n, e->body.data()) ||
      !src.read(at + static_cast<int64_t>(kJournalFrameSize + n), kJournalCheckSize, check))
    return Read::kBad;
  uint32_t crc = crcUpdate(crcOf(frame, kJournalFrameSize), e->body.data(), n);
  if (crc != decodeLe32(check)) return Read::kBad;
  e->at = at;
  e->kind = static_cast<char>(frame[0]);
  e->next = at + static_cast<int64_t>(kJournalFrameSize + n + kJournalCheckSize);
  // Adds the entry's bytes exactly as they lie in the journal, frame and checks included, since
  // closeGroup summed the same bytes. An entry that is not whole leaves the sum as it was.
  if (groupCrc) {
    *groupCrc = crcUpdate(*groupCrc, frame, kJournalFrameSize);
    *groupCrc = crcUpdate(*groupCrc, e->body.data(), n);
    *groupCrc = crcUpdate(*groupCrc, check, kJournalCheckSize);
  }
  return Read::kWhole;
}

// Reads the group that begins at at into entries (the 'G' left out).
// kWhole when it is whole; otherwise badAt is the entry that failed.
Read readGroup(Source& src, int64_t at, std::vector<Entry>* entries, int64_t* next, int64_t* badAt) {
  entries->clear();
  uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  int64_t pos = at;
  for (;;) {
    Entry e;
    // The sum without the entry about to be read. If that entry is the 'G', this is the value it
    // holds, as it does not cover itself.
    uint32_t before = crc;
    Read r = readEntry(src, pos, &e, &crc);
    if (r != Read::kWhole) {
      *badAt = pos;
      return r;
    }
    if (e.kind == kJournalGroupEnd) {
      // Two entries of 27 bytes need a 'G' that says 2 entries and 54 bytes, with the check of
      // those 54. A group with no entries is refused too.
      if (e.body.size() != kJournalGroupEndBody || decodeLe32(e.body.data()) != entries->size() ||
          decodeLe32(e.body.data() + 4) != static_cast<uint64_t>(pos - at) ||
          decodeLe32(e.body.data() + 8) != before || entries->empty()) {
        *badAt = pos;
        return Read::kBad;
      }
      *next = e.next;
      return Read::kWhole;
    }
    if (entries->size() >= (1u << 20)) {
      *badAt = pos;
      return Read::kBad;
    }
    pos = e.next;
    entries->push_back(std::move(e));
  }
}

// Whether a whole group begins anywhere in [from, end of the journal).
bool wholeGroupFrom(Source& src, int64_t from) {
  const int64_t size = src.size();
  std::vector<Entry> entries;
  uint8_t kind = 0;
  // Tries byte after byte, because after a damaged entry its length cannot tell where the next one
  // begins. The test of the kind avoids a full read at most offsets. The header's kind is left
  // out, as it belongs only at the start.
  for (int64_t q = from; q + static_cast<int64_t>(kJournalFrameSize) <= size; ++q) {
    if (!src.read(q, 1, &kind)) return false;
    if (kind != kJournalFile && kind != kJournalRange && kind != kJournalUnwritten && kind != kJournalCreated &&
        kind != kJournalEnd)
      continue;
    int64_t next = 0, bad = 0;
    if (readGroup(src, q, &entries, &next, &bad) == Read::kWhole) return true;
  }
  return false;
}

// True also when nothing is left from that offset on. Zeros to the end are a tail that got its
// length but not its bytes.
bool allZeroFrom(Source& src, int64_t from) {
  uint8_t buf[4096];
  const int64_t size = src.size();
  for (int64_t at = from; at < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(sizeof buf, size - at));
    if (!src.read(at, n, buf)) return false;
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != 0) return false;
    at += static_cast<int64_t>(n);
  }
  return true;
}

// Reads the texts and numbers of a body in order; false when one runs
// past the end.
struct BodyReader {
  const uint8_t* p;
  size_t left;
  bool text(std::string* out) {
    uint32_t n = 0;
    // A text that does not fit has already used up its length field, so the caller must give up at
    // the first false.
    if (!number(&n) || left < n) return false;
    out->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
  }
  bool number(uint32_t* out) {
    if (left < 4) return false;
    *out = decodeLe32(p);
    p += 4;
    left -= 4;
    return true;
  }
  bool number64(uint64_t* out) {
    if (left < 8) return false;
    *out = decodeLe64(p);
    p += 8;
    left -= 8;
    return true;
  }
  bool byte(uint8_t* out) {
    if (left < 1) return false;
    *out = *p++;
    --left;
    return true;
  }
};

// A host path a journal may name: absolute, no control byte, no "." or
// ".." component.
bool acceptablePath(const std::string& path, bool absoluteOnly) {
  if (path.empty()) return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (absoluteOnly && path[0] != '/' && !(hostPathsHaveDrives() && (drive || path[0] == '\\'))) return false;
  size_t start = 0;
  // Runs one step past the last character, so the final component is tested as well. "/bbs/../x"
  // is refused for its "..", while "/bbs/a..b" passes, since only a whole component counts.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || (hostPathsHaveDrives() && path[i] == '\\')) {
      std::string part = path.substr(start, i - start);
      if (part == "." || part == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

bool parseHeader(const uint8_t* body, size_t size, JournalHeader* h) {
  if (size < kJournalMagicSize) return false;
  h->magic.assign(reinterpret_cast<const char*>(body), kJournalMagicSize);
  const bool first = h->magic == kJournalMagicFirst;
  if (!first && h->magic != kJournalMagic) return false;
  // Reads the fields in the order journalHeaderGroup writes them. The first layout has no settings
  // between the status path and the words, and its paths are not tested here.
  BodyReader r{body + kJournalMagicSize, size - kJournalMagicSize};
  uint32_t count = 0;
  if (!r.text(&h->program) || !r.text(&h->version) || !r.text(&h->dateTime) || !r.text(&h->currentFolder) ||
      !r.text(&h->statusPath))
    return false;
  h->settings = PathSettings();
  h->settings.currentFolder = h->currentFolder;
  if (!first) {
    uint8_t set = 0;
    if (!r.byte(&set) || set > 1) return false;
    h->settings.bbsSet = set == 1;
    if (set && !r.text(&h->settings.bbs)) return false;
    uint32_t drives = 0;
    if (!r.number(&drives) || drives > 26) return false;
    for (uint32_t i = 0; i < drives; ++i) {
      uint8_t letter = 0;
      std::string value;
      if (!r.byte(&letter) || letter < 'A' || letter > 'Z' || !r.text(&value)) return false;
      h->settings.driveSet[letter - 'A'] = true;
      h->settings.drive[letter - 'A'] = value;
    }
    if (!acceptablePath(h->statusPath, true) || !acceptablePath(h->currentFolder, true)) return false;
  }
  if (!r.number(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string w;
    if (!r.text(&w)) return false;
    h->words.push_back(w);
  }
  // Bytes left over mean that the body is not laid out as expected, so the header is refused.
  return r.left == 0;
}

// What the reader keeps while it goes.
struct Reading {
  JournalContents c;
  std::map<uint32_t, size_t> ids;  // file id -> index into c.files
  bool firstLayout = false;
};

// Takes one whole entry after the header; false when it makes no sense
// where it stands (damage).
bool takeEntry(Reading& rd, const Entry& e) {
  JournalContents& c = rd.c;
  const uint8_t* body = e.body.data();
  const size_t n = e.body.size();
  if (!c.outcome.empty()) return false;  // nothing follows the end
  switch (e.kind) {
    case kJournalFile: {
      // An id may be given only once. A second file under it would make the ranges that use it
      // ambiguous.
      if (n < 4 || rd.ids.count(decodeLe32(body))) return false;
      std::string path(reinterpret_cast<const char*>(body + 4), n - 4);
      if (!acceptablePath(path, !rd.firstLayout)) return false;
      rd.ids[decodeLe32(body)] = c.files.size();
      c.files.push_back(path);
      return true;
    }
    case kJournalRange: {
      if (n < 12 || (n - 12) % 2 != 0) return false;
      auto id = rd.ids.find(decodeLe32(body));
      int64_t offset = static_cast<int64_t>(decodeLe64(body + 4));
      // The offset is stored unsigned, so one with its top bit set turns negative here and is
      // refused.
      if (id == rd.ids.end() || offset < 0) return false;
      JournalChange ch;
      ch.kind = JournalChange::kRange;
      ch.file = id->second;
      ch.offset = offset;
      size_t len = (n - 12) / 2;
      ch.oldBytes.assign(body + 12, body + 12 + len);
      ch.newBytes.assign(body + 12 + len, body + 12 + 2 * len);
      c.changes.push_back(std::move(ch));
      return true;
    }
    case kJournalUnwritten: {
      if (rd.firstLayout) return false;
      BodyReader r{body, n};
      uint32_t idValue = 0, count = 0;
      // The size must match the count exactly, 12 bytes for each range. That is why the reads in
      // the loop need no test of their own.
      if (!r.number(&idValue) || !r.number(&count) || r.left != static_cast<size_t>(count) * 12) return false;
      auto id = rd.ids.find(idValue);
      if (id == rd.ids.end()) return false;
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t offset = 0;
        uint32_t length = 0;
        r.number64(&offset);
        r.number(&length);
        // The latest range of that place, not yet passed over.
        for (size_t k = c.changes.size(); k-- > 0;) {
          JournalChange& ch = c.changes[k];
          if (ch.kind == JournalChange::kRange && ch.file == id->second && !ch.unwritten &&
              ch.offset == static_cast<int64_t>(offset) && ch.oldBytes.size() == length) {
            ch.unwritten = true;
            break;
          }
        }
      }
      return true;
    }
    case kJournalCreated: {
      std::string path(reinterpret_cast<const char*>(body), n);
      if (!acceptablePath(path, !rd.firstLayout)) return false;
      JournalChange ch;
      ch.kind = JournalChange::kCreated;
      ch.createdPath = path;
      c.changes.push_back(std::move(ch));
      return true;
    }
    case kJournalEnd:
      c.outcome.assign(reinterpret_cast<const char*>(body), n);
      // An empty text is refused because a non-empty outcome is what marks the journal as ended.
      return !c.outcome.empty();
    default:
      return false;
  }
}

JournalContents damagedAt(Reading& rd, int64_t at) {
  // The changes read before the damage stay in the result, next to the offset where it was found.
  rd.c.damaged = true;
  rd.c.damagedAt = at;
  return rd.c;
}

// The first layout: entries one after another, no groups.
JournalContents parseFirstLayout(Source& src, Reading& rd, int64_t pos) {
  const int64_t size = src.size();
  while (pos < size) {
    if (allZeroFrom(src, pos) || size - pos < static_cast<int64_t>(kJournalFrameSize)) {
      rd.c.incompleteTail = true;
      return rd.c;
    }
    Entry e;
    Read r = readEntry(src, pos, &e, nullptr);
    if (r == Read::kShort) {
      rd.c.incompleteTail = true;
      return rd.c;
    }
    // Without groups, each entry counts as soon as it is read. One that runs past the end is a cut
    // tail, while one with a wrong check or out of place is damage.
    if (r == Read::kBad || e.kind == kJournalHeader || !takeEntry(rd, e)) return damagedAt(rd, pos);
    pos = e.next;
  }
  return rd.c;
}

JournalContents parse(Source& src) {
  Reading rd;
  const int64_t size = src.size();
  if (size == 0 || (size <= static_cast<int64_t>(kJournalMaxHeader) && allZeroFrom(src, 0))) {
    // The header never reached the disk: the run changed nothing.
    rd.c.incompleteTail = true;
    return rd.c;
  }
  // The header: its own group, or the first entry of the first layout.
  Entry head;
  // Read as a single entry first, since only its magic tells which layout follows. In the grouped
  // layout the same bytes are then read again as a group.
  if (readEntry(src, 0, &head, nullptr) != Read::kWhole || head.kind != kJournalHeader ||
      !parseHeader(head.body.data(), head.body.size(), &rd.c.header))
    return damagedAt(rd, 0);
  rd.c.hasHeader = true;
  if (rd.c.header.magic == kJournalMagicFirst) {
    rd.firstLayout = true;
    return parseFirstLayout(src, rd, head.next);
  }
  std::vector<Entry> entries;
  int64_t pos = 0, next = 0, bad = 0;
  if (readGroup(src, 0, &entries, &next, &bad) != Read::kWhole || entries.size() != 1) {
    rd.c.hasHeader = false;
    return damagedAt(rd, 0);
  }
  pos = next;
  while (pos < size) {
    Read r = readGroup(src, pos, &entries, &next, &bad);
    if (r == Read::kWhole) {
      // Entries are taken only after their whole group has passed its checks, so a group cut short
      // adds none of its changes.
      for (const Entry& e : entries)
        if (e.kind == kJournalHeader || !takeEntry(rd, e)) return damagedAt(rd, e.at);
      pos = next;
      continue;
    }
    // Not whole: cut short, unless a whole group follows somewhere.
    if (allZeroFrom(src, pos) || !wholeGroupFrom(src, pos + 1)) {
      rd.c.incompleteTail = true;
      return rd.c;
    }
    return damagedAt(rd, bad);
  }
  return rd.c;
}

}  // namespace

JournalContents parseUndoJournal(const uint8_t* bytes, size_t size) {
  MemorySource src(bytes, size);
  return parse(src);
}

bool readUndoJournal(const std::string& path, JournalContents* contents) {
  OwnRights own;
  int h = disk().open(path, false);
  if (h < 0) return false;
  // The size, from the end of the file as a read finds it.
  EntryInfo info = disk().stat(path);
  // What is not a regular file counts as empty, which parse reports as an incomplete tail.
  int64_t size = info.kind == EntryKind::kRegular ? info.size : 0;
  bool ok = true;
  const bool ownAlone = disk().ownAlone(h);
  try {
    FileSource src(h, size);
    *contents = parse(src);
    contents->ownAlone = ownAlone;
    // The parser sees a failed read as a bad entry. Asking the source keeps a disk error from
    // being reported as a damaged journal.
    ok = !src.failed();
  } catch (const std::bad_alloc&) {
    // Caught here so that the handle below is still closed when a journal is too large for memory.
    ok = false;
  }
  disk().close(h);
  return ok;
}
