// Output files and output streams, and the muxer runtime that writes them: the muxer
// thread, the header and trailer, stream parameters, SDP and the packet writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "korvex/korvex_sched.h"
#include "korvex/korvex_stats.h"
#include "tqutil/rational.h"

struct Encoder;
struct FilterGraph;
struct InputStream;
struct OutputFilter;
struct StreamSyncQueue;
struct TQBSFContext;
struct TQClass;
struct TQCodecContext;
struct TQCodecParameters;
struct TQDictionary;
struct TQFormatContext;
struct TQPacket;
struct TQStream;
struct OutputFile;
struct TQExpr;

// Which frames become forced key frames (-force_key_frames).
enum KeyframeForcingMode {
    KF_FORCE_TIMES_OR_EXPR = 0,
    KF_FORCE_SOURCE = 1,
    KF_FORCE_SCD_METADATA = 3,
};

// The values of a -force_key_frames expression, in the order of its variable names.
enum KeyframeExprVar {
    KF_VAR_N = 0,
    KF_VAR_N_FORCED,
    KF_VAR_PREV_FORCED_N,
    KF_VAR_PREV_FORCED_T,
    KF_VAR_T,
    KF_VAR_NB,
};

struct KeyframeForcing {
    int mode;               // KeyframeForcingMode
    int64_t reference_pts;  // NO_TIMESTAMP until the encoder's first frame
    int64_t *times;         // owned; sorted, microseconds
    int nb_times;
    int next_time_index;
    TQExpr *expression;     // owned, or null
    double expression_values[KF_VAR_NB];
};

struct OutputStream {
    const TQClass *cls;  // "OutputStream"; item name log_name
    int type;            // TQMediaType
    OutputFile *file;    // owner
    int index;           // in the file, also the container stream's index
    InputStream *ist;    // source, or null
    TQStream *st;        // the container stream (owned by the muxer context)
    Encoder *enc;        // null: stream copy
    int bitexact;
    int bits_per_raw_sample;       // -bits_per_raw_sample; 0: the frame's
    TQRational frame_aspect_ratio;  // -aspect; 0/0 when absent
    KeyframeForcing keyframes;
    FilterGraph *simple_filtergraph;
    OutputFilter *output_filter;
    char *attachment_filename;  // owned
    FILE *pass1_log;
    char *passlogfile;          // owned
    std::atomic<int> last_packet_quality;
    StatsFormat stats_enc_pre, stats_enc_post, stats_mux_pre;
    TQCodecParameters *copy_parameters;  // owned
    char log_name[32];
    TQBSFContext *bsf;      // owned, or null
    TQPacket *bsf_packet;   // owned: the filter's output packet
    int scheduler_stream_index;   // -1: none (attachments)
    int scheduler_encoder_index;  // -1: none
    int scheduler_source_index;
    int sync_queue_index;         // -1: not in the muxer sync queue
    int64_t max_frames;
    int64_t copy_start_time;      // microseconds
    int64_t source_duration;      // in source_duration_tb; 0: unknown
    TQRational source_duration_tb;
    int copyinkf;
    int copypriorss;              // -1 by default
    int fix_sub_duration_heartbeat;
    TQRational frame_rate;          // -r; 0/0 when absent
    TQRational max_frame_rate;      // -fpsmax; 0/0 when absent
    int force_fps;
    // -apad, borrowed from the FileOptions: output_file_open hands it to the filter output
    // and clears it before the options go away.
    const char *apad;

    // Muxing state, written only by the muxer thread.
    int64_t last_mux_dts;             // NO_TIMESTAMP at first
    int64_t audio_rescale_remainder;  // running sample position of copied audio; NO_TIMESTAMP at first
    int64_t bytes_muxed;
    std::atomic<int64_t> packets_muxed;  // read by the progress report
    int streamcopy_started;
    int64_t streamcopy_dropped;  // packets the start rules dropped before the copy started
    int64_t pcm_next_sample;      // copied PCM: where the next packet starts, in samples
    int mux_finished;  // ended here (-t, filter or sync queue end): later packets are dropped
};

struct OutputFile {
    const TQClass *cls;  // "OutputFile"; item name log_name
    int index;           // also the muxer's index in the scheduler
    char *url;           // owned
    OutputStream **streams;  // owned
    int nb_streams;
    int64_t recording_time;  // microseconds; INT64_MAX: none
    int64_t start_time;      // microseconds; NO_TIMESTAMP: none
    int bitexact;
    char log_name[32];
    TQFormatContext *muxer_context;  // owned
    Scheduler *scheduler;
    int scheduler_index;
    int *scheduler_stream_map;  // scheduler stream number → output stream index
    int nb_scheduler_streams;
    TQDictionary *muxer_options;  // owned
    TQDictionary *encoder_options_used;  // owned
    int64_t size_limit;                  // -fs; INT64_MAX by default
    std::atomic<int64_t> bytes_written;  // last known output size; -1 without byte I/O
    int header_written;
    int header_failed;  // the muxer refused the header (its error is logged)
    StreamSyncQueue *sync_queue;  // owned, or null
    TQPacket *sync_packet;        // owned scratch packet of the sync queue
};

// Headers written so far (the progress report waits for them).
extern std::atomic<int> nb_output_headers_written;

const char *output_file_log_name(void *ctx);
const char *output_stream_log_name(void *ctx);
// A new file record with every "unset" default (its log name "out#%d"). Null: no memory.
// Freed by output_file_free.
OutputFile *output_file_new(int index);
// A new stream appended to of->streams, with its defaults and the log name "%cost#%d:%d".
// Null: no memory.
OutputStream *output_stream_new(OutputFile *of, int type);

// ---- muxer runtime ----
// Thread body of the file's muxer node (ctx: the OutputFile). 0 or an error.
int muxer_thread_main(void *ctx);
// Header callback of the muxer node (ctx: the OutputFile). 0 or an error.
int muxer_write_header(void *ctx);
// Final parameters of a stream: from its encoder (enc_ctx) or its copy parameters, through
// its bitstream filter; then tells the scheduler the stream is ready. 0 or an error.
int output_stream_init_params(OutputFile *of, OutputStream *ost, const TQCodecContext *enc_ctx);
// Writes the SDP of every RTP output to filename, or to stdout without one. The
// scheduler's SDP writer (opaque unused). 0 or an error.
int sdp_print(void *opaque, const char *filename);
// Writes pkt (consumed in every case) into the file. 0, ERRTAG_EOF (size limit) or an error.
int muxer_write_packet(OutputFile *of, OutputStream *ost, TQPacket *pkt);
// The last known output size (-1 without byte I/O).
int64_t output_file_size(const OutputFile *of);
// Reads the output's size now (its I/O size, else its position; -1 without byte I/O) into
// bytes_written and returns it.
int64_t output_file_update_size(OutputFile *of);
// output_file_write_trailer and output_file_free are declared in korvex.h.

// ---- pieces of the packet path, exposed for their tests ----
struct DtsRepairInput {
    int media_type;
    int format_flags;  // TQFMT_* of the output format
    int xerror;
};
// Repairs pkt's dts/pts against *last_mux_dts (in the stream's time base) and updates it.
// 0, or EINVAL when -xerror refuses a non-monotonic dts. logctx receives the messages.
int mux_fix_timestamps(void *logctx, const DtsRepairInput *in, int64_t *last_mux_dts, TQPacket *pkt);

enum StreamCopyVerdict {
    STREAMCOPY_WRITE = 0,  // timestamps adjusted; write the packet
    STREAMCOPY_DROP,       // drop the packet, the stream goes on
    STREAMCOPY_END,        // drop the packet and end the stream (-t reached)
};
// Applies the stream-copy start and duration rules of ost to pkt.
StreamCopyVerdict mux_streamcopy_filter(OutputFile *of, OutputStream *ost, TQPacket *pkt);
// Interleaved PCM can be cut at any sample: a copied packet that straddles the start or end
// of the input's or the output's -ss/-t/-to window loses the samples outside it. DROP when
// none is inside, END when the packet starts at or past the output's end, otherwise WRITE
// (the packet, cut or whole, goes on to the rules of mux_streamcopy_filter).
StreamCopyVerdict mux_pcm_copy_cut(OutputFile *of, OutputStream *ost, TQPacket *pkt);

// What the copy-trim warnings need of a packet before the start rules shift its times.
struct StreamCopyProbe {
    bool first;        // the stream has not started yet
    int64_t start_us;  // the packet's presentation (or estimated) time, NO_TIMESTAMP: unknown
    int64_t end_us;    // start_us plus its duration
};
StreamCopyProbe mux_copy_probe(const OutputStream *ost, const TQPacket *pkt);
// Counts the packets dropped before the start and warns once when the first packet copied
// ends before the requested start (the copy began at an earlier key frame).
void mux_copy_note(const OutputFile *of, OutputStream *ost, const StreamCopyProbe &probe, StreamCopyVerdict v);
// At the end of a copied stream: warns when a trimmed copy wrote no packets.
void mux_copy_note_end(const OutputFile *of, OutputStream *ost);

// The "-debug_ts" latency text of a packet's wallclock stamps at now (microseconds) into buf;
// empty when no stamp is set.
void mux_latency_text(char *buf, size_t size, const int64_t *wallclock, int64_t now);
