// Halvorne's command line and syntax screen.
#include "common/console.h"
#include "common/host_text.h"
#include "message_base_tool/message_tool.h"

#define RULE "\xC4"

// Callers count on this never returning: parseMessageToolArguments has no return after its calls.
// Indents are cursor moves (ESC[nC), so a reworded line may need another n.
void printMessageToolSyntax() {
  conWrite("\x1b[1;33mSyntax:\n");
  conWrite("\n");
  conWrite("\x1b[36mHALVORNE \x1b[30m[\x1b[37mArea Name\x1b[30m|\x1b[37m*ALL*\x1b[30m]\n");
  conWrite("\n");
  conWrite("\n");
  conWrite(" \x1b[37mArea Name \x1b[0;36m" RULE
           " \x1b[1;33mSpecifies which message base (area tag) to fix user numbers in\n");
  conWrite("\x1b[13C\x1b[0;32m(\x1b[1mexamples: EMAIL, GENERAL, NEWS)\n");
  conWrite("\n");
  // The move of 5 after the five characters of *ALL* equals the ten of "Area Name ", so both rules
  // stand in column 12.
  conWrite(" \x1b[37m*ALL*\x1b[5C\x1b[0;36m" RULE " \x1b[1;33mFix all LOCAL bases\n");
  conWrite("\n");
  conWrite("\n");
  conWrite("\x1b[7C\x1b[0mNOTE:  Every time \x1b[1;36mHALVORNE \x1b[0mprocesses the \x1b[1;36mEMAIL "
           "\x1b[0mbase, it will turn\n");
  conWrite("\x1b[14Coff the anonymous status in every message in that area.\n");
  conWrite("\x1b[27C\x1b[1;30m(\x1b[0mSee documentation for details.\x1b[1;30m)\x1b[0m\n");
  endProgram(syntaxScreenStatus());
}

void parseMessageToolArguments(RunContext& ctx, int argc, char** argv) {
  if (argc < 2) printMessageToolSyntax();
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A flag already set means an argument was already taken: EMAIL NEWS sets AREA_ONE, then
    // reports NEWS. ctx.flags must hold neither flag on entry.
    if (ctx.flags & (AREA_ONE | AREA_ALL)) {
      conWrite("Invalid argument specified: ");
      conData(arg);
      conWrite("\n\n");
      printMessageToolSyntax();
    }
    if (equalIgnoringCase(arg, "*ALL*")) {
      ctx.flags |= AREA_ALL;
    } else {
      ctx.areaTag = arg;
      ctx.flags |= AREA_ONE;
    }
  }
}
