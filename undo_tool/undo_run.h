// The undo of one journal, in named steps (undo_run.cc), and the lines and
// paths bbs-undo writes.
#ifndef UNDO_TOOL_UNDO_RUN_H
#define UNDO_TOOL_UNDO_RUN_H

#include <string>

#include "common/undo_journal.h"

// Writes one plain line to standard output.
void sayLine(const std::string& line);
// A host path for a line: shown as text.
std::string shown(const std::string& hostPath);
// A recorded host path as this process must use it: a relative one (a
// journal of the first layout) is taken from the run's current folder.
std::string resolvedPath(const JournalHeader& header, const std::string& recorded);

// What a look at a journal against the files finds.
struct UndoFinding {
  enum Kind { kUndoable, kUndone, kRefused } kind = kUndone;
  std::string line;  // the refusal's line, or the line of a failed read
  int status = 0;
};

// Checks every change of the journal against the files and, unless
// dryRun, writes the old bytes back and removes the created files.
// Returns the exit status.
int undoJournal(const std::string& journalPath, const JournalContents& journal, bool dryRun);
// What a dry run of the undo would find, saying nothing (the list of
// journals).
UndoFinding lookAtJournal(const JournalContents& journal);

#endif  // UNDO_TOOL_UNDO_RUN_H
