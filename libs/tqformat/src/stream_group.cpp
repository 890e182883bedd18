// Stream groups: typed collections of streams (tile grids, enhancement layers, immersive audio).
#include <climits>
#include <cstddef>

#include "internal.h"
#include "tqformat/iamf_group.h"
#include "tqutil/error.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

constexpr int DE = TQ_OPT_FLAG_DECODING_PARAM | TQ_OPT_FLAG_ENCODING_PARAM;

#define TG(x) (int)offsetof(TQStreamGroupTileGrid, x)
// Options of a tile grid's parameters. The two size options each name only the width field, so the
// matching height must directly follow it in TQStreamGroupTileGrid. The tile positions are not
// options; tqformat_tile_grid_set_tiles allocates their array.
const TQOption tile_grid_options[] = {
    {"grid_size", "size of the coded canvas", TG(coded_width), TQ_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX,
     DE, nullptr},
    {"output_size", "size of the picture cut out of the canvas", TG(width), TQ_OPT_TYPE_IMAGE_SIZE,
     {.str = nullptr}, 0, INT_MAX, DE, nullptr},
    {"background", "colour of canvas areas no tile covers", TG(background), TQ_OPT_TYPE_COLOR, {.str = "black"}, 0,
     0, DE, nullptr},
    {"horizontal_offset", "left edge of the picture in the canvas", TG(horizontal_offset), TQ_OPT_TYPE_INT,
     {.i64 = 0}, 0, INT_MAX, DE, nullptr},
    {"vertical_offset", "top edge of the picture in the canvas", TG(vertical_offset), TQ_OPT_TYPE_INT, {.i64 = 0},
     0, INT_MAX, DE, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef TG

#define LC(x) (int)offsetof(TQStreamGroupLCEVC, x)
// The index counts within the group's own stream list, that is, in the order of the
// tqformat_stream_group_add_stream calls, not in the file's list.
const TQOption lcevc_options[] = {
    {"video_size", "size of the enhanced picture", LC(width), TQ_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX,
     DE, nullptr},
    {"lcevc_index", "index of the enhancement stream in the group", LC(lcevc_index), TQ_OPT_TYPE_UINT, {.i64 = 0},
     0, INT_MAX, DE, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef LC

const TQClass tile_grid_class = {
    "TQStreamGroupTileGrid", nullptr, tile_grid_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr,
};
const TQClass lcevc_class = {
    "TQStreamGroupLCEVC", nullptr, lcevc_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr,
};

#define SG(x) (int)offsetof(TQStreamGroup, x)
#define DISP(name, bit) {name, nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = bit}, INT_MIN, INT_MAX, DE, "disposition"}
// Options common to all group types. The disposition names are a subset of those for streams:
// lyrics, karaoke, clean_effects, timed_thumbnails, non_diegetic, metadata and multilayer are
// absent.
const TQOption group_options[] = {
    {"id", "format-specific id of the group", SG(id), TQ_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)INT64_MAX, DE, nullptr},
    {"disposition", "how the group is meant to be used", SG(disposition), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX,
     DE, "disposition"},
    DISP("default", TQ_DISPOSITION_DEFAULT),
    DISP("dub", TQ_DISPOSITION_DUB),
    DISP("original", TQ_DISPOSITION_ORIGINAL),
    DISP("comment", TQ_DISPOSITION_COMMENT),
    DISP("forced", TQ_DISPOSITION_FORCED),
    DISP("hearing_impaired", TQ_DISPOSITION_HEARING_IMPAIRED),
    DISP("visual_impaired", TQ_DISPOSITION_VISUAL_IMPAIRED),
    DISP("attached_pic", TQ_DISPOSITION_ATTACHED_PIC),
    DISP("captions", TQ_DISPOSITION_CAPTIONS),
    DISP("descriptions", TQ_DISPOSITION_DESCRIPTIONS),
    DISP("dependent", TQ_DISPOSITION_DEPENDENT),
    DISP("still_image", TQ_DISPOSITION_STILL_IMAGE),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef DISP
#undef SG

// Lets option code reach the parameters object inside a group. There is at most one child, so any
// non-null prev ends the walk. Types without parameters give null at once.
void *group_child_next(void *obj, void *prev)
{
    TQStreamGroup *g = static_cast<TQStreamGroup *>(obj);
    if (prev)
        return nullptr;
    switch (g->type) {
    case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: return g->params.iamf_audio_element;
    case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION: return g->params.iamf_mix_presentation;
    case TQ_STREAM_GROUP_PARAMS_TILE_GRID: return g->params.tile_grid;
    case TQ_STREAM_GROUP_PARAMS_LCEVC: return g->params.lcevc;
    default: return nullptr;
    }
}

const TQClass *group_child_class_iterate(void **iter)
{
    // The array is static but filled on the first call, because two of the classes come from
    // function calls.
    static const TQClass *const classes[] = {&tile_grid_class, &lcevc_class, tq_iamf_audio_element_get_class(),
                                             tq_iamf_mix_presentation_get_class()};
    // The opaque cursor is really an index stored in a pointer: null means 0, and after the fourth
    // class it holds 4, which ends the iteration.
    uintptr_t i = reinterpret_cast<uintptr_t>(*iter);
    if (i >= TQ_ARRAY_ELEMS(classes))
        return nullptr;
    *iter = reinterpret_cast<void *>(i + 1);
    return classes[i];
}

const TQClass group_class = {
    "TQStreamGroup", nullptr, group_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, group_child_next,
    group_child_class_iterate,
};

// Frees what the grid owns before the grid itself, as each step reads a field of it. A null grid
// is accepted, which covers a group whose parameters could not be allocated.
void free_tile_grid(TQStreamGroupTileGrid **pg)
{
    if (!*pg)
        return;
    tq_opt_free(*pg);
    tq_freep(&(*pg)->offsets);
    tq_packet_side_data_free(&(*pg)->coded_side_data, &(*pg)->nb_coded_side_data);
    tq_freep(pg);
}

// The group's parameters object (null for types without one); *ret gets ENOSYS for a type
// this library does not know.
void *alloc_group_params(TQStreamGroup *g, int *ret)
{
    *ret = 0;
    switch (g->type) {
    case TQ_STREAM_GROUP_PARAMS_TILE_GRID: {
        auto *tg = static_cast<TQStreamGroupTileGrid *>(tq_mallocz(sizeof(TQStreamGroupTileGrid)));
        if (tg) {
            // The class pointer must be set first: tq_opt_set_defaults gets nothing but the object
            // and has to find the option table through it.
            tg->tq_class = &tile_grid_class;
            tq_opt_set_defaults(tg);
        }
        g->params.tile_grid = tg;
        return tg;
    }
    case TQ_STREAM_GROUP_PARAMS_LCEVC: {
        auto *lc = static_cast<TQStreamGroupLCEVC *>(tq_mallocz(sizeof(TQStreamGroupLCEVC)));
        if (lc) {
            lc->tq_class = &lcevc_class;
            tq_opt_set_defaults(lc);
        }
        g->params.lcevc = lc;
        return lc;
    }
    case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        return g->params.iamf_audio_element = tq_iamf_audio_element_alloc();
    case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        return g->params.iamf_mix_presentation = tq_iamf_mix_presentation_alloc();
    case TQ_STREAM_GROUP_PARAMS_TREF:
        // The group itself serves as a non-null marker, since null would be taken as a failed
        // allocation. The caller compares against g to see that there is no separate object.
        return g;  // no parameters
    default:
        *ret = TQERROR(ENOSYS);
        return nullptr;
    }
}

} // namespace

// Releases a group at any stage of construction; tqformat_stream_group_create also uses it to back
// out. The type selects which parameters member is freed, so it must not change after creation.
void stream_group_free(TQStreamGroup **pg)
{
    TQStreamGroup *g = *pg;
    if (!g)
        return;
    switch (g->type) {
    case TQ_STREAM_GROUP_PARAMS_TILE_GRID: free_tile_grid(&g->params.tile_grid); break;
    case TQ_STREAM_GROUP_PARAMS_LCEVC:
        tq_opt_free(g->params.lcevc);
        tq_freep(&g->params.lcevc);
        break;
    case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: tq_iamf_audio_element_free(&g->params.iamf_audio_element); break;
    case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        tq_iamf_mix_presentation_free(&g->params.iamf_mix_presentation);
        break;
    default: break;
    }
    tq_dict_free(&g->metadata);
    // Frees only the array of pointers. The streams themselves are not owned by the group.
    tq_freep(&g->streams);
    tq_freep(&g->priv_data);
    tq_freep(pg);
}

// Returns a constant string, or null for a type without a name, so callers must check before
// printing it.
const char *tqformat_stream_group_name(TQStreamGroupParamsType type)
{
    switch (type) {
    case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: return "IAMF Audio Element";
    case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION: return "IAMF Mix Presentation";
    case TQ_STREAM_GROUP_PARAMS_TILE_GRID: return "Tile Grid";
    case TQ_STREAM_GROUP_PARAMS_LCEVC: return "LCEVC (Split video and enhancement)";
    case TQ_STREAM_GROUP_PARAMS_TREF: return "TREF";
    default: return nullptr;
    }
}

// Builds a group completely before publishing it in s->stream_groups. Each failure returns null
// and leaves the group count unchanged, so a half-built group is never visible in the context.
TQStreamGroup *tqformat_stream_group_create(TQFormatContext *s, TQStreamGroupParamsType type,
                                            TQDictionary **options)
{
    if (!s)
        return nullptr;
    if (type <= TQ_STREAM_GROUP_PARAMS_NONE || type >= TQ_STREAM_GROUP_PARAMS_NB_KNOWN) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream groups of type %d are not supported\n", (int)type);
        return nullptr;
    }
    // Growing the array first means the store at the end cannot fail. If a later step does fail,
    // the extra slot is simply not counted.
    if (tq_realloc_array(&s->stream_groups, s->nb_stream_groups + 1, sizeof(TQStreamGroup *)) < 0)
        return nullptr;
    TQStreamGroup *g = static_cast<TQStreamGroup *>(tq_mallocz(sizeof(TQStreamGroup)));
    if (!g)
        return nullptr;
    g->tq_class = &group_class;
    g->type = type;
    // Equals the group's position in s->stream_groups, because the count is raised only when the
    // group is stored.
    g->index = s->nb_stream_groups;
    int ret = 0;
    void *params = alloc_group_params(g, &ret);
    if (!params) {
        stream_group_free(&g);
        return nullptr;
    }
    // The type's own parameters are offered the options first, so names such as "grid_size" reach
    // their class before the group's "id" and "disposition" are set. The test against g skips
    // types without parameters, where this would set the group twice.
    if (options && *options && params != g && (ret = tq_opt_set_dict2(params, options, 0)) < 0) {
        stream_group_free(&g);
        return nullptr;
    }
    if (options && *options && (ret = tq_opt_set_dict(g, options)) < 0) {
        stream_group_free(&g);
        return nullptr;
    }
    s->stream_groups[s->nb_stream_groups++] = g;
    return g;
}

// Appends a stream and keeps the order of the calls. The same pointer cannot be added twice; a
// repeat returns EEXIST and changes nothing.
int tqformat_stream_group_add_stream(TQStreamGroup *g, TQStream *st)
{
    if (!g || !st)
        return TQERROR(EINVAL);
    for (unsigned i = 0; i < g->nb_streams; i++)
        if (g->streams[i] == st)
            return TQERROR(EEXIST);
    if (tq_realloc_array(&g->streams, g->nb_streams + 1, sizeof(TQStream *)) < 0)
        return TQERROR(ENOMEM);
    g->streams[g->nb_streams++] = st;
    return 0;
}

// Replaces the tile array with a zeroed one of the new size. Old offsets are not carried over, so
// callers must fill in all of them again; a count of 0 clears the array to null.
int tqformat_tile_grid_set_tiles(TQStreamGroupTileGrid *grid, unsigned nb_tiles)
{
    if (!grid || nb_tiles > 65535)
        return TQERROR(EINVAL);
    TQStreamGroupTileOffset *o =
        nb_tiles ? static_cast<TQStreamGroupTileOffset *>(tq_calloc(nb_tiles, sizeof(TQStreamGroupTileOffset)))
                 : nullptr;
    if (nb_tiles && !o)
        return TQERROR(ENOMEM);
    // The old array goes only after the new one exists, so running out of memory leaves the grid
    // as it was, with nb_tiles still matching offsets.
    tq_free(grid->offsets);
    grid->offsets = o;
    grid->nb_tiles = nb_tiles;
    return 0;
}
