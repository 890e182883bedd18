// Ownership of option values: freeing, deep copies and comparisons by type.

#include <cstring>

#include "opt_internal.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace tqopt {

// Frees, deep-copies and compares option values that arrive as a type code and an untyped pointer
// to the field. Strings, binaries, dictionaries and channel layouts own storage and get a case
// each, while plain fixed-size types are copied as raw bytes. A binary field is a data pointer
// followed directly by an int size, a layout all three operations rely on. Arrays go to the array
// helpers for freeing and comparing, but the copy refuses them.
void free_value(int type, void *dst)
{
    if (is_array_type(type)) {
        free_array(base_type(type), dst);
        return;
    }
    switch (type) {
    case TQ_OPT_TYPE_STRING: tq_freep(dst); break;
    case TQ_OPT_TYPE_BINARY:
        // The size drops to zero with the data, because copying and comparing take a non-zero size
        // as bytes to read.
        tq_freep(dst);
        *(int *)((uint8_t *)dst + sizeof(uint8_t *)) = 0;
        break;
    case TQ_OPT_TYPE_DICT: tq_dict_free((TQDictionary **)dst); break;
    case TQ_OPT_TYPE_CHLAYOUT: tq_channel_layout_uninit((TQChannelLayout *)dst); break;
    default: break;
    }
}

// Overwrites dst without releasing what it held, so an owned old value has to be freed beforehand.
// When a string, binary or dictionary copy fails, dst keeps its bytes; a channel layout has
// already been reset by then.
int copy_value(int type, void *dst, const void *src)
{
    switch (type) {
    case TQ_OPT_TYPE_STRING: {
        const char *s = *(char *const *)src;
        char *copy = nullptr;
        if (s && !(copy = tq_strdup(s)))
            return TQERROR(ENOMEM);
        *(char **)dst = copy;
        return 0;
    }
    case TQ_OPT_TYPE_CHLAYOUT: {
        // dst is raw storage: the copy must not release whatever bytes it held.
        const TQChannelLayout *cl = (const TQChannelLayout *)src;
        *(TQChannelLayout *)dst = TQChannelLayout{};
        return cl->nb_channels ? tq_channel_layout_copy((TQChannelLayout *)dst, cl) : 0;
    }
    case TQ_OPT_TYPE_DICT: {
        TQDictionary *d = nullptr;
        int ret = tq_dict_copy(&d, *(TQDictionary *const *)src, 0);
        // A failed copy may leave entries behind in d, so they are released here and dst is never
        // pointed at them.
        if (ret < 0) {
            tq_dict_free(&d);
            return ret;
        }
        *(TQDictionary **)dst = d;
        return 0;
    }
    case TQ_OPT_TYPE_BINARY: {
        const uint8_t *bin = *(uint8_t *const *)src;
        int size = *(const int *)((const uint8_t *)src + sizeof(uint8_t *));
        uint8_t *copy = nullptr;
        // Size 0 skips the allocation and stores a null pointer with size 0, which counts as
        // success.
        if (size && !(copy = (uint8_t *)tq_memdup(bin, (size_t)size)))
            return TQERROR(ENOMEM);
        *(uint8_t **)dst = copy;
        *(int *)((uint8_t *)dst + sizeof(uint8_t *)) = size;
        return 0;
    }
    default: {
        size_t size = value_size(type);
        if (!size || is_array_type(type))
            return TQERROR(EINVAL);
        std::memcpy(dst, src, size);
        return 0;
    }
    }
}

namespace {

bool equal_dicts(const TQDictionary *a, const TQDictionary *b)
{
    // The walk pairs entries by position, so the same entries in another order compare unequal.
    // Equal counts make both walks end together.
    if (tq_dict_count(a) != tq_dict_count(b))
        return false;
    const TQDictionaryEntry *ea = nullptr, *eb = nullptr;
    while ((ea = tq_dict_iterate(a, ea)) && (eb = tq_dict_iterate(b, eb)))
        if (std::strcmp(ea->key, eb->key) || std::strcmp(ea->value, eb->value))
            return false;
    return true;
}

} // namespace

int equal_values(int type, const void *a, const void *b)
{
    if (is_array_type(type))
        return equal_arrays(base_type(type), a, b);
    switch (type) {
    case TQ_OPT_TYPE_STRING: {
        const char *sa = *(char *const *)a, *sb = *(char *const *)b;
        return sa == sb || (sa && sb && !std::strcmp(sa, sb));
    }
    case TQ_OPT_TYPE_BINARY: {
        int na = *(const int *)((const uint8_t *)a + sizeof(uint8_t *));
        int nb = *(const int *)((const uint8_t *)b + sizeof(uint8_t *));
        // With both sizes 0 the pointers, which may be null, never reach memcmp.
        return na == nb && (!na || !std::memcmp(*(uint8_t *const *)a, *(uint8_t *const *)b, (size_t)na));
    }
    case TQ_OPT_TYPE_DICT: return equal_dicts(*(TQDictionary *const *)a, *(TQDictionary *const *)b);
    case TQ_OPT_TYPE_CHLAYOUT: {
        const TQChannelLayout *la = (const TQChannelLayout *)a, *lb = (const TQChannelLayout *)b;
        // Two layouts without channels are equal; one without channels never equals one that has
        // some.
        if (!la->nb_channels || !lb->nb_channels)
            return la->nb_channels == lb->nb_channels;
        return tq_channel_layout_compare(la, lb) == 0;
    }
    case TQ_OPT_TYPE_RATIONAL:
    case TQ_OPT_TYPE_VIDEO_RATE: {
        TQRational qa = *(const TQRational *)a, qb = *(const TQRational *)b;
        // Identical fields match even with a zero denominator, as in 0/0 against 0/0. Otherwise
        // both denominators must be non-zero, and 1/2 equals 2/4.
        return (qa.num == qb.num && qa.den == qb.den) || (qa.den && qb.den && !tq_cmp_q(qa, qb));
    }
    // Floating-point values compare by number, not by bytes: 0.0 equals -0.0, and NaN differs from
    // itself.
    case TQ_OPT_TYPE_DOUBLE: return *(const double *)a == *(const double *)b;
    case TQ_OPT_TYPE_FLOAT: return *(const float *)a == *(const float *)b;
    default: {
        size_t size = value_size(type);
        return size && !std::memcmp(a, b, size);
    }
    }
}

} // namespace tqopt
