// What the text subtitle file demuxers share: whole-file reading, line splitting and
// seeking among cues held in memory sorted by start time.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tqformat/tqformat.h"
#include "tqutil/common.h"

struct TextSubLine {
    std::string_view text;  // without its line end
    int64_t pos;            // byte offset in the file
};

// Reads all of s->pb (at most 64 MiB) into *data, dropping a UTF-8 byte-order mark.
// `kind` names the format in the error message. 0 or a negative error.
int textsub_read_file(TQFormatContext *s, const char *kind, std::string *data);

// Splits data at LF, dropping a CR before it.
std::vector<TextSubLine> textsub_split_lines(std::string_view data);

// The probe's view of a buffer: its first 4 KiB without a byte-order mark.
std::string_view textsub_probe_text(const TQProbeData *p);

// Sets the stream's extradata to a copy of header. 0 or ENOMEM.
int textsub_set_extradata(TQStream *st, std::string_view header);

// The index of the cue to read next after a seek to ts within [min_ts, max_ts]: the last
// cue starting at or before ts, else the first inside the bounds; starts.size() when none.
size_t textsub_seek_index(const std::vector<int64_t> &starts, int64_t min_ts, int64_t ts, int64_t max_ts);

// Fills pkt with one cue of stream 0: its text, start, duration and byte position, a key packet.
// 0 or a negative error.
int textsub_cue_packet(TQPacket *pkt, std::string_view text, int64_t start, int64_t end, int64_t pos);

// Sets the stream's start time and duration from cues (sorted by start, each with start and end).
template <class Cue> void textsub_set_span(TQStream *st, const std::vector<Cue> &cues)
{
    if (cues.empty())
        return;
    st->start_time = cues.front().start;
    int64_t last = 0;
    for (const Cue &c : cues)
        last = std::max(last, c.end);
    st->duration = last - st->start_time;
}

// A demuxer's seek among cues held in memory: sets *next to the cue to read next.
// 0, ENOSYS for a byte seek, or ERANGE when no cue fits the bounds.
template <class Cue>
int textsub_seek_cues(const std::vector<Cue> &cues, int64_t min_ts, int64_t ts, int64_t max_ts, int flags,
                      size_t *next)
{
    if (flags & TQSEEK_FLAG_BYTE)
        return TQERROR(ENOSYS);
    std::vector<int64_t> starts;
    for (const Cue &c : cues)
        starts.push_back(c.start);
    size_t best = textsub_seek_index(starts, min_ts, ts, max_ts);
    if (best == starts.size())
        return TQERROR(ERANGE);
    *next = best;
    return 0;
}
