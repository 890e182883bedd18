// Text pieces of the tqtest framed format shared by its demuxer and muxer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define TQTEST_MAGIC "tqtest"
#define TQTEST_VERSION 1
#define TQTEST_LINE_MAX (64 << 20)

// Format flags a file can switch on.
#define TQTEST_FLAG_TS_DISCONT   1
#define TQTEST_FLAG_NOTIMESTAMPS 2
#define TQTEST_FLAG_NO_PTS_SEEK  4

struct TqtField {
    std::string name;
    std::string value;  // decoded
};

struct TqtLine {
    std::string keyword;
    std::vector<TqtField> fields;
};

// Splits a line into its keyword and decoded fields. False for a malformed line.
bool tqt_parse_line(std::string_view line, TqtLine *out);
// Percent-encodes text for a field value or name.
void tqt_escape(std::string *out, std::string_view text);
void tqt_hex(std::string *out, const uint8_t *data, size_t size);
// Decodes hex; false for odd length or a bad digit.
bool tqt_unhex(std::string_view hex, std::vector<uint8_t> *out);
// Parses the "flags" field of a format line. False for an unknown name.
bool tqt_parse_flags(std::string_view text, int *flags);
std::string tqt_flags_text(int flags);
