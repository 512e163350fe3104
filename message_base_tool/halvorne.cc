// Halvorne's run, from the cleared screen to the closing line.
#include "common/console.h"
#include "message_base_tool/message_tool.h"

int runHalvorne(int argc, char** argv) {
  RunContext ctx;
  const int early = beginRun(ctx, Program::kHalvorne, argc, argv);
  // A negative value means that the run goes on; others are its exit status.
  if (early >= 0) return early;
  conClear();
  printBanner(Program::kHalvorne);
  // Only a request for help is caught here; an empty command line goes on to the parser.
  if (helpRequested(ctx)) printMessageToolSyntax();
  // argc still counts the program's path.
  parseMessageToolArguments(ctx, argc, argv);
  printStartupRows(Program::kHalvorne);
  runStartupRoutine(ctx, Program::kHalvorne);
  prepareRepair(ctx);
  walkMessageAreas(ctx);
  completeRun(ctx, reassignedCount);
}
