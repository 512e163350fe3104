/*
 * Lets the platform adjust the arguments, then returns runHalvorne's exit status.
 */
#include "common/platform.h"
#include "message_base_tool/message_tool.h"

int main(int argc, char** argv) {
  useHostArguments(&argc, &argv);
  return runHalvorne(argc, argv);
}
