// String and file-name utilities of the extractor.
#include "string_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

const char *const path_separators = "/";
const char preferred_path_separator = '/';

const char *strrpbrk(const char *text, const char *set)
{
    if (!text || !set || !*text || !*set)
        return nullptr;
    for (const char *p = text + strlen(text); p-- > text;)
        if (strchr(set, *p))
            return p;
    return nullptr;
}

namespace {
size_t trailing_run(const char *text, const char *set, bool inside)
{
    if (!text || !set || !*text || !*set)
        return 0;
    size_t len = strlen(text), n = 0;
    while (n < len && (strchr(set, text[len - 1 - n]) != nullptr) == inside)
        n++;
    return n;
}
} // namespace

size_t strrspn(const char *text, const char *set) { return trailing_run(text, set, true); }
size_t strrcspn(const char *text, const char *set) { return trailing_run(text, set, false); }

// Cuts trailing separators, returns the part after the last remaining separator and ends
// the text before it. A text without separators is returned whole; the saved text then
// becomes empty so that the next continuing call returns null instead of the same token.
char *strrtok(char *text, const char *set)
{
    static char *save_ptr = nullptr;
    if (!text)
        text = save_ptr;
    if (!text || !set)
        return nullptr;
    save_ptr = text;
    size_t len = strlen(text);
    len -= strrspn(text, set);
    text[len] = 0;
    if (len == 0)
        return nullptr;
    char *sep = const_cast<char *>(strrpbrk(text, set));
    if (!sep) {
        save_ptr = text + len;
        return text;
    }
    *sep = 0;
    return sep + 1;
}

bool file_exists(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

const char *file_name(const char *path)
{
    if (!path)
        return nullptr;
    const char *sep = strrpbrk(path, path_separators);
    return sep ? sep + 1 : path;
}

char *filename_from_filename(const char *path, const char *old_extension, const char *new_extension)
{
    if (!path || !old_extension || !new_extension)
        return nullptr;
    const char *dot = strrchr(path, '.');
    if (!dot || strcasecmp(dot + 1, old_extension) != 0)
        return nullptr;
    size_t stem = size_t(dot - path) + 1;
    size_t size = stem + strlen(new_extension) + 1;
    char *result = static_cast<char *>(malloc(size));
    if (result)
        snprintf(result, size, "%.*s%s", int(stem), path, new_extension);
    return result;
}
