// Defaults: storing them, testing for them, and releasing what options own.

#include <climits>
#include <cstring>

#include "opt_internal.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/tqstring.h"

// tq_opt_is_set_to_default builds a default inside a ValueBuffer, so the larger value types have
// to fit in it.
static_assert(sizeof(TQChannelLayout) <= sizeof(tqopt::ValueBuffer), "value buffer too small");
static_assert(sizeof(tqopt::ArrayField) <= sizeof(tqopt::ValueBuffer), "value buffer too small");

namespace tqopt {

// Replaces the value in dst, so dst must already hold a valid one, such as zeroed storage. Types
// with no case here are left as they are and report success.
int write_default(void *obj, const TQOption *o, void *dst)
{
    int type = o->type;
    // A missing default text yields an empty array, which still goes through the count check: with
    // size_min 1 it fails with ERANGE.
    if (is_array_type(type))
        return parse_array(obj, o, o->default_val.arr ? o->default_val.arr->def : nullptr, dst);
    // Defaults are the row author's values: they are stored as written, without the range
    // check that guards values from outside.
    switch (type) {
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_UINT:
    case TQ_OPT_TYPE_BOOL:
    case TQ_OPT_TYPE_DURATION:
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT: return store_plain_number(type, dst, number_from_int(o->default_val.i64));
    case TQ_OPT_TYPE_DOUBLE:
    case TQ_OPT_TYPE_FLOAT:
    case TQ_OPT_TYPE_RATIONAL: return store_plain_number(type, dst, number_from_double(o->default_val.dbl));
    case TQ_OPT_TYPE_COLOR:
        if (!o->default_val.str) {
            std::memset(dst, 0, 4);
            return 0;
        }
        return parse_value(obj, o, type, o->default_val.str, dst);
    case TQ_OPT_TYPE_VIDEO_RATE:
        if (!o->default_val.str) {
            *(TQRational *)dst = TQRational{0, 1};
            return 0;
        }
        return parse_value(obj, o, type, o->default_val.str, dst);
    case TQ_OPT_TYPE_STRING:
    case TQ_OPT_TYPE_BINARY:
    case TQ_OPT_TYPE_DICT:
    case TQ_OPT_TYPE_IMAGE_SIZE:
    case TQ_OPT_TYPE_CHLAYOUT: return parse_value(obj, o, type, o->default_val.str, dst);
    default: return 0;
    }
}

} // namespace tqopt

using namespace tqopt;

// The object must be zeroed or hold earlier option values, because old contents are released as
// defaults are stored. An invalid default is logged and the remaining rows are still processed.
void tq_opt_set_defaults(void *obj)
{
    for (const TQOption *o = tq_opt_next(obj, nullptr); o; o = tq_opt_next(obj, o)) {
        if (o->type == TQ_OPT_TYPE_CONST)
            continue;
        int ret = write_default(obj, o, field_of(obj, o));
        if (ret < 0)
            tq_log(obj, LOG_LEVEL_ERROR, "Invalid default of option '%s'\n", o->name);
    }
}

void tq_opt_free(void *obj)
{
    for (const TQOption *o = tq_opt_next(obj, nullptr); o; o = tq_opt_next(obj, o))
        if (o->type != TQ_OPT_TYPE_CONST)
            free_value(o->type, field_of(obj, o));
}

// Gives 1 when the field equals its default, 0 when it differs and a negative error otherwise. The
// default is built in a scratch value and compared there, so the object is not changed.
int tq_opt_is_set_to_default(void *obj, const TQOption *o)
{
    if (!obj || !o || o->type == TQ_OPT_TYPE_CONST || !value_size(o->type))
        return TQERROR(EINVAL);
    // Zeroed because write_default releases what its destination owns.
    ValueBuffer def = {};
    int ret = write_default(obj, o, def.bytes);
    if (ret >= 0)
        ret = equal_values(o->type, field_of(obj, o), def.bytes);
    // Runs after a failure too; the buffer then still holds a value that can be freed.
    free_value(o->type, def.bytes);
    return ret;
}

int tq_opt_is_set_to_default_by_name(void *obj, const char *name, int search_flags)
{
    const TQOption *o;
    void *target;
    int ret = lookup(obj, name, search_flags, false, &o, &target);
    // The comparison uses target, not obj, since the option may have been found in a child object.
    return ret < 0 ? ret : tq_opt_is_set_to_default(target, o);
}
