// Program hooks of the option framework for the player's test binaries.
#include "cmdutils/cmdutils.h"

const char *tool_program_name = "plovik";
const int tool_first_year = 2003;
void tool_print_help(const char *, const char *) {}
