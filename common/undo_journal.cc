// The undo journal (stub until the journal lands).
#include "common/undo_journal.h"

namespace {
std::string gPath;
}

JournalOpen openUndoJournal(const std::string& pathAsGiven, const char*, const std::vector<std::string>&,
                            const std::string&, bool) {
  gPath = pathAsGiven;
  return JournalOpen::kFailed;
}
bool journalActive() { return false; }
const std::string& journalPathAsGiven() { return gPath; }
bool journalRanges(const std::string&, const JournalRange*, size_t) { return true; }
bool journalCreated(const std::string&) { return true; }
void journalClose(const char*) {}
long long journalChangeCount() { return 0; }
