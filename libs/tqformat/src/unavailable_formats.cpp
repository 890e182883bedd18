// Extensions of well-known containers this build may lack, so that an output named for one
// is refused with the real reason instead of advice about choosing an extension.
#include <cstring>

#include "internal.h"
#include "tqutil/tqstring.h"

namespace {

struct KnownExtension {
    const char *extension;
    const char *format;
};

constexpr KnownExtension kKnown[] = {
    {"aac", "adts"},   {"ac3", "ac3"},      {"aif", "aiff"},   {"aiff", "aiff"},  {"amr", "amr"},
    {"asf", "asf"},    {"ass", "ass"},      {"au", "au"},      {"avi", "avi"},    {"caf", "caf"},
    {"dv", "dv"},      {"flac", "flac"},    {"flv", "flv"},    {"gif", "gif"},    {"m2ts", "mpegts"},
    {"m3u8", "hls"},   {"mp3", "mp3"},      {"mpd", "dash"},   {"mpeg", "mpeg"},  {"mpg", "mpeg"},
    {"mts", "mpegts"}, {"mxf", "mxf"},      {"nut", "nut"},    {"oga", "ogg"},    {"ogg", "ogg"},
    {"ogv", "ogg"},    {"opus", "opus"},    {"spx", "ogg"},    {"sup", "sup"},    {"ts", "mpegts"},
    {"vtt", "webvtt"}, {"wma", "asf"},      {"wmv", "asf"},
};

} // namespace

const char *unavailable_format_for_filename(const char *filename)
{
    if (!filename)
        return nullptr;
    const char *dot = std::strrchr(filename, '.');
    const char *slash = std::strrchr(filename, '/');
    if (!dot || (slash && slash > dot) || !dot[1])
        return nullptr;
    for (const KnownExtension &k : kKnown)
        if (!tq_strcasecmp(dot + 1, k.extension))
            return k.format;
    return nullptr;
}
