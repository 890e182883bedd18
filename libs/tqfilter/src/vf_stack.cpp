// "xstack", "hstack" and "vstack": place several inputs of one format side by side on one
// canvas. Output frame n takes frame n of every input; an input that has ended shows its
// last frame until the others end (or, with "shortest", the output ends with it).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "convert_filters.h"
#include "internal.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "video_blend.h"
#include "video_geometry.h"

enum { STACK_X, STACK_H, STACK_V };

struct StackFilter {
    const TQClass *cls;
    int nb_inputs;
    char *layout;
    int shortest;
    char *fill;
    int kind;
    std::vector<std::deque<TQFrame *>> *queues;
    std::vector<TQFrame *> *last;
    std::vector<int> *xs, *ys;
    bool use_fill;
    DrawColor fill_color;
    int ended;
};

#define OFFSET(x) offsetof(StackFilter, x)
static const TQOption xstack_options[] = {
    {"inputs", "set number of inputs", OFFSET(nb_inputs), TQ_OPT_TYPE_INT, {.i64 = 2}, 2, 1024, FLAGS_V, nullptr},
    {"layout", "set custom layout", OFFSET(layout), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, FLAGS_V, nullptr},
    {"shortest", "force termination when the shortest input terminates", OFFSET(shortest), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS_V, nullptr},
    {"fill", "set the color for unused pixels", OFFSET(fill), TQ_OPT_TYPE_STRING, {.str = "none"}, 0, 0, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption hstack_options[] = {
    {"inputs", "set number of inputs", OFFSET(nb_inputs), TQ_OPT_TYPE_INT, {.i64 = 2}, 2, 1024, FLAGS_V, nullptr},
    {"shortest", "force termination when the shortest input terminates", OFFSET(shortest), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#define vstack_options hstack_options
TQFILTER_DEFINE_CLASS(xstack);
TQFILTER_DEFINE_CLASS(hstack);
TQFILTER_DEFINE_CLASS(vstack);

static int stack_filter_frame(TQFilterLink *inlink, TQFrame *frame);

static int stack_init_kind(TQFilterContext *ctx, int kind)
{
    auto *s = static_cast<StackFilter *>(ctx->priv);
    s->kind = kind;
    s->queues = new std::vector<std::deque<TQFrame *>>(s->nb_inputs);
    s->last = new std::vector<TQFrame *>(s->nb_inputs, nullptr);
    s->xs = new std::vector<int>(s->nb_inputs);
    s->ys = new std::vector<int>(s->nb_inputs);
    for (int i = 0; i < s->nb_inputs; i++) {
        TQFilterPad pad{nullptr, TQMEDIA_TYPE_VIDEO, stack_filter_frame, nullptr, nullptr};
        std::string name = "input" + std::to_string(i);
        int ret = tqfi_append_inpad(ctx, &pad, name.c_str());
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int xstack_init(TQFilterContext *ctx) { return stack_init_kind(ctx, STACK_X); }
static int hstack_init(TQFilterContext *ctx) { return stack_init_kind(ctx, STACK_H); }
static int vstack_init(TQFilterContext *ctx) { return stack_init_kind(ctx, STACK_V); }

static void stack_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<StackFilter *>(ctx->priv);
    if (s->queues)
        for (auto &q : *s->queues)
            for (TQFrame *f : q)
                tq_frame_free(&f);
    if (s->last)
        for (TQFrame *&f : *s->last)
            tq_frame_free(&f);
    delete s->queues;
    delete s->last;
    delete s->xs;
    delete s->ys;
}

static int stack_negotiate(TQFilterContext *ctx, int pad, const TQFilterLink *in, TQFilterLink *want)
{
    int ref = pad == 0 ? in->format : ctx->inputs[0]->format;
    int fmt = video_movable_format(ref);
    if (pad == 0 && fmt == in->format)
        return 1;
    if (pad > 0 && in->format == ref)
        return 1;
    want->format = fmt;
    return 0;
}

// One coordinate of a layout item: terms joined by '+', each a number or w<i>/h<i>.
static int layout_value(TQFilterContext *ctx, const char *text, int n, int *out)
{
    int sum = 0;
    const char *p = text;
    while (*p) {
        char *end;
        if (*p == 'w' || *p == 'h') {
            long i = strtol(p + 1, &end, 10);
            if (end == p + 1 || i < 0 || i >= n || i >= (int)ctx->nb_inputs)
                return TQERROR(EINVAL);
            sum += *p == 'w' ? ctx->inputs[i]->w : ctx->inputs[i]->h;
        } else {
            long v = strtol(p, &end, 10);
            if (end == p || v < 0)
                return TQERROR(EINVAL);
            sum += (int)v;
        }
        p = end;
        if (*p == '+')
            p++;
        else if (*p)
            return TQERROR(EINVAL);
    }
    *out = sum;
    return 0;
}

static int parse_layout(TQFilterContext *ctx, StackFilter *s)
{
    std::string text = s->layout ? s->layout : "";
    if (text.empty()) {
        if (s->nb_inputs != 2) {
            tq_log(ctx, LOG_LEVEL_ERROR, "No layout specified.\n");
            return TQERROR(EINVAL);
        }
        text = "0_0|w0_0";
    }
    size_t start = 0;
    for (int i = 0; i < s->nb_inputs; i++) {
        size_t bar = text.find('|', start);
        std::string item = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        size_t us = item.find('_');
        if (item.empty() || us == std::string::npos ||
            layout_value(ctx, item.substr(0, us).c_str(), s->nb_inputs, &(*s->xs)[i]) < 0 ||
            layout_value(ctx, item.substr(us + 1).c_str(), s->nb_inputs, &(*s->ys)[i]) < 0) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Failed to parse layout item %d of '%s'\n", i, text.c_str());
            return TQERROR(EINVAL);
        }
        if (bar == std::string::npos && i + 1 < s->nb_inputs) {
            tq_log(ctx, LOG_LEVEL_ERROR, "The layout names fewer positions than the %d inputs\n", s->nb_inputs);
            return TQERROR(EINVAL);
        }
        start = bar + 1;
    }
    return 0;
}

static int stack_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<StackFilter *>(ctx->priv);
    int ret;
    if (s->kind == STACK_X) {
        if ((ret = parse_layout(ctx, s)) < 0)
            return ret;
    } else {
        int pos = 0;
        for (int i = 0; i < s->nb_inputs; i++) {
            const TQFilterLink *in = ctx->inputs[i];
            if ((s->kind == STACK_H ? in->h != ctx->inputs[0]->h : in->w != ctx->inputs[0]->w)) {
                tq_log(ctx, LOG_LEVEL_ERROR, "Input %d %s (%d) does not match input 0 %s (%d)\n", i,
                       s->kind == STACK_H ? "height" : "width", s->kind == STACK_H ? in->h : in->w,
                       s->kind == STACK_H ? "height" : "width", s->kind == STACK_H ? ctx->inputs[0]->h : ctx->inputs[0]->w);
                return TQERROR(EINVAL);
            }
            (*s->xs)[i] = s->kind == STACK_H ? pos : 0;
            (*s->ys)[i] = s->kind == STACK_V ? pos : 0;
            pos += s->kind == STACK_H ? in->w : in->h;
        }
    }
    int w = 0, h = 0;
    for (int i = 0; i < s->nb_inputs; i++) {
        w = std::max(w, (*s->xs)[i] + ctx->inputs[i]->w);
        h = std::max(h, (*s->ys)[i] + ctx->inputs[i]->h);
    }
    outlink->w = w;
    outlink->h = h;
    outlink->time_base = ctx->inputs[0]->time_base;
    outlink->frame_rate = ctx->inputs[0]->frame_rate;
    // Parts of the canvas no input covers are always filled ("none" means black), so
    // that no stale memory reaches the output.
    uint8_t rgba[4] = {0, 0, 0, 255};
    if (s->fill && strcmp(s->fill, "none") && (ret = tq_parse_color(rgba, s->fill, -1, ctx)) < 0)
        return ret;
    draw_color_init(&s->fill_color, outlink->format, rgba, outlink->color_range == TQCOL_RANGE_JPEG);
    s->fill_color.alpha = 255;
    s->use_fill = true;
    return 0;
}

static bool input_done(TQFilterContext *ctx, StackFilter *s, int i)
{
    return ctx->inputs[i]->eof && (*s->queues)[i].empty();
}

// Builds output frames while every input has one (or has ended with a last frame).
static int stack_process(TQFilterContext *ctx)
{
    auto *s = static_cast<StackFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    while (!s->ended) {
        bool all_done = true, any_done = false, ready = true;
        for (int i = 0; i < s->nb_inputs; i++) {
            bool done = input_done(ctx, s, i);
            all_done &= done;
            any_done |= done;
            if (!done && (*s->queues)[i].empty())
                ready = false;
            if (done && !(*s->last)[i])
                ready = false;
        }
        if (all_done || (s->shortest && any_done)) {
            s->ended = 1;
            return tqfi_link_set_eof(outlink, NO_TIMESTAMP);
        }
        if (!ready)
            return 0;
        TQFrame *out = tqfi_get_video_buffer(outlink, outlink->w, outlink->h);
        if (!out)
            return TQERROR(ENOMEM);
        for (int i = 0; i < s->nb_inputs; i++) {
            auto &q = (*s->queues)[i];
            if (!q.empty()) {
                tq_frame_free(&(*s->last)[i]);
                (*s->last)[i] = q.front();
                q.pop_front();
            }
        }
        tq_frame_copy_props(out, (*s->last)[0]);
        out->width = outlink->w;
        out->height = outlink->h;
        if (s->use_fill)
            draw_fill_rect(out, 0, 0, out->width, out->height, &s->fill_color);
        for (int i = 0; i < s->nb_inputs; i++) {
            const TQFrame *f = (*s->last)[i];
            PlaneGeometry pl[4];
            int n = video_planes(f->format, f->width, f->height, pl);
            for (int p = 0; p < n; p++)
                for (int y = 0; y < pl[p].h; y++)
                    memcpy(out->data[p] + (ptrdiff_t)(((*s->ys)[i] >> pl[p].log2_h) + y) * out->linesize[p] +
                               (ptrdiff_t)((*s->xs)[i] >> pl[p].log2_w) * pl[p].step,
                           f->data[p] + (ptrdiff_t)y * f->linesize[p], (size_t)pl[p].w * pl[p].step);
        }
        int ret = tqfi_filter_frame(outlink, out);
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int stack_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<StackFilter *>(ctx->priv);
    unsigned i = (unsigned)(inlink->dstpad - ctx->input_pads);
    if (s->ended) {
        tq_frame_free(&frame);
        return 0;
    }
    (*s->queues)[i].push_back(frame);
    return stack_process(ctx);
}

static int stack_on_eof(TQFilterLink *inlink, int64_t) { return stack_process(inlink->dst); }

// Asks the inputs still running that have nothing queued.
static int stack_request_frame(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<StackFilter *>(ctx->priv);
    for (int i = 0; i < s->nb_inputs && !s->ended; i++) {
        if (ctx->inputs[i]->eof || !(*s->queues)[i].empty())
            continue;
        int ret = tqfi_request_frame(ctx->inputs[i]);
        if (ret < 0 && ret != ERRTAG_EOF)
            return ret;
        if (ret == ERRTAG_EOF && (ret = stack_process(ctx)) < 0)
            return ret;
        return s->ended ? ERRTAG_EOF : 0;
    }
    int ret = stack_process(ctx);
    return ret < 0 ? ret : s->ended ? ERRTAG_EOF : 0;
}

static const TQFilterPad stack_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, stack_request_frame, stack_config_output}};

const TQFilter tq_vf_xstack = {
    "xstack", "Stack video inputs into custom layout.", nullptr, stack_outputs, 0, 1, &xstack_class,
    TQFILTER_FLAG_DYNAMIC_INPUTS, sizeof(StackFilter), xstack_init, stack_uninit, stack_negotiate, stack_on_eof, nullptr,
};
const TQFilter tq_vf_hstack = {
    "hstack", "Stack video inputs horizontally.", nullptr, stack_outputs, 0, 1, &hstack_class,
    TQFILTER_FLAG_DYNAMIC_INPUTS, sizeof(StackFilter), hstack_init, stack_uninit, stack_negotiate, stack_on_eof, nullptr,
};
const TQFilter tq_vf_vstack = {
    "vstack", "Stack video inputs vertically.", nullptr, stack_outputs, 0, 1, &vstack_class,
    TQFILTER_FLAG_DYNAMIC_INPUTS, sizeof(StackFilter), vstack_init, stack_uninit, stack_negotiate, stack_on_eof, nullptr,
};
