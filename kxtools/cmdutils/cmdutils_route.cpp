// Options no table row knows go to the media libraries: the name is looked up in the
// generic codec, container, scaler and resampler classes (and their children), and the
// pair is kept in that library's dictionary until a program opens the object.
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "tqutil/opt.h"
#include "tqutil/tqstring.h"

TQDictionary *codec_option_dict = nullptr;
TQDictionary *format_option_dict = nullptr;
TQDictionary *scale_option_dict = nullptr;
TQDictionary *resample_option_dict = nullptr;

void free_option_dictionaries(void)
{
    tq_dict_free(&codec_option_dict);
    tq_dict_free(&format_option_dict);
    tq_dict_free(&scale_option_dict);
    tq_dict_free(&resample_option_dict);
}

static LibraryClassGetter class_getters[LIBRARY_LAYER_NB] = {};

const TQClass *library_option_class(LibraryOptionLayer layer)
{
    if (layer < 0 || layer >= LIBRARY_LAYER_NB || !class_getters[layer])
        return nullptr;
    return class_getters[layer]();
}

LibraryClassGetter set_library_option_class(LibraryOptionLayer layer, LibraryClassGetter getter)
{
    if (layer < 0 || layer >= LIBRARY_LAYER_NB)
        return nullptr;
    LibraryClassGetter old = class_getters[layer];
    class_getters[layer] = getter;
    return old;
}

// An option of the layer's class (or a child class) named name; an option whose flags
// word is 0 is internal to the library and does not count.
static const TQOption *find_layer_option(LibraryOptionLayer layer, const char *name, int search_flags)
{
    const TQClass *cls = library_option_class(layer);
    if (!cls)
        return nullptr;
    const TQOption *o = tq_opt_find(&cls, name, nullptr, 0, search_flags);
    return o && o->flags ? o : nullptr;
}

// Flags-type options given as "+x" or "-x" add to what an earlier occurrence set.
static int set_routed(TQDictionary **dict, const TQOption *o, const char *opt, const char *arg)
{
    int flags = (o->type == TQ_OPT_TYPE_FLAGS && (arg[0] == '+' || arg[0] == '-')) ? TQ_DICT_APPEND : 0;
    return tq_dict_set(dict, opt, arg, flags);
}

static bool is_scaler_geometry_option(const char *opt)
{
    static const char *const names[] = {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"};
    for (const char *n : names)
        if (!strcmp(opt, n))
            return true;
    return false;
}

int route_library_option(void *optctx, const char *opt, const char *arg)
{
    (void)optctx;
    const int class_search = TQ_OPT_SEARCH_CHILDREN | TQ_OPT_SEARCH_FAKE_OBJ;
    if (!arg)
        return TQERROR(EINVAL);
    if (!strcmp(opt, "debug") || !strcmp(opt, "fdebug"))
        tq_log_set_level(LOG_LEVEL_DEBUG);

    char name[128];
    size_t cut = strcspn(opt, ":");
    tq_strlcpy(name, opt, cut + 1 < sizeof(name) ? cut + 1 : sizeof(name));

    bool consumed = false;
    const TQOption *o = find_layer_option(LIBRARY_LAYER_CODEC, name, class_search);
    if (!o && (opt[0] == 'a' || opt[0] == 's' || opt[0] == 'v'))
        o = find_layer_option(LIBRARY_LAYER_CODEC, opt + 1, TQ_OPT_SEARCH_FAKE_OBJ);
    if (o) {
        int ret = set_routed(&codec_option_dict, o, opt, arg);
        if (ret < 0)
            return ret;
        consumed = true;
    }
    if ((o = find_layer_option(LIBRARY_LAYER_FORMAT, opt, class_search))) {
        int ret = set_routed(&format_option_dict, o, opt, arg);
        if (ret < 0)
            return ret;
        if (consumed)
            tq_log(nullptr, LOG_LEVEL_VERBOSE, "Routing option %s to both codec and muxer layer\n", opt);
        consumed = true;
    }
    if (consumed)
        return 0;

    if (find_layer_option(LIBRARY_LAYER_SCALE, opt, class_search)) {
        if (is_scaler_geometry_option(opt)) {
            tq_log(nullptr, LOG_LEVEL_ERROR,
                   "Directly using tqscale dimensions/format options is not supported, please use the -s or "
                   "-pix_fmt options\n");
            return TQERROR(EINVAL);
        }
        return tq_dict_set(&scale_option_dict, opt, arg, 0);
    }
    if (find_layer_option(LIBRARY_LAYER_RESAMPLE, opt, class_search))
        return tq_dict_set(&resample_option_dict, opt, arg, 0);
    return ERRTAG_OPTION_NOT_FOUND;
}
