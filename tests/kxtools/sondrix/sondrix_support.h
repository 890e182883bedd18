// Running the built sondrix program, checking its output with outside readers, and the
// small media files its tests probe.
#pragma once

#include <filesystem>
#include <string>

#include "../korvex/korvex_e2e_support.h"
#include "sondrix/sondrix.h"
#include "tqutil/bprint.h"

// Runs sondrix with "-hide_banner -loglevel error" and args (a shell command line);
// standard error is dropped unless merged is set.
CommandResult run_sondrix(const std::string &args, bool merged = false);
// Evaluates a Python expression over the parsed json document `d` of text.
// Returns what it prints, without the final line feed; "ERROR..." when it fails.
std::string json_query(const std::string &text, const std::string &expr);
// Checks every output format of one probe of path (see formats_check.py). Empty on
// success, else what went wrong.
std::string check_all_formats(const std::filesystem::path &path, const std::string &extra_args);

// A text that exercises every escape: quote, dollar, backquote, backslash, a line feed,
// an invalid UTF-8 byte, and shell commands that must never run.
extern const std::string kAwkwardTitle;

// 16-bit stereo WAV at 8000 Hz, `frames` sample frames, with a LIST/INFO title.
void write_wav_with_title(const std::filesystem::path &path, int frames, const std::string &title);
// Five 8x4 frames of 4:2:0 10-bit little-endian at 25 fps.
void write_y4m_10bit(const std::filesystem::path &path);
// Two cues of SubRip.
void write_srt(const std::filesystem::path &path);
// A framed-format file with a video and an audio stream, a program, a chapter, tags with
// kAwkwardTitle, a packet without timestamps, a corrupt and a discard packet, packet
// side data, a stream without a decoder that appears while reading.
void write_tqtest(const std::filesystem::path &path);
void write_text(const std::filesystem::path &path, const std::string &text);
// A Matroska file made by the project's transcoder from WAV, 8-bit Y4M and SRT fixtures: three
// tracks, a text attachment, the chapter of the framed-format fixture, and tags.
void write_matroska(const std::filesystem::path &path);

// A text context on a memory buffer with the default formatter ("key=value" lines), every
// entry and optional entry shown, and the root section begun.
class BufferPrinter {
public:
    explicit BufferPrinter(int show_optional_fields = 1,
                           const TQTextFormatterDesc *formatter = &tqtextformatter_default);
    ~BufferPrinter();
    TQTextContext *tfc() { return tfc_; }
    std::string text() const { return std::string(buf_.str, buf_.len); }

private:
    TQBPrint buf_;
    TQTextWriterContext *wctx_ = nullptr;
    TQTextContext *tfc_ = nullptr;
};
// The value of the first "key=value" line of text, or "(absent)".
std::string entry_value(const std::string &text, const std::string &key);
// How often `what` occurs in text.
size_t count_of(const std::string &text, const std::string &what);
