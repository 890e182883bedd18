// Process-wide state of the transcoder and the steps of its main program.
#pragma once

#include <cstdint>
#include <cstdio>

#include "korvex/korvex_opt.h"
#include "korvex/korvex_os.h"
#include "korvex/korvex_sched.h"
#include "tqutil/rational.h"

struct Decoder;
struct FilterGraph;
struct InputFile;
struct OutputFile;
struct TQDictionary;

// The settings of the main loop are the global option values (korvex_opt.h).
using RuntimeSettings = TranscodeSettings;
inline TranscodeSettings &runtime_settings = transcode_settings;

// Owned lists filled by the command-line driver and freed by main.
extern InputFile **input_files;
extern int nb_input_files;
extern OutputFile **output_files;
extern int nb_output_files;
extern FilterGraph **filtergraphs;  // complex graphs only
extern int nb_filtergraphs;
extern Decoder **standalone_decoders;
extern int nb_standalone_decoders;
// The -vstats file, opened by the encoders on first use.
extern FILE *vstats_file;

// ---- private data carried with every packet and the frames made from it ----
struct TQCodecParameters;
struct TQFrame;
struct TQFrameSideData;
struct TQPacket;

// Monotonic-clock stamps of the stages an item passed, for the latency report.
enum LatencyStage {
    LATENCY_DEMUX = 0,    // packet read
    LATENCY_DEC_IN,       // packet handed to the decoder
    LATENCY_DEC_OUT,      // frame out of the decoder
    LATENCY_FILTER_IN,    // frame handed to a filtergraph input
    LATENCY_FILTER_OUT,   // frame out of a filtergraph output
    LATENCY_ENC_IN,       // frame handed to the encoder
    LATENCY_ENC_OUT,      // packet out of the encoder
    LATENCY_NB,
};

struct FramePrivateData {
    int64_t dts_estimate;         // microseconds
    int64_t decoder_frame_index;  // -1 when new
    int64_t decoder_pts;          // NO_TIMESTAMP when new
    TQRational decoder_time_base;
    TQRational filter_frame_rate;
    int bits_per_raw_sample;
    int64_t wallclock[LATENCY_NB];           // NO_TIMESTAMP when new
    TQCodecParameters *encoder_parameters;   // owned
    TQFrameSideData **side_data;             // owned
    int side_data_count;
};

// The record of a frame or packet (made when missing); null only when out of memory.
// The writable forms first make the record private to this item (copy on write).
FramePrivateData *frame_private_data_writable(TQFrame *frame);
const FramePrivateData *frame_private_data(TQFrame *frame);
FramePrivateData *packet_private_data_writable(TQPacket *pkt);
const FramePrivateData *packet_private_data(TQPacket *pkt);

// ---- steps of main, in their order ----
// Process set-up: DLL path, unbuffered stderr, log flags, early log options, devices,
// network, banner.
void transcode_setup(int argc, char **argv);
// Parses the command line into the scheduler and checks that there is work: 0, or the
// exit status to end with (*stop = 1).
int transcode_prepare(int argc, char **argv, Scheduler *sch, int *stop);
// Starts the scheduler, serves the wait loop, stops and writes the trailers. The
// transcoding result (0, or an error).
int transcode_run(Scheduler *sch);
// 69 for a decode error rate, 255 after a signal, 0 after an exit request, else ret.
int transcode_exit_status(int ret, int signal_count);
// Graphs, benchmark memory, cleanup of every list and the final messages; frees the
// scheduler. Returns status.
int transcode_finish(int status, Scheduler **psch);

// The rule for a trailer result E after the transcoding result R.
int merge_trailer_result(int r, int e);

// ---- keyboard commands ----
// Acts on one key of the wait loop. 1 when the key asks to quit, else 0.
int handle_console_key(int key);
// Reads a command line after "c"/"C" into buf (size > 1). Ends at a line feed or
// carriage return, at size-1 characters, on a received signal or at the end of input.
// Returns the last key read: not positive when the line was abandoned.
int read_command_line(char *buf, int size);

struct FilterCommand {
    char target[64];
    double time;
    char command[256];
    char arg[256];
};
// Fills cmd from "<target> <time> <command>[ <argument>]"; the number of fields found.
int parse_filter_command(const char *line, FilterCommand *cmd);

// ---- entry points of the other transcoder units ----
int parse_command_line(int argc, char **argv, Scheduler *sch);
void print_usage(void);
void print_stream_mapping(void);
void print_progress_report(int is_last, int64_t timer_start, int64_t now, int64_t transcode_ts);
int output_file_write_trailer(OutputFile *of);
void output_file_free(OutputFile **pof);
void input_file_close(InputFile **pif);
void filtergraph_free(FilterGraph **pfg);
void decoder_free(Decoder **pdec);
// Sends a command to the simple graph of every output stream, then to every complex graph.
void filtergraph_send_command_all(const FilterCommand *cmd, int all_filters);
// Releases the hardware device registry (korvex_hwdev.h).
void hwdev_release_all(void);
void stats_files_close(void);
// The transcoder's option table (the common rows first, a zero row last).
const struct OptionDefinition *korvex_option_table(void);

// Checks a file's codec options against those some stream used: unused encoder (or
// decoder) options give a warning, options of the other direction an error. 0, EINVAL
// or ENOMEM.
int check_unused_codec_options(const TQDictionary *opts, const TQDictionary *used, void *logctx, int is_decoder);
