// The program hooks the media tools' shared option code calls, for the fuzz programs that
// link a tool without its main (KX_FUZZ_TOOL names the tool).
#include "cmdutils/cmdutils.h"

const char *tool_program_name = KX_FUZZ_TOOL;
const int tool_first_year = 2000;
void tool_print_help(const char *, const char *) {}
