// trackmelder: joins the chapters of an action-camera recording and writes their GPS
// telemetry as one GPX 1.1 track.
#include "chapters.h"
#include "gps_extract.h"
#include "gpx_writer.h"
#include "fatal_exit.h"
#include "string_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void exit_with_usage(const char *program)
{
    exit_with_error("usage: %s [-s] <GH010123.MP4>\n\n"
                    "\tWhere GH010123.MP4 is the name of an action-camera video with GPS metadata.\n\n"
                    "\tUse -s to process a single file only.\n"
                    "Version: 0.0.1\n",
                    program ? file_name(program) : "trackmelder");
}

void print_inputs(ListNode *opened, const char *output)
{
    fputs("Input files:\n", stdout);
    for (ListNode *n = opened; n; n = n->next)
        printf(" %s", static_cast<OpenedMp4 *>(n->data)->path);
    printf("\nOutput file: %s\n", output);
}

void write_track(ListNode **opened, FILE *gpx)
{
    uint8_t *payload = nullptr;
    write_gpx_header(gpx);
    while (*opened) {
        auto *record = static_cast<OpenedMp4 *>(list_popleft(opened));
        extract_gps_track(record->source, &payload, gpx, record->path);
        free(record->path);
        free(record);
    }
    FreePayload(payload);
    write_gpx_footer(gpx);
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 ? argv[0] : nullptr;
    const char *path = nullptr;
    bool single = false;
    if (argc == 2) {
        path = argv[1];
    } else if (argc == 3 && strcmp(argv[1], "-s") == 0) {
        single = true;
        path = argv[2];
    } else {
        exit_with_usage(program);
    }
    // "-h", "--version" and the like are no file names: answer them with the usage.
    // (A file whose name starts with "-" is reached as ./-name.)
    if (path[0] == '-')
        exit_with_usage(program);
    if (!file_exists(path))
        exit_with_error("File '%s' does not exist.", path);

    size_t count_before = 0;
    ListNode *names = get_related_filenames(path, single, &count_before);
    ListNode *opened = filter_and_open_mp4s(names, path, count_before);
    free_related_filenames(&names, path);
    if (!opened)
        exit_with_error("No valid input files found.");

    char *output = filename_from_filename(static_cast<OpenedMp4 *>(opened->data)->path, "mp4", "gpx");
    if (!output)
        exit_with_usage(program);
    print_inputs(opened, output);

    FILE *gpx = fopen(output, "w");
    if (!gpx)
        exit_with_error("Failed to create GPX file '%s'.", output);
    write_track(&opened, gpx);
    // Added: a full disk or failed write must not end as success with a truncated file.
    bool write_failed = ferror(gpx) != 0;
    if (fclose(gpx) != 0 || write_failed)
        exit_with_error("Failed to write GPX file '%s'.", output);
    free(output);
    return 0;
}
