// The start-up routine's two steps: the system record STATUS.DAT from the
// folder BBS names, and the user index from USER.LST in the data folder
// that record names.  Each step says what went wrong instead of ending
// the run: the run's course reports it.
#ifndef COMMON_SYSTEM_RECORD_H
#define COMMON_SYSTEM_RECORD_H

#include <string>

#include "common/run_context.h"

// A start-up step that failed: the fatal text, and the file it concerns
// for the line that says where it was looked for.
struct StartFailure {
  const char* message = nullptr;  // nullptr: the step went well
  bool sayWhere = false;
  std::string dosPath;
  size_t hostPrefix = 0;
  DiskFailure disk;
  bool inUse = false;  // another program holds it (Windows)
  bool missing = false;  // nothing is there
};

// Reads STATUS.DAT from the folder named by BBS (unquoted, the current
// folder when unset or empty) into ctx.status; sets ctx.statusPath and
// ctx.statusHostPath.
StartFailure loadStatusRecord(RunContext& ctx);
// Measures USER.LST and allocates the index (ctx.userCount, ctx.userIndex).
StartFailure sizeUserIndex(RunContext& ctx);
// Fills the index with the plain name of every user record.
StartFailure loadUserIndex(RunContext& ctx);

#endif  // COMMON_SYSTEM_RECORD_H
