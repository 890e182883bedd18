// Small helpers shared by the speech tool's units.
#pragma once

// True when `path` names a file that can be opened for reading.
bool is_file_exist(const char *path);
