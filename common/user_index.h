// The system record and the in-memory user index.
#ifndef COMMON_USER_INDEX_H
#define COMMON_USER_INDEX_H

#include <cstddef>
#include <cstdint>

struct RunContext;

// Size of a USER.LST record; record 0 belongs to no user.
const size_t kUserRecordSize = 2089;
// Width of an index entry: 36 characters and the terminating zero.
const size_t kUserEntrySize = 37;
// The index may take at most 65,535 bytes: 1,771 entries.
const int32_t kMaxUsers = 65535 / 37;

// The names of the users, entry k holding user number k + 1.  Besides each
// name it keeps the name folded to capitals and a key of its length and
// a digest of the folded name; the entries are placed in slots by their
// keys, so that a lookup compares only the entries whose keys are equal.
struct UserIndex {
  int32_t count = 0;
  char* names = nullptr;    // count entries of kUserEntrySize bytes
  uint8_t* folded = nullptr;  // the same, a to z folded onto A to Z
  uint16_t* keys = nullptr;   // digest of the length and the folded name
  // 4,096 slots, each the key and the entry number (k + 1) of one entry,
  // or 0; placed at the first lookup after entries were set.
  uint32_t* slots = nullptr;
  bool placed = false;
};

// Comparison count of the latest lookup (16 bits, as the host keeps it).
extern uint16_t compareCount;

// Reads STATUS.DAT from the directory named by BBS into ctx.status.
void loadStatusRecord(RunContext& ctx);
// Measures USER.LST and allocates the index (ctx.userCount, ctx.userIndex).
void sizeUserIndex(RunContext& ctx);
// Fills the index with the plain name of every user record.
void loadUserIndex(RunContext& ctx);
// The number of the first user whose name equals name ignoring the case of
// a to z, or 0.  compareCount then holds the number of entries compared.
int32_t findUserNumber(RunContext& ctx, const char* name);
// Raises compareCount; 0 when the texts are equal ignoring case of a to z.
int countingNameCompare(const char* a, const char* b);
// Entry k of the index (user number k + 1), as zero-terminated text.
const char* userName(const RunContext& ctx, int32_t userNumber);

// Fills an index from names already in memory (tests and benchmarks).
// Returns nullptr when the memory cannot be had.
UserIndex* allocateUserIndex(int32_t count);
void releaseUserIndex(UserIndex* index);
void setUserIndexEntry(UserIndex* index, int32_t entry, const char* plainName);

#endif  // COMMON_USER_INDEX_H
