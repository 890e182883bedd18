// Media type, disposition and timestamp texts.
#include "tqutil/media_names.h"

#include <cstdio>
#include <cstring>

namespace {

// The index is the bit number, so the null gaps must stay. Entries after "multilayer" at bit 21
// are null as well.
constexpr const char *disposition_names[32] = {
    "default", "dub", "original", "comment", "lyrics", "karaoke", "forced", "hearing_impaired",
    "visual_impaired", "clean_effects", "attached_pic", "timed_thumbnails", "non_diegetic", nullptr, nullptr,
    nullptr, "captions", "descriptions", "metadata", "dependent", "still_image", "multilayer",
};

bool valid_sar(TQRational q) { return q.num > 0 && q.den > 0; }

}  // namespace

const char *tq_get_media_type_string(int media_type)
{
    switch (media_type) {
    case TQMEDIA_TYPE_VIDEO: return "video";
    case TQMEDIA_TYPE_AUDIO: return "audio";
    case TQMEDIA_TYPE_DATA: return "data";
    case TQMEDIA_TYPE_SUBTITLE: return "subtitle";
    case TQMEDIA_TYPE_ATTACHMENT: return "attachment";
    default: return nullptr;
    }
}

// Never returns null, unlike the function above, so the result can go straight to %s.
const char *tq_media_type_name(int media_type)
{
    const char *name = tq_get_media_type_string(media_type);
    return name ? name : "unknown";
}

const char *tq_disposition_to_string(int disposition)
{
    // Only a single bit has a name.
    unsigned d = (unsigned)disposition;
    // Clearing the lowest set bit must leave 0: 64 passes and maps to bit 6, "forced", while 96
    // leaves 64 and gives null.
    if (!d || (d & (d - 1)))
        return nullptr;
    int bit = __builtin_ctz(d);
    return disposition_names[bit];
}

int tq_disposition_from_string(const char *name)
{
    // A null name skips the loop and ends in the error.
    for (int i = 0; name && i < 32; i++)
        if (disposition_names[i] && !std::strcmp(disposition_names[i], name))
            return 1 << i;
    return TQERROR(EINVAL);
}

// buf must hold at least TQ_TS_MAX_STRING_SIZE bytes.
char *tq_ts_make_string(char *buf, int64_t ts)
{
    if (ts == NO_TIMESTAMP)
        std::snprintf(buf, TQ_TS_MAX_STRING_SIZE, "NOPTS");
    else
        std::snprintf(buf, TQ_TS_MAX_STRING_SIZE, "%lld", (long long)ts);
    return buf;
}

// Prints seconds to six significant digits: 3003 at 1/90000 gives 0.0333667. A zero denominator
// prints 0.
char *tq_ts_make_time_string(char *buf, int64_t ts, TQRational tb)
{
    if (ts == NO_TIMESTAMP)
        std::snprintf(buf, TQ_TS_MAX_STRING_SIZE, "NOPTS");
    else
        std::snprintf(buf, TQ_TS_MAX_STRING_SIZE, "%.6g", tb.den ? (double)ts * tb.num / tb.den : 0.0);
    return buf;
}

// Returned by value, so the text needs no buffer; used as a temporary, it lasts until the end of
// the full expression.
TQTsText tq_ts2str(int64_t ts)
{
    TQTsText t;
    tq_ts_make_string(t.str, ts);
    return t;
}

TQTsText tq_ts2timestr(int64_t ts, TQRational tb)
{
    TQTsText t;
    tq_ts_make_time_string(t.str, ts, tb);
    return t;
}

// The stream's ratio wins if valid. A given frame ratio then replaces the codec's entirely: if it
// is invalid, the result is 0/1, with no fallback to codec_sar.
TQRational tq_guess_sample_aspect_ratio_of(TQRational stream_sar, TQRational codec_sar, const TQRational *frame_sar)
{
    TQRational undef{0, 1};
    if (valid_sar(stream_sar))
        return stream_sar;
    TQRational other = frame_sar ? *frame_sar : codec_sar;
    return valid_sar(other) ? other : undef;
}
