// Halvorne's run, from the cleared screen to the closing line.
#include "common/console.h"
#include "common/platform.h"
#include "common/record_file.h"
#include "message_base_tool/message_tool.h"

int runHalvorne(int argc, char** argv) {
  startProcess();
  if (!consoleSetup()) return 1;
  const bool dryRun = dryRunRequested();
  RecordFile::setDryRun(dryRun);
  RunContext ctx;
  conClear();
  printBanner(Program::kHalvorne);
  parseMessageToolArguments(ctx, argc, argv);
  printStartupRows(Program::kHalvorne);
  runStartupRoutine(ctx, Program::kHalvorne);
  walkMessageAreas(ctx);
  printClosingLine(Program::kHalvorne, reassignedCount);
  if (dryRun) conWrite("Dry run: no file was changed.\n");
  conFinish();
  return 0;
}
