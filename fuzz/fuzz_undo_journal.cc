// The journal reader on any bytes: it never reads past what it is given,
// every change it keeps names a file it read, its old and new bytes have
// one length, and a damaged entry lies inside the journal.
#include <cstdint>
#include <vector>

#include "common/undo_journal.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the size given, so that the sanitizer sees any read
  // past its end.
  std::vector<uint8_t> bytes(data, data + size);
  JournalContents j = parseUndoJournal(bytes.data(), bytes.size());
  if (j.damaged) FUZZ_CHECK(j.damagedAt >= 0 && static_cast<size_t>(j.damagedAt) < size, "damage outside");
  for (const JournalChange& c : j.changes) {
    if (c.kind == JournalChange::kRange) {
      FUZZ_CHECK(c.file < j.files.size(), "a range of a file never named");
      FUZZ_CHECK(c.oldBytes.size() == c.newBytes.size(), "old and new bytes of other lengths");
    }
  }
  return 0;
}
