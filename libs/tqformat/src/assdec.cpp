// ASS/SSA demuxer: every line before the first event is the script header (extradata);
// each Dialogue line becomes a packet "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,
// Effect,Text" timed in centiseconds, sorted by start time.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "formats.h"
#include "internal.h"
#include "textsub_file.h"
#include "tqutil/error.h"
#include "tqutil/tqstring.h"

namespace {

// Reads the whole script at opening and serves packets from memory afterwards. ass_read_header
// splits the text into lines, has parse_dialogue turn each usable one into an AssEvent, sorts the
// events and puts the script header and time span on the stream. AssContext holds the event list
// and the index of the next event; ass_read_packet advances that index and ass_read_seek has it
// repositioned, so neither needs the input again.
struct AssEvent {
    int64_t start, end;  // centiseconds
    int64_t pos;
    std::string data;
};

struct AssContext {
    const TQClass *tq_class;
    // Owned by the context: ass_read_header allocates it and ass_read_close deletes it.
    std::vector<AssEvent> *events;
    size_t next;
};

// "H:MM:SS.CC" (a fraction of other lengths is scaled to centiseconds).
bool parse_time(std::string_view t, int64_t *cs)
{
    while (!t.empty() && t.front() == ' ')
        t.remove_prefix(1);
    int64_t part[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        size_t n = 0;
        // Nine digits at most keep the sums far from overflow. A tenth digit is then found where
        // the separator should be, and the time is refused.
        while (n < t.size() && n < 9 && t[n] >= '0' && t[n] <= '9')
            part[i] = part[i] * 10 + (t[n++] - '0');
        if (!n || n >= t.size() || t[n] != (i < 2 ? ':' : '.'))
            return false;
        t.remove_prefix(n + 1);
    }
    int64_t frac = 0;
    size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') {
        // Further fraction digits are passed over, not rounded: ".567" counts as 56 centiseconds.
        if (n < 2)
            frac = frac * 10 + (t[n] - '0');
        n++;
    }
    if (!n || part[1] > 59 || part[2] > 59)
        return false;
    // A single digit means tenths: "0:01:02.5" becomes 62 * 100 + 50 = 6250.
    if (n == 1)
        frac *= 10;
    *cs = ((part[0] * 60 + part[1]) * 60 + part[2]) * 100 + frac;
    return true;
}

// Splits off the text up to the next comma.
std::string_view take_field(std::string_view *rest)
{
    size_t comma = rest->find(',');
    std::string_view f = rest->substr(0, comma);
    // Without a comma the whole remainder is the field and rest becomes empty, so later calls
    // yield empty fields.
    rest->remove_prefix(comma == std::string_view::npos ? rest->size() : comma + 1);
    return f;
}

// SSA files mark events with "Marked=N" where ASS has the layer.
std::string_view layer_of(std::string_view f)
{
    while (!f.empty() && f.front() == ' ')
        f.remove_prefix(1);
    if (f.substr(0, 7) == "Marked=")
        return "0";
    return f.empty() ? "0" : f;
}

// May leave *ev partly filled when it returns false; the caller drops the event in that case. The
// field order is taken as fixed, whatever a Format line says.
bool parse_dialogue(std::string_view line, int read_order, AssEvent *ev)
{
    if (line.substr(0, 9) != "Dialogue:")
        return false;
    std::string_view rest = line.substr(9);
    std::string_view layer = take_field(&rest);
    std::string_view start = take_field(&rest);
    std::string_view end = take_field(&rest);
    // Style, Name, MarginL, MarginR, MarginV and Effect come before the text.
    if (std::count(rest.begin(), rest.end(), ',') < 6)
        return false;
    if (!parse_time(start, &ev->start) || !parse_time(end, &ev->end))
        return false;
    // An event that ends before it starts is kept with no duration.
    if (ev->end < ev->start)
        ev->end = ev->start;
    // The times leave the text and the read order enters it: as the first event, "Dialogue:
    // 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi" becomes "0,0,Default,,0,0,0,,Hi".
    ev->data = std::to_string(read_order) + "," + std::string(layer_of(layer)) + "," + std::string(rest);
    return true;
}

int ass_probe(const TQProbeData *p)
{
    std::string_view data = textsub_probe_text(p);
    while (!data.empty() && (data.front() == ' ' || data.front() == '\r' || data.front() == '\n'))
        data.remove_prefix(1);
    // The section name has to be the first text after blanks and line ends.
    return data.substr(0, 13) == "[Script Info]" ? TQPROBE_SCORE_MAX : 0;
}

int ass_read_header(TQFormatContext *s)
{
    AssContext *ass = static_cast<AssContext *>(s->priv_data);
    std::string data;
    int ret = textsub_read_file(s, "ASS", &data);
    if (ret < 0)
        return ret;
    ass->events = new (std::nothrow) std::vector<AssEvent>();
    if (!ass->events)
        return TQERROR(ENOMEM);
    // Stays at the full size when no event is found, so a script without events is all header.
    size_t header_end = data.size();
    int read_order = 0;
    for (const TextSubLine &l : textsub_split_lines(data)) {
        AssEvent ev;
        // Lines refused after the first event, comments for instance, end up neither in the header
        // nor in a packet.
        if (!parse_dialogue(l.text, read_order, &ev))
            continue;
        if (ass->events->empty())
            header_end = (size_t)l.pos;
        ev.pos = l.pos;
        ass->events->push_back(std::move(ev));
        // Counts accepted events only, in file order. The number is already in the packet text, so
        // the order in the file survives the sort below.
        read_order++;
    }
    std::string_view header(data.data(), header_end);
    if (header.find("[Script Info]") == std::string_view::npos) {
        tq_log(s, LOG_LEVEL_ERROR, "ASS file has no [Script Info] section\n");
        return ERRTAG_INVALID_DATA;
    }
    // The stable sort leaves events with the same start in file order.
    std::stable_sort(ass->events->begin(), ass->events->end(),
                     [](const AssEvent &a, const AssEvent &b) { return a.start < b.start; });
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_ASS;
    if ((ret = textsub_set_extradata(st, header)) < 0)
        return ret;
    // A tick of 1/100 s matches parse_time, so event times become timestamps without conversion.
    tqformat_set_pts_info(st, 64, 1, 100);
    textsub_set_span(st, *ass->events);
    return 0;
}

int ass_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    AssContext *ass = static_cast<AssContext *>(s->priv_data);
    if (ass->next >= ass->events->size())
        return ERRTAG_EOF;
    const AssEvent &e = (*ass->events)[ass->next++];
    return textsub_cue_packet(pkt, e.data, e.start, e.end, e.pos);
}

int ass_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    AssContext *ass = static_cast<AssContext *>(s->priv_data);
    (void)stream_index;
    return textsub_seek_cues(*ass->events, min_ts, ts, max_ts, flags, &ass->next);
}

int ass_read_close(TQFormatContext *s)
{
    AssContext *ass = static_cast<AssContext *>(s->priv_data);
    delete ass->events;
    ass->events = nullptr;
    return 0;
}

} // namespace

extern const TQInputFormat tq_ass_demuxer = {
    "ass", "SSA (SubStation Alpha) subtitle", 0, "ass,ssa", nullptr, nullptr, nullptr, TQ_CODEC_ID_NONE,
    sizeof(AssContext), ass_probe, ass_read_header, ass_read_packet, ass_read_close, ass_read_seek, nullptr, nullptr,
};
