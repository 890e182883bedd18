// Help text of a class's options.

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "opt_internal.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

using namespace tqopt;

namespace {

// Array types are reduced to their element type, and show_option adds the brackets. An unlisted
// type gives an empty name, not null, so the result can go straight into a format string.
const char *type_name(int type)
{
    switch (base_type(type)) {
    case TQ_OPT_TYPE_FLAGS: return "flags";
    case TQ_OPT_TYPE_INT: return "int";
    case TQ_OPT_TYPE_INT64: return "int64";
    case TQ_OPT_TYPE_UINT: return "unsigned";
    case TQ_OPT_TYPE_DOUBLE: return "double";
    case TQ_OPT_TYPE_FLOAT: return "float";
    case TQ_OPT_TYPE_STRING: return "string";
    case TQ_OPT_TYPE_RATIONAL: return "rational";
    case TQ_OPT_TYPE_BINARY: return "binary";
    case TQ_OPT_TYPE_DICT: return "dictionary";
    case TQ_OPT_TYPE_IMAGE_SIZE: return "image_size";
    case TQ_OPT_TYPE_PIXEL_FMT: return "pix_fmt";
    case TQ_OPT_TYPE_SAMPLE_FMT: return "sample_fmt";
    case TQ_OPT_TYPE_VIDEO_RATE: return "video_rate";
    case TQ_OPT_TYPE_DURATION: return "duration";
    case TQ_OPT_TYPE_COLOR: return "color";
    case TQ_OPT_TYPE_BOOL: return "boolean";
    case TQ_OPT_TYPE_CHLAYOUT: return "channel_layout";
    default: return "";
    }
}

// Writes one fixed column per flag, with a dot where the bit is clear: encoding plus video gives
// "E..V.......". The 11 letters and the terminator fill the 12 bytes exactly, so a new table row
// needs larger buffers here and in both callers.
void flag_letters(int flags, char out[12])
{
    static const struct {
        int bit;
        char letter;
    } letters[] = {
        {TQ_OPT_FLAG_ENCODING_PARAM, 'E'}, {TQ_OPT_FLAG_DECODING_PARAM, 'D'}, {TQ_OPT_FLAG_FILTERING_PARAM, 'F'},
        {TQ_OPT_FLAG_VIDEO_PARAM, 'V'},    {TQ_OPT_FLAG_AUDIO_PARAM, 'A'},    {TQ_OPT_FLAG_SUBTITLE_PARAM, 'S'},
        {TQ_OPT_FLAG_EXPORT, 'X'},         {TQ_OPT_FLAG_READONLY, 'R'},       {TQ_OPT_FLAG_BSF_PARAM, 'B'},
        {TQ_OPT_FLAG_RUNTIME_PARAM, 'T'},  {TQ_OPT_FLAG_DEPRECATED, 'P'},
    };
    int i = 0;
    for (const auto &l : letters)
        out[i++] = (flags & l.bit) ? l.letter : '.';
    out[i] = 0;
}

// Limits are held as doubles, so the table is converted to double as well. INT64_MAX rounds to
// 2^63 on both sides, and exact comparison still matches.
void format_limit(double v, char *buf, size_t size)
{
    static const struct {
        double value;
        const char *name;
    } names[] = {
        {(double)INT_MAX, "INT_MAX"},   {(double)INT_MIN, "INT_MIN"},   {(double)UINT32_MAX, "UINT32_MAX"},
        {(double)INT64_MAX, "I64_MAX"}, {(double)INT64_MIN, "I64_MIN"}, {FLT_MAX, "FLT_MAX"},
        {-FLT_MAX, "-FLT_MAX"},         {DBL_MAX, "DBL_MAX"},           {-DBL_MAX, "-DBL_MAX"},
    };
    for (const auto &n : names) {
        if (v == n.value) {
            std::snprintf(buf, size, "%s", n.name);
            return;
        }
    }
    // Six significant digits: a limit of 1234567 prints as 1.23457e+06.
    std::snprintf(buf, size, "%g", v);
}

// Expects a base type; an array type would fall through to false. Flags, booleans and formats are
// left without a range, as are types whose limits mean nothing, such as strings.
bool shows_range(int type)
{
    switch (type) {
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_UINT:
    case TQ_OPT_TYPE_DOUBLE:
    case TQ_OPT_TYPE_FLOAT:
    case TQ_OPT_TYPE_RATIONAL:
    case TQ_OPT_TYPE_DURATION:
    case TQ_OPT_TYPE_VIDEO_RATE:
    case TQ_OPT_TYPE_IMAGE_SIZE: return true;
    default: return false;
    }
}

// The default as text, or null when it says nothing (no text default, empty values).
char *default_text(void *obj, const TQOption *o)
{
    // These types keep their default as text in the option table, so it is shown as written there,
    // without being parsed or normalised.
    if (o->type == TQ_OPT_TYPE_STRING || o->type == TQ_OPT_TYPE_DICT || o->type == TQ_OPT_TYPE_BINARY ||
        o->type == TQ_OPT_TYPE_CHLAYOUT || o->type == TQ_OPT_TYPE_IMAGE_SIZE || o->type == TQ_OPT_TYPE_COLOR ||
        o->type == TQ_OPT_TYPE_VIDEO_RATE)
        return o->default_val.str ? tq_strdup(o->default_val.str) : nullptr;
    if (is_array_type(o->type))
        return o->default_val.arr && o->default_val.arr->def ? tq_strdup(o->default_val.arr->def) : nullptr;
    ValueBuffer def = {};
    char *text = nullptr;
    // The remaining defaults are written into a temporary field and formatted like a live value,
    // so help and serialized output use the same notation. A failure in either step just drops the
    // default from the help.
    if (write_default(obj, o, def.bytes) >= 0 && format_value(o, o->type, def.bytes, &text) < 0)
        text = nullptr;
    free_value(o->type, def.bytes);
    return text;
}

// Lists the named constants that share the option's unit, which must not be null here. Two options
// with the same unit each get the full list, and the flag filters of tq_opt_show2 don't apply to
// constants.
void show_constants(void *obj, void *log_ctx, const TQOption *opt)
{
    for (const TQOption *c = tq_opt_next(obj, nullptr); c; c = tq_opt_next(obj, c)) {
        if (c->type != TQ_OPT_TYPE_CONST || !c->unit || std::strcmp(c->unit, opt->unit))
            continue;
        char letters[12], value[32];
        flag_letters(c->flags, letters);
        std::snprintf(value, sizeof(value), "%" PRId64, c->default_val.i64);
        tq_log(log_ctx, LOG_LEVEL_INFO, "     %-15s %-12s %s %s\n", c->name, value, letters, c->help ? c->help : "");
    }
}

// Builds a single output line from several log calls; only the last one ends it, so nothing else
// should be logged to the context in between.
void show_option(void *obj, void *log_ctx, const TQOption *o)
{
    char letters[12], type[40];
    flag_letters(o->flags, letters);
    std::snprintf(type, sizeof(type), is_array_type(o->type) ? "[<%s>]" : "<%s>", type_name(o->type));
    tq_log(log_ctx, LOG_LEVEL_INFO, "  -%-17s %-12s %s %s", o->name, type, letters, o->help ? o->help : "");
    // Limits that are both 0 are taken as no range given.
    if (shows_range(base_type(o->type)) && !(o->min == 0 && o->max == 0)) {
        char lo[32], hi[32];
        format_limit(o->min, lo, sizeof(lo));
        format_limit(o->max, hi, sizeof(hi));
        tq_log(log_ctx, LOG_LEVEL_INFO, " (from %s to %s)", lo, hi);
    }
    char *def = default_text(obj, o);
    if (def)
        tq_log(log_ctx, LOG_LEVEL_INFO, " (default %s)", def);
    tq_free(def);
    tq_log(log_ctx, LOG_LEVEL_INFO, "\n");
    if (o->unit)
        show_constants(obj, log_ctx, o);
}

} // namespace

// An option needs at least one bit of req_flags, or any flags if that is 0, and a single bit of
// rej_flags hides it even so. Filters apply after the heading, which can therefore appear with no
// options below it.
void tq_opt_show2(void *obj, void *log_ctx, int req_flags, int rej_flags)
{
    const TQClass *cls = class_of(obj);
    if (!cls)
        return;
    if (!tq_opt_next(obj, nullptr))
        return;
    tq_log(log_ctx, LOG_LEVEL_INFO, "%s TQOptions:\n", cls->class_name);
    for (const TQOption *o = tq_opt_next(obj, nullptr); o; o = tq_opt_next(obj, o)) {
        if (o->type == TQ_OPT_TYPE_CONST || (req_flags && !(o->flags & req_flags)) || (o->flags & rej_flags))
            continue;
        show_option(obj, log_ctx, o);
    }
}
