// The program hooks the transcoder's option code calls, for the fuzz programs that link it
// without its main.
#include "cmdutils.h"

const char *tool_program_name = "korvex";
const int tool_first_year = 2000;
void tool_print_help(const char *, const char *) {}
