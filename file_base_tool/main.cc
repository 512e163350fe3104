/*
 * Starts runQuorel and passes its result on as exit status.
 */
#include "file_base_tool/file_tool.h"

int main(int argc, char** argv) { return runQuorel(argc, argv); }
