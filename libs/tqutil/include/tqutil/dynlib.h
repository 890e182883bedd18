// Shared libraries opened while the program runs. A library linked into the programs is
// loaded, relocated and paged in at every start, with everything it needs in turn; one that
// only some jobs use can instead be opened by the code that needs it, when it first does.
#pragma once

#include <cstddef>

// An open shared library; the handle the system's loader gave.
struct TQDynLib;

enum {
    // The library's symbols also serve libraries opened after it that use them without
    // naming it among their own needs. (Windows resolves every import through the DLL that
    // the importing DLL names, so there the flag changes nothing.)
    TQ_DYNLIB_GLOBAL = 1,
};

// One entry point a caller takes from a library: its name and the offset, in the caller's
// table of function pointers, of the pointer that receives its address.
struct TQDynSymbol {
    const char *name;
    size_t offset;
};

// Writes the system's file name of the library `base` with interface version `major` into
// buf ("libBASE.so.MAJOR" here). Returns 0, or TQERROR(ENAMETOOLONG) when it does not fit.
int tq_dynlib_file_name(char *buf, size_t size, const char *base, int major);

// Opens the shared library `file`: a bare file name is looked for where the system's loader
// looks for the programs' own libraries (never in the current folder). On success *lib owns
// the handle. Returns 0, or TQERROR(ENOENT) when the library or one it needs cannot be
// loaded; the loader's reason then goes to why (always terminated when why_size > 0).
int tq_dynlib_open(TQDynLib **lib, const char *file, int flags, char *why, size_t why_size);

// Sets every pointer of `table` that `symbols` names to the address of its entry point in
// lib. Returns 0, or TQERROR(ENOSYS) when lib lacks one of them (why names it) and the
// table is left all null; TQERROR(EINVAL) for a null lib or table.
int tq_dynlib_resolve(TQDynLib *lib, const TQDynSymbol *symbols, size_t nb_symbols, void *table, char *why,
                      size_t why_size);

// Closes the library; *lib becomes null. Null is ignored. Pointers taken from it must no
// longer be called.
void tq_dynlib_close(TQDynLib **lib);
