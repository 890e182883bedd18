// Helpers shared by the codec tests: opening coders and running whole streams.
#pragma once

#include <string>
#include <vector>

#include "tqcodec/tqcodec.h"

// Opens the decoder or encoder `name` after setup(ctx) ran; fails the test on error.
TQCodecContext *open_codec(const char *name, bool encoder, void (*setup)(TQCodecContext *) = nullptr,
                           TQDictionary **options = nullptr);

// Sends every packet and then a drain, collecting all frames; returns the last error
// (ERRTAG_EOF when the stream ended normally).
int decode_all(TQCodecContext *dec, const std::vector<TQPacket *> &packets, std::vector<TQFrame *> *frames);

// A test name for a case of a parameter table: the encoder and the case's index, every
// character gtest does not allow turned into '_'.
std::string wrapper_case_name(const char *encoder, size_t index);

// Appends every packet the encoder has ready; returns the error that ended the run
// (EAGAIN when it wants more input, ERRTAG_EOF once drained).
int receive_packets(TQCodecContext *enc, std::vector<TQPacket *> *packets);

// A packet holding bytes, with pts and optional flags.
TQPacket *packet_of(const std::vector<uint8_t> &bytes, int64_t pts = NO_TIMESTAMP, int flags = 0);
void free_packets(std::vector<TQPacket *> *packets);
void free_frames(std::vector<TQFrame *> *frames);

// Collects log lines while alive.
struct LogCapture {
    LogCapture();
    ~LogCapture();
    std::string text() const;
};
