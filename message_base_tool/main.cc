/*
 * Starts runHalvorne and passes its result on as exit status.
 */
#include "message_base_tool/message_tool.h"

int main(int argc, char** argv) { return runHalvorne(argc, argv); }
