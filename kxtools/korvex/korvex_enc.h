// Encoders of the transcoder: one per encoded output stream, run by its own scheduler
// node. The encoder opens on its first frame, so that the filter graph (not the command
// line) decides formats, sizes and rates.
#pragma once

#include <atomic>
#include <cstdint>

struct OutputStream;
struct Scheduler;
struct TQClass;
struct TQCodec;
struct TQCodecContext;
struct TQFrame;
struct TQPacket;

struct Encoder {
    const TQClass *cls;  // "Encoder"; log name `name`, parent context the output stream
    TQCodecContext *enc_ctx;  // owned

    // Written by the encoder thread only. Atomic because the muxer's statistics writer
    // and the progress report read them while the thread runs.
    std::atomic<uint64_t> frames_encoded;   // subtitles: packets made
    std::atomic<uint64_t> samples_encoded;

    OutputStream *ost;  // parent
    char name[32];      // "enc:<codec name>"

    std::atomic<uint64_t> bytes_encoded;
    std::atomic<uint64_t> packets_encoded;

    int opened;
    int attach_par;  // a loopback decoder reads the packets: give it the codec parameters

    Scheduler *sch;
    unsigned sch_idx;
};

// A new encoder of codec for ost, owned by *penc (freed with encoder_free). 0 or ENOMEM.
int encoder_alloc(Encoder **penc, const TQCodec *codec, Scheduler *sch, unsigned sch_idx, OutputStream *ost);
// Frees the encoder and its codec context; *penc becomes null. Null is ignored.
void encoder_free(Encoder **penc);

// The open callback of scheduler_add_encoder (ctx: the OutputStream). Opens the encoder
// from frame (video, audio) or from the stream's input (subtitles, frame null). A negative
// error, or the fixed frame size in samples (0 without one); 0 when already open.
int encoder_open(void *ctx, const TQFrame *frame);
// The thread body of the encoder node (ctx: the OutputStream). 0 or an error.
int encoder_thread_main(void *ctx);
// Encodes frame (null: flush) and sends the packets on. 0, ERRTAG_EOF or an error.
int encoder_encode_frame(OutputStream *ost, TQFrame *frame, TQPacket *pkt);
// A loopback decoder will read this encoder's packets; the encoder's scheduler index.
unsigned encoder_enable_loopback(Encoder *enc);
const char *encoder_log_name(void *ctx);
