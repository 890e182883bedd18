// Failure exits of the extractor.
#include "fatal_exit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Both exits end in one exit call, after writing to standard error, so atexit handlers run and
// stdio streams are flushed.
void exit_with_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    exit(-1);
}

void exit_not_implemented()
{
    exit_with_error("Work in progress. This functionality has not been implemented yet!\n");
}
