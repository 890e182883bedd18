// Chapter files of one camera recording: found by their names, opened in recording order.
#pragma once

#include "list_utils.h"
#include "mp4_reader.h"

// One opened input: its path and its metadata track, both owned by the record.
struct OpenedMp4 {
    char *path;
    Mp4MetadataTrack *source;
};

// How chapter names are formed: GH, GX, GF (first file GPFR), GB (GPBK), GP (GOPR).
enum ChapterNaming { NAMING_GH = 0, NAMING_GX = 1, NAMING_GF = 2, NAMING_GB = 3, NAMING_GP = 4 };

// List of path texts in chapter order holding `path` itself; *count_before is the number
// of chapters before it. Sibling paths are new texts; the `path` node holds `path` itself.
ListNode *get_related_filenames(const char *path, bool single, size_t *count_before);
// Frees the list of names and the sibling texts in it (never `path` itself).
void free_related_filenames(ListNode **names, const char *path);
// New 13-byte text holding the 12-character name of chapter `chapter_index`.
char *make_camera_mp4_name(int chapter_index, int file_number, int naming_type);
// A node holding "directory/name" when that file exists; null otherwise.
ListNode *make_node_if_exists(int file_number, const char *directory, int chapter_index, int naming_type);
// List of OpenedMp4 of the usable inputs, or null when the named file itself is unusable.
ListNode *filter_and_open_mp4s(ListNode *filenames, const char *path, size_t count_before);
// Node holding the OpenedMp4 of `path` (the record keeps the pointer), or null.
ListNode *open_mp4_with_name(char *path);
