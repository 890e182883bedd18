// Checks and parsers of the per-file and per-stream input options.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvex/korvex_input.h"

#include "tqutil/checked_math.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/mastering_display.h"
#include "tqutil/pixdesc.h"
#include "tqutil/tqstring.h"

// Turns raw input option values into checked ones, and vets attachment names and tile grid crops.
// The functions are independent of each other and share no state: each takes text or numbers, logs
// to the given context if it reports anything, and hands its result back through the return value
// or an out pointer. Callers must look at the return value first, since on error an out value may
// be untouched or only partly settled. INT64_MAX marks a time limit that was not given, and
// NO_TIMESTAMP an absent position.
int input_resolve_recording_time(void *log, int64_t start_time, int64_t recording_time, int64_t stop_time,
                                 int64_t *out)
{
    if (stop_time != INT64_MAX && recording_time != INT64_MAX) {
        stop_time = INT64_MAX;
        tq_log(log, LOG_LEVEL_WARNING, "-t and -to cannot be used together; using -t.\n");
    }
    if (stop_time != INT64_MAX && recording_time == INT64_MAX) {
        const int64_t start = start_time == NO_TIMESTAMP ? 0 : start_time;
        if (stop_time <= start) {
            // Without -ss the start is 0, and naming -ss would point at an option never given.
            tq_log(log, LOG_LEVEL_ERROR, start_time == NO_TIMESTAMP ? "-to value must be positive; aborting.\n"
                                                                   : "-to value smaller than -ss; aborting.\n");
            return TQERROR(EINVAL);
        }
        // With a start of 10000000 and a stop of 25000000 the length is 15000000. A negative start
        // can push the difference past the int64 range; saturating then gives INT64_MAX, which
        // reads as no limit.
        recording_time = tq_sat_sub(stop_time, start);
    }
    // Only a length passed in by the caller can be negative here, because a computed one comes
    // from a stop later than the start.
    if (recording_time < 0) {
        tq_log(log, LOG_LEVEL_ERROR, "-t value must be non-negative; aborting.\n");
        return TQERROR(EINVAL);
    }
    *out = recording_time;
    return 0;
}

// Here start is both input and output: a value already in it wins over the end-relative one. Cases
// that only warn return 0 and leave it as it was, so success does not mean that a position was
// set.
int input_resolve_sseof(void *log, int64_t start_time_eof, int64_t duration, int64_t *start)
{
    if (start_time_eof == NO_TIMESTAMP)
        return 0;
    if (*start != NO_TIMESTAMP) {
        tq_log(log, LOG_LEVEL_WARNING, "Cannot use -ss and -sseof both, using -ss\n");
        return 0;
    }
    if (start_time_eof >= 0) {
        tq_log(log, LOG_LEVEL_ERROR, "-sseof value must be negative; aborting\n");
        return TQERROR(EINVAL);
    }
    if (duration == NO_TIMESTAMP) {
        tq_log(log, LOG_LEVEL_WARNING, "Cannot use -sseof, file duration not known\n");
        return 0;
    }
    int64_t pos;
    // A duration of 60000000 with -10000000 gives 50000000. With a duration of 5000000 the sum is
    // -5000000, before the start, so the option is dropped with a warning instead of failing.
    if (!ts_add_checked(duration, start_time_eof, &pos) || pos < 0) {
        tq_log(log, LOG_LEVEL_WARNING, "-sseof value seeks to before start of file; ignored\n");
        return 0;
    }
    *start = pos;
    return 0;
}

int64_t input_seek_target(int64_t timestamp, int no_pts_seek, int has_video_delay)
{
    // Formats that seek by dts land on the frame before a reordered one; back off by
    // a little more than one frame of the slowest common rate.
    constexpr int64_t reorder_backoff = 3 * 1000000 / 23;
    // The back-off is 130434 after integer division, so 1000000 becomes 869566. The lower bound
    // keeps the subtraction from overflowing near INT64_MIN; small timestamps may still turn
    // negative.
    if (no_pts_seek && has_video_delay && timestamp > INT64_MIN + reorder_backoff)
        return timestamp - reorder_backoff;
    return timestamp;
}

// Pacing multiplies these by microseconds of wall clock: beyond these limits the products
// leave the timestamp range, and NaN or infinity mean no rate at all.
constexpr double max_read_rate = 1000000;
constexpr double max_initial_burst = 1000000000;

// Tests the upper limit only, although the message names 0 as well; callers must deal with
// negative values themselves.
static bool readrate_value_in_range(void *log, const char *option, double value, double max)
{
    if (value <= max) // false for NaN
        return true;
    tq_log(log, LOG_LEVEL_ERROR, "Option -%s is %0.3f; it must be a number from 0 to %.0f.\n", option, value, max);
    return false;
}

int input_resolve_readrate(void *log, float readrate, int rate_emu, double burst, float catchup, ReadRate *out)
{
    if (readrate < 0) {
        tq_log(log, LOG_LEVEL_ERROR, "Option -readrate is %0.3f; it must be non-negative.\n", readrate);
        return TQERROR(EINVAL);
    }
    // Negative burst and catch-up values pass as 0 here because later steps judge them: a negative
    // burst has its own error, and a negative catch-up fails the comparison with the rate. With no
    // rate set, both are merely reported as ignored.
    if (!readrate_value_in_range(log, "readrate", readrate, max_read_rate) ||
        !readrate_value_in_range(log, "readrate_initial_burst", burst < 0 ? 0 : burst, max_initial_burst) ||
        !readrate_value_in_range(log, "readrate_catchup", catchup < 0 ? 0 : catchup, max_read_rate))
        return TQERROR(EINVAL);
    if (rate_emu) {
        if (readrate)
            tq_log(log, LOG_LEVEL_WARNING, "Both -readrate and -re set. Using -readrate %0.3f.\n", readrate);
        else
            readrate = 1.0f;
    }
    *out = {readrate, 0.0, 0.0f};
    // A rate of zero means no pacing, and out already holds zeros for all three values at this
    // point.
    if (!readrate) {
        if (burst)
            tq_log(log, LOG_LEVEL_WARNING,
                   "Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n");
        if (catchup)
            tq_log(log, LOG_LEVEL_WARNING,
                   "Option -readrate_catchup ignored since neither -readrate nor -re were given\n");
        return 0;
    }
    if (burst < 0) {
        tq_log(log, LOG_LEVEL_ERROR, "Option -readrate_initial_burst is %0.3f; it must be non-negative.\n", burst);
        return TQERROR(EINVAL);
    }
    // Zero counts as not given for both values, so it selects the defaults. A rate of 2 without a
    // catch-up value gets 2.1, which passes the check below.
    out->burst = burst ? burst : 0.5;
    out->catchup = catchup ? catchup : readrate * 1.05f;
    if (out->catchup < readrate) {
        tq_log(log, LOG_LEVEL_ERROR, "Option -readrate_catchup is %0.3f; it must be at least equal to %0.3f.\n",
               out->catchup, readrate);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Tries the text as a number first, in decimal, octal or 0x form, and otherwise packs up to four
// characters with the first in the lowest byte. Thus "avc1" gives 0x31637661, while "1234" is the
// number 1234 and not four characters.
uint32_t input_parse_codec_tag(const char *text)
{
    char *end;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (*text && !*end && !errno && v <= UINT32_MAX)
        return (uint32_t)v;
    uint32_t tag = 0;
    // The unsigned char cast stops a byte above 127 from being sign-extended into the higher
    // bytes. Text shorter than four characters leaves the upper bytes zero.
    for (int i = 0; i < 4 && text[i]; i++)
        tag |= (uint32_t)(unsigned char)text[i] << (8 * i);
    return tag;
}

// The position in the table is the returned value, so "codec" and "2" both give 2; reordering the
// names would change their meaning.
int input_parse_apply_cropping(const char *text)
{
    static constexpr const char *names[] = {"none", "all", "codec", "container"};
    for (int i = 0; i < 4; i++)
        if (!strcmp(text, names[i]))
            return i;
    char *end;
    const long v = strtol(text, &end, 10);
    // Empty text needs its own test: strtol yields 0 for it with end on the terminator, which
    // would otherwise pass as "none".
    if (*text && !*end && v >= 0 && v <= 3)
        return (int)v;
    return TQERROR(EINVAL);
}

int input_parse_mastering_display(const char *text, TQMasteringDisplayMetadata *out)
{
    unsigned g[2], b[2], r[2], wp[2], lmax, lmin;
    char tail;
    // Ten conversions are wanted. Any character after the final parenthesis fills tail and makes
    // the count eleven, which rejects trailing text.
    if (sscanf(text, "G(%u,%u)B(%u,%u)R(%u,%u)WP(%u,%u)L(%u,%u)%c", &g[0], &g[1], &b[0], &b[1], &r[0], &r[1],
               &wp[0], &wp[1], &lmax, &lmin, &tail) != 10)
        return TQERROR(EINVAL);
    const unsigned chroma[] = {g[0], g[1], b[0], b[1], r[0], r[1], wp[0], wp[1]};
    for (unsigned c : chroma)
        if (c > 0xFFFF)
            return TQERROR(EINVAL);
    // The values are stored as int numerators, so larger ones must be refused before the casts
    // below. Nothing is written to out until all checks have passed.
    if (lmax < lmin || lmax > INT_MAX || lmin > INT_MAX)
        return TQERROR(EINVAL);
    // The text lists green, blue, red, but the output array is ordered red, green, blue. A
    // coordinate of 35400 is stored as 35400/50000, or 0.708.
    const unsigned *prim[3] = {r, g, b};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++)
            out->display_primaries[i][j] = {(int)prim[i][j], 50000};
    out->white_point[0] = {(int)wp[0], 50000};
    out->white_point[1] = {(int)wp[1], 50000};
    out->max_luminance = {(int)lmax, 10000};
    out->min_luminance = {(int)lmin, 10000};
    out->has_primaries = out->has_luminance = 1;
    return 0;
}

int input_parse_content_light(const char *text, TQContentLightMetadata *out)
{
    unsigned cll, fall;
    char tail;
    if (sscanf(text, "%u,%u%c", &cll, &fall, &tail) != 2 || cll > 65535 || fall > 65535)
        return TQERROR(EINVAL);
    out->MaxCLL = cll;
    out->MaxFALL = fall;
    return 0;
}

static int hwaccel_default_output_format(void *log, const char *hwaccel)
{
    // Flat list of pairs: the method name, then the pixel format it defaults to, hence the loop
    // step of 2.
    static constexpr const char *deprecated_defaults[] = {"cuvid", "cuda", "qsv", "qsv"};
    for (int i = 0; i < 4; i += 2) {
        if (strcmp(hwaccel, deprecated_defaults[i]))
            continue;
        const char *fmt = deprecated_defaults[i + 1];
        tq_log(log, LOG_LEVEL_WARNING,
               "WARNING: defaulting hwaccel_output_format to %s for compatibility with old commandlines. This "
               "behaviour is DEPRECATED and will be removed in the future. Please explicitly set "
               "\"-hwaccel_output_format %s\".\n",
               fmt, fmt);
        return tq_get_pix_fmt(fmt);
    }
    if (!strcmp(hwaccel, "mediacodec"))
        return tq_get_pix_fmt("mediacodec");
    return -1;
}

int input_parse_hwaccel(void *log, const char *hwaccel, const char *output_format, HwaccelMethod *method,
                        int *device_type, int *pix_fmt)
{
    *method = HWACCEL_NONE;
    *device_type = TQ_HWDEVICE_TYPE_NONE;
    *pix_fmt = -1;
    // The format is settled before the aliases below are rewritten. "cuvid" must reach the default
    // lookup under its own name, since the table has no entry for "cuda".
    if (output_format) {
        *pix_fmt = tq_get_pix_fmt(output_format);
        if (*pix_fmt < 0)
            tq_log(log, LOG_LEVEL_FATAL, "Unrecognised hwaccel output format: %s", output_format);
    } else if (hwaccel) {
        *pix_fmt = hwaccel_default_output_format(log, hwaccel);
    }
    if (!hwaccel)
        return 0;
    if (!strcmp(hwaccel, "nvdec") || !strcmp(hwaccel, "cuvid"))
        hwaccel = "cuda";
    if (!strcmp(hwaccel, "none"))
        return 0;
    if (!strcmp(hwaccel, "auto")) {
        *method = HWACCEL_AUTO;
        return 0;
    }
    const TQHWDeviceType type = tq_hwdevice_find_type_by_name(hwaccel);
    if (type == TQ_HWDEVICE_TYPE_NONE) {
        tq_log(log, LOG_LEVEL_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel);
        tq_log(log, LOG_LEVEL_FATAL, "Supported hwaccels: ");
        for (TQHWDeviceType t = tq_hwdevice_iterate_types(TQ_HWDEVICE_TYPE_NONE); t != TQ_HWDEVICE_TYPE_NONE;
             t = tq_hwdevice_iterate_types(t))
            tq_log(log, LOG_LEVEL_FATAL, "%s ", tq_hwdevice_get_type_name(t));
        tq_log(log, LOG_LEVEL_FATAL, "\n");
        return TQERROR(EINVAL);
    }
    *method = HWACCEL_GENERIC;
    *device_type = type;
    return 0;
}

// Matches names that Windows reserves for devices, with or without an extension. The first digit
// from 1 to 9 is folded to 1, so "com7.txt" is compared as "com1" and matches COM1. Keeping five
// characters lets longer names differ: "COM10" and "CONSOLE" do not match.
static bool is_reserved_device_name(const char *name)
{
    char head[6] = {};
    bool digit_done = false;
    for (int i = 0; i < 5 && name[i] && name[i] != '.'; i++) {
        char c = name[i];
        if (!digit_done && c >= '1' && c <= '9') {
            c = '1';
            digit_done = true;
        }
        head[i] = c;
    }
    static constexpr const char *reserved[] = {"AUX", "CON", "NUL", "PRN", "COM1", "LPT1"};
    for (const char *r : reserved)
        if (!tq_strcasecmp(head, r))
            return true;
    return false;
}

// The cast is needed because isalnum is undefined for negative char values other than EOF.
static bool is_name_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == '-'; }

bool attachment_name_is_safe(const char *name)
{
    // The first character may not be a dot, which rules out "." and ".."; later dots are allowed.
    // Path separators fail at any position.
    if (!name || !*name || !is_name_char(name[0]) || is_reserved_device_name(name))
        return false;
    for (const char *p = name + 1; *p; p++)
        if (!is_name_char(*p) && *p != '.')
            return false;
    return true;
}

int tile_grid_crop(int coded_width, int coded_height, int width, int height, int hoff, int voff,
                   TileGridCrop *crop)
{
    // Computed in 64 bits so that extreme sizes or offsets cannot overflow int. For a coded
    // 1920x1088 grid showing 1920x1080 at offset 0,0, bottom is 8 and right is 0. Once the checks
    // pass, both fit in int again.
    const int64_t bottom = (int64_t)coded_height - height - voff;
    const int64_t right = (int64_t)coded_width - width - hoff;
    if (width <= 0 || height <= 0 || hoff < 0 || voff < 0 || bottom < 0 || right < 0)
        return ERRTAG_INVALID_DATA;
    *crop = {voff, (int)bottom, hoff, (int)right};
    return 0;
}
