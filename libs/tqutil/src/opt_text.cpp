// Option values to and from text, one conversion per type.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "opt_internal.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/tqstring.h"

namespace tqopt {

namespace {

// Logs and returns EINVAL in one step, so parsers can return its result directly. The null case is
// spelled out because passing null to %s is undefined.
int parse_error(void *obj, const TQOption *o, const char *val, const char *what)
{
    tq_log(obj, LOG_LEVEL_ERROR, "Unable to parse option value \"%s\" of '%s' as %s\n", val ? val : "(null)",
           o->name, what);
    return TQERROR(EINVAL);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tq_tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Two hex digits make one byte, in either case: "0aFF" becomes 0x0a, 0xff. Null or empty text
// stores a null pointer and size 0. The old value is freed only once all digits have been decoded,
// so bad input leaves the option unchanged.
int parse_binary(void *obj, const TQOption *o, const char *val, void *dst)
{
    size_t len = val ? std::strlen(val) : 0;
    if (len & 1)
        return parse_error(obj, o, val, "hexadecimal data");
    // The size is stored as an int.
    if (len / 2 > INT_MAX)
        return TQERROR(ERANGE);
    uint8_t *bin = nullptr;
    if (len) {
        if (!(bin = (uint8_t *)tq_malloc(len / 2)))
            return TQERROR(ENOMEM);
        for (size_t i = 0; i < len; i += 2) {
            int hi = hex_digit(val[i]), lo = hex_digit(val[i + 1]);
            if (hi < 0 || lo < 0) {
                tq_free(bin);
                return parse_error(obj, o, val, "hexadecimal data");
            }
            bin[i / 2] = (uint8_t)(hi << 4 | lo);
        }
    }
    free_value(TQ_OPT_TYPE_BINARY, dst);
    *(uint8_t **)dst = bin;
    *(int *)((uint8_t *)dst + sizeof(uint8_t *)) = (int)(len / 2);
    return 0;
}

// Uses the same '=' and ':' as format_value, so a written dictionary can be read again. Null text
// stores a null dictionary.
int parse_dict(void *obj, const TQOption *o, const char *val, void *dst)
{
    TQDictionary *d = nullptr;
    int ret = val ? tq_dict_parse_string(&d, val, "=", ":", 0) : 0;
    // Parsing may have added some pairs before it failed, so the partial dictionary is released.
    // Lack of memory keeps its own code and isn't logged as bad text.
    if (ret < 0) {
        tq_dict_free(&d);
        return ret == TQERROR(ENOMEM) ? ret : parse_error(obj, o, val, "dictionary");
    }
    free_value(TQ_OPT_TYPE_DICT, dst);
    *(TQDictionary **)dst = d;
    return 0;
}

int parse_image_size(void *obj, const TQOption *o, const char *val, void *dst)
{
    int wh[2] = {0, 0};
    // Null, "none" and "0x0" mean no size and skip the limits, so an option with a minimum of 1
    // can still be unset.
    if (val && std::strcmp(val, "none") && std::strcmp(val, "0x0")) {
        if (tq_parse_video_size(&wh[0], &wh[1], val) < 0)
            return parse_error(obj, o, val, "image size");
        for (int v : wh)
            if (v < o->min || v > o->max) {
                tq_log(obj, LOG_LEVEL_ERROR, "Size %dx%d for parameter '%s' out of range [%g - %g]\n", wh[0], wh[1],
                       o->name, o->min, o->max);
                return TQERROR(ERANGE);
            }
    }
    // Written only after both sides have passed, so the field never ends up with one new and one
    // old side.
    std::memcpy(dst, wh, sizeof(wh));
    return 0;
}

int parse_video_rate(void *obj, const TQOption *o, const char *val, void *dst)
{
    TQRational q;
    if (!val || tq_parse_video_rate(&q, val) < 0)
        return parse_error(obj, o, val, "video rate");
    // The double serves the checks of write_number only; checked is discarded.
    Number n = number_from_double(tq_q2d(q));
    TQRational checked;
    int ret = write_number(obj, o, TQ_OPT_TYPE_VIDEO_RATE, &checked, n);
    if (ret < 0)
        return ret;
    *(TQRational *)dst = q; // exact, not the double's approximation
    return 0;
}

// "num:den" or "num/den" with int terms and nothing else.
bool parse_int_ratio(const char *val, TQRational *q)
{
    char *end;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old error would make a
    // good ratio look bad.
    errno = 0;
    long long num = std::strtoll(val, &end, 10);
    if (end == val || (*end != ':' && *end != '/') || errno)
        return false;
    const char *d = end + 1;
    long long den = std::strtoll(d, &end, 10);
    // INT_MIN is left out of both terms because the sign change below would take it beyond
    // INT_MAX. Trailing text also ends the attempt: "3/4*2" is no plain ratio and goes to the
    // expression parser instead.
    if (end == d || *end || errno || num < INT_MIN + 1 || num > INT_MAX || den < INT_MIN + 1 || den > INT_MAX)
        return false;
    // Moves the sign to the numerator: "3:-4" becomes -3/4. A zero denominator passes and is left
    // to the caller.
    if (den < 0)
        num = -num, den = -den;
    *q = TQRational{(int)num, (int)den};
    return true;
}

int parse_rational(void *obj, const TQOption *o, const char *val, void *dst)
{
    // Ratios are stored exactly; anything else is a number or an expression.
    TQRational q;
    if (!val || !parse_int_ratio(val, &q))
        return parse_number_text(obj, o, TQ_OPT_TYPE_RATIONAL, val, dst);
    // Text such as "1/0" is a well-formed ratio, so it is refused here, before tq_q2d divides by
    // the zero.
    if (!q.den)
        return parse_error(obj, o, val, "rational");
    TQRational checked;
    int ret = write_number(obj, o, TQ_OPT_TYPE_RATIONAL, &checked, number_from_double(tq_q2d(q)));
    if (ret < 0)
        return ret;
    *(TQRational *)dst = q;
    return 0;
}

// Tries the text as a name first, then as a decimal number, which must belong to a known format.
// Null and "none" give -1, and that is the only way to it: the text "-1" is refused as unknown.
// The limits then decide whether -1 is acceptable for this option.
int parse_format(void *obj, const TQOption *o, int type, const char *val, void *dst)
{
    bool pix = type == TQ_OPT_TYPE_PIXEL_FMT;
    const char *what = pix ? "pixel format" : "sample format";
    int fmt = -1;
    if (val && std::strcmp(val, "none")) {
        fmt = pix ? tq_get_pix_fmt(val) : tq_get_sample_fmt(val);
        if (fmt < 0) {
            char *end;
            long v = std::strtol(val, &end, 10);
            // The INT_MAX test comes before the casts, so a large number can't wrap round to a
            // known format.
            bool known = end != val && !*end && v >= 0 && v <= INT_MAX &&
                         (pix ? tq_get_pix_fmt_name((int)v) : tq_get_sample_fmt_name((int)v));
            if (!known)
                return parse_error(obj, o, val, what);
            fmt = (int)v;
        }
    }
    if (fmt < o->min || fmt > o->max) {
        tq_log(obj, LOG_LEVEL_ERROR, "Value %d for parameter '%s' out of %s range [%g - %g]\n", fmt, o->name, what,
               o->min, o->max);
        return TQERROR(ERANGE);
    }
    *(int *)dst = fmt;
    return 0;
}

// The value is kept as integer microseconds, so it reaches write_number without passing through a
// double.
int parse_duration(void *obj, const TQOption *o, const char *val, void *dst)
{
    int64_t us;
    if (!val || tq_parse_time(&us, val, 1) < 0)
        return parse_error(obj, o, val, "duration");
    return write_number(obj, o, TQ_OPT_TYPE_DURATION, dst, number_from_int(us));
}

int parse_chlayout(void *obj, const TQOption *o, const char *val, void *dst)
{
    TQChannelLayout cl = {};
    // Null or empty text skips the parser and stores the zeroed layout, which format_chlayout
    // turns back into empty text.
    if (val && *val && tq_channel_layout_from_string(&cl, val) < 0)
        return parse_error(obj, o, val, "channel layout");
    free_value(TQ_OPT_TYPE_CHLAYOUT, dst);
    *(TQChannelLayout *)dst = cl;
    return 0;
}

int parse_bool(void *obj, const TQOption *o, const char *val, void *dst)
{
    static const char *const true_words[] = {"true", "y", "yes", "enable", "enabled", "on"};
    static const char *const false_words[] = {"false", "n", "no", "disable", "disabled", "off"};
    if (!val)
        return parse_error(obj, o, val, "boolean");
    // -2 marks that no word matched, as -1, 0 and 1 are all real results. Words are compared
    // without regard to case; other text, such as "1", is treated as a number or expression.
    int v = -2;
    if (!tq_strcasecmp(val, "auto"))
        v = -1;
    for (const char *w : true_words)
        if (!tq_strcasecmp(val, w))
            v = 1;
    for (const char *w : false_words)
        if (!tq_strcasecmp(val, w))
            v = 0;
    if (v == -2)
        return parse_number_text(obj, o, TQ_OPT_TYPE_BOOL, val, dst);
    // "auto" becomes -1 here and still has to pass the checks of write_number, like any other
    // number.
    return write_number(obj, o, TQ_OPT_TYPE_BOOL, dst, number_from_int(v));
}

char *dup_or_empty(const char *s)
{
    return tq_strdup(s ? s : "");
}

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// independent of the locale. It writes no terminator, hence the byte held back.
char *format_double(double v)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf) - 1, v);
    *res.ptr = 0;
    return tq_strdup(buf);
}

// Kept apart from format_double because the shortest text depends on the type: 0.1f gives "0.1"
// here, but 0.10000000149011612 once widened to double.
char *format_float(float v)
{
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf) - 1, v);
    *res.ptr = 0;
    return tq_strdup(buf);
}

char *format_duration(int64_t us)
{
    // Negating in unsigned arithmetic is defined even for INT64_MIN, whose magnitude doesn't fit
    // in int64_t. Sign and magnitude are then printed apart: -90500000 gives "-0:01:30.500000".
    uint64_t mag = us < 0 ? 0 - (uint64_t)us : (uint64_t)us;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s%" PRIu64 ":%02u:%02u.%06u", us < 0 ? "-" : "", mag / 3600000000u,
                  (unsigned)(mag / 60000000u % 60), (unsigned)(mag / 1000000u % 60), (unsigned)(mag % 1000000u));
    return tq_strdup(buf);
}

char *format_binary(const void *src)
{
    const uint8_t *bin = *(uint8_t *const *)src;
    int size = *(const int *)((const uint8_t *)src + sizeof(uint8_t *));
    char *out = (char *)tq_malloc((size_t)size * 2 + 1);
    if (!out)
        return nullptr;
    // Each call writes two digits and a terminator that the next call overwrites. The explicit
    // zero after the loop covers size 0, where the loop never runs.
    for (int i = 0; i < size; i++)
        std::snprintf(out + 2 * i, 3, "%02x", bin[i]);
    out[2 * size] = 0;
    return out;
}

char *format_chlayout(const void *src)
{
    const TQChannelLayout *cl = (const TQChannelLayout *)src;
    if (!cl->nb_channels)
        return tq_strdup("");
    // The first call has no buffer and only measures; the second fills the allocated text.
    int len = tq_channel_layout_describe(cl, nullptr, 0);
    if (len < 0)
        return nullptr;
    char *out = (char *)tq_malloc((size_t)len + 1);
    if (out)
        tq_channel_layout_describe(cl, out, (size_t)len + 1);
    return out;
}

} // namespace

// type selects the conversion, while o supplies the name and limits for checks and messages. The
// owning types build the new value before freeing the old one, so dst must already hold a valid
// value, or zeros, when this is called.
int parse_value(void *obj, const TQOption *o, int type, const char *val, void *dst)
{
    if (is_array_type(type))
        return parse_array(obj, o, val, dst);
    switch (type) {
    case TQ_OPT_TYPE_STRING: {
        // A null val stores a null string, distinct from "" in the field, though format_value
        // writes both as empty text. Copying before freeing lets val be the option's current
        // string.
        char *copy = nullptr;
        if (val && !(copy = tq_strdup(val)))
            return TQERROR(ENOMEM);
        free_value(type, dst);
        *(char **)dst = copy;
        return 0;
    }
    case TQ_OPT_TYPE_BINARY: return parse_binary(obj, o, val, dst);
    case TQ_OPT_TYPE_DICT: return parse_dict(obj, o, val, dst);
    case TQ_OPT_TYPE_IMAGE_SIZE: return parse_image_size(obj, o, val, dst);
    case TQ_OPT_TYPE_VIDEO_RATE: return parse_video_rate(obj, o, val, dst);
    case TQ_OPT_TYPE_RATIONAL: return parse_rational(obj, o, val, dst);
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT: return parse_format(obj, o, type, val, dst);
    case TQ_OPT_TYPE_DURATION: return parse_duration(obj, o, val, dst);
    case TQ_OPT_TYPE_COLOR:
        if (!val)
            return parse_error(obj, o, val, "color");
        return tq_parse_color((uint8_t *)dst, val, -1, obj) < 0 ? parse_error(obj, o, val, "color") : 0;
    case TQ_OPT_TYPE_CHLAYOUT: return parse_chlayout(obj, o, val, dst);
    case TQ_OPT_TYPE_BOOL: return parse_bool(obj, o, val, dst);
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_UINT:
    case TQ_OPT_TYPE_DOUBLE:
    case TQ_OPT_TYPE_FLOAT: return parse_number_text(obj, o, type, val, dst);
    // Named constants end up here: they have no field to write to.
    default:
        tq_log(obj, LOG_LEVEL_ERROR, "Option '%s' cannot be set\n", o->name);
        return TQERROR(EINVAL);
    }
}

// On success *out is newly allocated text that the caller releases with tq_free; for non-array
// types it is left untouched on failure. Fixed-size values are printed into buf, while those of
// variable length set text directly.
int format_value(const TQOption *o, int type, const void *src, char **out)
{
    if (is_array_type(type))
        return format_array(o, src, out);
    char buf[128] = "";
    char *text = nullptr;
    switch (type) {
    case TQ_OPT_TYPE_FLAGS: std::snprintf(buf, sizeof(buf), "0x%08X", *(const unsigned *)src); break;
    case TQ_OPT_TYPE_INT: std::snprintf(buf, sizeof(buf), "%d", *(const int *)src); break;
    case TQ_OPT_TYPE_UINT: std::snprintf(buf, sizeof(buf), "%u", *(const unsigned *)src); break;
    case TQ_OPT_TYPE_INT64: std::snprintf(buf, sizeof(buf), "%" PRId64, *(const int64_t *)src); break;
    case TQ_OPT_TYPE_BOOL: {
        int v = *(const int *)src;
        // Other numbers can get in through the numeric path, so they are printed as they are
        // instead of being forced into a word.
        if (v == -1 || v == 0 || v == 1)
            std::snprintf(buf, sizeof(buf), "%s", v < 0 ? "auto" : v ? "true" : "false");
        else
            std::snprintf(buf, sizeof(buf), "%d", v);
        break;
    }
    case TQ_OPT_TYPE_RATIONAL:
    case TQ_OPT_TYPE_VIDEO_RATE: {
        TQRational q = *(const TQRational *)src;
        std::snprintf(buf, sizeof(buf), "%d/%d", q.num, q.den);
        break;
    }
    case TQ_OPT_TYPE_IMAGE_SIZE: {
        const int *wh = (const int *)src;
        std::snprintf(buf, sizeof(buf), "%dx%d", wh[0], wh[1]);
        break;
    }
    case TQ_OPT_TYPE_COLOR: {
        const uint8_t *c = (const uint8_t *)src;
        std::snprintf(buf, sizeof(buf), "0x%02x%02x%02x%02x", c[0], c[1], c[2], c[3]);
        break;
    }
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT: {
        int fmt = *(const int *)src;
        const char *name = type == TQ_OPT_TYPE_PIXEL_FMT ? tq_get_pix_fmt_name(fmt) : tq_get_sample_fmt_name(fmt);
        // A number without a known name is written as "none", the same as -1.
        std::snprintf(buf, sizeof(buf), "%s", name ? name : "none");
        break;
    }
    case TQ_OPT_TYPE_DOUBLE: text = format_double(*(const double *)src); break;
    case TQ_OPT_TYPE_FLOAT: text = format_float(*(const float *)src); break;
    case TQ_OPT_TYPE_DURATION: text = format_duration(*(const int64_t *)src); break;
    case TQ_OPT_TYPE_STRING: text = dup_or_empty(*(char *const *)src); break;
    case TQ_OPT_TYPE_BINARY: text = format_binary(src); break;
    case TQ_OPT_TYPE_DICT: {
        const TQDictionary *d = *(TQDictionary *const *)src;
        // An empty dictionary gives empty text rather than null, because null is read as a failed
        // allocation below.
        if (!tq_dict_count(d))
            text = tq_strdup("");
        else if (tq_dict_get_string(d, &text, '=', ':') < 0)
            text = nullptr;
        break;
    }
    case TQ_OPT_TYPE_CHLAYOUT:
        // format_chlayout can only return null, which would be reported as ENOMEM. Asking first
        // lets a layout that can't be described fail with EINVAL; one without channels is exempt
        // and gives empty text.
        if (tq_channel_layout_describe((const TQChannelLayout *)src, nullptr, 0) < 0 &&
            ((const TQChannelLayout *)src)->nb_channels)
            return TQERROR(EINVAL);
        text = format_chlayout(src);
        break;
    default: (void)o; return TQERROR(EINVAL);
    }
    // The branches that use buf leave at least one character in it. An empty buf with a null text
    // therefore means that one of the allocating formatters failed.
    if (!text && buf[0])
        text = tq_strdup(buf);
    if (!text)
        return TQERROR(ENOMEM);
    *out = text;
    return 0;
}

} // namespace tqopt
