// sondrix: the media prober.
#include "sondrix/sondrix.h"

// Gives the shared tool code this program's name, first year and help hook, then runs
// sondrix_main.
const char *tool_program_name = "sondrix";
const int tool_first_year = 2007;

void tool_print_help(const char *, const char *) { sondrix_print_help(); }

int main(int argc, char **argv) { return sondrix_main(argc, argv); }
