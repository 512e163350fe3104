// The course of a run, the same for both repair programs: its start (the
// standard descriptors, signals, the console, the dry run), the start-up
// routine, the steps before the walk (the locks, the look at other
// processes and the watch, the undo journal), the ending of a completed
// run, and every other way a run ends: a fatal message, an interruption.
#ifndef COMMON_RUN_COURSE_H
#define COMMON_RUN_COURSE_H

#include "common/console.h"
#include "common/run_context.h"

// Sets up the run of one program: the standard descriptors, signals,
// BBS_CONSOLE, the dry run, where the BBS is.  Answers --version itself
// (returns its status 0) and notes --help; returns -1 when the run goes
// on, 1 when the console mode is unknown.
int beginRun(RunContext& ctx, Program program, int argc, char** argv);
// Whether the only argument is --help.
bool helpRequested(const RunContext& ctx);
// Runs the start-up routine around the two progress markers: the system
// record, then the user index.  Leaves the cursor at column 1 of row 11;
// a step that fails ends the run with its message.
void runStartupRoutine(RunContext& ctx);
// Steps between the start-up routine and the walk: the repair locks on
// the BBS's folders, the look at other holders of every data file the run
// will open and the watch for new ones, the undo journal.
void prepareRepair(RunContext& ctx);
// Shows the closing line and ends the run: 0, or in a dry run 2 when the
// real run would change something.
[[noreturn]] void completeRun(RunContext& ctx);

// Prints "\n  " and the formatted message in blinking bright red (every
// %s value shown as data), puts every pending record into its file and
// syncs it (a change that then cannot be written adds its own lines),
// closes the undo journal and ends the process with status 1.
[[noreturn]] void reportFatal(RunContext& ctx, const char* fmt, ...) PRINTF_FORMAT(2, 3);
// As reportFatal, for a file that could not be opened or found: a file
// another program holds is said so instead, and after the console's last
// output one line on standard error says where the file was looked for
// and why it could not be used.
[[noreturn]] void reportFatalAt(RunContext& ctx, const RecordFile& file, const char* fmt, ...) PRINTF_FORMAT(3, 4);
// As reportFatal, with the line on standard error for the path given.
[[noreturn]] void reportFatalForPath(RunContext& ctx, const std::string& dosPath, size_t hostPrefix,
                                     const char* fmt, ...) PRINTF_FORMAT(4, 5);
// Ends the run through reportFatal when the file got into trouble (a lost
// write, a failed read, a change by another program, a stop).
void checkFileTrouble(RunContext& ctx, const RecordFile& file);
// Ends the run honestly when a signal was noted: every pending change
// into its file and synced, the console's output, the interruption line,
// then the process killed by that signal.  Called between records.
void checkInterrupt(RunContext& ctx);

// Ends the process with the given status after the console's last output
// (and, in a dry run, its closing note).
[[noreturn]] void endProgram(RunContext& ctx, int status);

// Whether BBS_DRY_RUN asks for a run that changes nothing.
bool dryRunRequested();
// Whether an environment variable is set to something but "" and "0".
bool setAndNotZero(const char* name);

#endif  // COMMON_RUN_COURSE_H
