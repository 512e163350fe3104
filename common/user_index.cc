#include "common/user_index.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/dos_path.h"
#include "common/host_text.h"
#include "common/platform.h"
#include "common/record_file.h"
#include "common/run_frame.h"

uint16_t compareCount = 0;

// The run's index: it lives until the process ends.
static UserIndex* gRunIndex = nullptr;

namespace {

const size_t kNameLimit = kUserEntrySize - 1;

// A name's key: a 16-bit digest of its length and folded bytes.  Equal
// names have equal keys, so an entry whose key differs is rejected without
// looking at its name; an entry whose key is equal is compared in full.
const uint32_t kDigestStart = 2166136261u;
inline uint32_t digestStep(uint32_t digest, uint8_t foldedByte) { return (digest ^ foldedByte) * 16777619u; }
inline uint16_t finishKey(uint32_t digest, size_t length) {
  digest = digestStep(digest, static_cast<uint8_t>(length));
  digest ^= digest >> 16;
  return static_cast<uint16_t>(digest);
}

uint16_t keyOf(const uint8_t* folded, size_t length) {
  uint32_t digest = kDigestStart;
  for (size_t i = 0; i < length; ++i) digest = digestStep(digest, folded[i]);
  return finishKey(digest, length);
}

// Entries are chained by the low bits of their keys, each chain in entry
// order, so that a lookup looks only at the few entries whose keys share
// those bits and meets the first equal one first.
const uint32_t kChainSlots = 4096;
inline uint32_t chainSlot(uint16_t key) { return key & (kChainSlots - 1); }

// Links every entry into its chain (after the entries were set).
void chainEntries(UserIndex* index) {
  std::memset(index->chainHeads, 0, kChainSlots * sizeof(int32_t));
  for (int32_t i = index->count; i > 0; --i) {
    const uint32_t slot = chainSlot(index->keys[i - 1]);
    index->chainNext[i - 1] = index->chainHeads[slot];
    index->chainHeads[slot] = i;
  }
  index->chained = true;
}

std::string userListPath(const RunContext& ctx) { return dataDirectory(ctx) + "USER.LST"; }

}  // namespace

UserIndex* allocateUserIndex(int32_t count) {
  if (count < 0) return nullptr;
  size_t n = static_cast<size_t>(count);
  // One block: the names, their folded copies, the keys, then the chains.
  size_t keysAt = (sizeof(UserIndex) + 2 * n * kUserEntrySize + 1) & ~size_t{1};
  size_t chainsAt = (keysAt + n * sizeof(uint16_t) + 3) & ~size_t{3};
  size_t bytes = chainsAt + (kChainSlots + n) * sizeof(int32_t);
  void* block = std::calloc(1, bytes);
  if (!block) return nullptr;
  UserIndex* index = new (block) UserIndex;
  char* base = static_cast<char*>(block) + sizeof(UserIndex);
  index->count = count;
  index->names = base;
  index->folded = reinterpret_cast<uint8_t*>(base + n * kUserEntrySize);
  index->keys = reinterpret_cast<uint16_t*>(static_cast<char*>(block) + keysAt);
  index->chainHeads = reinterpret_cast<int32_t*>(static_cast<char*>(block) + chainsAt);
  index->chainNext = index->chainHeads + kChainSlots;
  return index;
}

void releaseUserIndex(UserIndex* index) { std::free(index); }

void setUserIndexEntry(UserIndex* index, int32_t entry, const char* plainName) {
  size_t length = std::strlen(plainName);
  if (length > kNameLimit) length = kNameLimit;  // a longer name keeps its first 36 characters
  char* name = index->names + static_cast<size_t>(entry) * kUserEntrySize;
  uint8_t* folded = index->folded + static_cast<size_t>(entry) * kUserEntrySize;
  std::memset(name, 0, kUserEntrySize);
  std::memset(folded, 0, kUserEntrySize);
  std::memcpy(name, plainName, length);
  for (size_t i = 0; i < length; ++i) folded[i] = foldLetter(static_cast<unsigned char>(name[i]));
  index->keys[entry] = keyOf(folded, length);
  index->chained = false;
}

void loadStatusRecord(RunContext& ctx) {
  const char* bbs = environmentValue("BBS");
  std::string directory;
  if (bbs && *bbs) {
    directory = bbs;
    if (directory.back() != '\\') directory += '\\';
  }
  ctx.statusPath = directory + "STATUS.DAT";
  // BBS is a folder of this host, unless it names a DOS drive.
  const bool dosStyle = directory.size() >= 2 && directory[1] == ':';
  ctx.statusHostPrefix = dosStyle ? 0 : directory.size();
  RecordFile file;
  file.openForReading(ctx.statusPath, ctx.statusHostPrefix);
  if (file.broken()) reportFatalAt(file, "\n\n\nCould not open STATUS.DAT");
  ctx.statusHostPath = file.hostPath();
  file.seekTo(0);
  file.readRecord(ctx.status, kStatusRecordSize);
  if (file.failed() || file.broken()) reportFatalAt(file, "\n\n\nCould not open STATUS.DAT");
  file.close();
}

void sizeUserIndex(RunContext& ctx) {
  const std::string path = userListPath(ctx);
  HostPath where = findHostPath(path);
  EntryInfo info;
  if (where.directoryFound && where.exists) info = disk().stat(where.full());
  if (info.kind != EntryKind::kRegular) reportFatalForPath(path, 0, "Could not find USER.LST");
  int64_t count = info.size / static_cast<int64_t>(kUserRecordSize) - 1;
  ctx.userCount = count > kMaxUsers ? kMaxUsers + 1 : static_cast<int32_t>(count);
  UserIndex* index = nullptr;
  if (count >= 0 && count <= kMaxUsers) index = allocateUserIndex(ctx.userCount);
  if (!index) reportFatal("Insufficient memory for allocating user index.");
  ctx.userIndex = gRunIndex = index;
}

void loadUserIndex(RunContext& ctx) {
  RecordFile file;
  file.openForReading(userListPath(ctx));
  if (file.broken()) reportFatalAt(file, "Could not open USER.LST");
  file.seekTo(static_cast<int64_t>(kUserRecordSize));
  static uint8_t record[kUserRecordSize];
  int32_t i = 0;
  while (i < ctx.userCount) {
    file.readRecord(record, kUserRecordSize);
    // The file was measured just before: running out of records before the
    // index is full means the read failed, and an index with users missing
    // would send their files to the wrong account.
    if (file.atEnd() || file.failed() || file.broken()) reportFatal("Could not read USER.LST");
    setUserIndexEntry(ctx.userIndex, i, plainFromLenString(record));
    ++i;
  }
  file.close();
}

int countingNameCompare(const char* a, const char* b) {
  ++compareCount;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (foldLetter(*x) != foldLetter(*y)) return 1;
    if (*x == 0) return 0;
  }
}

int32_t findUserNumber(RunContext& ctx, const char* name) {
  UserIndex* index = ctx.userIndex;
  int32_t n = index ? index->count : 0;
  compareCount = 0;
  // Fold the name, measure it and take its key in one pass.
  uint8_t query[kUserEntrySize];
  size_t length = 0;
  uint32_t digest = kDigestStart;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (length == kNameLimit || n == 0) {  // longer than any entry, or no entry at all
      compareCount = static_cast<uint16_t>(n);
      return 0;
    }
    query[length] = foldLetter(*p);
    digest = digestStep(digest, query[length++]);
  }
  if (n == 0) return 0;
  const uint16_t key = finishKey(digest, length);
  // The chain is in user-number order: the first equal entry is the
  // answer, and its position is the comparison count.
  if (!index->chained) chainEntries(index);
  for (int32_t e = index->chainHeads[chainSlot(key)]; e != 0; e = index->chainNext[e - 1]) {
    const int32_t i = e - 1;
    const uint8_t* entry = index->folded + static_cast<size_t>(i) * kUserEntrySize;
    if (index->keys[i] == key && entry[length] == 0 && std::memcmp(entry, query, length) == 0) {
      compareCount = static_cast<uint16_t>(i + 1);
      return i + 1;
    }
  }
  compareCount = static_cast<uint16_t>(n);
  return 0;
}

const char* userName(const RunContext& ctx, int32_t userNumber) {
  return ctx.userIndex->names + static_cast<size_t>(userNumber - 1) * kUserEntrySize;
}
