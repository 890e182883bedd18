/*
 * Gives the tools their start-up, environment, file and program-location services on a system
 * where text is already bytes. The functions share no state, and both string-returning ones hand
 * the caller a tq allocation. The program folder comes from the /proc/self/exe link, cut at its
 * last slash.
 */
#include "cmdutils/cmdutils_os.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tqutil/mem.h"

void restrict_dll_search_path(void) {}

void utf8_command_line_args(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
}

char *utf8_getenv_copy(const char *name)
{
    errno = 0;
    // errno is cleared first, so a null result with errno 0 can only mean an unset variable.
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    const char *value = std::getenv(name);
    if (!value)
        return nullptr;
    char *copy = tq_strdup(value);
    if (!copy)
        errno = ENOMEM;
    return copy;
}

FILE *utf8_fopen_long_path(const char *path, const char *mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path, mode);
}

char *get_program_directory(void)
{
    // readlink does not terminate and truncates silently: grow until the link fits.
    for (size_t size = 256; size <= 65536; size *= 2) {
        char *buf = (char *)tq_malloc(size);
        if (!buf)
            return nullptr;
        ssize_t n = readlink("/proc/self/exe", buf, size);
        if (n < 0) {
            tq_free(buf);
            return nullptr;
        }
        // A full buffer may hold a cut link, and it has no room for the terminator. A 255-byte
        // link fits 256 bytes; a 256-byte one is read again with 512.
        if ((size_t)n < size) {
            buf[n] = 0;
            char *slash = std::strrchr(buf, '/');
            if (!slash) {
                tq_free(buf);
                return nullptr;
            }
            // The root folder keeps its single slash.
            slash[slash == buf ? 1 : 0] = 0;
            return buf;
        }
        tq_free(buf);
    }
    return nullptr;
}
