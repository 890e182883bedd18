// Filter instances: allocation, options, pads, links, frame passing and end of stream.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal.h"
#include "tqutil/eval.h"
#include "tqutil/frame_pool.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/tqstring.h"

// Creates filter instances, links them and moves frames between them. An instance is allocated
// with default options, then given its options, then initialised once, while tqfilter_link joins
// an output pad of one to an input pad of another. Frames go downstream by nested calls of
// tqfi_filter_frame, requests go upstream through tqfi_request_frame, and both pass through
// filters that have no callback of their own. The link holds the shared state: eof says that the
// producer has finished, closed says that the consumer wants no more, and each of the two spreads
// through the graph from link to link.
static const char *const timeline_var_names[] = {"t", "n", "pos", "w", "h", nullptr};
// Indexes into var_values; the order must match timeline_var_names.
enum { VAR_T, VAR_N, VAR_POS, VAR_W, VAR_H };

static const char *filter_item_name(void *obj)
{
    auto *ctx = static_cast<TQFilterContext *>(obj);
    return ctx->name ? ctx->name : ctx->filter->name;
}

// The private context is the one child, so the walk gives priv first and null next. This is how
// option calls with TQ_OPT_SEARCH_CHILDREN reach a filter's own options.
static void *filter_child_next(void *obj, void *prev)
{
    auto *ctx = static_cast<TQFilterContext *>(obj);
    if (!prev && ctx->filter && ctx->filter->priv_class && ctx->priv)
        return ctx->priv;
    return nullptr;
}

static const TQClass *filter_child_class_iterate(void **iter)
{
    const TQFilter *f;
    // Filters without a private class are skipped, so that a null result means the end of the
    // list.
    while ((f = tq_filter_iterate(iter)))
        if (f->priv_class)
            return f->priv_class;
    return nullptr;
}

#define OFFSET(x) offsetof(TQFilterContext, x)
static const TQOption filter_options[] = {
    {"enable", "set enable expression", OFFSET(enable_str), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     TQ_OPT_FLAG_FILTERING_PARAM | TQ_OPT_FLAG_RUNTIME_PARAM, nullptr},
    {"threads", "Allowed number of threads", OFFSET(nb_threads), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX,
     TQ_OPT_FLAG_FILTERING_PARAM, nullptr},
    {"extra_hw_frames", "Number of extra hardware frames to allocate for the user", OFFSET(extra_hw_frames),
     TQ_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, TQ_OPT_FLAG_FILTERING_PARAM, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

static const TQClass filter_class = {"TQFilter", filter_item_name, filter_options, 0, 0, 0,
                                     TQ_CLASS_CATEGORY_FILTER, nullptr, filter_child_next,
                                     filter_child_class_iterate};

const TQClass *tqfilter_get_class(void) { return &filter_class; }

// Counts the static pads of the filter type; a missing table counts as 0 whatever the stored
// number is. Pads appended to an instance are in its own nb_inputs and nb_outputs.
int tqfilter_filter_pad_count(const TQFilter *filter, int is_output)
{
    return is_output ? (filter->outputs ? filter->nb_outputs : 0) : (filter->inputs ? filter->nb_inputs : 0);
}

// Takes 64 bits so that callers can pass a sum or a large requested count without it wrapping
// below the limit.
int tqfi_check_pad_count(TQFilterContext *ctx, int64_t count)
{
    if (count <= TQFI_MAX_PADS)
        return 0;
    tq_log(ctx, LOG_LEVEL_ERROR, "Too many pads: a filter may have at most %u inputs and %u outputs\n",
           TQFI_MAX_PADS, TQFI_MAX_PADS);
    return TQERROR(EINVAL);
}

// Appends to the pad array and the link array together, because the same index is used in both.
// The pad starts unlinked and owns a copy of its name.
static int append_pad(TQFilterContext *ctx, TQFilterPad **pads, TQFilterLink ***links, unsigned *count,
                      const TQFilterPad *pad, const char *name)
{
    if (int ret = tqfi_check_pad_count(ctx, (int64_t)*count + 1); ret < 0)
        return ret;
    char *copy = tq_strdup(name ? name : pad->name);
    if (!copy)
        return TQERROR(ENOMEM);
    // The count rises only after both arrays have room, so after a failure the pads present before
    // are still described correctly.
    if (tq_grow_array(pads, *count, sizeof(**pads)) < 0 || tq_grow_array(links, *count, sizeof(**links)) < 0) {
        tq_free(copy);
        return TQERROR(ENOMEM);
    }
    (*pads)[*count] = *pad;
    (*pads)[*count].name = copy;
    (*links)[*count] = nullptr;
    (*count)++;
    return 0;
}

int tqfi_append_inpad(TQFilterContext *ctx, const TQFilterPad *pad, const char *name)
{
    return append_pad(ctx, &ctx->input_pads, &ctx->inputs, &ctx->nb_inputs, pad, name);
}

int tqfi_append_outpad(TQFilterContext *ctx, const TQFilterPad *pad, const char *name)
{
    return append_pad(ctx, &ctx->output_pads, &ctx->outputs, &ctx->nb_outputs, pad, name);
}

// Builds an uninitialised instance and adds it to the graph. On failure everything made so far is
// released and null is returned.
TQFilterContext *tqfilter_graph_alloc_filter(TQFilterGraph *graph, const TQFilter *filter, const char *name)
{
    if (!graph || !filter)
        return nullptr;
    auto *ctx = static_cast<TQFilterContext *>(tq_mallocz(sizeof(TQFilterContext)));
    if (!ctx)
        return nullptr;
    // The class must be in place before tq_opt_set_defaults, which works from it to find the
    // options.
    ctx->tq_class = &filter_class;
    ctx->filter = filter;
    ctx->graph = graph;
    tq_opt_set_defaults(ctx);
    if (name && !(ctx->name = tq_strdup(name)))
        goto fail;
    if (filter->priv_size) {
        ctx->priv = tq_mallocz(filter->priv_size);
        if (!ctx->priv)
            goto fail;
        // The class pointer is written to the start of priv, so every private context that has a
        // class must have that pointer as its first member.
        if (filter->priv_class) {
            *static_cast<const TQClass **>(ctx->priv) = filter->priv_class;
            tq_opt_set_defaults(ctx->priv);
        }
    }
    for (int i = 0; i < tqfilter_filter_pad_count(filter, 0); i++)
        if (tqfi_append_inpad(ctx, &filter->inputs[i], nullptr) < 0)
            goto fail;
    for (int i = 0; i < tqfilter_filter_pad_count(filter, 1); i++)
        if (tqfi_append_outpad(ctx, &filter->outputs[i], nullptr) < 0)
            goto fail;
    // Insertion comes last, so the graph does not see a half-built filter.
    if (tqfi_graph_insert_filter(graph, ctx) < 0)
        goto fail;
    return ctx;
fail:
    // The filter is not in the graph at this point; clearing the pointer makes tqfilter_free skip
    // the removal.
    ctx->graph = nullptr;
    tqfilter_free(ctx);
    return nullptr;
}

// Frees the link with all it owns and nulls the caller's slot. The slot at the other end is not
// touched and must be cleared by the caller.
static void link_free(TQFilterLink **plink)
{
    TQFilterLink *link = *plink;
    if (!link)
        return;
    tq_channel_layout_uninit(&link->ch_layout);
    tq_buffer_unref(&link->hw_frames_ctx);
    tq_frame_side_data_free(&link->side_data, &link->nb_side_data);
    tq_frame_pool_free(&link->frame_pool);
    tq_freep(plink);
}

// Frees the links on both sides of ctx. A link is stored in two arrays, so the neighbour's entry
// is cleared first; otherwise it would dangle and be freed again with the neighbour.
static void unlink_pads(TQFilterContext *ctx)
{
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        TQFilterLink *link = ctx->inputs[i];
        if (!link)
            continue;
        for (unsigned j = 0; j < link->src->nb_outputs; j++)
            if (link->src->outputs[j] == link)
                link->src->outputs[j] = nullptr;
        link_free(&ctx->inputs[i]);
    }
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        TQFilterLink *link = ctx->outputs[i];
        if (!link)
            continue;
        for (unsigned j = 0; j < link->dst->nb_inputs; j++)
            if (link->dst->inputs[j] == link)
                link->dst->inputs[j] = nullptr;
        link_free(&ctx->outputs[i]);
    }
}

void tqfilter_free(TQFilterContext *ctx)
{
    if (!ctx)
        return;
    // Leaving the graph first means that the graph no longer holds a filter that is being torn
    // down.
    if (ctx->graph)
        tqfi_graph_remove_filter(ctx->graph, ctx);
    // Called after a failed or missing initialisation too: uninit copes with a partial state.
    if (ctx->filter->uninit)
        ctx->filter->uninit(ctx);
    // Runs after uninit, so a filter's uninit still finds its links and pads.
    unlink_pads(ctx);
    for (unsigned i = 0; i < ctx->nb_inputs; i++)
        tq_free(const_cast<char *>(ctx->input_pads[i].name));
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        tq_free(const_cast<char *>(ctx->output_pads[i].name));
    tq_freep(&ctx->input_pads);
    tq_freep(&ctx->inputs);
    tq_freep(&ctx->output_pads);
    tq_freep(&ctx->outputs);
    // Option strings inside priv have to be released while priv still exists.
    if (ctx->priv && ctx->filter->priv_class)
        tq_opt_free(ctx->priv);
    tq_freep(&ctx->priv);
    // The field has no expression type, so a typed local is needed to pass its address.
    TQExpr *e = static_cast<TQExpr *>(ctx->enable);
    tq_expr_free(&e);
    tqfi_filter_free_commands(ctx);
    tq_buffer_unref(&ctx->hw_device_ctx);
    tq_opt_free(ctx);
    tq_freep(&ctx->name);
    tq_free(ctx);
}

// Works on a typed copy of the pointer. On a parse error tqfi_replace_expr leaves the copy alone,
// so the old expression is stored back and stays in force.
static int set_enable_expr(TQFilterContext *ctx, const char *expr)
{
    TQExpr *slot = static_cast<TQExpr *>(ctx->enable);
    int ret = tqfi_replace_expr(ctx, &slot, expr, timeline_var_names,
                                "Error when evaluating the expression '%s' for enable\n");
    ctx->enable = slot;
    return ret;
}

// Runs once per instance, after the options are set. initialized is set at the very end, so a
// failed attempt does not count as initialised.
int tqfi_filter_init(TQFilterContext *ctx)
{
    if (!ctx)
        return TQERROR(EINVAL);
    if (ctx->initialized) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Filter already initialized\n");
        return TQERROR(EINVAL);
    }
    // The expression is parsed before the filter's own init, so a bad one stops the start before
    // init has acquired anything.
    if (ctx->enable_str) {
        if (!(ctx->filter->flags & TQFILTER_FLAG_SUPPORT_TIMELINE)) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Timeline ('enable' option) not supported with filter '%s'\n",
                   ctx->filter->name);
            return TQERROR(EINVAL);
        }
        int ret = set_enable_expr(ctx, ctx->enable_str);
        if (ret < 0)
            return ret;
    }
    if (ctx->filter->init) {
        int ret = ctx->filter->init(ctx);
        if (ret < 0)
            return ret;
    }
    ctx->initialized = 1;
    return 0;
}

// Sets the options one by one and stops at the first error; those already set keep their new
// values.
int tqfi_filter_set_opts(TQFilterContext *ctx, TQDictionary *opts)
{
    const TQDictionaryEntry *e = nullptr;
    while ((e = tq_dict_iterate(opts, e))) {
        // Keys that begin with a slash are skipped without an error and stay in the dictionary.
        if (e->key[0] == '/')
            continue;
        int ret = tq_opt_set(ctx, e->key, e->value, TQ_OPT_SEARCH_CHILDREN);
        if (ret < 0) {
            char err[TQ_ERROR_MAX_STRING_SIZE];
            if (ret == ERRTAG_OPTION_NOT_FOUND)
                tq_log(ctx, LOG_LEVEL_ERROR, "Option '%s' not found\n", e->key);
            else
                tq_log(ctx, LOG_LEVEL_ERROR, "Error setting option %s to value %s: %s\n", e->key, e->value,
                       tq_err2str(ret, err));
            return ret;
        }
    }
    return 0;
}

int tqfilter_init_dict(TQFilterContext *ctx, TQDictionary **options)
{
    if (!ctx)
        return TQERROR(EINVAL);
    if (options && *options) {
        int ret = tq_opt_set_dict2(ctx, options, TQ_OPT_SEARCH_CHILDREN);
        if (ret < 0)
            return ret;
    }
    return tqfi_filter_init(ctx);
}

// Parses the text, gives names to positional values, sets the options and initialises, each step
// running only if the one before succeeded. Null or empty args go straight to init with the
// defaults.
int tqfilter_init_str(TQFilterContext *ctx, const char *args)
{
    if (!ctx)
        return TQERROR(EINVAL);
    TQDictionary *opts = nullptr;
    int ret = 0;
    if (args && *args) {
        ret = tqfi_parse_filter_args(args, &opts, ctx);
        if (ret >= 0)
            ret = tqfi_map_positional_args(ctx, &opts);
        if (ret >= 0)
            ret = tqfi_filter_set_opts(ctx, opts);
    }
    if (ret >= 0)
        ret = tqfi_filter_init(ctx);
    // Reached on success and failure alike, so the dictionary is released either way.
    tq_dict_free(&opts);
    return ret;
}

// idx is not checked against the number of pads; the caller has to stay within it.
const char *tqfilter_pad_get_name(const TQFilterPad *pads, int idx) { return pads ? pads[idx].name : nullptr; }

TQMediaType tqfilter_pad_get_type(const TQFilterPad *pads, int idx)
{
    return pads ? pads[idx].type : TQMEDIA_TYPE_UNKNOWN;
}

int tqfilter_link(TQFilterContext *src, unsigned srcpad, TQFilterContext *dst, unsigned dstpad)
{
    // A pad takes one link at most, so an occupied pad is refused just like an index out of range.
    if (!src || !dst || srcpad >= src->nb_outputs || dstpad >= dst->nb_inputs || src->outputs[srcpad] ||
        dst->inputs[dstpad])
        return TQERROR(EINVAL);
    if (src->output_pads[srcpad].type != dst->input_pads[dstpad].type) {
        tq_log(src, LOG_LEVEL_ERROR, "Media type mismatch between the '%s' filter output pad %u (%s) and the '%s' "
               "filter input pad %u (%s)\n", src->name ? src->name : src->filter->name, srcpad,
               tq_media_type_name(src->output_pads[srcpad].type), dst->name ? dst->name : dst->filter->name,
               dstpad, tq_media_type_name(dst->input_pads[dstpad].type));
        return TQERROR(EINVAL);
    }
    auto *link = static_cast<TQFilterLink *>(tq_mallocz(sizeof(TQFilterLink)));
    if (!link)
        return TQERROR(ENOMEM);
    link->src = src;
    // The link points into the pad arrays, so pads have to be appended before linking: an array
    // that moved while growing would leave these pointers dangling.
    link->srcpad = &src->output_pads[srcpad];
    link->dst = dst;
    link->dstpad = &dst->input_pads[dstpad];
    link->type = src->output_pads[srcpad].type;
    // Format -1 and the 0/1 rationals mark a link that has not been configured;
    // tqfi_outputs_set_eof relies on the zero numerator to skip rescaling.
    link->format = -1;
    link->colorspace = TQCOL_SPC_UNSPECIFIED;
    link->color_range = TQCOL_RANGE_UNSPECIFIED;
    link->alpha_mode = TQALPHA_MODE_UNSPECIFIED;
    link->sample_aspect_ratio = TQRational{0, 1};
    link->time_base = TQRational{0, 1};
    link->frame_rate = TQRational{0, 1};
    // A zeroed field would read as time 0, which is a valid timestamp.
    link->current_pts = NO_TIMESTAMP;
    link->eof_pts = NO_TIMESTAMP;
    src->outputs[srcpad] = link;
    dst->inputs[dstpad] = link;
    return 0;
}

// Copies the stream description but not the running state, such as counters, timestamps, eof and
// closed. After an error dst is partly updated.
int tqfi_link_copy_props(TQFilterLink *dst, const TQFilterLink *src)
{
    dst->format = src->format;
    dst->w = src->w;
    dst->h = src->h;
    dst->sample_aspect_ratio = src->sample_aspect_ratio;
    dst->colorspace = src->colorspace;
    dst->color_range = src->color_range;
    dst->yuv_range = src->yuv_range;
    dst->alpha_mode = src->alpha_mode;
    dst->sample_rate = src->sample_rate;
    dst->time_base = src->time_base;
    dst->frame_rate = src->frame_rate;
    int ret = tq_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret < 0)
        return ret;
    // What dst held is released before the new reference is taken, so configuring it twice does
    // not leak.
    tq_buffer_unref(&dst->hw_frames_ctx);
    if (src->hw_frames_ctx && !(dst->hw_frames_ctx = tq_buffer_ref(src->hw_frames_ctx)))
        return TQERROR(ENOMEM);
    tq_frame_side_data_free(&dst->side_data, &dst->nb_side_data);
    return tq_frame_side_data_clone_list(&dst->side_data, &dst->nb_side_data, src->side_data, src->nb_side_data,
                                         0);
}

// A frame on a disabled timeline filter bypasses it.
static int timeline_disabled(TQFilterContext *dst, TQFilterLink *link, const TQFrame *frame)
{
    // Without an enable expression the filter is on, and the variables need not be filled.
    if (!dst->enable)
        return 0;
    // Time in seconds: pts 50 in a 1/25 time base gives t = 2. A missing pts gives NaN.
    dst->var_values[VAR_T] = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tq_q2d(link->time_base);
    // tqfi_filter_frame has already counted this frame, so subtracting 1 makes the first frame n =
    // 0.
    dst->var_values[VAR_N] = (double)(link->frame_count_in - 1);
    dst->var_values[VAR_POS] = NAN;
    dst->var_values[VAR_W] = link->w;
    dst->var_values[VAR_H] = link->h;
    // Any result of magnitude 0.5 or more enables the filter, negative ones included. NaN also
    // enables it, as the comparison is then false.
    dst->is_disabled = fabs(tq_expr_eval(static_cast<TQExpr *>(dst->enable), dst->var_values, nullptr)) < 0.5;
    return dst->is_disabled;
}

// Delivers one frame to the destination of the link and takes ownership of it. The result is that
// of the whole chain of nested calls, so an error far downstream comes back to the sender.
int tqfi_filter_frame(TQFilterLink *link, TQFrame *frame)
{
    if (link->eof || link->closed) {
        // The destination has been told the stream ended; a late frame is dropped.
        tq_frame_free(&frame);
        return 0;
    }
    // The pending request counts as met once a frame arrives.
    link->frame_wanted = 0;
    link->frame_count_in++;
    link->sample_count_in += frame->nb_samples;
    // Frames without a pts leave the last known time, which tqfi_request_frame uses as the end
    // time.
    if (frame->pts != NO_TIMESTAMP)
        link->current_pts = frame->pts;
    frame->time_base = link->time_base;
    TQFilterContext *dst = link->dst;
    // Commands due by this time run before the frame is handled, and before the enable check, so a
    // command that changes enable already applies to this frame.
    if (dst->command_queue && frame->pts != NO_TIMESTAMP)
        tqfi_filter_run_commands(dst, frame->pts * tq_q2d(link->time_base));
    // The bypass needs a first output; a disabled filter without one falls through to its own
    // callback.
    if (timeline_disabled(dst, link, frame) && dst->nb_outputs > 0 && dst->outputs[0])
        return tqfi_filter_frame(dst->outputs[0], frame);
    if (link->dstpad->filter_frame)
        return link->dstpad->filter_frame(link, frame);
    // A pad without a callback passes the frame unchanged to the first output. With no output to
    // take it, the frame is freed below.
    if (dst->nb_outputs > 0 && dst->outputs[0])
        return tqfi_filter_frame(dst->outputs[0], frame);
    tq_frame_free(&frame);
    return 0;
}

int tqfilter_filter_frame(TQFilterLink *link, TQFrame *frame)
{
    if (!link || !frame) {
        // The frame is consumed even when the link is null, so the caller has the same ownership
        // rule in every case.
        tq_frame_free(&frame);
        return TQERROR(EINVAL);
    }
    return tqfi_filter_frame(link, frame);
}

// Pulls on a link. The source pad's callback answers if there is one; otherwise the request goes
// to the source filter's inputs in turn.
int tqfi_request_frame(TQFilterLink *link)
{
    if (link->eof)
        return ERRTAG_EOF;
    link->frame_wanted = 1;
    if (link->srcpad->request_frame)
        return link->srcpad->request_frame(link);
    TQFilterContext *src = link->src;
    for (unsigned i = 0; i < src->nb_inputs; i++) {
        if (!src->inputs[i] || src->inputs[i]->eof)
            continue;
        int ret = tqfi_request_frame(src->inputs[i]);
        // Only an ended input leads on to the next one. A frame delivered, EAGAIN or an error ends
        // the search at once.
        if (ret != ERRTAG_EOF)
            return ret;
    }
    // Every input has ended; make sure the end reached this link.
    if (!link->eof)
        tqfi_link_set_eof(link, link->current_pts);
    return ERRTAG_EOF;
}

// Unlinked inputs do not count, so a filter with no linked inputs is reported as finished.
int tqfi_inputs_all_eof(const TQFilterContext *ctx)
{
    for (unsigned i = 0; i < ctx->nb_inputs; i++)
        if (ctx->inputs[i] && !ctx->inputs[i]->eof)
            return 0;
    return 1;
}

// Once nothing downstream of ctx takes frames any more, its inputs are closed too, so
// that sources learn that what they are given is no longer wanted.
static void close_upstream_if_done(TQFilterContext *ctx)
{
    // A filter without outputs would pass the loop below as "all done" and have its inputs closed
    // while it still takes frames.
    if (!ctx->nb_outputs)
        return;
    // One open output is enough to keep the inputs open: a filter with two outputs goes on until
    // both have ended or been closed.
    for (unsigned i = 0; i < ctx->nb_outputs; i++)
        if (ctx->outputs[i] && !ctx->outputs[i]->eof && !ctx->outputs[i]->closed)
            return;
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        TQFilterLink *in = ctx->inputs[i];
        if (!in || in->closed)
            continue;
        // Marked before going further up, so that the check on in->src sees this link as done.
        // Links already closed are skipped, which keeps the walk from repeating.
        in->closed = 1;
        close_upstream_if_done(in->src);
    }
}

// Ends every open output, converting pts from tb to each output's own time base. All outputs are
// told even if one fails, and the first error is returned.
int tqfi_outputs_set_eof(TQFilterContext *ctx, int64_t pts, TQRational tb)
{
    int ret = 0;
    for (unsigned i = 0; i < ctx->nb_outputs; i++) {
        TQFilterLink *out = ctx->outputs[i];
        if (!out || out->eof)
            continue;
        // Pts 50 in 1/25 becomes 2000 in 1/1000. An unknown time, or a time base with numerator 0,
        // is passed on unscaled.
        int64_t p = pts == NO_TIMESTAMP || !tb.num || !out->time_base.num ? pts
                                                                           : tq_rescale_q(pts, tb, out->time_base);
        int r = tqfi_link_set_eof(out, p);
        if (r < 0 && ret == 0)
            ret = r;
    }
    return ret;
}

// Marks the end of a link once; later calls return 0 and do not change eof_pts.
int tqfi_link_set_eof(TQFilterLink *link, int64_t pts)
{
    if (link->eof)
        return 0;
    // Must be set before the destination is told: tqfi_inputs_all_eof has to count this link as
    // ended, and a call coming back to it must stop at the check above.
    link->eof = 1;
    link->eof_pts = pts;
    TQFilterContext *dst = link->dst;
    int ret = 0;
    // A filter with its own handler decides when its outputs end. Otherwise they end together with
    // the last input, at that input's time.
    if (dst->filter->on_input_eof)
        ret = dst->filter->on_input_eof(link, pts);
    else if (tqfi_inputs_all_eof(dst))
        ret = tqfi_outputs_set_eof(dst, pts, link->time_base);
    // The producer may now have no open output left, in which case its remaining inputs are closed
    // as well.
    close_upstream_if_done(link->src);
    return ret;
}

// Size comes from the arguments, the other properties from the link, so a filter may ask for a
// size other than link->w by link->h. Returns null on failure.
TQFrame *tqfi_get_video_buffer(TQFilterLink *link, int w, int h)
{
    TQFrame *f = tq_frame_alloc();
    if (!f)
        return nullptr;
    f->format = link->format;
    f->width = w;
    f->height = h;
    f->sample_aspect_ratio = link->sample_aspect_ratio;
    f->colorspace = link->colorspace;
    f->color_range = link->color_range;
    f->alpha_mode = link->alpha_mode;
    // The pool is created on first use and lives until link_free.
    if (!link->frame_pool)
        link->frame_pool = tq_frame_pool_alloc();
    if (!link->frame_pool || tq_frame_pool_get_video(link->frame_pool, f) < 0)
        tq_frame_free(&f);
    return f;
}

// Returns a frame for nb_samples in the link's audio format, or null on failure.
TQFrame *tqfi_get_audio_buffer(TQFilterLink *link, int nb_samples)
{
    TQFrame *f = tq_frame_alloc();
    if (!f)
        return nullptr;
    f->format = link->format;
    f->nb_samples = nb_samples;
    f->sample_rate = link->sample_rate;
    if (tq_channel_layout_copy(&f->ch_layout, &link->ch_layout) < 0) {
        tq_frame_free(&f);
        return f;
    }
    // Buffers come from the link's pool, uncleared: every filter writes the samples it asks for.
    const int planes = tq_sample_fmt_is_planar(f->format) ? f->ch_layout.nb_channels : 1;
    // More planes than the frame's fixed pointer array holds bypass the pool and get a buffer of
    // their own. Interleaved audio has one plane and does not take this path.
    if (planes > TQ_NUM_DATA_POINTERS) {
        if (tq_frame_get_buffer(f, 0) < 0)
            tq_frame_free(&f);
        return f;
    }
    if (!link->frame_pool)
        link->frame_pool = tq_frame_pool_alloc();
    if (!link->frame_pool || tq_frame_pool_get_audio(link->frame_pool, f) < 0)
        tq_frame_free(&f);
    return f;
}

// Planar audio has one plane per channel; interleaved audio has all of them in plane 0. In stereo
// S16, sample 10 of channel 1 lies at (10 * 2 + 1) * 2 = 42 bytes. The cast to size_t comes before
// the multiplication, so large offsets do not overflow int.
static uint8_t *sample_ptr(const TQFrame *f, int fmt, int channels, int ch, int i)
{
    int bps = tq_get_bytes_per_sample(fmt);
    if (tq_sample_fmt_is_planar(fmt))
        return f->extended_data[ch] + (size_t)i * bps;
    return f->extended_data[0] + ((size_t)i * channels + ch) * bps;
}

// Reads one sample as a double, integer formats being scaled to -1.0 up to just below 1.0. There
// is no bounds check on ch or i.
double tqfi_sample_get(const TQFrame *f, int fmt, int channels, int ch, int i)
{
    const uint8_t *p = sample_ptr(f, fmt, channels, ch, i);
    switch (tq_get_packed_sample_fmt(fmt)) {
    // Unsigned 8-bit audio is silent at 128: 0 gives -1.0 and 255 gives 0.9921875.
    case TQ_SAMPLE_FMT_U8: return (*p - 128) / 128.0;
    // memcpy reads the value without needing an aligned pointer or breaking the aliasing rules.
    case TQ_SAMPLE_FMT_S16: { int16_t v; memcpy(&v, p, 2); return v / 32768.0; }
    case TQ_SAMPLE_FMT_S32: { int32_t v; memcpy(&v, p, 4); return v / 2147483648.0; }
    case TQ_SAMPLE_FMT_S64: { int64_t v; memcpy(&v, p, 8); return (double)v / 9223372036854775808.0; }
    case TQ_SAMPLE_FMT_FLT: { float v; memcpy(&v, p, 4); return v; }
    case TQ_SAMPLE_FMT_DBL: { double v; memcpy(&v, p, 8); return v; }
    default: return 0;
    }
}

// Inverse of tqfi_sample_get: integer formats are clipped to their range, while float and double
// are stored as they are and may exceed 1.0.
void tqfi_sample_set(TQFrame *f, int fmt, int channels, int ch, int i, double v)
{
    uint8_t *p = sample_ptr(f, fmt, channels, ch, i);
    // Scales and rounds first, then clips: for S16 a value of 1.0 becomes 32768 and is stored as
    // 32767, while -1.0 fits exactly as -32768.
    auto clipped = [v](double scale, double lo, double hi) { return tq_clip(std::lrint(v * scale) * 1.0, lo, hi); };
    switch (tq_get_packed_sample_fmt(fmt)) {
    case TQ_SAMPLE_FMT_U8: *p = (uint8_t)(clipped(128, -128, 127) + 128); break;
    case TQ_SAMPLE_FMT_S16: { int16_t s = (int16_t)clipped(32768, -32768, 32767); memcpy(p, &s, 2); break; }
    case TQ_SAMPLE_FMT_S32: {
        // The rounded value is clipped while still 64 bits wide, since 1.0 gives 2147483648, one
        // more than int32_t holds.
        int32_t s = (int32_t)tq_clip(std::llrint(v * 2147483648.0), (long long)INT32_MIN, (long long)INT32_MAX);
        memcpy(p, &s, 4);
        break;
    }
    case TQ_SAMPLE_FMT_S64: {
        // Clipped before scaling, because 1.0 times 2^63 does not fit int64_t. The upper bound is
        // the largest double below 1.0 and gives 2^63 - 1024.
        double d = tq_clip(v, -1.0, 1.0 - 1.0 / 9007199254740992.0);
        int64_t s = (int64_t)(d * 9223372036854775808.0);
        memcpy(p, &s, 8);
        break;
    }
    case TQ_SAMPLE_FMT_FLT: { float s = (float)v; memcpy(p, &s, 4); break; }
    case TQ_SAMPLE_FMT_DBL: memcpy(p, &v, 8); break;
    default: break;
    }
}

// Applies a command to the enable expression or to a runtime option, then offers it to the
// filter's own handler as well.
int tqfilter_process_command(TQFilterContext *ctx, const char *cmd, const char *arg, char *res, int res_len,
                             int flags)
{
    if (!ctx || !cmd)
        return TQERROR(EINVAL);
    // The reply starts empty, so the caller can read it even if no handler writes to it.
    if (res && res_len > 0)
        res[0] = 0;
    int handled = 0;
    if (!strcmp(cmd, "enable") && (ctx->filter->flags & TQFILTER_FLAG_SUPPORT_TIMELINE)) {
        int ret = set_enable_expr(ctx, arg ? arg : "");
        if (ret < 0)
            return ret;
        handled = 1;
    } else if (ctx->priv && ctx->filter->priv_class) {
        // Only options flagged as runtime parameters are found here, so others cannot be changed
        // in this way once the filter runs.
        const TQOption *o = tq_opt_find(ctx->priv, cmd, nullptr, TQ_OPT_FLAG_RUNTIME_PARAM, 0);
        if (o) {
            int ret = tq_opt_set(ctx->priv, cmd, arg ? arg : "", 0);
            if (ret < 0)
                return ret;
            handled = 1;
        }
    }
    if (ctx->filter->process_command) {
        int ret = ctx->filter->process_command(ctx, cmd, arg, res, res_len, flags);
        // ENOSYS from the handler means that it does not know the command, which is no error if an
        // option already took it. Any other result is returned as it is.
        if (ret != TQERROR(ENOSYS) || !handled)
            return ret;
    }
    return handled ? 0 : TQERROR(ENOSYS);
}
