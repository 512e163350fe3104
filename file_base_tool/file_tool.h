// Quorel, the file-base repair program: its command line, its run and the
// repair of the file areas' listings.
#ifndef FILE_BASE_TOOL_FILE_TOOL_H
#define FILE_BASE_TOOL_FILE_TOOL_H

#include <cstdint>

#include "common/run_frame.h"

// The /U number: the user that files of missing uploaders go to; 0 without /U.
extern int32_t defaultUserNumber;

// UPLOADS.DAT records and listing records.
const size_t kFileAreaRecordSize = 237;
const size_t kFileAreaName = 0;        // length byte and up to 40 characters
const size_t kFileAreaFileName = 41;   // length byte and up to 12 characters
const size_t kFileAreaPath = 54;       // length byte and text, to the record's end
const size_t kFileAreaFlags = 163;
const uint8_t OWN_LISTING_PATH = 4;

const size_t kListingRecordSize = 146;
const size_t kListingFileCount = 79;       // header: signed 16-bit count of file records
const size_t kListingFileName = 0;         // length byte and text, to the record's end
const size_t kListingUploaderNumber = 81;  // signed 16-bit
const size_t kListingUploaderName = 83;    // length byte and up to 36 characters

// Reads the command line (count arguments after the program's path, from
// argv[1]) into ctx and defaultUserNumber.  Returns only when it is valid;
// otherwise prints what is wrong and the syntax screen, and exits with 1.
void parseFileToolArguments(RunContext& ctx, int count, char** argv);
// Prints the syntax screen and ends the process with status 1.
[[noreturn]] void printFileToolSyntax(RunContext& ctx);

// Walks UPLOADS.DAT and repairs the selected areas.
void walkFileAreas(RunContext& ctx);
// Repairs the listing named by ctx.areaPath and ctx.areaFileName.
void repairFileListing(RunContext& ctx);

// The whole run; returns the exit status of a completed run.
int runQuorel(int argc, char** argv);

#endif  // FILE_BASE_TOOL_FILE_TOOL_H
