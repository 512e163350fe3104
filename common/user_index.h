// The in-memory user index: the names of USER.LST by user number, and the
// lookup of a name in them.
#ifndef COMMON_USER_INDEX_H
#define COMMON_USER_INDEX_H

#include <cstddef>
#include <cstdint>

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
  // Comparison count of the latest lookup (16 bits, as the host keeps it):
  // after a successful lookup, the found user's number.
  uint16_t compareCount = 0;
};

// The number of the first user whose name equals name ignoring the case of
// a to z, or 0 (also with no index).  The index's compareCount then holds
// the number of entries a scan in user-number order compares.
int32_t findUserNumber(UserIndex* index, const char* name);
// Raises counter; 0 when the texts are equal ignoring case of a to z.
int countingNameCompare(uint16_t* counter, const char* a, const char* b);
// The name of user userNumber (1 to count), as zero-terminated text.
const char* userName(const UserIndex* index, int32_t userNumber);

// The answers of lookups by the raw bytes of the name field they came
// from (a length byte and up to 36 characters): the same field record
// after record is looked up once.
struct NameMemo {
  struct Slot {
    uint64_t field[5] = {};  // the length byte, then the characters, zero after them
    int32_t number = -1;     // -1: empty
    uint16_t compares = 0;   // the scan's compareCount for it
  };
  Slot slots[8192];  // two ways: a field lives in slot i or i ^ 1
};
// findUserNumber on the plain text of a name field (capacity 36), through
// the memo: the same answer and the same compareCount as the scan.
int32_t findUserNumberOfField(UserIndex* index, NameMemo& memo, const uint8_t* field);

// An index of count empty entries, all in one block.  Returns nullptr when
// count is below 0 or above kMaxUsers, or the memory cannot be had.
UserIndex* allocateUserIndex(int32_t count);
void releaseUserIndex(UserIndex* index);
// Sets entry (user number entry + 1) to a plain name; a longer name keeps
// its first 36 characters.
void setUserIndexEntry(UserIndex* index, int32_t entry, const char* plainName);

#endif  // COMMON_USER_INDEX_H
