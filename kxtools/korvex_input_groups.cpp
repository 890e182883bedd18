// Stream groups of an input: their records, and the stacking graph description of a tile
// grid, whose geometry comes from the file and is checked before use.
#include <cerrno>
#include <string>

#include "korvex_input.h"

#include "tqformat/tqformat.h"
#include "tqutil/error.h"

// Registers an input's stream groups and, for a tile grid, turns its geometry into the text of an
// xstack filter graph. input_stream_group_add makes the record and hands grids of two or more
// tiles to tile_grid_description, which checks offsets and crop before it writes any text. Even a
// grid that passes ends in ENOSYS, after its description has been built and dropped.
// tile_grid_description relies on its caller for a non-null grid with at least one tile.
int tile_grid_description(int file_index, int group_index, const TQStreamGroup *stg, std::string *desc,
                          TileGridCrop *crop)
{
    const TQStreamGroupTileGrid *tg = stg->params.tile_grid;
    for (unsigned i = 0; i < tg->nb_tiles; i++)
        if (tg->offsets[i].idx >= stg->nb_streams || tg->offsets[i].horizontal < 0 || tg->offsets[i].vertical < 0)
            return ERRTAG_INVALID_DATA;
    *crop = {};
    // When both sizes agree no crop is worked out, and the zeroed crop from above is the result.
    if (tg->width != tg->coded_width || tg->height != tg->coded_height) {
        const int ret = tile_grid_crop(tg->coded_width, tg->coded_height, tg->width, tg->height,
                                       tg->horizontal_offset, tg->vertical_offset, crop);
        if (ret < 0)
            return ret;
    }
    char buf[96];
    desc->clear();
    for (unsigned i = 0; i < tg->nb_tiles; i++) {
        snprintf(buf, sizeof(buf), "[%d:g:%d:%u]", file_index, group_index, tg->offsets[i].idx);
        *desc += buf;
    }
    snprintf(buf, sizeof(buf), "xstack=inputs=%u:layout=", tg->nb_tiles);
    *desc += buf;
    // The last tile is written apart because no '|' may follow it. Two tiles side by side, the
    // first 640 wide, give "layout=0_0|640_0:fill=...".
    for (unsigned i = 0; i + 1 < tg->nb_tiles; i++) {
        snprintf(buf, sizeof(buf), "%d_%d|", tg->offsets[i].horizontal, tg->offsets[i].vertical);
        *desc += buf;
    }
    const TQStreamGroupTileOffset &lastt = tg->offsets[tg->nb_tiles - 1];
    snprintf(buf, sizeof(buf), "%d_%d:fill=0x%02X%02X%02X@0x%02X[%d:g:%d]", lastt.horizontal, lastt.vertical,
             tg->background[0], tg->background[1], tg->background[2], tg->background[3], file_index, group_index);
    *desc += buf;
    return 0;
}

int input_stream_group_add(InputFile *f, TQStreamGroup *stg)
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
    // Must come before tile_grid_description, which reads offsets[nb_tiles - 1] and so needs a
    // tile to be there.
    if (!tg || tg->nb_tiles == 0) {
        tq_log(istg, LOG_LEVEL_FATAL, "A demuxer exported an invalid tile group stream group. This is a bug, please report it.\n");
        return ERRTAG_BUG;
    }
    // A single tile needs no stacking, so the group is kept and counts as a success.
    if (tg->nb_tiles == 1)
        return 0;
    std::string desc;
    TileGridCrop crop;
    const int ret = tile_grid_description(f->index, istg->index, stg, &desc, &crop);
    if (ret < 0) {
        tq_log(istg, LOG_LEVEL_ERROR, "A demuxer exported a tile grid that does not fit its streams or its canvas\n");
        return ret;
    }
    // The stacking graph is built by the filter unit, which this build does not have yet.
    tq_log(istg, LOG_LEVEL_ERROR, "Tile-grid stream groups are not available in this build yet.\n");
    return TQERROR(ENOSYS);
}
