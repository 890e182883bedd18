// Helpers of the container tests: memory inputs and outputs, packet collection, fuzzing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tqformat/tqformat.h"
#include "support/test_files.h"

// An input context over bytes held by the test.
struct MemInput {
    std::string data;
    TQIOContext *pb = nullptr;
    TQFormatContext *ctx = nullptr;
    int open_ret = 0;

    // Opens data with the named format (null: probe). opts may be null.
    MemInput(std::string bytes, const char *format, TQDictionary **opts = nullptr);
    ~MemInput();
    MemInput(const MemInput &) = delete;
    MemInput &operator=(const MemInput &) = delete;
};

struct PacketCopy {
    int stream_index;
    int64_t pts, dts, duration, pos;
    int flags;
    std::string data;
};

// Reads every packet (EAGAIN retried) until ERRTAG_EOF or an error; *end gets that result.
std::vector<PacketCopy> read_all(TQFormatContext *s, int *end = nullptr, int max_packets = 1 << 20);

// Copies every stream of in into a new output of format_name, writes every packet of in and
// returns the bytes written (empty on failure, *ret set).
std::string remux(TQFormatContext *in, const char *format_name, int *ret = nullptr, TQDictionary **opts = nullptr);

// Allocates an output context writing to memory; finish with mem_output_close.
TQFormatContext *mem_output_open(const char *format_name);
std::string mem_output_close(TQFormatContext **s);

// Whether a shell command runs and exits 0 (its output discarded): outside tools.
bool have_command(const std::string &cmd);
// Whether gst-launch-1.0 and each of the GStreamer elements are installed.
bool have_gst_elements(std::initializer_list<const char *> elements);

// Runs a shell command and returns its standard output; *status gets its exit status.
std::string run_command(const std::string &cmd, int *status);

// Closes the output file of a muxing context and frees it; nothing when *s is null.
void close_output(TQFormatContext **s);

std::string temp_path(const std::string &name);

// Opens mutated copies of valid (byte flips, truncations, length-field damage) with the
// format and reads each to its end. Returns how many inputs were tried. Under ASan a
// crash or an overrun fails the test run; a read loop that does not end trips max_packets.
int fuzz_demuxer(const std::string &valid, const char *format, int iterations, TQDictionary *opts = nullptr);
