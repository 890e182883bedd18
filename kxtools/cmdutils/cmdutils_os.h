// Operating-system services the media tools share. On Windows they convert between the
// wide system interfaces and UTF-8; here arguments, environment and paths are already
// byte strings, so most of them pass their input through.
#pragma once

#include <cstdio>

// Drops the current directory from the search path for shared libraries, so a library
// planted next to an input file is never loaded. Call first at start-up. Nothing to do
// here: this loader never searches the current directory unless told to.
void restrict_dll_search_path(void);

// Replaces *argc / *argv by the UTF-8 argument vector of the process. The vector stays
// valid for the life of the process. Here the arguments are passed through unchanged.
void utf8_command_line_args(int *argc, char ***argv);

// A new copy (tq_free it) of the environment variable `name`, or null when it is not set
// (errno then 0) or on failure (errno ENOMEM).
char *utf8_getenv_copy(const char *name);

// Opens `path` with the fopen `mode`. Long paths need no special form here. Returns the
// file or null with errno set.
FILE *utf8_fopen_long_path(const char *path, const char *mode);

// The folder holding the running program, without a trailing '/', as a new string (tq_free
// it); null when it cannot be found.
char *get_program_directory(void);
