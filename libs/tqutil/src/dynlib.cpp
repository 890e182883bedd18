// Shared libraries opened at run time, on the system's dynamic loader. This file is the one
// place that knows the loader: on Windows the same functions stand on LoadLibraryExW (with
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, so that the current folder is never searched),
// GetProcAddress, FreeLibrary and FormatMessage, and library files are named
// "libBASE-MAJOR.dll".
#include "tqutil/dynlib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "tqutil/common.h"

namespace {

// A function's address travels as a data pointer; the loaders this file stands on give
// both the same size and representation.
static_assert(sizeof(void *) == sizeof(void (*)(void)), "function and data pointers differ in size");

void put_why(char *why, size_t why_size, const char *what, const char *name, const char *reason)
{
    if (why && why_size > 0)
        std::snprintf(why, why_size, "%s %s: %s", what, name, reason ? reason : "unknown reason");
}

void clear_table(const TQDynSymbol *symbols, size_t nb_symbols, void *table)
{
    void *none = nullptr;
    for (size_t i = 0; i < nb_symbols; i++)
        std::memcpy((char *)table + symbols[i].offset, &none, sizeof(none));
}

} // namespace

int tq_dynlib_file_name(char *buf, size_t size, const char *base, int major)
{
    if (!buf || !base || major < 0)
        return TQERROR(EINVAL);
    int n = std::snprintf(buf, size, "lib%s.so.%d", base, major);
    return n < 0 || (size_t)n >= size ? TQERROR(ENAMETOOLONG) : 0;
}

int tq_dynlib_open(TQDynLib **lib, const char *file, int flags, char *why, size_t why_size)
{
    if (!lib || !file)
        return TQERROR(EINVAL);
    *lib = nullptr;
    // Every entry point is bound now, so that a library that cannot serve them fails here
    // with the loader's reason rather than at the first call.
    void *handle = dlopen(file, RTLD_NOW | (flags & TQ_DYNLIB_GLOBAL ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle) {
        // The loader's text names the file and what failed (not found, a library it needs
        // missing, an unresolved symbol).
        const char *reason = dlerror();
        if (why && why_size > 0)
            std::snprintf(why, why_size, "%s", reason ? reason : file);
        return TQERROR(ENOENT);
    }
    *lib = (TQDynLib *)handle;
    return 0;
}

int tq_dynlib_resolve(TQDynLib *lib, const TQDynSymbol *symbols, size_t nb_symbols, void *table, char *why,
                      size_t why_size)
{
    if (!lib || !table || (!symbols && nb_symbols))
        return TQERROR(EINVAL);
    for (size_t i = 0; i < nb_symbols; i++) {
        dlerror();
        void *addr = dlsym((void *)lib, symbols[i].name);
        // An entry point is never at address zero; a null answer is a missing name.
        if (!addr) {
            put_why(why, why_size, "no entry point", symbols[i].name, dlerror());
            clear_table(symbols, nb_symbols, table);
            return TQERROR(ENOSYS);
        }
        std::memcpy((char *)table + symbols[i].offset, &addr, sizeof(addr));
    }
    return 0;
}

void tq_dynlib_close(TQDynLib **lib)
{
    if (!lib || !*lib)
        return;
    dlclose((void *)*lib);
    *lib = nullptr;
}
