// Halvorne's run, from the cleared screen to the closing line.
#include "common/console.h"
#include "common/screens.h"
#include "message_base_tool/message_tool.h"

int runHalvorne(int argc, char** argv) {
  RunContext ctx;
  const int early = beginRun(ctx, Program::kHalvorne, argc, argv);
  // Zero or more is the exit status of a run already over; a negative value means go on.
  if (early >= 0) return early;
  conClear();
  printBanner(Screen::kHalvorne);
  // This call does not return, so the parser below gets at least one argument.
  if (argc < 2 || helpRequested(ctx)) printMessageToolSyntax(ctx);
  parseMessageToolArguments(ctx, argc - 1, argv);
  printStartupRows(Screen::kHalvorne);
  runStartupRoutine(ctx);
  prepareRepair(ctx);
  walkMessageAreas(ctx);
  completeRun(ctx);
}
