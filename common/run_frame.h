// The run frame both programs share: the run context, the fixed screens,
// the area heading, the fatal exit, and the start-up routine that loads the
// system record and the user index.
#ifndef COMMON_RUN_FRAME_H
#define COMMON_RUN_FRAME_H

#include <cstdint>
#include <string>

#include "common/user_index.h"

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
// pending record into its file and ends the process with status 1.
[[noreturn]] void reportFatal(const char* fmt, ...);

// Ends the process with the given status after the console's last output.
[[noreturn]] void endProgram(int status);

// Prints the centred heading "── Processing <label> ──" and an empty row.
void printAreaHeading(const std::string& label);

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
