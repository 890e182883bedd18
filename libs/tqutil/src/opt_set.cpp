// Setting options from text, numbers, binary data and dictionaries.

#include <climits>
#include <cstring>

#include "opt_internal.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

using namespace tqopt;

namespace {

int type_mismatch(void *target, const TQOption *o)
{
    tq_log(target, LOG_LEVEL_ERROR, "The value for option '%s' is not of a type it accepts\n", o->name);
    return TQERROR(EINVAL);
}

// Shared path of the integer, double and rational setters. Types outside the list are refused,
// among them arrays and video rates; the latter are written by tq_opt_set_q directly. The field is
// taken from target, not obj, because the search may find the option in another object.
int set_number(void *obj, const char *name, Number n, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup(obj, name, search_flags, true, &o, &target);
    if (ret < 0)
        return ret;
    switch (o->type) {
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_UINT:
    case TQ_OPT_TYPE_BOOL:
    case TQ_OPT_TYPE_DURATION:
    case TQ_OPT_TYPE_DOUBLE:
    case TQ_OPT_TYPE_FLOAT:
    case TQ_OPT_TYPE_RATIONAL: return write_number(target, o, o->type, field_of(target, o), n);
    default: return type_mismatch(target, o);
    }
}

// Demands the exact type, so an array of that type is a mismatch too. On success the caller can
// cast the field without a further check.
int lookup_typed(void *obj, const char *name, int search_flags, int type, const TQOption **o, void **target)
{
    int ret = lookup(obj, name, search_flags, true, o, target);
    if (ret < 0)
        return ret;
    return (*o)->type == type ? 0 : type_mismatch(*target, *o);
}

int set_format(void *obj, const char *name, int fmt, int search_flags, int type)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, type, &o, &target);
    if (ret < 0)
        return ret;
    const char *fmt_name = type == TQ_OPT_TYPE_PIXEL_FMT ? tq_get_pix_fmt_name(fmt) : tq_get_sample_fmt_name(fmt);
    // -1 stands for no format and needs no name, but must still lie within the option's limits:
    // with a minimum of 0 it fails with ERANGE.
    if ((fmt != -1 && !fmt_name) || fmt < o->min || fmt > o->max) {
        tq_log(target, LOG_LEVEL_ERROR, "Value %d for parameter '%s' is not a valid format here\n", fmt, name);
        return TQERROR(ERANGE);
    }
    *(int *)field_of(target, o) = fmt;
    return 0;
}

} // namespace

int tq_opt_set(void *obj, const char *name, const char *val, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup(obj, name, search_flags, true, &o, &target);
    if (ret < 0)
        return ret;
    // A null val is passed on, since its meaning depends on the type: it clears a string but is an
    // error for a boolean.
    return parse_value(target, o, o->type, val, field_of(target, o));
}

int tq_opt_set_int(void *obj, const char *name, int64_t val, int search_flags)
{
    return set_number(obj, name, number_from_int(val), search_flags);
}

int tq_opt_set_double(void *obj, const char *name, double val, int search_flags)
{
    return set_number(obj, name, number_from_double(val), search_flags);
}

int tq_opt_set_q(void *obj, const char *name, TQRational val, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup(obj, name, search_flags, true, &o, &target);
    if (ret < 0)
        return ret;
    // Has to come before the division in tq_q2d below.
    if (!val.den)
        return TQERROR(EINVAL);
    // A whole number stays an integer, so 25/1 reaches an integer option without passing through a
    // double.
    Number n = val.den == 1 ? number_from_int(val.num) : number_from_double(tq_q2d(val));
    if (o->type != TQ_OPT_TYPE_RATIONAL && o->type != TQ_OPT_TYPE_VIDEO_RATE)
        return set_number(obj, name, n, search_flags);
    // A scratch target: write_number applies its checks to it, and the field then receives val
    // itself. A ratio such as 30000/1001 would otherwise be rebuilt from a double.
    TQRational checked;
    if ((ret = write_number(target, o, o->type, &checked, n)) < 0)
        return ret;
    *(TQRational *)field_of(target, o) = val; // exactly as given
    return 0;
}

// Stores a private copy in a field laid out as a pointer directly followed by an int size, the
// layout parse_binary and format_binary also rely on. Size 0 stores a null pointer, and only then
// may val be null.
int tq_opt_set_bin(void *obj, const char *name, const uint8_t *val, int size, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, TQ_OPT_TYPE_BINARY, &o, &target);
    if (ret < 0)
        return ret;
    if (size < 0 || (size && !val))
        return TQERROR(EINVAL);
    // Copying before the old value is freed keeps the option intact when memory runs out, and lets
    // val point into the option's current buffer.
    uint8_t *copy = nullptr;
    if (size && !(copy = (uint8_t *)tq_memdup(val, (size_t)size)))
        return TQERROR(ENOMEM);
    void *dst = field_of(target, o);
    free_value(TQ_OPT_TYPE_BINARY, dst);
    *(uint8_t **)dst = copy;
    *(int *)((uint8_t *)dst + sizeof(uint8_t *)) = size;
    return 0;
}

int tq_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, TQ_OPT_TYPE_IMAGE_SIZE, &o, &target);
    if (ret < 0)
        return ret;
    // Both sides are held to the same limits; negative sizes are refused even if the minimum would
    // allow them.
    if (w < 0 || h < 0 || w < o->min || w > o->max || h < o->min || h > o->max) {
        tq_log(target, LOG_LEVEL_ERROR, "Size %dx%d for parameter '%s' out of range [%g - %g]\n", w, h, name,
               o->min, o->max);
        return TQERROR(ERANGE);
    }
    int *wh = (int *)field_of(target, o);
    wh[0] = w;
    wh[1] = h;
    return 0;
}

int tq_opt_set_pixel_fmt(void *obj, const char *name, int fmt, int search_flags)
{
    return set_format(obj, name, fmt, search_flags, TQ_OPT_TYPE_PIXEL_FMT);
}

int tq_opt_set_sample_fmt(void *obj, const char *name, int fmt, int search_flags)
{
    return set_format(obj, name, fmt, search_flags, TQ_OPT_TYPE_SAMPLE_FMT);
}

// The type is checked here because tq_opt_set_q alone would also accept integer, float and other
// numeric options. It then repeats the lookup and does the actual write.
int tq_opt_set_video_rate(void *obj, const char *name, TQRational val, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, TQ_OPT_TYPE_VIDEO_RATE, &o, &target);
    if (ret < 0)
        return ret;
    return tq_opt_set_q(obj, name, val, search_flags);
}

int tq_opt_set_chlayout(void *obj, const char *name, const TQChannelLayout *layout, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, TQ_OPT_TYPE_CHLAYOUT, &o, &target);
    if (ret < 0)
        return ret;
    if (!layout)
        return TQERROR(EINVAL);
    // The deep copy comes first, so a failure leaves the old layout in place. The struct
    // assignment below hands the copy's contents to the field, so copy must not be released
    // afterwards.
    TQChannelLayout copy;
    if ((ret = copy_value(TQ_OPT_TYPE_CHLAYOUT, &copy, layout)) < 0)
        return ret;
    void *dst = field_of(target, o);
    free_value(TQ_OPT_TYPE_CHLAYOUT, dst);
    *(TQChannelLayout *)dst = copy;
    return 0;
}

int tq_opt_set_dict_val(void *obj, const char *name, const TQDictionary *val, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, TQ_OPT_TYPE_DICT, &o, &target);
    if (ret < 0)
        return ret;
    TQDictionary *copy = nullptr;
    // An empty dictionary leaves copy null, which clears the option. The address of val is passed
    // because a dictionary field holds a pointer, and copy_value works on fields.
    if (tq_dict_count(val) && (ret = copy_value(TQ_OPT_TYPE_DICT, &copy, &val)) < 0)
        return ret;
    void *dst = field_of(target, o);
    free_value(TQ_OPT_TYPE_DICT, dst);
    *(TQDictionary **)dst = copy;
    return 0;
}

// Applies each entry and gathers those with unknown names in left, which replaces *options at the
// end; it becomes null if everything was used. On an error *options stays as it was, but entries
// applied before the failing one remain set.
int tq_opt_set_dict2(void *obj, TQDictionary **options, int search_flags)
{
    if (!obj)
        return TQERROR(EINVAL);
    if (!options || !*options)
        return 0;
    TQDictionary *left = nullptr;
    for (const TQDictionaryEntry *e = tq_dict_iterate(*options, nullptr); e; e = tq_dict_iterate(*options, e)) {
        int ret = tq_opt_set(obj, e->key, e->value, search_flags);
        // From here ret is the result of storing the leftover, so an unknown name counts as an
        // error only if it can't be kept.
        if (ret == ERRTAG_OPTION_NOT_FOUND)
            ret = tq_dict_set(&left, e->key, e->value, TQ_DICT_MULTIKEY);
        if (ret < 0) {
            if (ret != TQERROR(ENOMEM))
                tq_log(obj, LOG_LEVEL_ERROR, "Error setting option %s to value %s.\n", e->key, e->value);
            tq_dict_free(&left);
            return ret;
        }
    }
    // Safe to release only after the loop, because the iteration walks entries owned by this
    // dictionary.
    tq_dict_free(options);
    *options = left;
    return 0;
}

int tq_opt_set_dict(void *obj, TQDictionary **options)
{
    return tq_opt_set_dict2(obj, options, 0);
}
