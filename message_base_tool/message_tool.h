// Halvorne, the message-base repair program: its command line, its run and
// the repair of the message areas' headers.
#ifndef MESSAGE_BASE_TOOL_MESSAGE_TOOL_H
#define MESSAGE_BASE_TOOL_MESSAGE_TOOL_H

#include <cstddef>

#include "common/run_frame.h"

// BOARDS.DAT records.
const size_t kMessageAreaRecordSize = 223;
const size_t kMessageAreaName = 0;      // length byte and up to 40 characters
const size_t kMessageAreaFileName = 41; // length byte and text, to the record's end
const size_t kMessageAreaBaseType = 158;  // 0: a local base

// Message headers; each is followed by textLength bytes of text.
const size_t kMessageHeaderSize = 344;
const size_t kHeaderTextLength = 4;  // unsigned 16-bit
const size_t kHeaderFirstParty = 8;
const size_t kHeaderSecondParty = 130;
// Offsets inside a party's block.
const size_t kPartyAnonymous = 0;
const size_t kPartyUserNumber = 1;  // unsigned 16-bit
const size_t kPartyUserName = 85;   // length byte and up to 36 characters

// Reads the one argument (argv[1]) into ctx.  Returns only when the command
// line holds exactly one argument; otherwise prints what is wrong and the
// syntax screen, and exits with 1.
void parseMessageToolArguments(RunContext& ctx, int argc, char** argv);
// Prints the syntax screen and ends the process with status 1.
[[noreturn]] void printMessageToolSyntax();

// Walks BOARDS.DAT and repairs the selected areas.
void walkMessageAreas(RunContext& ctx);
// Repairs the message file named by ctx.areaFileName.
void repairMessageBase(RunContext& ctx);

// The whole run; returns the exit status of a completed run.
int runHalvorne(int argc, char** argv);

#endif  // MESSAGE_BASE_TOOL_MESSAGE_TOOL_H
