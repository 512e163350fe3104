// The undo journal (stub until the journal lands).
#ifndef COMMON_UNDO_JOURNAL_H
#define COMMON_UNDO_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class JournalOpen { kOpened, kExists, kFailed };
JournalOpen openUndoJournal(const std::string& pathAsGiven, const char* program,
                            const std::vector<std::string>& words, const std::string& statusHostPath, bool dryRun);
bool journalActive();
const std::string& journalPathAsGiven();
struct JournalRange {
  int64_t offset;
  const uint8_t* oldBytes;
  const uint8_t* newBytes;
  size_t length;
};
bool journalRanges(const std::string& hostPath, const JournalRange* ranges, size_t count);
bool journalCreated(const std::string& hostPath);
void journalClose(const char* outcome);
long long journalChangeCount();

#endif  // COMMON_UNDO_JOURNAL_H
