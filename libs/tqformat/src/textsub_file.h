// What the text subtitle file demuxers share: whole-file reading, line splitting and
// seeking among cues held in memory sorted by start time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tqformat/tqformat.h"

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
