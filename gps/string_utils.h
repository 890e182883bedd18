// String and file-name helpers of the extractor.
#pragma once

#include <cstddef>

// Characters that end a directory part, and the one put between a directory and a name.
extern const char *const path_separators;
extern const char preferred_path_separator;

// Last character of `text` that is in `set`; null when none or either is null or empty.
const char *strrpbrk(const char *text, const char *set);
// Length of the run at the end of `text` made of characters in (not in) `set`.
size_t strrspn(const char *text, const char *set);
size_t strrcspn(const char *text, const char *set);
// Splits `text` from the end at characters of `set` (see the .cpp); null continues the last text.
char *strrtok(char *text, const char *set);

bool file_exists(const char *path);
// The part of `path` after its last path separator; null for null.
const char *file_name(const char *path);
// New text: `path` up to its last "." followed by `new_extension`, when the extension is
// `old_extension` (without regard to case); null otherwise. The caller frees it.
char *filename_from_filename(const char *path, const char *old_extension, const char *new_extension);
