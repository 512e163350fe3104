/*
 * Lets the platform adjust the arguments before runQuorel reads them.
 */
#include "common/platform.h"
#include "file_base_tool/file_tool.h"

int main(int argc, char** argv) {
  useHostArguments(&argc, &argv);
  return runQuorel(argc, argv);
}
