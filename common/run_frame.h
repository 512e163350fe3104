// The run frame both programs share: the run context, the fixed screens,
// the area heading, the fatal exit, and the start-up routine that loads the
// system record and the user index.
#ifndef COMMON_RUN_FRAME_H
#define COMMON_RUN_FRAME_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/user_index.h"

class RecordFile;

// Selection flags of a run.
enum : uint16_t {
  AREA_ALL = 1,
  AREA_ONE = 2,
  SKIP_DISTRIBUTION = 4,
};

// Which program is running; the fixed screens differ in small ways.
enum class Program { kQuorel, kHalvorne };

// Size of the system record STATUS.DAT.
const size_t kStatusRecordSize = 5666;
// Offsets of the two directories in the system record.
const size_t kStatusDataDirectory = 0;
const size_t kStatusMessageDirectory = 320;

// The per-run record that each main routine owns and hands to every step.
// Texts are kept whole, whatever their length.
struct RunContext {
  Program program = Program::kQuorel;
  bool dryRun = false;
  std::vector<std::string> words;  // the command line, the program's name first
  // STATUS.DAT as built from BBS, how much of it is a host folder, and
  // the host path it was found at.
  std::string statusPath;
  size_t statusHostPrefix = 0;
  std::string statusHostPath;
  std::string areaTag;
  std::string areaPath;      // Quorel: directory of the current listing
  std::string areaFileName;  // base name of the current listing or message file
  uint16_t flags = 0;
  UserIndex* userIndex = nullptr;
  int32_t userCount = 0;
  uint8_t status[kStatusRecordSize] = {};
};

// Process-wide count of reassigned user numbers, shown by the closing line.
extern long long reassignedCount;

// Prints "\n  " and the formatted message in blinking bright red, puts every
// pending record into its file and syncs it (a change that then cannot be
// written adds a "Could not write" line), closes the undo journal and ends
// the process with status 1.
[[noreturn]] void reportFatal(const char* fmt, ...);
// As reportFatal, for a file that could not be opened or found: a file
// another program holds is said so instead, and after the console's last
// output one line on standard error says where the file was looked for.
[[noreturn]] void reportFatalAt(const RecordFile& file, const char* fmt, ...);
// As reportFatal, with the line on standard error for the path given.
[[noreturn]] void reportFatalForPath(const std::string& dosPath, size_t hostPrefix, const char* fmt, ...);
// Ends the run through reportFatal when the file got into trouble (a lost
// write, a failed read, a change by another program, the journal).
void checkFileTrouble(const RecordFile& file);
// Ends the run honestly when a signal was noted: every pending change
// into its file and synced, the console's output, the interruption line,
// then the process killed by that signal.  Called between records.
void checkInterrupt();

// Sets up the run of one program: the standard descriptors, signals,
// BBS_CONSOLE, the dry run.  Answers --version itself (returns its status
// 0) and notes --help; returns -1 when the run goes on, 1 when the console
// mode is unknown.
int beginRun(RunContext& ctx, Program program, int argc, char** argv);
// Whether the only argument is --help.
bool helpRequested(const RunContext& ctx);
// The exit status of the syntax screen: 0 after --help, 1 otherwise.
int syntaxScreenStatus();
// Steps between the start-up routine and the walk: the repair lock, the
// look for other holders of the data files, the undo journal.
void prepareRepair(RunContext& ctx);
// Shows the closing line and ends the run: 0, or in a dry run 2 when the
// real run would change something.
[[noreturn]] void completeRun(RunContext& ctx, long long count);

// Ends the process with the given status after the console's last output
// (and, in a dry run, its closing note).
[[noreturn]] void endProgram(int status);

// Prints the centred heading "── Processing <label> ──" and an empty row.
void printAreaHeading(const std::string& label);
void printAreaHeading(const char* label, size_t length);

// The fixed screens.
void printBanner(Program program);
void printStartupRows(Program program);
// Runs the start-up routine around the two progress markers: the system
// record, then the user index.  Leaves the cursor at column 1 of row 11.
void runStartupRoutine(RunContext& ctx, Program program);
void printClosingLine(Program program, long long count);

// The data directory and the message directory of the system record, as
// plain text.
std::string dataDirectory(const RunContext& ctx);
std::string messageDirectory(const RunContext& ctx);

// Whether BBS_DRY_RUN asks for a run that changes nothing.
bool dryRunRequested();

#endif  // COMMON_RUN_FRAME_H
