#include "common.h"

#include <cstdio>
#include <sys/stat.h>

bool is_file_exist(const char *path)
{
    if (!path)
        return false;
    struct stat st;
    // A folder opens for reading on Linux but is no file.
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    fclose(f);
    return true;
}
