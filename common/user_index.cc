#include "common/user_index.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/host_text.h"

namespace {

const size_t kNameLimit = kUserEntrySize - 1;

// A name is looked at as words of 8 bytes, zero after its end.
const size_t kNameWords = (kUserEntrySize + 7) / 8;
struct NameWords {
  uint64_t w[kNameWords];
};

const uint64_t kOnes = 0x0101010101010101ull;

// Folds a to z onto A to Z in 8 bytes at once; every other byte, those
// above 127 included, stays as it is.
inline uint64_t foldWord(uint64_t x) {
  const uint64_t low7 = x & (0x7F * kOnes);
  const uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;     // high bit set where >= 'a'
  const uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;   // high bit set where > 'z'
  const uint64_t letters = atLeastA & ~aboveZ & ~x & (0x80 * kOnes);
  return x ^ (letters >> 2);  // 0x20 off each small letter
}

// The plain name (length bytes) folded into words, zero after its end.
inline void foldName(const void* name, size_t length, NameWords* out) {
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->w, name, length);
  for (size_t i = 0; i * 8 < length; ++i) out->w[i] = foldWord(out->w[i]);
}

// A name's key: a 16-bit digest of its length and folded bytes.  Equal
// names have equal keys, so an entry whose key differs is rejected without
// looking at its name; an entry whose key is equal is compared in full.
inline uint16_t keyOf(const NameWords& folded, size_t length) {
  uint64_t h = (length + 1) * 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i * 8 < length; ++i) {
    h ^= folded.w[i];
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBull;
  return static_cast<uint16_t>(h >> 48);
}

// The slots: each entry is placed at the first free slot from its key's
// home slot on (the low bits of the key), the entries in entry order, so
// that a lookup going the same way meets an entry before any later entry
// of the same key.  A slot holds the key in its high 16 bits and the entry
// number (k + 1) in its low 16 bits; 0 is a free slot.  At most 1,771
// entries in 4,096 slots keep the runs short.
const uint32_t kSlots = 4096;
static_assert(kMaxUsers < kSlots / 2, "the slots stay at most half full");

void placeEntries(UserIndex* index) {
  std::memset(index->slots, 0, kSlots * sizeof(uint32_t));
  for (int32_t i = 0; i < index->count; ++i) {
    const uint16_t key = index->keys[i];
    uint32_t at = key & (kSlots - 1);
    while (index->slots[at] != 0) at = (at + 1) & (kSlots - 1);
    index->slots[at] = (static_cast<uint32_t>(key) << 16) | static_cast<uint32_t>(i + 1);
  }
  index->placed = true;
}

}  // namespace

UserIndex* allocateUserIndex(int32_t count) {
  if (count < 0) return nullptr;
  size_t n = static_cast<size_t>(count);
  if (count > kMaxUsers) return nullptr;
  // One block: the names, their folded copies, the keys, then the slots.
  size_t keysAt = (sizeof(UserIndex) + 2 * n * kUserEntrySize + 1) & ~size_t{1};
  size_t slotsAt = (keysAt + n * sizeof(uint16_t) + 3) & ~size_t{3};
  size_t bytes = slotsAt + kSlots * sizeof(uint32_t);
  void* block = std::calloc(1, bytes);
  if (!block) return nullptr;
  UserIndex* index = new (block) UserIndex;
  char* base = static_cast<char*>(block) + sizeof(UserIndex);
  index->count = count;
  index->names = base;
  index->folded = reinterpret_cast<uint8_t*>(base + n * kUserEntrySize);
  index->keys = reinterpret_cast<uint16_t*>(static_cast<char*>(block) + keysAt);
  index->slots = reinterpret_cast<uint32_t*>(static_cast<char*>(block) + slotsAt);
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
  NameWords words;
  foldName(name, length, &words);
  std::memcpy(folded, words.w, length);
  index->keys[entry] = keyOf(words, length);
  index->placed = false;
}

int countingNameCompare(uint16_t* counter, const char* a, const char* b) {
  ++*counter;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (foldLetter(*x) != foldLetter(*y)) return 1;
    if (*x == 0) return 0;
  }
}

int32_t findUserNumber(UserIndex* index, const char* name) {
  if (!index) return 0;
  int32_t n = index->count;
  uint16_t& compareCount = index->compareCount;
  compareCount = 0;
  const size_t length = std::strlen(name);
  if (length > kNameLimit || n == 0) {  // longer than any entry, or no entry at all
    compareCount = static_cast<uint16_t>(n);
    return 0;
  }
  NameWords query;
  foldName(name, length, &query);
  const uint16_t key = keyOf(query, length);
  // The slots from the key's home on hold the entries of this key in
  // user-number order: the first equal entry is the answer, and its
  // position is the comparison count.
  if (!index->placed) placeEntries(index);
  const uint32_t want = static_cast<uint32_t>(key) << 16;
  for (uint32_t at = key & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
    const uint32_t slot = index->slots[at];
    if (slot == 0) break;
    if ((slot & 0xFFFF0000u) != want) continue;
    const int32_t i = static_cast<int32_t>(slot & 0xFFFF) - 1;
    // The query's zero after its end meets the entry's.
    if (std::memcmp(index->folded + static_cast<size_t>(i) * kUserEntrySize, query.w, length + 1) == 0) {
      compareCount = static_cast<uint16_t>(i + 1);
      return i + 1;
    }
  }
  compareCount = static_cast<uint16_t>(n);
  return 0;
}

const char* userName(const UserIndex* index, int32_t userNumber) {
  return index->names + static_cast<size_t>(userNumber - 1) * kUserEntrySize;
}

int32_t findUserNumberOfField(UserIndex* index, NameMemo& memo, const uint8_t* field) {
  // The field as five words: the length byte (clipped to the field) and the
  // characters it counts, zero after them.
  const size_t length = field[0] <= kNameLimit ? field[0] : kNameLimit;
  uint64_t words[5] = {};
  std::memcpy(words, field, length + 1);
  reinterpret_cast<uint8_t*>(words)[0] = static_cast<uint8_t>(length);
  uint64_t h = words[0] * 0x9E3779B97F4A7C15ull;
  for (int i = 1; i < 5; ++i) h = (h ^ words[i]) * 0xBF58476D1CE4E5B9ull;
  const size_t mask = sizeof memo.slots / sizeof memo.slots[0] - 1;
  const size_t at = (h >> 40) & mask;
  auto same = [&](const NameMemo::Slot& slot) {
    return slot.number >= 0 && slot.field[0] == words[0] && slot.field[1] == words[1] &&
           slot.field[2] == words[2] && slot.field[3] == words[3] && slot.field[4] == words[4];
  };
  for (const size_t slot : {at, at ^ 1}) {
    if (!same(memo.slots[slot])) continue;
    if (index) index->compareCount = memo.slots[slot].compares;
    return memo.slots[slot].number;
  }
  const int32_t number = findUserNumber(index, plainFromField(field, kNameLimit));
  // The older of the two ways gives way: the first, moved to the second.
  memo.slots[at ^ 1] = memo.slots[at];
  std::memcpy(memo.slots[at].field, words, sizeof words);
  memo.slots[at].number = number;
  memo.slots[at].compares = index ? index->compareCount : 0;
  return number;
}
