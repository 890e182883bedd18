// Ratios, frame sizes and frame rates from text.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/log.h"
#include "tqutil/parseutils.h"
#include "tqutil/tqstring.h"

namespace {

// Reads ratios, frame sizes and frame rates from text. Sizes and rates first try an exact,
// case-sensitive match in their own abbreviation table and then fall back to numbers: WIDTHxHEIGHT
// for sizes, the ratio parser for rates. The ratio parser takes an integer pair directly and
// evaluates other text as an expression. Parsed sizes and rates reach the caller's outputs only
// after they prove positive.
struct SizeAbbr {
    const char *abbr;
    int width, height;
};

constexpr SizeAbbr size_abbrs[] = {
    {"ntsc", 720, 480},     {"pal", 720, 576},       {"qntsc", 352, 240},    {"qpal", 352, 288},
    {"sntsc", 640, 480},    {"spal", 768, 576},      {"film", 352, 240},     {"ntsc-film", 352, 240},
    {"sqcif", 128, 96},     {"qcif", 176, 144},      {"cif", 352, 288},      {"4cif", 704, 576},
    {"16cif", 1408, 1152},  {"qqvga", 160, 120},     {"qvga", 320, 240},     {"vga", 640, 480},
    {"svga", 800, 600},     {"xga", 1024, 768},      {"uxga", 1600, 1200},   {"qxga", 2048, 1536},
    {"sxga", 1280, 1024},   {"qsxga", 2560, 2048},   {"hsxga", 5120, 4096},  {"wvga", 852, 480},
    {"wxga", 1366, 768},    {"wsxga", 1600, 1024},   {"wuxga", 1920, 1200},  {"woxga", 2560, 1600},
    {"wqhd", 2560, 1440},   {"wqsxga", 3200, 2048},  {"wquxga", 3840, 2400}, {"whsxga", 6400, 4096},
    {"whuxga", 7680, 4800}, {"cga", 320, 200},       {"ega", 640, 350},      {"hd480", 852, 480},
    {"hd720", 1280, 720},   {"hd1080", 1920, 1080},  {"quadhd", 2560, 1440}, {"2k", 2048, 1080},
    {"2kdci", 2048, 1080},  {"2kflat", 1998, 1080},  {"2kscope", 2048, 858}, {"4k", 4096, 2160},
    {"4kdci", 4096, 2160},  {"4kflat", 3996, 2160},  {"4kscope", 4096, 1716}, {"nhd", 640, 360},
    {"hqvga", 240, 160},    {"wqvga", 400, 240},     {"fwqvga", 432, 240},   {"hvga", 480, 320},
    {"qhd", 960, 540},      {"uhd2160", 3840, 2160}, {"uhd4320", 7680, 4320},
};

struct RateAbbr {
    const char *abbr;
    TQRational rate;
};

// Kept apart from the sizes because a shared name means something else here: "film" is 24 frames
// per second, not 352 by 240.
constexpr RateAbbr rate_abbrs[] = {
    {"ntsc", {30000, 1001}}, {"pal", {25, 1}},  {"qntsc", {30000, 1001}}, {"qpal", {25, 1}},
    {"sntsc", {30000, 1001}}, {"spal", {25, 1}}, {"film", {24, 1}},        {"ntsc-film", {24000, 1001}},
};

// Reads a decimal integer of at most INT_MAX magnitude; null when there is none.
const char *read_int(const char *p, long long *out)
{
    // Needs a digit, or a sign and a digit, at once. strtoll alone would skip leading spaces and
    // return 0 for text without a number.
    if (!tq_isdigit((unsigned char)*p) && !((*p == '-' || *p == '+') && tq_isdigit((unsigned char)p[1])))
        return nullptr;
    char *end;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    // INT_MIN is excluded as well, so an accepted value can be negated within int.
    if (errno == ERANGE || v > INT_MAX || v < -(long long)INT_MAX)
        return nullptr;
    *out = v;
    return end;
}

// "num:den" or "num/den" with nothing else.
bool parse_int_pair(const char *s, long long *num, long long *den)
{
    // num may already be written when this returns false, so the outputs count only on true.
    const char *p = read_int(s, num);
    if (!p || (*p != ':' && *p != '/'))
        return false;
    p = read_int(p + 1, den);
    return p && !*p;
}

} // namespace

int tq_parse_ratio(TQRational *q, const char *str, int max, int log_offset, void *log_ctx)
{
    if (!q || !str || max <= 0)
        return TQERROR(EINVAL);
    long long num, den;
    // "30000/1001" is taken here as two exact integers. "1.5" stops at the '.', fails as a pair
    // and goes to the evaluator.
    if (parse_int_pair(str, &num, &den)) {
        if (!den)
            return TQERROR(EINVAL);
        tq_reduce(&q->num, &q->den, num, den, max);
        return 0;
    }
    double d;
    int ret = tq_expr_parse_and_eval(&d, str, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     log_offset, log_ctx);
    if (ret < 0)
        return ret;
    // An expression can evaluate without an error and still yield NaN, which has no ratio.
    if (std::isnan(d))
        return TQERROR(EINVAL);
    *q = tq_d2q(d, max);
    return 0;
}

int tq_parse_video_size(int *width_ptr, int *height_ptr, const char *str)
{
    if (!width_ptr || !height_ptr || !str)
        return TQERROR(EINVAL);
    for (const SizeAbbr &a : size_abbrs) {
        if (!std::strcmp(a.abbr, str)) {
            *width_ptr = a.width;
            *height_ptr = a.height;
            return 0;
        }
    }
    // Both numbers are held locally until they are checked, so "1280x" fails without changing the
    // width. The separator is a lowercase 'x' only.
    long long w, h;
    const char *p = read_int(str, &w);
    if (!p || *p != 'x')
        return TQERROR(EINVAL);
    p = read_int(p + 1, &h);
    if (!p || *p || w <= 0 || h <= 0)
        return TQERROR(EINVAL);
    *width_ptr = (int)w;
    *height_ptr = (int)h;
    return 0;
}

int tq_parse_video_rate(TQRational *rate, const char *str)
{
    if (!rate || !str)
        return TQERROR(EINVAL);
    for (const RateAbbr &a : rate_abbrs) {
        if (!std::strcmp(a.abbr, str)) {
            *rate = a.rate;
            return 0;
        }
    }
    TQRational r;
    // Callers report a bad rate in their own words.
    int ret = tq_parse_ratio(&r, str, 1001000, TQ_LOG_MAX_OFFSET, nullptr);
    if (ret < 0)
        return ret;
    // A ratio may be zero or negative, as in "0/1" or "-25", but a frame rate may not. r is local,
    // so rate keeps its value on failure.
    if (r.num <= 0 || r.den <= 0)
        return TQERROR(EINVAL);
    *rate = r;
    return 0;
}
