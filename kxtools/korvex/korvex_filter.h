// Filter graphs of the transcoder: the records of a graph, its inputs and outputs, how a
// description becomes a graph, how inputs and outputs are bound to their producers and
// consumers, and the graph's thread.
//
// A complex graph ("-filter_complex", tile grids) lives in `filtergraphs`; a simple graph
// ("-vf", "-af", the default conversion) belongs to its output stream. Every field below
// that changes while running is touched only by the graph's own thread.
#pragma once

#include <cstdint>

#include "korvex/korvex_filter_fps.h"
#include "korvex/korvex_opt.h"
#include "korvex/korvex_sched.h"
#include "tqutil/channel_layout.h"
#include "tqutil/colorspace.h"
#include "tqutil/downmix_info.h"
#include "tqutil/rational.h"

struct FilterGraph;
struct InputStream;
struct OutputFilter;
struct TQBufferRef;
struct TQClass;
struct TQCodec;
struct TQDictionary;
struct TQFifo;
struct TQFilterContext;
struct TQFilterGraph;
struct TQFilterInOut;
struct TQFrame;
struct TQFrameSideData;

// Marker of a frame that carries a FilterGraphCommand (the decoders use 1 and 2).
#define FRAME_OPAQUE_SEND_COMMAND 3

enum InputFilterFlags {
    IFILTER_FLAG_AUTOROTATE = 1 << 0,
    IFILTER_FLAG_REINIT = 1 << 1,
    IFILTER_FLAG_CFR = 1 << 2,
    IFILTER_FLAG_CROP = 1 << 3,
    IFILTER_FLAG_DROPCHANGED = 1 << 4,
};

enum OutputFilterFlags {
    OFILTER_FLAG_DISABLE_CONVERT = 1 << 0,  // keep the encoder's pixel format, no conversions
    OFILTER_FLAG_AUDIO_24BIT = 1 << 1,      // the resampler keeps 24 significant bits
    OFILTER_FLAG_AUTOSCALE = 1 << 2,
    OFILTER_FLAG_AUTOROTATE = 1 << 3,
    OFILTER_FLAG_CROP = 1 << 4,
};

// What the producer of an input tells the graph; filled by input_stream_bind_filter or
// decoder_bind_filter_input.
struct InputFilterOptions {
    int64_t trim_start_us;  // NO_TIMESTAMP: not limited
    int64_t trim_end_us;    // INT64_MAX: not limited
    char *name;             // owned
    TQRational framerate;   // 0/0 when unknown
    unsigned crop_top, crop_bottom, crop_left, crop_right;
    int sub2video_width, sub2video_height;
    unsigned flags;         // IFILTER_FLAG_*
    TQFrame *fallback;      // owned: parameters to use when no frame ever arrives
};

// What the consumer of an output asks of it; filled by output_stream_bind_filter. Lists
// are borrowed and end as tqcodec_get_supported_config ends them.
struct OutputFilterOptions {
    const char *name;
    const TQCodec *enc;
    int64_t trim_start_us;     // NO_TIMESTAMP: none
    int64_t trim_duration_us;  // INT64_MAX: none
    int64_t ts_offset;         // microseconds
    TQRational output_tb;      // -1/0 the decoder's, -2/0 the filter's, 0/0 none
    const TQDictionary *scale_opts;
    const TQDictionary *resample_opts;
    int nb_threads;            // -1: library default
    unsigned flags;            // OFILTER_FLAG_*

    int format;                // -1 = any
    const int *formats;        // pixel or sample formats, end with -1
    int width, height;
    TQColorSpace color_space;
    const int *color_spaces;   // end with TQCOL_SPC_UNSPECIFIED
    TQColorRange color_range;
    const int *color_ranges;   // end with 0
    TQAlphaMode alpha_mode;
    const int *alpha_modes;    // end with 0

    int fps_mode;              // FrameRateMode or FRAME_RATE_MODE_VSCFR
    TQRational frame_rate;
    TQRational max_frame_rate;
    const TQRational *frame_rates;  // end with 0/0

    int sample_rate;
    const int *sample_rates;   // end with 0
    TQChannelLayout ch_layout; // borrowed map, if any
    const TQChannelLayout *ch_layouts;  // end with a zeroed layout

    ViewSelector vs;           // simple graphs: the view to decode

    TQFrameSideData **side_data;  // borrowed
    int nb_side_data;
    unsigned crop_top, crop_bottom, crop_left, crop_right;
};

struct InputFilter {
    FilterGraph *graph;
    int index;
    char *name;        // owned: how the input appears in logs
    char *linklabel;   // owned, or null: the bracketed label of the description

    TQFilterContext *desc_filter;  // the open input of the parsed description
    int desc_pad;

    int type;          // TQMediaType of the pad
    int type_src;      // of the source: the pad's, or subtitle for a subtitle-fed video pad
    int bound;

    InputFilterOptions opts;

    TQFilterContext *filter;   // buffer source of the current configuration
    OutputFilter *ofilter_src; // another graph's output that feeds this input, or null

    // Parameters of the current configuration.
    int format;                // -1 until known
    int width, height;
    TQRational sample_aspect_ratio;
    TQColorSpace color_space;
    TQColorRange color_range;
    TQAlphaMode alpha_mode;
    int sample_rate;
    TQChannelLayout ch_layout;
    TQRational time_base;
    TQBufferRef *hw_frames_ctx;    // owned reference
    TQFrameSideData **side_data;   // owned
    int nb_side_data;
    int32_t displaymatrix[9];
    int displaymatrix_present;
    int displaymatrix_applied;
    TQDownmixInfo downmixinfo;
    int downmixinfo_present;

    TQFifo *frame_queue;           // owned TQFrame*: frames before the first configuration

    int64_t nb_dropped;            // -drop_changed
    int drop_warned;

    Sub2VideoState sub2video;
};

struct OutputFilter {
    const TQClass *log_class;
    FilterGraph *graph;
    int index;
    char *linklabel;    // owned, or null
    char *name;         // owned: the output as described
    char *output_name;  // owned: the consumer's name ("fg:%d:%d" for graph links)

    int type;           // TQMediaType
    int bound;
    int needed;         // bound, or claimed in the first binding pass

    void *log_parent;   // the graph; null for simple graphs
    char log_name[64];  // "%co%d", "->" and the consumer's name appended when bound

    TQFilterContext *filter;  // buffer sink of the current configuration

    // Constraints on the output; a single value wins over a list.
    int format;                 // -1 = any
    const int *formats;
    int width, height;
    TQColorSpace color_space;
    const int *color_spaces;
    TQColorRange color_range;
    const int *color_ranges;
    TQAlphaMode alpha_mode;
    const int *alpha_modes;
    int sample_rate;
    const int *sample_rates;
    TQChannelLayout ch_layout;  // owned copy
    const TQChannelLayout *ch_layouts;
    TQDictionary *scale_opts;     // owned
    TQDictionary *resample_opts;  // owned

    unsigned flags;             // OFILTER_FLAG_*
    unsigned crop_top, crop_bottom, crop_left, crop_right;
    int32_t displaymatrix[9];

    int64_t trim_start_us;
    int64_t trim_duration_us;
    int64_t ts_offset;
    TQRational output_tb;       // the encoder's time base request

    char *apad;                 // owned: "-apad" forwarded with -shortest, or null

    TQFrameSideData **side_data;  // owned, from the options
    int nb_side_data;

    FrameRateState fps;

    // Read back from the sink after each configuration.
    int tb_out_locked;
    TQRational tb_out;
    TQRational sample_aspect_ratio;
    TQFrameSideData **sink_side_data;  // owned
    int nb_sink_side_data;
    unsigned sch_idx_enc;          // the encoder it feeds, when bound to one
    int got_frame;                 // a frame has left through this output
};

struct FilterGraph {
    const TQClass *log_class;
    int index;  // -1 for simple graphs

    InputFilter **inputs;  // owned
    int nb_inputs;
    OutputFilter **outputs;  // owned
    int nb_outputs;

    char *graph_desc;  // owned
    int is_internal;   // made for a stream group
    Scheduler *sch;    // borrowed

    char log_name[32];
    int is_simple;
    int disable_conversions;
    int nb_threads;    // -1: library default

    TQFrame *frame;      // scratch for queued commands
    TQFrame *frame_enc;  // scratch for frames to the encoders

    unsigned sch_idx;
    int nb_outputs_done;  // outputs closed because their consumer is done or failed

    int is_meta;  // every filter only passes metadata through

    // The graph's part of the processing-graph description, rendered by the graph's thread
    // when it ends (owned, or null); the main thread takes it over after the threads ended.
    char *graph_print_text;
};

// State of one run of a graph's thread.
struct FilterGraphThread {
    TQFilterGraph *graph;  // current configuration, or null
    TQFrame *frame;        // work frame of the output side
    TQFrame *frame_in;     // the item received from the scheduler
    TQFrame *frame_out;    // what is pulled from the sinks
    uint8_t *eof_in;       // per input: end of stream received
    uint8_t *eof_out;      // per output: closed
    unsigned next_in;      // input to request; nb_inputs = none, commands only
    int got_frame;         // some frame left some output
};

// The command record carried (in a buffer) by a FRAME_OPAQUE_SEND_COMMAND frame.
struct FilterGraphCommand {
    char *target;
    char *command;
    char *arg;
    double time;  // seconds; negative: now
    int all_filters;
};

// ---- creation and binding ----
// Creates a graph from *graph_desc, which it takes over (null afterwards) whatever the
// result. With pfg the graph is the caller's (index -1); without it joins `filtergraphs`.
// opts (or null) come from a stream group. 0 or an error.
int filtergraph_create(FilterGraph **pfg, char **graph_desc, Scheduler *sch, const OutputFilterOptions *opts);
// The graph of one output stream fed by ist through its encoder (scheduler index
// sch_idx_enc). Takes over *graph_desc. 0 or an error; *pfg is the caller's either way.
int single_stream_graph_create(FilterGraph **pfg, InputStream *ist, char **graph_desc, Scheduler *sch,
                               unsigned sch_idx_enc, const OutputFilterOptions *opts);
// Parses desc into graph, with the filter options that are loaded from files, returning
// the open pads (the caller frees them). hw_device (or null) goes to filters that use one.
int filtergraph_parse(FilterGraph *fg, TQFilterGraph *graph, const char *desc, TQFilterInOut **inputs,
                      TQFilterInOut **outputs, TQBufferRef *hw_device);
// Binds every complex graph once every file exists. 0 or an error.
int filtergraphs_bind_all(void);
// Binds each unbound input; without commit only marks the outputs it will take as needed.
int filtergraph_bind_inputs(FilterGraph *fg, int commit);
int input_filter_bind_input_stream(InputFilter *ifp, InputStream *ist, const ViewSelector *vs);
int input_filter_bind_output_filter(InputFilter *ifp, FilterGraph *fg_src, int out_idx);
int output_filter_bind_encoder(OutputFilter *ofp, unsigned sch_idx_enc, const OutputFilterOptions *opts);
int is_simple_filtergraph(const FilterGraph *fg);
// Queues a command for the graph's thread; dropped silently without memory.
void filtergraph_send_command(FilterGraph *fg, const char *target, const char *command, const char *arg,
                              int all_filters, double time);
// Frees the graph and everything it owns; *pfg becomes null. Null is ignored.
void filtergraph_free(FilterGraph **pfg);
const char *filtergraph_log_name(const FilterGraph *fg);
const char *output_filter_log_name(const OutputFilter *ofp);

// ---- the thread ----
int filtergraph_thread_main(void *arg);
// (Re)builds and configures the library graph around the description. 0 or an error.
int filtergraph_setup(FilterGraph *fg, FilterGraphThread *fgt);
// Pulls what the sinks hold and chooses the next input. 0, ERRTAG_EOF or an error.
int filtergraph_read_outputs(FilterGraph *fg, FilterGraphThread *fgt, TQFrame *frame);
// Creates filter `name` (instance name too) with args, links *last:*pad into it and
// makes it the last filter. 0, ERRTAG_BUG for an unknown filter, or an error.
int filtergraph_append_filter(TQFilterContext **last, int *pad, const char *name, const char *args);
// Appends "trim"/"atrim" when a start or a duration is set. 0 or an error.
int filtergraph_append_trim(FilterGraph *fg, int64_t start_us, int64_t duration_us, TQFilterContext **last,
                            int *pad, const char *instance_name);
void filtergraph_thread_cleanup(FilterGraphThread *fgt);
// Closes an output of the graph: its end of stream goes to its consumer (the frame-rate
// unit's output_filter_send_frame with no frame). 0 or an error.
int output_filter_close(OutputFilter *ofp, FilterGraphThread *fgt);
