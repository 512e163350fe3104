// Halvorne, the message-base repair program: its command line, its run and
// the repair of the message areas' headers.
#ifndef MESSAGE_BASE_TOOL_MESSAGE_TOOL_H
#define MESSAGE_BASE_TOOL_MESSAGE_TOOL_H

#include <string>

#include "common/run_course.h"

// Reads the command line (count arguments after the program's path, from
// argv[1]) into ctx: one area tag or *ALL*, then optionally /Unn.  Returns
// only when it is valid; otherwise prints what is wrong and the syntax
// screen, and ends the run with status 1.
void parseMessageToolArguments(RunContext& ctx, int count, char** argv);
// Prints the syntax screen and ends the run: status 0 after --help, 1
// otherwise.
[[noreturn]] void printMessageToolSyntax(RunContext& ctx);

// Walks BOARDS.DAT and repairs the selected areas.
void walkMessageAreas(RunContext& ctx);
// Repairs the message file of the area whose file name is areaFileName.
void repairMessageBase(RunContext& ctx, const std::string& areaFileName);

// The whole run; returns the exit status of a run that ends early.
int runHalvorne(int argc, char** argv);

#endif  // MESSAGE_BASE_TOOL_MESSAGE_TOOL_H
