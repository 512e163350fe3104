// bbs-undo: puts the data files of a BBS back as an undo journal says they
// were before a repair run.
#ifndef UNDO_TOOL_UNDO_TOOL_H
#define UNDO_TOOL_UNDO_TOOL_H

#include <string>

#include "common/undo_journal.h"

// The whole program: arguments, then the list or the undo.  Returns the
// exit status (an interruption never returns).
int runBbsUndo(int argc, char** argv);

// Writes one plain line to standard output.
void sayLine(const std::string& line);
// Data text for a line: control bytes shown as \xNN, every other byte as
// it stands.
std::string shown(const std::string& data);
// A recorded host path as this process must use it: a relative one is
// taken from the run's current folder.
std::string resolvedPath(const JournalHeader& header, const std::string& recorded);

// Checks every change of the journal against the files and, unless
// dryRun, writes the old bytes back and removes the created files.
// Returns the exit status.
int undoJournal(const JournalContents& journal, bool dryRun);

#endif  // UNDO_TOOL_UNDO_TOOL_H
