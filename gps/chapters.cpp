/*
 * Finds the chapters a camera split one recording into, going by their file names, and opens the
 * metadata track of each usable one in playing order. get_related_filenames parses the given name
 * and probes the disk outwards from it, stopping at the first gap on either side.
 * filter_and_open_mp4s takes that list with its count_before and opens outwards in the same way,
 * so the result is an unbroken run around the given file. The given path stays the caller's while
 * the other names are allocated here, so free_related_filenames needs the same pointer again.
 */
#include "chapters.h"

#include "fatal_exit.h"
#include "string_utils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr int MAX_CHAPTER = 99;
constexpr size_t CAMERA_NAME_LENGTH = 12;

// Chapter number that chapter index `index` names under `naming_type`.
int chapter_number(int index, int naming_type) { return naming_type <= NAMING_GX ? index + 1 : index; }

// Ties a two-letter prefix and an optional second pair to a naming type. The index counts from 0
// in both schemes: GH010042.MP4 is index 0, but GP010042.MP4 is index 1, because index 0 there is
// GOPR0042.MP4.
struct NameRule {
    const char *prefix;
    const char *field;  // null: two digits
    int naming_type;
    bool index_is_chapter;  // else the index before the file is chapter - 1
};

// GP appears three times. Its first row wants digits, so GPFR and GPBK names pass over it and
// reach their own rows further down.
constexpr NameRule name_rules[] = {
    {"GH", nullptr, NAMING_GH, false}, {"GX", nullptr, NAMING_GX, false}, {"GP", nullptr, NAMING_GP, true},
    {"GF", nullptr, NAMING_GF, true},  {"GB", nullptr, NAMING_GB, true},  {"GP", "FR", NAMING_GF, true},
    {"GP", "BK", NAMING_GB, true},     {"GO", "PR", NAMING_GP, true},
};

// Naming type and the chapter index of the file; false when the name follows no pattern.
bool parse_camera_name(const char *name, int *naming_type, int *index, int *file_number)
{
    // Two letters, two more characters, four digits and ".MP4" make 12. The length must be tested
    // first, since name + 8 is only valid in a name that long.
    if (strlen(name) != CAMERA_NAME_LENGTH || strcasecmp(name + 8, ".MP4") != 0)
        return false;
    char prefix[3], field[3];
    if (sscanf(name, "%2s%2s%4d", prefix, field, file_number) != 3 || *file_number == 0)
        return false;
    bool digits = isdigit(uint8_t(field[0])) && isdigit(uint8_t(field[1])) && field[2] == 0;
    for (const NameRule &rule : name_rules) {
        if (strcasecmp(prefix, rule.prefix) != 0)
            continue;
        if (rule.field) {
            if (strcasecmp(field, rule.field) != 0)
                continue;
            *naming_type = rule.naming_type;
            *index = 0;
            return true;
        }
        if (!digits)
            continue;
        int chapter = atoi(field);
        // Chapters count from 1. A 00 would give index -1 in the GH and GX schemes, and in the
        // others it would pose as the first file.
        if (chapter == 0)
            return false;
        *naming_type = rule.naming_type;
        *index = rule.index_is_chapter ? chapter : chapter - 1;
        return true;
    }
    return false;
}

// The directory part of `path` (new text), or null when it has none.
char *directory_of(const char *path)
{
    const char *sep = strrpbrk(path, path_separators);
    if (!sep)
        return nullptr;
    // For "/GOPR0042.MP4" this is an empty string, not null, and make_node_if_exists then puts the
    // separator back in front of the name.
    char *dir = strndup(path, size_t(sep - path));
    if (!dir)
        exit_with_error("Out of memory");
    return dir;
}

ListNode *new_node(void *data)
{
    ListNode *node = list_node(data);
    if (!node)
        exit_with_error("Out of memory");
    return node;
}

// A rejected track is closed here, so a caller must not touch it after a false result.
bool usable(Mp4MetadataTrack *track)
{
    if (track && GetDuration(track) > 0)
        return true;
    CloseSource(track);
    return false;
}

// Says why a chapter is left out; without it "No valid input files found." has no cause.
void report_unusable(const char *path, const char *why)
{
    fprintf(stderr, "Skipping '%s': %s.\n", path, why);
}

ListNode *open_record(const char *path)
{
    const char *why = nullptr;
    Mp4MetadataTrack *track = OpenMP4SourceWithReason(path, mp4_fourcc("meta"), mp4_fourcc("gpmd"), &why);
    if (!track) {
        report_unusable(path, why);
        return nullptr;
    }
    if (!usable(track)) {
        report_unusable(path, "its metadata track has no duration");
        return nullptr;
    }
    auto *record = static_cast<OpenedMp4 *>(malloc(sizeof(OpenedMp4)));
    // The record gets its own copy of the path, so the list of file names can be freed while the
    // opened records live on.
    char *copy = strdup(path);
    if (!record || !copy)
        exit_with_error("Out of memory");
    record->path = copy;
    record->source = track;
    return new_node(record);
}

} // namespace

// Builds a name that the caller frees. File 42 of type NAMING_GP gives GOPR0042.MP4 for index 0
// and GP010042.MP4 for index 1; with NAMING_GH index 0 is GH010042.MP4. Null means an unknown type
// or no memory.
char *make_camera_mp4_name(int chapter_index, int file_number, int naming_type)
{
    // Both tables are indexed by naming type, so their order must follow the NAMING_ values. The
    // null entries are not reached, because first_file is used only from NAMING_GF on.
    static constexpr const char *chapter_prefix[] = {"GH", "GX", "GF", "GB", "GP"};
    static constexpr const char *first_file[] = {nullptr, nullptr, "GPFR", "GPBK", "GOPR"};
    if (naming_type < NAMING_GH || naming_type > NAMING_GP)
        return nullptr;
    char *name = static_cast<char *>(malloc(CAMERA_NAME_LENGTH + 1));
    if (!name)
        return nullptr;
    if (naming_type >= NAMING_GF && chapter_index == 0)
        snprintf(name, CAMERA_NAME_LENGTH + 1, "%s%04d.MP4", first_file[naming_type], file_number);
    else
        snprintf(name, CAMERA_NAME_LENGTH + 1, "%s%02d%04d.MP4", chapter_prefix[naming_type],
                 chapter_number(chapter_index, naming_type), file_number);
    return name;
}

ListNode *make_node_if_exists(int file_number, const char *directory, int chapter_index, int naming_type)
{
    char *name = make_camera_mp4_name(chapter_index, file_number, naming_type);
    if (!name)
        exit_with_error("Out of memory");
    char *path = name;
    if (directory) {
        // The 2 is for the separator and the terminating zero.
        size_t size = strlen(directory) + 2 + CAMERA_NAME_LENGTH;
        path = static_cast<char *>(malloc(size));
        if (!path)
            exit_with_error("Out of memory");
        snprintf(path, size, "%s%c%s", directory, preferred_path_separator, name);
        free(name);
    }
    if (!file_exists(path)) {
        free(path);
        return nullptr;
    }
    return new_node(path);
}

ListNode *get_related_filenames(const char *path, bool single, size_t *count_before)
{
    // The node holds the caller's pointer itself, not a copy, which is how free_related_filenames
    // can tell it apart.
    ListNode *list = new_node(const_cast<char *>(path));
    *count_before = 0;
    int naming_type, index, file_number;
    if (single || !parse_camera_name(file_name(path), &naming_type, &index, &file_number))
        return list;
    char *directory = directory_of(path);
    // Walks down and inserts at the head, which keeps the list in ascending order. The count
    // therefore ends up as the position of the given file in the list.
    for (int i = index - 1; i >= 0; i--) {
        ListNode *node = make_node_if_exists(file_number, directory, i, naming_type);
        if (!node)
            break;
        list_insert(node, &list);
        ++*count_before;
    }
    // The limit is on the printed number, not the index: GH names stop at index 98 and GP names at
    // index 99, both being chapter 99.
    for (int i = index + 1; chapter_number(i, naming_type) <= MAX_CHAPTER; i++) {
        ListNode *node = make_node_if_exists(file_number, directory, i, naming_type);
        if (!node)
            break;
        list_append(node, list);
    }
    free(directory);
    return list;
}

void free_related_filenames(ListNode **names, const char *path)
{
    for (ListNode *n = names ? *names : nullptr; n; n = n->next)
        if (n->data != path)
            free(n->data);
    list_free(names);
}

ListNode *filter_and_open_mp4s(ListNode *filenames, const char *path, size_t count_before)
{
    // The given file has to open; without it there is no result, even if its neighbours are
    // usable.
    ListNode *opened = open_record(path);
    if (!opened)
        return nullptr;
    // Counts down with an unsigned index: the test comes before the decrement, so a count of 2
    // visits 1 and 0, and a count of 0 visits nothing.
    for (size_t i = count_before; i-- > 0;) {
        ListNode *node = open_record(static_cast<const char *>(list_element_at_index(i, filenames)->data));
        if (!node)
            break;
        list_insert(node, &opened);
    }
    size_t total = list_size(filenames);
    for (size_t i = count_before + 1; i < total; i++) {
        ListNode *node = open_record(static_cast<const char *>(list_element_at_index(i, filenames)->data));
        // Stops instead of skipping, since later chapters would otherwise follow a hole in the
        // recording.
        if (!node)
            break;
        list_append(node, opened);
    }
    return opened;
}

// Opens a single file without looking for its neighbours. Unlike open_record it keeps the caller's
// path pointer, which must outlive the record, and it prints no reason on failure.
ListNode *open_mp4_with_name(char *path)
{
    Mp4MetadataTrack *track = OpenMP4Source(path, mp4_fourcc("meta"), mp4_fourcc("gpmd"));
    if (!usable(track))
        return nullptr;
    auto *record = static_cast<OpenedMp4 *>(malloc(sizeof(OpenedMp4)));
    if (!record)
        exit_with_error("Out of memory");
    record->path = path;
    record->source = track;
    return new_node(record);
}
