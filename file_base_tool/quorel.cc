// Quorel's run, from the cleared screen to the closing line.
#include "common/console.h"
#include "common/platform.h"
#include "common/record_file.h"
#include "file_base_tool/file_tool.h"

int runQuorel(int argc, char** argv) {
  startProcess();
  if (!consoleSetup()) return 1;
  const bool dryRun = dryRunRequested();
  RecordFile::setDryRun(dryRun);
  RunContext ctx;
  conClear();
  printBanner(Program::kQuorel);
  if (argc < 2) printFileToolSyntax(ctx);
  parseFileToolArguments(ctx, argc - 1, argv);
  printStartupRows(Program::kQuorel);
  runStartupRoutine(ctx, Program::kQuorel);
  walkFileAreas(ctx);
  printClosingLine(Program::kQuorel, reassignedCount);
  if (dryRun) conWrite("Dry run: no file was changed.\n");
  conFinish();
  return 0;
}
