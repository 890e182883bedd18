// Reading options as text, numbers and typed values.

#include <cmath>
#include <type_traits>

#include "opt_internal.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"

using namespace tqopt;

namespace {

// The type must match exactly, so an array of the wanted type is EINVAL as well.
int lookup_typed(void *obj, const char *name, int search_flags, int type, const TQOption **o, void **target)
{
    int ret = lookup(obj, name, search_flags, false, o, target);
    if (ret < 0)
        return ret;
    return (*o)->type == type ? 0 : TQERROR(EINVAL);
}

// The field of the option `name`, which must be of `type`, for a getter that copies it to
// out (a missing out is EINVAL).
int typed_field(void *obj, const char *name, int search_flags, int type, const void *out, const void **field)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, type, &o, &target);
    if (ret < 0)
        return ret;
    // Checked after the lookup, so an unknown name is reported as such even when out is missing.
    if (!out)
        return TQERROR(EINVAL);
    *field = field_of(target, o);
    return 0;
}

// Declared ahead because the template below calls it with arguments that do not depend on T, so
// the name must be known there.
int get_number(void *obj, const char *name, int search_flags, Number *n);

// A getter of a field stored as it is handed out (formats, rates).
template <typename T> int get_plain_field(void *obj, const char *name, int search_flags, int type, T *out)
{
    const void *field;
    int ret = typed_field(obj, name, search_flags, type, out, &field);
    if (ret < 0)
        return ret;
    *out = *(const T *)field;
    return 0;
}

// A number as int64, or as double.
template <typename T> int get_number_as(void *obj, const char *name, int search_flags, T *out)
{
    Number n;
    int ret = get_number(obj, name, search_flags, &n);
    if (ret < 0)
        return ret;
    if (!out)
        return TQERROR(EINVAL);
    // A double takes the value as it is, NaN and infinity included. The int64 branch rounds and
    // can fail: 2.5 becomes 2 under the default rounding mode, NaN is EINVAL and 1e19 is ERANGE.
    // Integer fields stay exact on that branch, even beyond 2^53.
    if constexpr (std::is_same_v<T, double>) {
        *out = n.value();
        return 0;
    } else {
        return store_plain_number(TQ_OPT_TYPE_INT64, out, n);
    }
}

int get_number(void *obj, const char *name, int search_flags, Number *n)
{
    const TQOption *o;
    void *target;
    int ret = lookup(obj, name, search_flags, false, &o, &target);
    if (ret < 0)
        return ret;
    // Array options stop here too, since the array flag makes the type unequal to the plain
    // numeric ones.
    if (!is_numeric_type(o->type))
        return TQERROR(EINVAL);
    return read_number(o->type, field_of(target, o), n);
}

} // namespace

// The text is newly allocated by format_value, and the caller frees it with tq_free.
int tq_opt_get(void *obj, const char *name, int search_flags, char **out_val)
{
    const TQOption *o;
    void *target;
    int ret = lookup(obj, name, search_flags, false, &o, &target);
    if (ret < 0)
        return ret;
    if (!out_val)
        return TQERROR(EINVAL);
    return format_value(o, o->type, field_of(target, o), out_val);
}

int tq_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val)
{
    return get_number_as(obj, name, search_flags, out_val);
}

int tq_opt_get_double(void *obj, const char *name, int search_flags, double *out_val)
{
    return get_number_as(obj, name, search_flags, out_val);
}

// Accepts any numeric option, not only rationals.
int tq_opt_get_q(void *obj, const char *name, int search_flags, TQRational *out_val)
{
    const TQOption *o;
    void *target;
    int ret = lookup(obj, name, search_flags, false, &o, &target);
    if (ret < 0)
        return ret;
    if (!out_val)
        return TQERROR(EINVAL);
    // Copied as stored, so 30000/1001 keeps its exact terms and a zero denominator survives, which
    // a trip through double would not ensure.
    if (o->type == TQ_OPT_TYPE_RATIONAL || o->type == TQ_OPT_TYPE_VIDEO_RATE) {
        *out_val = *(const TQRational *)field_of(target, o);
        return 0;
    }
    // Other types are converted: an int 5 gives 5/1, while a fraction held as a double is
    // approximated. get_number repeats the lookup and refuses types that are not numeric.
    Number n;
    if ((ret = get_number(obj, name, search_flags, &n)) < 0)
        return ret;
    return store_plain_number(TQ_OPT_TYPE_RATIONAL, out_val, n);
}

// Either output may be null if the caller wants just one dimension.
int tq_opt_get_image_size(void *obj, const char *name, int search_flags, int *w_out, int *h_out)
{
    const TQOption *o;
    void *target;
    int ret = lookup_typed(obj, name, search_flags, TQ_OPT_TYPE_IMAGE_SIZE, &o, &target);
    if (ret < 0)
        return ret;
    // The field is two consecutive ints, width first.
    const int *wh = (const int *)field_of(target, o);
    if (w_out)
        *w_out = wh[0];
    if (h_out)
        *h_out = wh[1];
    return 0;
}

// The type has to be the pixel format one; a plain int option is refused although its storage is
// the same.
int tq_opt_get_pixel_fmt(void *obj, const char *name, int search_flags, int *out_fmt)
{
    return get_plain_field(obj, name, search_flags, TQ_OPT_TYPE_PIXEL_FMT, out_fmt);
}

int tq_opt_get_sample_fmt(void *obj, const char *name, int search_flags, int *out_fmt)
{
    return get_plain_field(obj, name, search_flags, TQ_OPT_TYPE_SAMPLE_FMT, out_fmt);
}

int tq_opt_get_video_rate(void *obj, const char *name, int search_flags, TQRational *out_val)
{
    return get_plain_field(obj, name, search_flags, TQ_OPT_TYPE_VIDEO_RATE, out_val);
}

// Hands the field to copy_value instead of assigning the struct as the plain getters do, so the
// copy follows the type's own ownership rules.
int tq_opt_get_chlayout(void *obj, const char *name, int search_flags, TQChannelLayout *layout)
{
    const void *field;
    int ret = typed_field(obj, name, search_flags, TQ_OPT_TYPE_CHLAYOUT, layout, &field);
    if (ret < 0)
        return ret;
    return copy_value(TQ_OPT_TYPE_CHLAYOUT, layout, field);
}

// An empty dictionary is returned as null with success. The previous pointer in *out_val is
// overwritten without being freed, so the caller should not pass one it still owns. A failed
// lookup leaves *out_val alone.
int tq_opt_get_dict_val(void *obj, const char *name, int search_flags, TQDictionary **out_val)
{
    const void *field;
    int ret = typed_field(obj, name, search_flags, TQ_OPT_TYPE_DICT, out_val, &field);
    if (ret < 0)
        return ret;
    *out_val = nullptr;
    TQDictionary *const *src = (TQDictionary *const *)field;
    // src is the address of the field, not the dictionary, which is the form copy_value takes for
    // its source.
    return tq_dict_count(*src) ? copy_value(TQ_OPT_TYPE_DICT, out_val, src) : 0;
}
