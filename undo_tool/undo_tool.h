// bbs-undo: puts the data files of a BBS back as an undo journal says they
// were before a repair run.
#ifndef UNDO_TOOL_UNDO_TOOL_H
#define UNDO_TOOL_UNDO_TOOL_H

// The whole program: arguments, then the list or the undo.  Returns the
// exit status (an interruption never returns).
int runBbsUndo(int argc, char** argv);

#endif  // UNDO_TOOL_UNDO_TOOL_H
