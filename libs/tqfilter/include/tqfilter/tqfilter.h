// Filter graphs: filter kinds and instances, links, graphs, text descriptions and commands.
//
// A graph owns its filter instances; an instance owns its output links. Frames travel as
// TQFrame references: a filter that receives a frame owns it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/buffer.h"
#include "tqutil/channel_layout.h"
#include "tqutil/colorspace.h"
#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

struct TQFilterContext;
struct TQFilterLink;
struct TQFilterGraph;
struct TQFilterCommand;

// One input or output pad of a kind. Callbacks are null for the default behaviour.
struct TQFilterPad {
    const char *name;
    TQMediaType type;
    // Input pads: takes the frame (always), returns 0 or an error.
    int (*filter_frame)(TQFilterLink *inlink, TQFrame *frame);
    // Output pads: asked for one frame on this link. Default: ask the filter's inputs.
    int (*request_frame)(TQFilterLink *outlink);
    // Output pads: sets the link's properties from the inputs (default: copy input 0).
    // Input pads: called once the link's properties are known.
    int (*config_props)(TQFilterLink *link);
};

// Flags of a kind.
#define TQFILTER_FLAG_DYNAMIC_INPUTS       (1 << 0)  // pads made at initialisation
#define TQFILTER_FLAG_DYNAMIC_OUTPUTS      (1 << 1)
#define TQFILTER_FLAG_SLICE_THREADS        (1 << 2)
#define TQFILTER_FLAG_METADATA_ONLY        (1 << 3)  // never changes frame data
#define TQFILTER_FLAG_HWDEVICE             (1 << 4)  // uses the graph's hardware device
#define TQFILTER_FLAG_SUPPORT_TIMELINE     (1 << 16) // the generic "enable" option applies

// Negotiation hook: whether input pad `pad` of ctx can take the properties that `in`
// carries. 1 when it can; 0 when not, after writing into *want the properties the pad
// needs (a converter is then inserted); a negative error.
typedef int (*TQFilterNegotiateFunc)(TQFilterContext *ctx, int pad, const TQFilterLink *in, TQFilterLink *want);

struct TQFilter {
    const char *name;
    const char *description;
    const TQFilterPad *inputs;   // null or nb_inputs entries (null with dynamic inputs)
    const TQFilterPad *outputs;
    int nb_inputs, nb_outputs;
    const TQClass *priv_class;   // private options; priv starts with a pointer to it
    int flags;
    int priv_size;
    int (*init)(TQFilterContext *ctx);
    void (*uninit)(TQFilterContext *ctx);
    TQFilterNegotiateFunc negotiate;
    // Called when every input of a filter has ended; default: end every output.
    int (*on_input_eof)(TQFilterLink *inlink, int64_t pts);
    // A command not handled by the generic option rule (or after it): 0, ENOSYS or an error.
    int (*process_command)(TQFilterContext *ctx, const char *cmd, const char *arg, char *res, int res_len,
                           int flags);
};

// The registered kinds; *opaque starts null; null at the end.
const TQFilter *tq_filter_iterate(void **opaque);
// The kind named `name`, or null.
const TQFilter *tqfilter_get_by_name(const char *name);
// Adds a kind (tests, L6's converters live in the table). 0, EEXIST or ENOMEM.
int tqfilter_register(const TQFilter *filter);
// For kinds registered from outside the library: sends frame (taken) on an output link.
int tqfilter_filter_frame(TQFilterLink *link, TQFrame *frame);
// The number of input or output pads of a static pad array (0 for null).
int tqfilter_filter_pad_count(const TQFilter *filter, int is_output);

// The generic filter class ("enable", "threads", "extra_hw_frames"); listings walk its children.
const TQClass *tqfilter_get_class(void);

// One link from an output pad to an input pad, with the negotiated properties.
struct TQFilterLink {
    TQFilterContext *src;
    const TQFilterPad *srcpad;
    TQFilterContext *dst;
    const TQFilterPad *dstpad;
    TQMediaType type;

    int format;  // TQPixelFormat or TQSampleFormat; -1 until configured
    int w, h;
    TQRational sample_aspect_ratio;
    TQColorSpace colorspace;
    TQColorRange color_range;
    // The range RGB pictures on this link take when a later conversion turns them into YUV:
    // a request (scale's out_range) made where the pictures were still RGB travels with
    // them. Unspecified: limited, the usual range of YUV video.
    TQColorRange yuv_range;
    TQAlphaMode alpha_mode;
    int sample_rate;
    TQChannelLayout ch_layout;
    TQRational time_base;
    TQRational frame_rate;  // 0/1 when variable or unknown
    TQBufferRef *hw_frames_ctx;
    TQFrameSideData **side_data;
    int nb_side_data;

    // State kept by the graph.
    int configured;
    int eof;                 // the source side has ended this link
    int closed;              // the destination side takes no more frames (it has ended)
    int64_t eof_pts;
    int64_t current_pts;     // pts of the last frame, in time_base (NO_TIMESTAMP before)
    int64_t frame_count_in;  // frames sent on the link
    int64_t sample_count_in;
    int frame_wanted;        // a request is pending on the link
    // Pictures of tqfi_get_video_buffer, recycled while the link's geometry stays.
    struct TQFramePool *frame_pool;
};

struct TQFilterContext {
    const TQClass *tq_class;     // tqfilter_get_class()
    const TQFilter *filter;
    char *name;
    TQFilterPad *input_pads;
    TQFilterLink **inputs;
    unsigned nb_inputs;
    TQFilterPad *output_pads;
    TQFilterLink **outputs;
    unsigned nb_outputs;
    void *priv;
    TQFilterGraph *graph;
    int thread_type;
    int nb_threads;
    char *enable_str;            // "enable" expression of timeline filters
    void *enable;                // parsed expression (internal)
    double var_values[5];        // t, n, pos, w, h of the timeline expression
    int is_disabled;
    TQBufferRef *hw_device_ctx;  // given by the caller to filters with TQFILTER_FLAG_HWDEVICE
    int extra_hw_frames;
    int initialized;
    TQFilterCommand *command_queue;
    int ready;
};

#define TQFILTER_THREAD_SLICE 1

struct TQFilterGraph {
    const TQClass *tq_class;
    TQFilterContext **filters;
    unsigned nb_filters;
    char *scale_tqs_opts;        // options text of the automatic scaler
    char *aresample_tqr_opts;    // options text of the automatic resampler
    int thread_type;
    int nb_threads;
    char *threads_str;           // "threads" option as text (a single-threaded graph ignores it)
    unsigned max_buffered_frames;
    int disable_auto_convert;
    void *opaque;
    void *slice_pool;            // internal: threads that run the slices of a filter call
};

// Graphs.
TQFilterGraph *tqfilter_graph_alloc(void);
// Frees the graph, its filters and links; *graph becomes null. Null is ignored.
void tqfilter_graph_free(TQFilterGraph **graph);
// Creates an instance of `filter` named `name` (may be null) in graph, uninitialised;
// null without memory.
TQFilterContext *tqfilter_graph_alloc_filter(TQFilterGraph *graph, const TQFilter *filter, const char *name);
// Creates and initialises a filter from argument text (may be null). On success *filt_ctx
// points to it (the graph owns it). 0 or an error; on failure nothing remains in the graph.
int tqfilter_graph_create_filter(TQFilterContext **filt_ctx, const TQFilter *filt, const char *name,
                                 const char *args, void *opaque, TQFilterGraph *graph_ctx);
// The instance named `name`, or null.
TQFilterContext *tqfilter_graph_get_filter(TQFilterGraph *graph, const char *name);

#define TQFILTER_AUTO_CONVERT_ALL  0
#define TQFILTER_AUTO_CONVERT_NONE (-1)
void tqfilter_graph_set_auto_convert(TQFilterGraph *graph, unsigned flags);

// Checks that every pad is linked, negotiates every link (inserting "scale" or
// "aresample" where two ends disagree and conversions are on) and configures every
// filter. 0 or an error; messages go to log_ctx (the graph when null).
int tqfilter_graph_config(TQFilterGraph *graphctx, void *log_ctx);

// Asks the sink whose stream is the furthest behind for one frame. 0, EAGAIN (a source
// needs input), ERRTAG_EOF (every sink has ended) or an error.
int tqfilter_graph_request_oldest(TQFilterGraph *graph);

// Commands. target: an instance name, a kind name, or "all". flags: TQFILTER_CMD_FLAG_ONE
// stops after the first filter that accepts the command. res receives the reply text.
#define TQFILTER_CMD_FLAG_ONE  1
#define TQFILTER_CMD_FLAG_FAST 2
int tqfilter_graph_send_command(TQFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                char *res, int res_len, int flags);
// Queues a command for the filters named target, run when the first frame with a time of
// ts seconds or later reaches them. 0 or an error.
int tqfilter_graph_queue_command(TQFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                 int flags, double ts);
// Sends a command to one filter: the generic rule (an option flagged runtime-settable of the
// same name takes arg) then the kind's own handler. 0, ENOSYS when not supported, or an error.
int tqfilter_process_command(TQFilterContext *ctx, const char *cmd, const char *arg, char *res, int res_len,
                             int flags);

// Instances.
// Sets options from "key=value:..." text (positional values map to the kind's options in
// order) and initialises the filter. 0 or an error.
int tqfilter_init_str(TQFilterContext *ctx, const char *args);
// Sets the options of *options (entries used are removed) and initialises. 0 or an error.
int tqfilter_init_dict(TQFilterContext *ctx, TQDictionary **options);
// Links output pad srcpad of src to input pad dstpad of dst. 0, EINVAL (bad pad, pad in
// use, media types differ).
int tqfilter_link(TQFilterContext *src, unsigned srcpad, TQFilterContext *dst, unsigned dstpad);
// Unlinks and frees the filter and removes it from its graph. Null is ignored.
void tqfilter_free(TQFilterContext *filter);
// Name of pad `idx` of a pad array, or null.
const char *tqfilter_pad_get_name(const TQFilterPad *pads, int idx);
TQMediaType tqfilter_pad_get_type(const TQFilterPad *pads, int idx);

// Open pads of a parsed description: a linked list the caller frees.
struct TQFilterInOut {
    char *name;                    // the label, or null
    TQFilterContext *filter_ctx;
    int pad_idx;
    TQFilterInOut *next;
};
TQFilterInOut *tqfilter_inout_alloc(void);
void tqfilter_inout_free(TQFilterInOut **inout);

// Parses a whole description into graph. *inputs and *outputs receive the open inputs
// and outputs (caller frees). 0 or an error (nothing added to the graph then).
int tqfilter_graph_parse2(TQFilterGraph *graph, const char *filters, TQFilterInOut **inputs,
                          TQFilterInOut **outputs);
// Parses `filters` and links it to the caller's open pads: *open_outputs are outputs of
// filters already in the graph that feed the description's inputs (matched by label,
// then unlabelled ones in order); *open_inputs are inputs that take its outputs. On
// return both lists hold what is still open. 0 or an error.
int tqfilter_graph_parse_ptr(TQFilterGraph *graph, const char *filters, TQFilterInOut **open_inputs,
                             TQFilterInOut **open_outputs, void *log_ctx);

// Parsed descriptions (segments): parse, create filters, let the caller set options, apply.
struct TQFilterPadParams {
    char *label;
};
struct TQFilterParams {
    TQFilterContext *filter;  // set by tqfilter_graph_segment_create_filters
    char *filter_name;
    char *instance_name;
    // Options still to set, in order: keys as typed (a leading '/' kept); after create,
    // positional values carry the names of the options they map to. Set options are
    // removed by tqfilter_graph_segment_apply_opts.
    TQDictionary *opts;
    TQFilterPadParams **inputs;
    unsigned nb_inputs;
    TQFilterPadParams **outputs;
    unsigned nb_outputs;
};
struct TQFilterChain {
    TQFilterParams **filters;
    size_t nb_filters;
};
struct TQFilterGraphSegment {
    TQFilterGraph *graph;
    TQFilterChain **chains;
    size_t nb_chains;
    char *scale_tqs_opts;
};

int tqfilter_graph_segment_parse(TQFilterGraph *graph, const char *graph_str, int flags,
                                 TQFilterGraphSegment **seg);
int tqfilter_graph_segment_create_filters(TQFilterGraphSegment *seg, int flags);
// Sets every option left in the filters' option lists. 0 or the first error.
int tqfilter_graph_segment_apply_opts(TQFilterGraphSegment *seg, int flags);
int tqfilter_graph_segment_init(TQFilterGraphSegment *seg, int flags);
int tqfilter_graph_segment_link(TQFilterGraphSegment *seg, int flags, TQFilterInOut **inputs,
                                TQFilterInOut **outputs);
// Everything left: options, initialisation, linking. 0 or an error.
int tqfilter_graph_segment_apply(TQFilterGraphSegment *seg, int flags, TQFilterInOut **inputs,
                                 TQFilterInOut **outputs);
void tqfilter_graph_segment_free(TQFilterGraphSegment **seg);

#define TQFILTER_VERSION_MAJOR 1
#define TQFILTER_VERSION_MINOR 0
#define TQFILTER_VERSION_MICRO 0
unsigned tqfilter_version(void);
const char *tqfilter_configuration(void);
