// Halvorne's command line and syntax screen.
#include "common/arguments.h"
#include "common/console.h"
#include "common/help_text.h"
#include "common/host_text.h"
#include "common/screens.h"
#include "message_base_tool/message_tool.h"

void printMessageToolSyntax(RunContext& ctx) {
  conWrite("\x1b[1;33mSyntax:\n");
  conWrite("\n");
  conWrite("\x1b[36mHALVORNE \x1b[30m[\x1b[37mArea Name\x1b[30m|\x1b[37m*ALL*\x1b[30m]\n");
  conWrite("\n");
  conWrite("\n");
  conWrite(" \x1b[37mArea Name \x1b[0;36m" GLYPH_RULE
           " \x1b[1;33mSpecifies which message base (area tag) to fix user numbers in\n");
  conWrite("\x1b[13C\x1b[0;32m(\x1b[1mexamples: EMAIL, GENERAL, NEWS)\n");
  conWrite("\n");
  // " *ALL*" takes 6 columns and the jump 5 more, so the rule lines up with the one after " Area
  // Name ", which takes 11.
  conWrite(" \x1b[37m*ALL*\x1b[5C\x1b[0;36m" GLYPH_RULE " \x1b[1;33mFix all LOCAL bases\n");
  conWrite("\n");
  conWrite("\n");
  conWrite("\x1b[7C\x1b[0mNOTE:  Every time \x1b[1;36mHALVORNE \x1b[0mprocesses the \x1b[1;36mEMAIL "
           "\x1b[0mbase, it will turn\n");
  conWrite("\x1b[14Coff the anonymous status in every message in that area.\n");
  conWrite("\x1b[27C\x1b[1;30m(\x1b[0mSee documentation for details.\x1b[1;30m)\x1b[0m\n");
  if (ctx.syntaxStatus == 0) printHelpLines(ctx);
  endProgram(ctx, ctx.syntaxStatus);
}

void parseMessageToolArguments(RunContext& ctx, int count, char** argv) {
  // The first word sets one of the area flags whatever it is, so /U5 in first place is taken as an
  // area tag. The user option counts only as the second word; as the third it is refused like any
  // other extra word.
  for (int i = 1; i <= count; ++i) {
    const char* arg = argv[i];
    // The second word may be the default user.
    if (i == 2 && isUserOption(arg)) {
      // Skips the two characters of the option's prefix: /U12 is read from "12".
      ctx.defaultUserNumber = readUserNumber(arg + 2);
      if (ctx.defaultUserNumber <= 0) {
        conWrite("\x1b[0mInvalid user number specified.\n\n");
        printMessageToolSyntax(ctx);
      }
    } else if (ctx.flags & (AREA_ONE | AREA_ALL)) {
      conWrite("Invalid argument specified: ");
      conData(arg);
      conWrite("\n\n");
      noteArgumentHint(ctx, arg);
      printMessageToolSyntax(ctx);
    } else if (equalIgnoringCase(arg, "*ALL*")) {
      ctx.flags |= AREA_ALL;
    } else {
      // Kept as typed: the search in BOARDS.DAT ignores letter case, but this spelling also
      // becomes the name of the .BRD file that is opened.
      ctx.areaTag = arg;
      ctx.flags |= AREA_ONE;
    }
  }
}
