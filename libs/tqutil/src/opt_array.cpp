// Array options: a pointer to elements followed by their count.

#include <climits>
#include <cstring>

#include "opt_internal.h"
#include "tqutil/bprint.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

namespace tqopt {

namespace {

// Falls back to a comma when the option has no array definition or the definition leaves the
// separator at zero.
char separator_of(const TQOption *o)
{
    const TQOptionArrayDef *def = o->default_val.arr;
    return def && def->sep ? def->sep : ',';
}

// A size_max of 0 means no upper limit, so size_min 1 with size_max 0 accepts 1 to UINT_MAX. The
// count arrives as size_t, which lets a count too large for the unsigned field be refused before
// it is narrowed.
int check_count(void *log_ctx, const TQOption *o, size_t count)
{
    const TQOptionArrayDef *def = o->default_val.arr;
    unsigned lo = def ? def->size_min : 0, hi = def && def->size_max ? def->size_max : UINT_MAX;
    if (count < lo || count > hi) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Option '%s' takes %u to %u elements, not %zu\n", o->name, lo, hi, count);
        return TQERROR(ERANGE);
    }
    return 0;
}

// Releases what the elements own but not the buffer that holds them; callers free that separately.
void free_elements(int type, uint8_t *data, size_t count)
{
    size_t size = value_size(type);
    for (size_t i = 0; i < count; i++)
        free_value(type, data + i * size);
}

// Stores one element from a caller's value of val_type into elem (zeroed).
int convert_element(void *obj, const TQOption *o, int type, void *elem, int val_type, const void *val)
{
    // For text, val points to a char pointer, not to the characters themselves.
    if (val_type == TQ_OPT_TYPE_STRING && type != TQ_OPT_TYPE_STRING)
        return parse_value(obj, o, type, *(const char *const *)val, elem);
    // Goes through write_number, so the option's range applies to each element: a double 2.6 given
    // to an int array is stored as 3 if 2.6 is in range. CONST is excluded because it counts as
    // numeric but has no storage to read.
    if (is_numeric_type(type) && is_numeric_type(val_type) && val_type != TQ_OPT_TYPE_CONST) {
        Number n;
        int ret = read_number(val_type, val, &n);
        return ret < 0 ? ret : write_number(obj, o, type, elem, n);
    }
    if (val_type != type)
        return TQERROR(EINVAL);
    return copy_value(type, elem, val);
}

// Hands element elem out as a value of val_type.
int export_element(const TQOption *o, int type, const void *elem, int val_type, void *out)
{
    if (val_type == TQ_OPT_TYPE_STRING && type != TQ_OPT_TYPE_STRING)
        return format_value(o, type, elem, (char **)out);
    // Only the limits of val_type matter on the way out, hence store_plain_number instead of the
    // range-checked write_number.
    if (is_numeric_type(type) && is_numeric_type(val_type) && val_type != TQ_OPT_TYPE_CONST) {
        Number n;
        int ret = read_number(type, elem, &n);
        return ret < 0 ? ret : store_plain_number(val_type, out, n);
    }
    if (val_type != type)
        return TQERROR(EINVAL);
    return copy_value(type, out, elem);
}

} // namespace

// BINARY and DICT have a storage size, so they must be ruled out by name; the size test then drops
// types without storage.
bool is_array_element_type(int type)
{
    return type != TQ_OPT_TYPE_BINARY && type != TQ_OPT_TYPE_DICT && type != TQ_OPT_TYPE_CONST &&
           value_size(type) > 0;
}

// Leaves an empty array behind, null with count 0, so the field can be filled or freed again.
void free_array(int type, void *dst)
{
    ArrayField *a = array_of(dst);
    free_elements(type, (uint8_t *)a->data, a->count);
    tq_freep(&a->data);
    a->count = 0;
}

// Builds the new array in its own buffer and touches dst only after the last check, so a bad
// element or count leaves the old array in place. Null or empty text gives zero elements, which
// still have to pass check_count.
int parse_array(void *obj, const TQOption *o, const char *val, void *dst)
{
    int type = base_type(o->type);
    size_t size = value_size(type);
    if (!is_array_element_type(type))
        return TQERROR(EINVAL);
    const char sep[2] = {separator_of(o), 0};
    uint8_t *data = nullptr;
    size_t count = 0;
    int ret = 0;
    // After a token, p rests on the separator or the end, and the loop steps over one separator.
    // "1,2" gives two elements, and "1," gives one because nothing follows the comma.
    for (const char *p = val; p && *p;) {
        char *token = tq_get_token(&p, sep);
        // The result goes to a separate pointer so that data still names the old buffer if growing
        // fails; the exit path frees it from there.
        uint8_t *grown = token ? (uint8_t *)tq_realloc(data, (count + 1) * size) : nullptr;
        if (!grown) {
            tq_free(token);
            ret = TQERROR(ENOMEM);
            break;
        }
        data = grown;
        // parse_value replaces an existing value, so the slot must hold an empty one; stray bytes
        // could be taken for an owned pointer.
        std::memset(data + count * size, 0, size);
        ret = parse_value(obj, o, type, token, data + count * size);
        tq_free(token);
        if (ret < 0)
            break;
        // Counted only once parsed, so the cleanup below does not visit a failed element.
        count++;
        if (*p)
            p++;
    }
    if (ret >= 0)
        ret = check_count(obj, o, count);
    if (ret < 0) {
        free_elements(type, data, count);
        tq_free(data);
        return ret;
    }
    // Nothing can fail from here on, so the old array may go; the buffer then passes to the field.
    free_array(type, dst);
    array_of(dst)->data = data;
    array_of(dst)->count = (unsigned)count;
    return 0;
}

// Joins the element texts with the same separator that parse_array splits on. On success the
// caller owns the text.
int format_array(const TQOption *o, const void *src, char **out)
{
    int type = base_type(o->type);
    const ArrayField *a = (const ArrayField *)src;
    const char sep[2] = {separator_of(o), 0};
    TQBPrint bp;
    tq_bprint_init(&bp, 1, TQ_BPRINT_SIZE_UNLIMITED);
    for (unsigned i = 0; i < a->count; i++) {
        char *text;
        int ret = format_value(o, type, (const uint8_t *)a->data + i * value_size(type), &text);
        if (ret < 0) {
            tq_bprint_finalize(&bp, nullptr);
            return ret;
        }
        if (i)
            tq_bprint_chars(&bp, sep[0], 1);
        // An element "a,b" becomes "a\,b" under a comma separator, which keeps it apart from two
        // elements.
        tq_bprint_escape(&bp, text, sep, TQ_ESCAPE_MODE_BACKSLASH, 0);
        tq_free(text);
    }
    return tq_bprint_finalize(&bp, out);
}

// Compares position by position, so [1,2] and [2,1] differ. Two empty arrays are equal.
int equal_arrays(int type, const void *a, const void *b)
{
    const ArrayField *x = (const ArrayField *)a, *y = (const ArrayField *)b;
    if (x->count != y->count)
        return 0;
    size_t size = value_size(type);
    for (unsigned i = 0; i < x->count; i++)
        if (!equal_values(type, (const uint8_t *)x->data + i * size, (const uint8_t *)y->data + i * size))
            return 0;
    return 1;
}

} // namespace tqopt

using namespace tqopt;

namespace {

// Also hands back the object that owns the field, which can be a child of obj; tq_opt_set_array
// needs it for parsing and logging.
int lookup_array(void *obj, const char *name, int search_flags, bool for_writing, const TQOption **o,
                 ArrayField **field, void **target)
{
    int ret = lookup(obj, name, search_flags, for_writing, o, target);
    if (ret < 0)
        return ret;
    if (!is_array_type((*o)->type))
        return TQERROR(EINVAL);
    *field = array_of(field_of(*target, *o));
    return 0;
}

} // namespace

int tq_opt_get_array_size(void *obj, const char *name, int search_flags, unsigned *out_size)
{
    const TQOption *o;
    ArrayField *a;
    void *target;
    int ret = lookup_array(obj, name, search_flags, false, &o, &a, &target);
    if (ret < 0)
        return ret;
    if (!out_size)
        return TQERROR(EINVAL);
    *out_size = a->count;
    return 0;
}

// Writes nb_elems values of val_type one after another into val, which must have room for them.
// Strings placed there belong to the caller.
int tq_opt_get_array(void *obj, const char *name, int search_flags, unsigned start_elem, unsigned nb_elems,
                     int val_type, void *val)
{
    const TQOption *o;
    ArrayField *a;
    void *target;
    int ret = lookup_array(obj, name, search_flags, false, &o, &a, &target);
    if (ret < 0)
        return ret;
    int type = base_type(o->type);
    size_t out_size = value_size(val_type);
    // Testing start_elem first keeps the subtraction from wrapping: with 5 elements and start 3,
    // at most 2 can be asked for.
    if (!val || !out_size || is_array_type(val_type) || start_elem > a->count || nb_elems > a->count - start_elem)
        return TQERROR(EINVAL);
    size_t size = value_size(type);
    for (unsigned i = 0; i < nb_elems; i++) {
        uint8_t *out = (uint8_t *)val + i * out_size;
        ret = export_element(o, type, (const uint8_t *)a->data + (start_elem + i) * size, val_type, out);
        if (ret < 0) {
            // Releases the i results already handed out, since the caller gets an error and no
            // count of them.
            free_elements(val_type, (uint8_t *)val, i);
            return ret;
        }
    }
    return 0;
}

// With val, overwrites the span from start_elem and extends the array if the span runs past the
// end; it does not insert. With a null val, removes the span and closes the gap.
int tq_opt_set_array(void *obj, const char *name, int search_flags, unsigned start_elem, unsigned nb_elems,
                     int val_type, const void *val)
{
    const TQOption *o;
    ArrayField *a;
    void *target;
    int ret = lookup_array(obj, name, search_flags, true, &o, &a, &target);
    if (ret < 0)
        return ret;
    int type = base_type(o->type);
    size_t size = value_size(type), in_size = value_size(val_type);
    // A start equal to the count is allowed and appends. A removal must lie inside the array, and
    // the last test keeps the end of the span within unsigned.
    if (start_elem > a->count || (val && (!in_size || is_array_type(val_type))) ||
        (!val && nb_elems > a->count - start_elem) || nb_elems > UINT_MAX - start_elem)
        return TQERROR(EINVAL);
    size_t end = (size_t)start_elem + nb_elems; // first old element kept after the span
    // With 4 elements, setting 3 from index 3 ends at 6 and gives 6 elements. With 5 elements,
    // removing 2 from index 1 leaves 3.
    size_t new_count = val ? (end > a->count ? end : a->count) : a->count - nb_elems;
    if ((ret = check_count(target, o, new_count)) < 0)
        return ret;

    // Convert the new elements first, so that a bad value leaves the array untouched.
    uint8_t *fresh = nullptr;
    if (val && nb_elems) {
        if (!(fresh = (uint8_t *)tq_calloc(nb_elems, size)))
            return TQERROR(ENOMEM);
        for (unsigned i = 0; i < nb_elems; i++) {
            ret = convert_element(target, o, type, fresh + i * size, val_type, (const uint8_t *)val + i * in_size);
            if (ret < 0) {
                free_elements(type, fresh, i);
                tq_free(fresh);
                return ret;
            }
        }
    }
    // Allocated before anything old is released, so running out of memory also leaves the array
    // unchanged. An empty result is stored as a null pointer.
    uint8_t *data = new_count ? (uint8_t *)tq_calloc(new_count, size) : nullptr;
    if (new_count && !data) {
        free_elements(type, fresh, val ? nb_elems : 0);
        tq_free(fresh);
        return TQERROR(ENOMEM);
    }
    uint8_t *old = (uint8_t *)a->data;
    // The span may reach past the old end, so only the part that overlaps old elements is freed.
    // No step after this can fail.
    size_t replaced_end = end < a->count ? end : a->count;
    free_elements(type, old + start_elem * size, replaced_end - start_elem);
    // Copying the bytes moves ownership of strings and the like into the new buffer. That is why
    // only the bare buffers are freed below, not their elements.
    if (start_elem)
        std::memcpy(data, old, start_elem * size);
    size_t pos = start_elem;
    if (fresh) {
        std::memcpy(data + pos * size, fresh, (size_t)nb_elems * size);
        pos += nb_elems;
    }
    if (replaced_end < a->count)
        std::memcpy(data + pos * size, old + replaced_end * size, (a->count - replaced_end) * size);
    tq_free(fresh);
    tq_free(old);
    a->data = data;
    a->count = (unsigned)new_count;
    return 0;
}
