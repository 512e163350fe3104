// Quorel's command line and syntax screen.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/arguments.h"
#include "common/console.h"
#include "common/help_text.h"
#include "common/host_text.h"
#include "common/screens.h"
#include "file_base_tool/file_tool.h"

void printFileToolSyntax(RunContext& ctx) {
  conWrite("\x1b[0;1;33mSyntax:\n");
  conWrite("\n");
  conWrite("\x1b[36mQUOREL \x1b[30m[\x1b[37mFile Base\x1b[30m] [\x1b[37m/Unn\x1b[30m] [\x1b[37m/I\x1b[30m]\n");
  conWrite("\n");
  conWrite("\x1b[37mFile Base \x1b[0;36m" GLYPH_RULE " \x1b[1;33mSpecifies which file base (area tag) to fix\n");
  conWrite("\x1b[A\x1b[56Cuser numbers in.\n");
  conWrite("\x1b[12CUse \x1b[0;36m\"\x1b[1m*ALL*\x1b[0;36m\" \x1b[1;33mto fix every file base.\n");
  conWrite("\x1b[12C\x1b[0;32m(\x1b[1mexamples: SYSOP, UTILS\x1b[0;32m)\n");
  conWrite("\n");
  conWrite("\x1b[1;37m/Unn\x1b[6C\x1b[0;36m" GLYPH_RULE
           " \x1b[34m(\x1b[1mOptional\x1b[0;34m) \x1b[1;33mIf user name cann\n");
  // Cursor up one row and 40 columns right: the text goes on where the row above stopped, joining
  // "cann" and "ot". A change to that row's length must change this count too.
  conWrite("\x1b[A\x1b[40Cot be located, specify default user\n");
  conWrite("\x1b[23Cnumber to assign it to.\n");
  conWrite("\x1b[12C\x1b[0;32m(\x1b[1mexamples: 1, 221\x1b[0;32m)\n");
  conWrite("\n");
  conWrite("\x1b[1;37m/I\x1b[8C\x1b[0;36m" GLYPH_RULE
           " \x1b[34m(\x1b[1mOptional\x1b[0;34m) \x1b[1;33mIgnore \"Software Di\n");
  conWrite("\x1b[A\x1b[42Cstribution System\" files.\x1b[0m\n");
  if (ctx.syntaxStatus == 0) printHelpLines(ctx);
  endProgram(ctx, ctx.syntaxStatus);
}

// Options are tested before the area, so they may stand on either side of it. Each refusal ends in
// printFileToolSyntax, which does not return, so no branch needs to leave the loop.
void parseFileToolArguments(RunContext& ctx, int count, char** argv) {
  for (int i = 1; i <= count; ++i) {
    const char* arg = argv[i];
    if (isUserOption(arg)) {
      // Skips the two characters "/U", so "/U221" reads "221"; a repeated option replaces the
      // earlier number. Whether that user exists is checked only in walkFileAreas.
      ctx.defaultUserNumber = readUserNumber(arg + 2);
      if (ctx.defaultUserNumber <= 0) {
        conWrite("\x1b[0mInvalid user number specified.\n\n");
        printFileToolSyntax(ctx);
      }
    } else if (equalIgnoringCase(arg, "/I")) {
      ctx.flags |= SKIP_DISTRIBUTION;
    } else if (ctx.flags & (AREA_ONE | AREA_ALL)) {
      conWrite("\x1b[0mInvalid argument specified: ");
      conData(arg);
      conWrite("\n\n");
      noteArgumentHint(ctx, arg);
      printFileToolSyntax(ctx);
    } else if (equalIgnoringCase(arg, "*ALL*")) {
      ctx.flags |= AREA_ALL;
    } else {
      ctx.areaTag = arg;
      ctx.flags |= AREA_ONE;
    }
  }
  // Reached with options alone: "/I" sets SKIP_DISTRIBUTION but selects no area.
  if (!(ctx.flags & (AREA_ONE | AREA_ALL))) {
    conWrite("Did not specify area to fix.\n\n");
    printFileToolSyntax(ctx);
  }
}
