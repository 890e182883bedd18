// SubRip demuxer: numbered cues with "start --> end" timing lines; one packet per cue,
// sorted by start time, timestamps in milliseconds.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "formats.h"
#include "internal.h"
#include "textsub_file.h"
#include "tqutil/error.h"

namespace {

// One parsed cue. The end is not before the start, as parse_timing rejects such lines.
struct SrtCue {
    int64_t start, end;  // ms
    int64_t pos;         // byte offset of the cue (its number line)
    std::string text;
};

// The cue list is owned here: srt_read_header allocates it and srt_read_close deletes it. The next
// field indexes the cue the following read returns, and a seek only has to move it.
struct SrtContext {
    const TQClass *tq_class;
    std::vector<SrtCue> *cues;
    size_t next;
};

// Parses "HH:MM:SS,mmm" (',' or '.'); returns the end of the time or null.
const char *parse_time(const char *p, int64_t *ms)
{
    char *end = nullptr;
    long long h = std::strtoll(p, &end, 10);
    // The cap on hours keeps the result well inside 64 bits: 1000000 hours are 3.6e12 ms.
    if (end == p || *end != ':' || h < 0 || h > 1000000)
        return nullptr;
    p = end + 1;
    long m = std::strtol(p, &end, 10);
    if (end == p || *end != ':' || m < 0 || m > 59)
        return nullptr;
    p = end + 1;
    long s = std::strtol(p, &end, 10);
    if (end == p || (*end != ',' && *end != '.') || s < 0 || s > 59)
        return nullptr;
    p = end + 1;
    const char *digits = p;
    long frac = std::strtol(p, &end, 10);
    if (end == p || frac < 0)
        return nullptr;
    // The fraction is scaled by its digit count, so leading zeros matter: "5" becomes 500, "05"
    // becomes 50 and "1234" is cut to 123.
    int nd = (int)(end - digits);
    while (nd < 3) {
        frac *= 10;
        nd++;
    }
    while (nd > 3) {
        frac /= 10;
        nd--;
    }
    *ms = ((h * 60 + m) * 60 + s) * 1000 + frac;
    return end;
}

bool parse_timing(std::string_view line, int64_t *start, int64_t *end)
{
    // The copy supplies the terminating zero that strtoll and strncmp need; a string_view does not
    // promise one.
    std::string l(line);
    const char *p = l.c_str();
    while (*p == ' ')
        p++;
    p = parse_time(p, start);
    if (!p)
        return false;
    while (*p == ' ')
        p++;
    if (std::strncmp(p, "-->", 3))
        return false;
    p += 3;
    while (*p == ' ')
        p++;
    // Text after the end time is ignored. A zero-length cue passes, but an end before the start
    // does not.
    return parse_time(p, end) != nullptr && *end >= *start;
}

bool is_number_line(std::string_view l)
{
    if (l.empty())
        return false;
    for (char c : l)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Looks for timing lines rather than numbers, so a cue without its number line is still found and
// stray lines between cues are skipped.
void parse_cues(std::string_view data, std::vector<SrtCue> *cues)
{
    std::vector<TextSubLine> lines = textsub_split_lines(data);
    for (size_t i = 0; i < lines.size(); i++) {
        int64_t start, end;
        if (!parse_timing(lines[i].text, &start, &end))
            continue;
        // The cue's position is its number line if one stands directly above, otherwise the timing
        // line itself.
        SrtCue cue{start, end, (i > 0 && is_number_line(lines[i - 1].text)) ? lines[i - 1].pos : lines[i].pos, {}};
        size_t j = i + 1;
        for (; j < lines.size() && !lines[j].text.empty(); j++) {
            // A number line followed by a timing line starts the next cue even without a blank line.
            int64_t s2, e2;
            // Both lines must match, so a subtitle whose text is just "42" stays text unless a
            // timing line follows it.
            if (is_number_line(lines[j].text) && j + 1 < lines.size() && parse_timing(lines[j + 1].text, &s2, &e2))
                break;
            if (!cue.text.empty())
                cue.text += '\n';
            cue.text.append(lines[j].text);
        }
        cues->push_back(std::move(cue));
        // The loop's increment then lands on line j. For "1", timing, "Hi", "2", timing, the text
        // scan stops at index 3, i becomes 2, and the second timing line is reached at index 4
        // with its number still above it.
        i = j - 1;
    }
    // Stable, so cues starting at the same time keep their file order.
    std::stable_sort(cues->begin(), cues->end(), [](const SrtCue &a, const SrtCue &b) { return a.start < b.start; });
}

// Claims the file only if the first non-blank line is a number and the line right after it is a
// valid timing line.
int srt_probe(const TQProbeData *p)
{
    std::vector<TextSubLine> lines = textsub_split_lines(textsub_probe_text(p));
    size_t k = 0;
    while (k < lines.size() && lines[k].text.empty())
        k++;
    int64_t s, e;
    if (k + 1 < lines.size() && is_number_line(lines[k].text) && parse_timing(lines[k + 1].text, &s, &e))
        return TQPROBE_SCORE_MAX;
    return 0;
}

// Loads and parses the whole file at once; reading and seeking afterwards work on the cue list
// alone.
int srt_read_header(TQFormatContext *s)
{
    SrtContext *srt = static_cast<SrtContext *>(s->priv_data);
    std::string data;
    int ret = textsub_read_file(s, "SubRip", &data);
    if (ret < 0)
        return ret;
    srt->cues = new (std::nothrow) std::vector<SrtCue>();
    if (!srt->cues)
        return TQERROR(ENOMEM);
    parse_cues(data, srt->cues);
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_SUBRIP;
    // Millisecond ticks match SrtCue, so cue times need no rescaling.
    tqformat_set_pts_info(st, 64, 1, 1000);
    textsub_set_span(st, *srt->cues);
    return 0;
}

int srt_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    SrtContext *srt = static_cast<SrtContext *>(s->priv_data);
    if (srt->next >= srt->cues->size())
        return ERRTAG_EOF;
    const SrtCue &c = (*srt->cues)[srt->next++];
    return textsub_cue_packet(pkt, c.text, c.start, c.end, c.pos);
}

int srt_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    SrtContext *srt = static_cast<SrtContext *>(s->priv_data);
    (void)stream_index;
    return textsub_seek_cues(*srt->cues, min_ts, ts, max_ts, flags, &srt->next);
}

int srt_read_close(TQFormatContext *s)
{
    SrtContext *srt = static_cast<SrtContext *>(s->priv_data);
    delete srt->cues;
    // Cleared so that a repeated close deletes null, which does nothing.
    srt->cues = nullptr;
    return 0;
}

} // namespace

extern const TQInputFormat tq_srt_demuxer = {
    "srt", "SubRip subtitle", 0, "srt", nullptr, nullptr, "application/x-subrip", TQ_CODEC_ID_NONE,
    sizeof(SrtContext), srt_probe, srt_read_header, srt_read_packet, srt_read_close, srt_read_seek, nullptr, nullptr,
};
