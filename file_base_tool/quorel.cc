// Quorel's run, from the cleared screen to the closing line.
#include "common/console.h"
#include "common/screens.h"
#include "file_base_tool/file_tool.h"

int runQuorel(int argc, char** argv) {
  RunContext ctx;
  const int early = beginRun(ctx, Program::kQuorel, argc, argv);
  // A negative value means go on; zero or more is already the exit status.
  if (early >= 0) return early;
  conClear();
  printBanner(Screen::kQuorel);
  // Does not return, so the parser below runs only with at least one argument.
  if (argc < 2 || helpRequested(ctx)) printFileToolSyntax(ctx);
  parseFileToolArguments(ctx, argc - 1, argv);
  printStartupRows(Screen::kQuorel);
  runStartupRoutine(ctx);
  prepareRepair(ctx);
  walkFileAreas(ctx);
  completeRun(ctx);
}
