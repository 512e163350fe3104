// Quorel, the file-base repair program: its command line, its run and the
// repair of the file areas' listings.
#ifndef FILE_BASE_TOOL_FILE_TOOL_H
#define FILE_BASE_TOOL_FILE_TOOL_H

#include "common/run_course.h"

// Reads the command line (count arguments after the program's path, from
// argv[1]) into ctx: the area tag or *ALL*, /Unn and /I in any order.
// Returns only when it is valid; otherwise prints what is wrong and the
// syntax screen, and ends the run with status 1.
void parseFileToolArguments(RunContext& ctx, int count, char** argv);
// Prints the syntax screen and ends the run: status 0 after --help, 1
// otherwise.
[[noreturn]] void printFileToolSyntax(RunContext& ctx);

// Walks UPLOADS.DAT and repairs the selected areas.
void walkFileAreas(RunContext& ctx);
// Repairs the listing at the DOS path built from the area's folder and
// file name.
void repairFileListing(RunContext& ctx, const std::string& listingPath);

// The whole run; returns the exit status of a run that ends early.
int runQuorel(int argc, char** argv);

#endif  // FILE_BASE_TOOL_FILE_TOOL_H
