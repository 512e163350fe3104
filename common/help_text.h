// What the programs say besides their screens to help a sysop on: the
// lines after the syntax screen of --help, and the hints on standard error
// after a run that could not find what it was told to use.
#ifndef COMMON_HELP_TEXT_H
#define COMMON_HELP_TEXT_H

#include <string>
#include <vector>

#include "common/run_context.h"

// After the syntax screen of --help: the variables, /Unn for Halvorne and
// the manual page, as plain lines.
void printHelpLines(RunContext& ctx);
// An argument that names a file in the current folder: the shell put file
// names in place of *ALL*.
void noteArgumentHint(RunContext& ctx, const std::string& argument);
// The tags of the areas there are, for "Could not find area" (at most 20,
// then "...").
void noteAreaTags(RunContext& ctx, const char* listName, const std::vector<std::string>& tags);
// STATUS.DAT not found: to set BBS, and the folders up to two levels below
// the one looked in that hold one.
void noteStatusHint(RunContext& ctx);

#endif  // COMMON_HELP_TEXT_H
