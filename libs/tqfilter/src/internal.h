// What the filters of this library share: frame passing, end of stream, pads, registry table.
#pragma once

#include <cstddef>

#include "tqfilter/tqfilter.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/opt.h"

// Sends frame on link to its destination (the frame is taken in every case).
// Parses text into *slot, replacing the expression there. On failure logs error_fmt (one
// %s: the text) and keeps the old expression.
int tqfi_replace_expr(TQFilterContext *ctx, TQExpr **slot, const char *text, const char *const *var_names,
                      const char *error_fmt);
// tqfi_replace_expr whose numbers may carry the TQNumberUnit suffixes in `units` (the
// plain form allows the SI and binary prefixes).
int tqfi_replace_expr_units(TQFilterContext *ctx, TQExpr **slot, const char *text, const char *const *var_names,
                            unsigned units, const char *error_fmt);
int tqfi_filter_frame(TQFilterLink *link, TQFrame *frame);
// Asks the source side of link for one frame. 0, EAGAIN, ERRTAG_EOF or an error.
int tqfi_request_frame(TQFilterLink *link);
// Ends link at pts (its time base); the destination learns of it. Ending twice is ignored.
int tqfi_link_set_eof(TQFilterLink *link, int64_t pts);
// Ends every output of ctx at pts given in the time base tb.
int tqfi_outputs_set_eof(TQFilterContext *ctx, int64_t pts, TQRational tb);
// 1 when every input of ctx has ended.
int tqfi_inputs_all_eof(const TQFilterContext *ctx);

// Pads of one filter. Filters with a pad count option (split, amix, concat, ...) would
// otherwise spend minutes and gigabytes on a count no graph needs.
constexpr unsigned TQFI_MAX_PADS = 1 << 16;
// 0 when a filter may have `count` pads on one side, else EINVAL with a log line. Filters
// that size their own tables by a pad count check it before allocating them.
int tqfi_check_pad_count(TQFilterContext *ctx, int64_t count);

// Dynamic pads: the name is copied. 0 or ENOMEM.
int tqfi_append_inpad(TQFilterContext *ctx, const TQFilterPad *pad, const char *name);
int tqfi_append_outpad(TQFilterContext *ctx, const TQFilterPad *pad, const char *name);

// A frame with the link's video or audio properties and buffers for w x h or nb_samples.
TQFrame *tqfi_get_video_buffer(TQFilterLink *link, int w, int h);
TQFrame *tqfi_get_audio_buffer(TQFilterLink *link, int nb_samples);

// Copies every negotiated property of src into dst (layout and side data deep-copied).
int tqfi_link_copy_props(TQFilterLink *dst, const TQFilterLink *src);

// Reading and writing one sample of any format as a double in [-1, 1).
double tqfi_sample_get(const TQFrame *f, int fmt, int channels, int ch, int i);
void tqfi_sample_set(TQFrame *f, int fmt, int channels, int ch, int i, double v);

// The class record of a filter's private options.
#define TQFILTER_DEFINE_CLASS(fname)                                                                              \
    static const TQClass fname##_class = {#fname, nullptr, fname##_options, 0, 0, 0, TQ_CLASS_CATEGORY_FILTER,  \
                                          nullptr, nullptr, nullptr}

#define FLAGS_V (TQ_OPT_FLAG_FILTERING_PARAM | TQ_OPT_FLAG_VIDEO_PARAM)
#define FLAGS_A (TQ_OPT_FLAG_FILTERING_PARAM | TQ_OPT_FLAG_AUDIO_PARAM)
#define FLAGS_VR (FLAGS_V | TQ_OPT_FLAG_RUNTIME_PARAM)
#define FLAGS_AR (FLAGS_A | TQ_OPT_FLAG_RUNTIME_PARAM)

// Threads a filter of graph may spread the slices of one call over: the graph's "threads"
// option when it is a number, else nb_threads when positive, else one per processor; 1
// when slice threading is off.
int tqfi_graph_thread_count(const TQFilterGraph *graph);
// The thread count the graph's user set (the "threads" option or nb_threads), or 0 when
// the graph chooses one per processor.
int tqfi_graph_threads_asked(const TQFilterGraph *graph);
// Runs fn(arg, job, nb_jobs) for every job on the graph's threads (started on first use)
// and returns when all have finished: 0 or the error of the first job that failed.
int tqfi_graph_execute(TQFilterGraph *graph, int (*fn)(void *arg, int job, int nb_jobs), void *arg, int nb_jobs);
// Stops the graph's threads.
void tqfi_graph_free_threads(TQFilterGraph *graph);

// Built-in kinds.
extern const TQFilter tq_vf_buffer, tq_asrc_abuffer, tq_vsink_buffersink, tq_asink_abuffersink;
extern const TQFilter tq_vf_null, tq_af_anull, tq_vf_copy, tq_vf_format, tq_af_aformat;
extern const TQFilter tq_vf_trim, tq_af_atrim, tq_vf_setpts, tq_af_asetpts, tq_vf_settb, tq_af_asettb;
extern const TQFilter tq_vf_fps, tq_vf_split, tq_af_asplit, tq_af_apad, tq_avf_concat;
extern const TQFilter tq_vf_select, tq_af_aselect, tq_vf_showinfo, tq_af_volume, tq_af_amix;
extern const TQFilter tq_vsrc_color, tq_vsrc_testsrc, tq_vsrc_nullsrc, tq_asrc_sine, tq_asrc_anullsrc;

// Private to the graph: converters and introspection.
int tqfi_graph_insert_filter(TQFilterGraph *graph, TQFilterContext *ctx);
void tqfi_graph_remove_filter(TQFilterGraph *graph, TQFilterContext *ctx);
void tqfi_filter_free_commands(TQFilterContext *ctx);
// Runs the queued commands of ctx whose time has come (t in seconds).
void tqfi_filter_run_commands(TQFilterContext *ctx, double t);
// Shared by the parser and tqfilter_init_str: splits "k=v:pos:..." into an ordered
// dictionary; positional values get the keys "#0", "#1"... 0 or an error.
int tqfi_parse_filter_args(const char *args, TQDictionary **out, void *log_ctx);
// Replaces positional "#N" keys with the names of ctx's options in declared order.
int tqfi_map_positional_args(TQFilterContext *ctx, TQDictionary **opts);
// Sets every entry of opts on ctx (keys beginning with '/' are left for the caller).
int tqfi_filter_set_opts(TQFilterContext *ctx, TQDictionary *opts);
// Initialises a filter whose options are set.
int tqfi_filter_init(TQFilterContext *ctx);
