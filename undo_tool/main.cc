/*
 * Hands the command line to runBbsUndo, whose result becomes the exit status.
 */
#include "undo_tool/undo_tool.h"

int main(int argc, char** argv) { return runBbsUndo(argc, argv); }
