/*
 * Builds checksummed entries in memory, appends them to one open file with a sync after each
 * write, and parses a journal image back into its parts. The writing side shares one process-wide
 * state: openUndoJournal resets it and writes the header, journalRanges and journalCreated add
 * entries while it is active, and journalClose ends it. After a failed write or sync, later
 * appends fail at once. The parser uses none of that state and walks the bytes from the front.
 * Writer and parser each spell out the body layouts, so a change to one needs the same change to
 * the other.
 */
#include "common/undo_journal.h"

#include <zlib.h>

#include <map>

#include "common/platform.h"

namespace {

const char kMagic[] = "CVUNDO01";
const size_t kMagicSize = 8;
const size_t kFrameSize = 9;   // kind, length, frame check
const size_t kCheckSize = 4;   // the entry's check after the body

using Bytes = std::vector<uint8_t>;

uint32_t crcOf(const uint8_t* bytes, size_t size) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  while (size > 0) {
    uInt chunk = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    c = crc32(c, bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(c);
}

void putLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putLe64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t le32(const uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

void putText(Bytes& out, const std::string& s) {
  putLe32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Appends one framed entry to out.
void appendEntry(Bytes& out, char kind, const uint8_t* body, size_t size) {
  // out may already hold earlier entries, as in journalRanges, so both checks count from this
  // entry's own first byte. A 3-byte body adds 9 + 3 + 4 = 16 bytes.
  size_t start = out.size();
  out.push_back(static_cast<uint8_t>(kind));
  putLe32(out, static_cast<uint32_t>(size));
  putLe32(out, crcOf(out.data() + start, 5));
  out.insert(out.end(), body, body + size);
  // The sum is taken before its own bytes are appended, so it covers the frame, the frame check
  // and the body.
  putLe32(out, crcOf(out.data() + start, out.size() - start));
}

// Keeps the trailing separator: "a/b" gives "a/", and a bare name gives an empty string.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The one journal of the process.
struct Journal {
  bool active = false;
  bool broken = false;  // a write or sync failed: no more entries
  int handle = -1;
  int64_t end = 0;      // where the next entry goes
  std::string pathAsGiven;
  // Ids already written in an 'F' entry, by host path.
  std::map<std::string, uint32_t> fileIds;
  long long changes = 0;
};
Journal gJournal;

// Writes the entries at the journal's end and syncs them.  False (and the
// journal broken) on failure.
bool appendAndSync(const Bytes& entries) {
  Journal& j = gJournal;
  if (j.broken) return false;
  long n = disk().write(j.handle, j.end, entries.data(), entries.size());
  // A short write counts as a failure. The end stays where it was, so it never moves past bytes
  // that were not both written and synced.
  if (n != static_cast<long>(entries.size()) || !disk().sync(j.handle)) {
    j.broken = true;
    return false;
  }
  j.end += static_cast<int64_t>(entries.size());
  return true;
}

}  // namespace

std::vector<uint8_t> journalEntry(char kind, const std::vector<uint8_t>& body) {
  Bytes out;
  appendEntry(out, kind, body.data(), body.size());
  return out;
}

JournalOpen openUndoJournal(const std::string& pathAsGiven, const char* program,
                            const std::vector<std::string>& words, const std::string& statusHostPath,
                            bool dryRun) {
  Journal& j = gJournal;
  // An earlier journal must be closed by now, since the reset forgets its handle.
  j = Journal();
  j.pathAsGiven = pathAsGiven;
  if (disk().stat(pathAsGiven).kind != EntryKind::kMissing) return JournalOpen::kExists;
  const std::string folder = folderOf(pathAsGiven);
  // The state stays inactive here, so later journalRanges and journalCreated calls succeed without
  // writing or counting.
  if (dryRun) return disk().canCreateIn(folder) ? JournalOpen::kOpened : JournalOpen::kFailed;
  int h = disk().create(pathAsGiven);
  if (h < 0) {
    // The second look tells a file that appeared since the first stat from a create that failed
    // for another reason.
    return disk().stat(pathAsGiven).kind != EntryKind::kMissing ? JournalOpen::kExists : JournalOpen::kFailed;
  }
  Bytes body(kMagic, kMagic + kMagicSize);
  putText(body, program);
  putText(body, "1.10");
  putText(body, currentDateTime());
  putText(body, disk().currentDirectory());
  putText(body, statusHostPath);
  putLe32(body, static_cast<uint32_t>(words.size()));
  for (const std::string& w : words) putText(body, w);
  Bytes entry;
  appendEntry(entry, 'H', body.data(), body.size());
  // appendAndSync writes through the shared state, so the handle must be in place before the
  // header goes out.
  j.handle = h;
  // Syncing the folder makes the new file's name durable, not just its contents.
  bool ok = appendAndSync(entry) && disk().syncDirectory(folder);
  if (!ok) {
    disk().close(h);
    // A leftover file would make the next attempt answer kExists.
    disk().remove(pathAsGiven);
    disk().syncDirectory(folder);
    j = Journal();
    j.pathAsGiven = pathAsGiven;
    return JournalOpen::kFailed;
  }
  j.active = true;
  return JournalOpen::kOpened;
}

bool journalActive() { return gJournal.active; }

const std::string& journalPathAsGiven() { return gJournal.pathAsGiven; }

bool journalRanges(const std::string& hostPath, const JournalRange* ranges, size_t count) {
  Journal& j = gJournal;
  if (!j.active) return true;
  // Nothing to write, but a broken journal must still stop the caller.
  if (count == 0) return !j.broken;
  Bytes entries, body;
  uint32_t id;
  auto known = j.fileIds.find(hostPath);
  bool isNew = known == j.fileIds.end();
  if (isNew) {
    // Ids count up from 0 in order of first use, because the map grows by one for each file
    // recorded.
    id = static_cast<uint32_t>(j.fileIds.size());
    putLe32(body, id);
    body.insert(body.end(), hostPath.begin(), hostPath.end());
    appendEntry(entries, 'F', body.data(), body.size());
  } else {
    id = known->second;
  }
  for (size_t i = 0; i < count; ++i) {
    const JournalRange& r = ranges[i];
    body.clear();
    putLe32(body, id);
    putLe64(body, static_cast<uint64_t>(r.offset));
    // Old and new bytes have the same length, which is how the parser finds the split: 3 bytes
    // each make a body of 4 + 8 + 6 = 18, and (18 - 12) / 2 = 3.
    body.insert(body.end(), r.oldBytes, r.oldBytes + r.length);
    body.insert(body.end(), r.newBytes, r.newBytes + r.length);
    appendEntry(entries, 'R', body.data(), body.size());
  }
  if (!appendAndSync(entries)) return false;
  // The id is remembered only once its 'F' entry is on disk; a later range must not refer to an id
  // the journal lacks.
  if (isNew) j.fileIds[hostPath] = id;
  j.changes += static_cast<long long>(count);
  return true;
}

bool journalCreated(const std::string& hostPath) {
  Journal& j = gJournal;
  if (!j.active) return true;
  Bytes entry;
  appendEntry(entry, 'C', reinterpret_cast<const uint8_t*>(hostPath.data()), hostPath.size());
  if (!appendAndSync(entry)) return false;
  ++j.changes;
  return true;
}

bool journalClose(const char* outcome) {
  Journal& j = gJournal;
  if (!j.active) return true;
  bool ok = false;
  if (!j.broken) {
    Bytes entry;
    std::string text = outcome ? outcome : "";
    appendEntry(entry, 'E', reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ok = appendAndSync(entry);
  }
  // The handle is released even when the journal is broken. The path and the change count stay
  // readable afterwards.
  disk().close(j.handle);
  j.handle = -1;
  j.active = false;
  return ok;
}

long long journalChangeCount() { return gJournal.changes; }

// ---- Reading ----

namespace {

// Reads the texts of a header body in order; false when one runs past
// the end.
struct BodyReader {
  const uint8_t* p;
  size_t left;
  bool text(std::string* out) {
    if (left < 4) return false;
    uint32_t n = le32(p);
    // Compares by subtraction, which cannot wrap because left is at least 4 here; 4 + n could wrap
    // in 32 bits.
    if (left - 4 < n) return false;
    out->assign(reinterpret_cast<const char*>(p + 4), n);
    p += 4 + n;
    left -= 4 + n;
    return true;
  }
  bool number(uint32_t* out) {
    if (left < 4) return false;
    *out = le32(p);
    p += 4;
    left -= 4;
    return true;
  }
};

bool parseHeader(const uint8_t* body, size_t size, JournalHeader* h) {
  if (size < kMagicSize || std::string(reinterpret_cast<const char*>(body), kMagicSize) != kMagic) return false;
  BodyReader r{body + kMagicSize, size - kMagicSize};
  uint32_t count = 0;
  if (!r.text(&h->program) || !r.text(&h->version) || !r.text(&h->dateTime) || !r.text(&h->currentFolder) ||
      !r.text(&h->statusPath) || !r.number(&count))
    return false;
  // A huge count cannot run long: each word takes at least 4 bytes, so the loop fails once the
  // body is used up.
  for (uint32_t i = 0; i < count; ++i) {
    std::string w;
    if (!r.text(&w)) return false;
    h->words.push_back(w);
  }
  // Bytes left over after the last word make the header invalid.
  return r.left == 0;
}

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

JournalContents parseUndoJournal(const uint8_t* bytes, size_t size) {
  JournalContents c;
  std::map<uint32_t, size_t> ids;  // file id -> index into c.files
  size_t pos = 0;
  // Returns what was parsed before the bad entry along with the damage mark.
  auto damage = [&](size_t at) {
    c.damaged = true;
    c.damagedAt = static_cast<int64_t>(at);
    return c;
  };
  while (pos < size) {
    const uint8_t* e = bytes + pos;
    const size_t left = size - pos;
    // The zero test must come before the frame check: nine or more zero bytes would fail the CRC
    // and be reported as damage. For an ordinary entry it stops at the nonzero kind byte.
    if (allZero(e, left) || left < kFrameSize) {
      c.incompleteTail = true;
      return c;
    }
    // The length is used only after this check, so a corrupted length is not mistaken for a
    // cut-short entry.
    if (crcOf(e, 5) != le32(e + 5)) return damage(pos);
    const char kind = static_cast<char>(e[0]);
    const size_t n = le32(e + 1);
    // left is at least 9 here, and the second subtraction runs only when n fits, so neither can
    // wrap.
    if (left - kFrameSize < n || left - kFrameSize - n < kCheckSize) {
      c.incompleteTail = true;
      return c;
    }
    if (crcOf(e, kFrameSize + n) != le32(e + kFrameSize + n)) return damage(pos);
    const uint8_t* body = e + kFrameSize;
    // A complete entry that makes no sense where it stands is damage too.
    if ((kind == 'H') != (pos == 0) || !c.outcome.empty()) return damage(pos);
    switch (kind) {
      case 'H':
        // On failure the header may be partly filled while hasHeader stays false.
        if (!parseHeader(body, n, &c.header)) return damage(pos);
        c.hasHeader = true;
        break;
      case 'F': {
        if (n < 4 || ids.count(le32(body))) return damage(pos);
        // The size before the append is the index the new path is about to get.
        ids[le32(body)] = c.files.size();
        c.files.emplace_back(reinterpret_cast<const char*>(body + 4), n - 4);
        break;
      }
      case 'R': {
        if (n < 12 || (n - 12) % 2 != 0) return damage(pos);
        auto id = ids.find(le32(body));
        int64_t offset = static_cast<int64_t>(le64(body + 4));
        // An offset of 2^63 or more turns negative in the cast and is refused here, as is a range
        // whose file was not named earlier.
        if (id == ids.end() || offset < 0) return damage(pos);
        JournalChange ch;
        ch.kind = JournalChange::kRange;
        ch.file = id->second;
        ch.offset = offset;
        size_t len = (n - 12) / 2;
        ch.oldBytes.assign(body + 12, body + 12 + len);
        ch.newBytes.assign(body + 12 + len, body + 12 + 2 * len);
        c.changes.push_back(std::move(ch));
        break;
      }
      case 'C': {
        JournalChange ch;
        ch.kind = JournalChange::kCreated;
        ch.createdPath.assign(reinterpret_cast<const char*>(body), n);
        c.changes.push_back(std::move(ch));
        break;
      }
      case 'E':
        c.outcome.assign(reinterpret_cast<const char*>(body), n);
        // An empty outcome stands for a journal without a closing entry, so an empty 'E' body
        // cannot be accepted.
        if (c.outcome.empty()) return damage(pos);
        break;
      default:
        return damage(pos);
    }
    pos += kFrameSize + n + kCheckSize;
  }
  // An empty image also ends here, with no header and neither flag set.
  return c;
}
