// WebVTT demuxer: the "WEBVTT" header block (with any STYLE and REGION blocks before the first
// cue) as extradata, then one packet per cue sorted by start time, timestamps in milliseconds.
// A cue's identifier and settings travel as packet side data; the packet holds its text.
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

// Parses a whole subtitle file in memory when it is opened, then serves the cues from a sorted
// list. The text is split into lines and grouped into blocks at the empty lines, and each block
// becomes header text or a cue, or is dropped. Packet reading and seeking share the cue list and
// one index into it, which a read advances and a seek hands to its helper to move. The list exists
// from header reading until the close callback, so both depend on a header read before them.
struct VttCue {
    int64_t start, end;  // ms
    int64_t pos;
    std::string id, settings, text;
};

// cues is owned by this struct: webvtt_read_header allocates the list and webvtt_read_close
// deletes it. next is the index of the cue that the next packet is made from.
struct VttContext {
    const TQClass *tq_class;
    std::vector<VttCue> *cues;
    size_t next;
};

// Takes up to max_digits digits and removes them from the front; with fewer than min_digits the
// view stays as it was. Reading "123" with a limit of 2 gives 12 and leaves "3", which the
// separator test that follows then rejects.
bool read_number(std::string_view *p, int min_digits, int max_digits, int64_t *v)
{
    int n = 0;
    *v = 0;
    while (n < (int)p->size() && (*p)[n] >= '0' && (*p)[n] <= '9' && n < max_digits)
        *v = *v * 10 + ((*p)[n++] - '0');
    if (n < min_digits)
        return false;
    p->remove_prefix(n);
    return true;
}

bool take_char(std::string_view *p, char c)
{
    if (p->empty() || p->front() != c)
        return false;
    p->remove_prefix(1);
    return true;
}

// "[hh:]mm:ss.ttt": hours have two or more digits, the rest exactly two and three.
bool parse_time(std::string_view *p, int64_t *ms)
{
    int64_t a, b, c, frac;
    if (!read_number(p, 2, 10, &a) || !take_char(p, ':') || !read_number(p, 2, 2, &b))
        return false;
    // The first number counts as minutes until a second colon shows that it was hours. "02:03.500"
    // gives (2 * 60 + 3) * 1000 + 500 = 123500, and "01:02:03.500" gives 3723500.
    int64_t h = 0, m = a, s = b;
    if (take_char(p, ':')) {
        if (!read_number(p, 2, 2, &c))
            return false;
        h = a;
        m = b;
        s = c;
    }
    if (!take_char(p, '.') || !read_number(p, 3, 3, &frac) || m > 59 || s > 59)
        return false;
    *ms = ((h * 60 + m) * 60 + s) * 1000 + frac;
    return true;
}

void skip_blanks(std::string_view *p)
{
    while (!p->empty() && (p->front() == ' ' || p->front() == '\t'))
        p->remove_prefix(1);
}

// "start --> end[ settings]"
bool parse_timing(std::string_view line, int64_t *start, int64_t *end, std::string *settings)
{
    skip_blanks(&line);
    if (!parse_time(&line, start))
        return false;
    skip_blanks(&line);
    if (line.substr(0, 3) != "-->")
        return false;
    line.remove_prefix(3);
    skip_blanks(&line);
    if (!parse_time(&line, end) || *end < *start)
        return false;
    // The end time must be followed by a blank or by nothing. The fraction takes three digits, so
    // the last digit of "00:02.0005" is left over and the line is refused here.
    if (!line.empty() && line.front() != ' ' && line.front() != '\t')
        return false;
    skip_blanks(&line);
    if (settings)
        settings->assign(line);
    return true;
}

bool starts_block(std::string_view line, std::string_view word)
{
    // The word must stand alone or be followed by a blank: "STYLE" matches, "STYLESHEET" does not.
    return line.substr(0, word.size()) == word &&
           (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

bool is_signature(std::string_view line) { return starts_block(line, "WEBVTT"); }

// Blocks are runs of non-empty lines. The first is the signature block; STYLE and REGION
// blocks before the first cue belong to the header; NOTE blocks are comments.
void parse_file(std::string_view data, std::string *header, std::vector<VttCue> *cues)
{
    std::vector<TextSubLine> lines = textsub_split_lines(data);
    size_t i = 0;
    auto header_block = [&](size_t from, size_t to) {
        if (!header->empty())
            header->append("\n\n");
        for (size_t k = from; k < to; k++)
            header->append(lines[k].text).append(k + 1 < to ? "\n" : "");
    };
    size_t j = 0;
    while (j < lines.size() && !lines[j].text.empty())
        j++;
    header_block(0, j);
    for (i = j; i < lines.size();) {
        if (lines[i].text.empty()) {
            i++;
            continue;
        }
        size_t end = i;
        while (end < lines.size() && !lines[end].text.empty())
            end++;
        VttCue cue{0, 0, lines[i].pos, {}, {}, {}};
        // A cue may have an identifier line before its timing line. Where the first line has no
        // arrow the second is tried, and timing < end keeps that inside the block when it has just
        // one line.
        size_t timing = lines[i].text.find("-->") != std::string_view::npos ? i : i + 1;
        if (timing < end && parse_timing(lines[timing].text, &cue.start, &cue.end, &cue.settings)) {
            if (timing > i)
                cue.id.assign(lines[i].text);
            for (size_t k = timing + 1; k < end; k++)
                cue.text.append(lines[k].text).append(k + 1 < end ? "\n" : "");
            cues->push_back(std::move(cue));
        } else if (cues->empty() && (starts_block(lines[i].text, "STYLE") || starts_block(lines[i].text, "REGION"))) {
            header_block(i, end);
        }
        // A block that matched neither case, such as a NOTE, a cue with a broken timing line or a
        // STYLE after the first cue, is passed over without an error.
        i = end;
    }
    // Cues with the same start keep their order in the file, which a plain sort would not promise.
    std::stable_sort(cues->begin(), cues->end(), [](const VttCue &a, const VttCue &b) { return a.start < b.start; });
}

int webvtt_probe(const TQProbeData *p)
{
    std::string_view data = textsub_probe_text(p);
    size_t nl = data.find('\n');
    std::string_view first = data.substr(0, nl);
    if (!first.empty() && first.back() == '\r')
        first.remove_suffix(1);
    return is_signature(first) ? TQPROBE_SCORE_MAX : 0;
}

int webvtt_read_header(TQFormatContext *s)
{
    VttContext *vtt = static_cast<VttContext *>(s->priv_data);
    std::string data, header;
    int ret = textsub_read_file(s, "WebVTT", &data);
    if (ret < 0)
        return ret;
    vtt->cues = new (std::nothrow) std::vector<VttCue>();
    if (!vtt->cues)
        return TQERROR(ENOMEM);
    parse_file(data, &header, vtt->cues);
    if (!is_signature(header)) {
        tq_log(s, LOG_LEVEL_ERROR, "WebVTT file does not begin with the WEBVTT line\n");
        return ERRTAG_INVALID_DATA;
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_WEBVTT;
    if ((ret = textsub_set_extradata(st, header)) < 0)
        return ret;
    // One tick is a millisecond, the unit in which parse_time gives the cue times.
    tqformat_set_pts_info(st, 64, 1, 1000);
    textsub_set_span(st, *vtt->cues);
    return 0;
}

int webvtt_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    VttContext *vtt = static_cast<VttContext *>(s->priv_data);
    if (vtt->next >= vtt->cues->size())
        return ERRTAG_EOF;
    const VttCue &c = (*vtt->cues)[vtt->next++];
    int ret = textsub_cue_packet(pkt, c.text, c.start, c.end, c.pos);
    if (ret < 0 || (ret = packet_add_text_side_data(pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER, c.id)) < 0 ||
        (ret = packet_add_text_side_data(pkt, TQ_PKT_DATA_WEBVTT_SETTINGS, c.settings)) < 0)
        return ret;
    return 0;
}

int webvtt_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    VttContext *vtt = static_cast<VttContext *>(s->priv_data);
    (void)stream_index;
    return textsub_seek_cues(*vtt->cues, min_ts, ts, max_ts, flags, &vtt->next);
}

int webvtt_read_close(TQFormatContext *s)
{
    VttContext *vtt = static_cast<VttContext *>(s->priv_data);
    // Deleting a null pointer does nothing, so with the pointer cleared below a second call has no
    // further effect.
    delete vtt->cues;
    vtt->cues = nullptr;
    return 0;
}

} // namespace

extern const TQInputFormat tq_webvtt_demuxer = {
    "webvtt", "WebVTT subtitle", 0, "vtt", nullptr, nullptr, "text/vtt", TQ_CODEC_ID_NONE,
    sizeof(VttContext), webvtt_probe, webvtt_read_header, webvtt_read_packet, webvtt_read_close, webvtt_read_seek,
    nullptr, nullptr,
};
