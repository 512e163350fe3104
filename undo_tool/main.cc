/*
 * Hands the adjusted arguments to runBbsUndo, whose result becomes the exit status.
 */
#include "common/platform.h"
#include "undo_tool/undo_tool.h"

int main(int argc, char** argv) {
  useHostArguments(&argc, &argv);
  return runBbsUndo(argc, argv);
}
