#include "common/user_index.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

// The first entry from `from` on whose key equals key, or count.  Looks at
// many keys at a time: 32 with SSE2 or NEON, 64 where the processor has
// AVX2; one at a time elsewhere.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) int32_t nextKeyMatchAvx2(const uint16_t* keys, int32_t from, int32_t count,
                                                         uint16_t key) {
  int32_t i = from;
  const __m256i want = _mm256_set1_epi16(static_cast<short>(key));
  for (; i + 64 <= count; i += 64) {
    const __m256i* k = reinterpret_cast<const __m256i*>(keys + i);
    __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_loadu_si256(k), want),
                        _mm256_cmpeq_epi16(_mm256_loadu_si256(k + 1), want)),
        _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_loadu_si256(k + 2), want),
                        _mm256_cmpeq_epi16(_mm256_loadu_si256(k + 3), want)));
    if (_mm256_movemask_epi8(hit) != 0) break;
  }
  for (; i < count; ++i)
    if (keys[i] == key) return i;
  return count;
}
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
const bool kHasAvx2 = false;
int32_t nextKeyMatchAvx2(const uint16_t*, int32_t, int32_t count, uint16_t) { return count; }
#endif

int32_t nextKeyMatch(const uint16_t* keys, int32_t from, int32_t count, uint16_t key) {
  if (kHasAvx2) return nextKeyMatchAvx2(keys, from, count, key);
  int32_t i = from;
#ifdef __SSE2__
  const __m128i want = _mm_set1_epi16(static_cast<short>(key));
  for (; i + 32 <= count; i += 32) {
    const __m128i* k = reinterpret_cast<const __m128i*>(keys + i);
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(k), want), _mm_cmpeq_epi16(_mm_loadu_si128(k + 1), want)),
        _mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(k + 2), want), _mm_cmpeq_epi16(_mm_loadu_si128(k + 3), want)));
    if (_mm_movemask_epi8(hit) != 0) break;
  }
#elif defined(__aarch64__) && defined(__ARM_NEON)
  const uint16x8_t want = vdupq_n_u16(key);
  for (; i + 32 <= count; i += 32) {
    const uint16_t* k = keys + i;
    uint16x8_t hit = vorrq_u16(vorrq_u16(vceqq_u16(vld1q_u16(k), want), vceqq_u16(vld1q_u16(k + 8), want)),
                               vorrq_u16(vceqq_u16(vld1q_u16(k + 16), want), vceqq_u16(vld1q_u16(k + 24), want)));
    if (vmaxvq_u16(hit) != 0) break;
  }
#endif
  for (; i < count; ++i)
    if (keys[i] == key) return i;
  return count;
}

}  // namespace

const char* userIndexScanName() {
  if (kHasAvx2) return "AVX2";
#if defined(__SSE2__)
  return "SSE2";
#elif defined(__aarch64__) && defined(__ARM_NEON)
  return "NEON";
#else
  return "plain";
#endif
}

namespace {

std::string userListPath(const RunContext& ctx) { return dataDirectory(ctx) + "USER.LST"; }

}  // namespace

UserIndex* allocateUserIndex(int32_t count) {
  if (count < 0) return nullptr;
  size_t n = static_cast<size_t>(count);
  // One block: the names, their folded copies, then the keys.
  size_t bytes = sizeof(UserIndex) + n * (2 * kUserEntrySize + sizeof(uint16_t)) + sizeof(uint16_t);
  void* block = std::calloc(1, bytes);
  if (!block) return nullptr;
  UserIndex* index = new (block) UserIndex;
  char* base = static_cast<char*>(block) + sizeof(UserIndex);
  index->count = count;
  index->names = base;
  index->folded = reinterpret_cast<uint8_t*>(base + n * kUserEntrySize);
  // Keys after the names, aligned to 2 bytes.
  size_t keysAt = (sizeof(UserIndex) + 2 * n * kUserEntrySize + 1) & ~size_t{1};
  index->keys = reinterpret_cast<uint16_t*>(static_cast<char*>(block) + keysAt);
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
  ctx.statusHostPrefix = bbsIsHostFolder(directory) ? directory.size() : 0;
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
  const UserIndex* index = ctx.userIndex;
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
  // The scan stays in user-number order: the first equal entry is the
  // answer, and its position is the comparison count.
  for (int32_t i = nextKeyMatch(index->keys, 0, n, key); i < n; i = nextKeyMatch(index->keys, i + 1, n, key)) {
    const uint8_t* entry = index->folded + static_cast<size_t>(i) * kUserEntrySize;
    if (entry[length] == 0 && std::memcmp(entry, query, length) == 0) {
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
