// Stream groups of an input: their records, and the stacking graph description of a tile
// grid, whose geometry comes from the file and is checked before use.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"

#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/side_data.h"
#include "tqutil/tqstring.h"

// Records the stream groups of an input and, for a tile grid with more than one tile, builds a
// filter graph that stacks the tiles into one picture. input_stream_group_add drives the work:
// this function checks the grid and writes the graph text, tile_grid_output_options collects crop,
// rotation and side data, and filtergraph_create receives both. The geometry checks come first
// because the text is made directly from those numbers.
int tile_grid_description(int file_index, int group_index, const TQStreamGroup *stg, std::string *desc,
                          TileGridCrop *crop)
{
    const TQStreamGroupTileGrid *tg = stg->params.tile_grid;
    for (unsigned i = 0; i < tg->nb_tiles; i++)
        if (tg->offsets[i].idx >= stg->nb_streams || tg->offsets[i].horizontal < 0 || tg->offsets[i].vertical < 0)
            return ERRTAG_INVALID_DATA;
    *crop = {};
    // When both sizes agree the crop stays all zero and the grid's offsets are not looked at.
    if (tg->width != tg->coded_width || tg->height != tg->coded_height) {
        const int ret = tile_grid_crop(tg->coded_width, tg->coded_height, tg->width, tg->height,
                                       tg->horizontal_offset, tg->vertical_offset, crop);
        if (ret < 0)
            return ret;
    }
    // Large enough for the longest piece: the closing one, with full-width integers, stays below
    // 70 characters.
    char buf[96];
    desc->clear();
    for (unsigned i = 0; i < tg->nb_tiles; i++) {
        // For file 0, group 1 and two tiles at 0,0 and 512,0 using streams 0 and 1 on a zero
        // background, the text becomes
        // "[0:g:1:0][0:g:1:1]xstack=inputs=2:layout=0_0|512_0:fill=0x000000@0x00[0:g:1]".
        snprintf(buf, sizeof(buf), "[%d:g:%d:%u]", file_index, group_index, tg->offsets[i].idx);
        *desc += buf;
    }
    snprintf(buf, sizeof(buf), "xstack=inputs=%u:layout=", tg->nb_tiles);
    *desc += buf;
    for (unsigned i = 0; i + 1 < tg->nb_tiles; i++) {
        snprintf(buf, sizeof(buf), "%d_%d|", tg->offsets[i].horizontal, tg->offsets[i].vertical);
        *desc += buf;
    }
    // The last position is written apart because no "|" may follow it. The index needs at least
    // one tile, or the unsigned subtraction would wrap; the caller has already sent grids of 0 or
    // 1 tiles away.
    const TQStreamGroupTileOffset &lastt = tg->offsets[tg->nb_tiles - 1];
    snprintf(buf, sizeof(buf), "%d_%d:fill=0x%02X%02X%02X@0x%02X[%d:g:%d]", lastt.horizontal, lastt.vertical,
             tg->background[0], tg->background[1], tg->background[2], tg->background[3], file_index, group_index);
    *desc += buf;
    return 0;
}

namespace {

// The derived graph's output options: crop (unless the group's -apply_cropping is 0) and
// autorotate (unless its -autorotate is 0), the crop of the grid, and the group's coded
// side data as frame side data.
int tile_grid_output_options(const FileOptions *o, InputStreamGroup *istg, const TileGridCrop &crop,
                             OutputFilterOptions *opts)
{
    InputFile *f = istg->file;
    int autorotate = 1;
    group_option_get_int(istg, &o->autorotate, f->ctx, istg->stg, &autorotate);
    opts->flags = OFILTER_FLAG_CROP | (autorotate ? OFILTER_FLAG_AUTOROTATE : 0);
    const char *cropping = nullptr;
    group_option_get_string(istg, &o->apply_cropping, f->ctx, istg->stg, &cropping);
    if (cropping) {
        char *end = nullptr;
        long v = strtol(cropping, &end, 10);
        // The whole text must be a number: "" and "1x" are rejected. Of the numbers, 0 clears the
        // crop flag and the others leave it set.
        if (end == cropping || *end)
            return TQERROR(EINVAL);
        if (v == 0)
            opts->flags &= ~OFILTER_FLAG_CROP;
    }
    opts->crop_top = (unsigned)crop.top;
    opts->crop_bottom = (unsigned)crop.bottom;
    opts->crop_left = (unsigned)crop.left;
    opts->crop_right = (unsigned)crop.right;
    const TQStreamGroupTileGrid *tg = istg->stg->params.tile_grid;
    for (int i = 0; i < tg->nb_coded_side_data; i++) {
        const TQPacketSideData *sd = &tg->coded_side_data[i];
        int type = tq_packet_side_data_to_frame_type(sd->type);
        // Packet side data without a frame counterpart is skipped, not treated as an error.
        if (type < 0)
            continue;
        TQFrameSideData *fsd =
            tq_frame_side_data_new(&opts->side_data, &opts->nb_side_data, (TQFrameSideDataType)type, sd->size, 0);
        if (!fsd)
            return TQERROR(ENOMEM);
        // Guards the copy for an empty entry, whose data pointer may be null.
        if (sd->size)
            memcpy(fsd->data, sd->data, sd->size);
    }
    return 0;
}

} // namespace

// The group record is added first, for any group type, so a group without a graph still has its
// index and log name.
int input_stream_group_add(const FileOptions *o, InputFile *f, TQStreamGroup *stg, Scheduler *sch)
{
    InputStreamGroup *istg = input_file_add_stream_group(f);
    if (!istg)
        return TQERROR(ENOMEM);
    istg->stg = stg;
    const char *type = tqformat_stream_group_name(stg->type);
    snprintf(istg->log_name, sizeof(istg->log_name), "istg#%d:%d/%s", f->index, istg->index, type ? type : "unknown");
    if (stg->type != TQ_STREAM_GROUP_PARAMS_TILE_GRID)
        return 0;
    const TQStreamGroupTileGrid *tg = stg->params.tile_grid;
    if (!tg || tg->nb_tiles == 0) {
        tq_log(istg, LOG_LEVEL_FATAL, "A demuxer exported an invalid tile group stream group. This is a bug, please report it.\n");
        return ERRTAG_BUG;
    }
    // A single tile needs no stacking, so no graph is made and the function succeeds.
    if (tg->nb_tiles == 1)
        return 0;
    std::string desc;
    TileGridCrop crop;
    int ret = tile_grid_description(f->index, istg->index, stg, &desc, &crop);
    if (ret < 0) {
        tq_log(istg, LOG_LEVEL_ERROR, "A demuxer exported a tile grid that does not fit its streams or its canvas\n");
        return ret;
    }
    OutputFilterOptions opts{};
    // From here ret is carried through the steps instead of returning early, so that the side data
    // in opts is freed at one place, even when tile_grid_output_options fails halfway.
    ret = tile_grid_output_options(o, istg, crop, &opts);
    char *graph_desc = ret < 0 ? nullptr : tq_strdup(desc.c_str());
    if (ret >= 0 && !graph_desc)
        ret = TQERROR(ENOMEM);
    if (ret >= 0)
        ret = filtergraph_create(nullptr, &graph_desc, sch, &opts);
    tq_frame_side_data_free(&opts.side_data, &opts.nb_side_data);
    if (ret < 0)
        return ret;
    // The graph joined the global list last; the group remembers it.
    istg->fg = filtergraphs[nb_filtergraphs - 1];
    istg->fg->is_internal = 1;
    return 0;
}
