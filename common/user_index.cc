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

namespace {

const size_t kNameLimit = kUserEntrySize - 1;

uint16_t keyOf(const uint8_t* folded, size_t length) {
  return static_cast<uint16_t>((length << 8) | (length ? folded[0] : 0));
}

std::string userListPath(const RunContext& ctx) { return dataDirectory(ctx) + "USER.LST"; }

}  // namespace

UserIndex* allocateUserIndex(int32_t count) {
  if (count < 0) return nullptr;
  size_t n = static_cast<size_t>(count);
  // One block: the names, their folded copies, then the keys.
  size_t bytes = sizeof(UserIndex) + n * (2 * kUserEntrySize + sizeof(uint16_t));
  void* block = std::calloc(1, bytes);
  if (!block) return nullptr;
  UserIndex* index = new (block) UserIndex;
  char* base = static_cast<char*>(block) + sizeof(UserIndex);
  index->count = count;
  index->names = base;
  index->folded = reinterpret_cast<uint8_t*>(base + n * kUserEntrySize);
  index->keys = reinterpret_cast<uint16_t*>(base + 2 * n * kUserEntrySize);
  return index;
}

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
}

void loadStatusRecord(RunContext& ctx) {
  const char* bbs = environmentValue("BBS");
  std::string directory;
  if (bbs && *bbs) {
    directory = bbs;
    if (directory.back() != '\\') directory += '\\';
  }
  RecordFile file;
  file.openForReading(directory + "STATUS.DAT");
  if (file.broken()) reportFatal("\n\n\nCould not open STATUS.DAT");
  file.seekTo(0);
  file.readRecord(ctx.status, kStatusRecordSize);
  if (file.failed() || file.broken()) reportFatal("\n\n\nCould not open STATUS.DAT");
  file.close();
}

void sizeUserIndex(RunContext& ctx) {
  HostPath where = findHostPath(userListPath(ctx));
  EntryInfo info;
  if (where.directoryFound && where.exists) info = disk().stat(where.full());
  if (info.kind != EntryKind::kRegular) reportFatal("Could not find USER.LST");
  int64_t count = info.size / static_cast<int64_t>(kUserRecordSize) - 1;
  ctx.userCount = count > kMaxUsers ? kMaxUsers + 1 : static_cast<int32_t>(count);
  UserIndex* index = nullptr;
  if (count >= 0 && count <= kMaxUsers) index = allocateUserIndex(ctx.userCount);
  if (!index) reportFatal("Insufficient memory for allocating user index.");
  ctx.userIndex = index;
}

void loadUserIndex(RunContext& ctx) {
  RecordFile file;
  file.openForReading(userListPath(ctx));
  if (file.broken()) reportFatal("Could not open USER.LST");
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
  const UserIndex* index = ctx.userIndex;
  int32_t n = index ? index->count : 0;
  compareCount = 0;
  size_t length = std::strlen(name);
  if (length > kNameLimit || n == 0) {
    compareCount = static_cast<uint16_t>(n);
    return 0;
  }
  uint8_t query[kUserEntrySize];
  for (size_t i = 0; i < length; ++i) query[i] = foldLetter(static_cast<unsigned char>(name[i]));
  const uint16_t key = keyOf(query, length);
  const uint16_t* keys = index->keys;
  // The scan stays in user-number order: the first equal entry is the
  // answer, and its position is the comparison count.
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned hits = 0;
    for (int j = 0; j < 16; ++j) hits |= static_cast<unsigned>(keys[i + j] == key) << j;
    while (hits) {
      int j = __builtin_ctz(hits);
      hits &= hits - 1;
      if (std::memcmp(index->folded + static_cast<size_t>(i + j) * kUserEntrySize, query, length) == 0) {
        compareCount = static_cast<uint16_t>(i + j + 1);
        return i + j + 1;
      }
    }
  }
  for (; i < n; ++i) {
    if (keys[i] == key &&
        std::memcmp(index->folded + static_cast<size_t>(i) * kUserEntrySize, query, length) == 0) {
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
