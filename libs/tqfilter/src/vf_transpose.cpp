// "transpose": turns the picture by 90 degrees, optionally mirrored.
#include <cerrno>
#include <cstring>

#include "convert_filters.h"
#include "internal.h"
#include "video_geometry.h"

// Turns video frames by 90 degrees, with or without a mirror, by copying each pixel as a block of
// whole bytes. Negotiation first settles on a format whose pixels can be moved this way.
// Configuring the output then swaps the sides of the link and decides once whether frames pass
// through, and the frame handler reads that decision, so configuration must come before the first
// frame. For each output position the handler works out the matching input position from the
// direction, plane by plane.
enum { CCLOCK_FLIP, CLOCK, CCLOCK, CLOCK_FLIP };
enum { PASS_NONE, PASS_PORTRAIT, PASS_LANDSCAPE };

struct TransposeFilter {
    const TQClass *cls;
    int dir, passthrough;
    int pass;  // frames go through unchanged
};

#define OFFSET(x) offsetof(TransposeFilter, x)
static const TQOption transpose_options[] = {
    {"dir", "set transpose direction", OFFSET(dir), TQ_OPT_TYPE_INT, {.i64 = CCLOCK_FLIP}, 0, 7, FLAGS_V, "dir"},
    {"cclock_flip", "rotate counter-clockwise with vertical flip", 0, TQ_OPT_TYPE_CONST, {.i64 = CCLOCK_FLIP}, 0, 0, FLAGS_V, "dir"},
    {"clock", "rotate clockwise", 0, TQ_OPT_TYPE_CONST, {.i64 = CLOCK}, 0, 0, FLAGS_V, "dir"},
    {"cclock", "rotate counter-clockwise", 0, TQ_OPT_TYPE_CONST, {.i64 = CCLOCK}, 0, 0, FLAGS_V, "dir"},
    {"clock_flip", "rotate clockwise with vertical flip", 0, TQ_OPT_TYPE_CONST, {.i64 = CLOCK_FLIP}, 0, 0, FLAGS_V, "dir"},
    {"passthrough", "do not apply transposition if the input matches the specified geometry", OFFSET(passthrough),
     TQ_OPT_TYPE_INT, {.i64 = PASS_NONE}, 0, 2, FLAGS_V, "passthrough"},
    {"none", "always apply transposition", 0, TQ_OPT_TYPE_CONST, {.i64 = PASS_NONE}, 0, 0, FLAGS_V, "passthrough"},
    {"portrait", "preserve portrait geometry", 0, TQ_OPT_TYPE_CONST, {.i64 = PASS_PORTRAIT}, 0, 0, FLAGS_V, "passthrough"},
    {"landscape", "preserve landscape geometry", 0, TQ_OPT_TYPE_CONST, {.i64 = PASS_LANDSCAPE}, 0, 0, FLAGS_V, "passthrough"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(transpose);

// Returns 1 when the input format can be used as it is, or 0 after writing the format it needs
// into want.
static int transpose_negotiate(TQFilterContext *, int, const TQFilterLink *in, TQFilterLink *want)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    // Chroma planes swap their sides too, so subsampling must be the same both ways.
    if (video_format_is_movable(in->format) && d->log2_chroma_w == d->log2_chroma_h)
        return 1;
    // Unequal chroma shifts end up here too: 4:2:2 has shifts 1 and 0, and 4:4:4 takes it without
    // losing chroma samples.
    want->format = (d->flags & TQ_PIX_FMT_FLAG_BITSTREAM) ? TQ_PIX_FMT_GRAY8 : TQ_PIX_FMT_YUV444P;
    return 0;
}

static int transpose_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<TransposeFilter *>(ctx->priv);
    const TQFilterLink *in = ctx->inputs[0];
    // A square picture counts as both portrait and landscape, so either setting lets it through.
    s->pass = (s->passthrough == PASS_PORTRAIT && in->h >= in->w) ||
              (s->passthrough == PASS_LANDSCAPE && in->w >= in->h);
    if (s->pass)
        return 0;
    outlink->w = in->h;
    outlink->h = in->w;
    // A pixel's sides swap with the picture's, so 4:3 becomes 3:4. A zero numerator is not
    // inverted, as it would become a zero denominator.
    if (in->sample_aspect_ratio.num)
        outlink->sample_aspect_ratio = TQRational{in->sample_aspect_ratio.den, in->sample_aspect_ratio.num};
    return 0;
}

static int transpose_filter_frame(TQFilterLink *inlink, TQFrame *in)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<TransposeFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    if (s->pass)
        return tqfi_filter_frame(outlink, in);
    TQFrame *out = tqfi_get_video_buffer(outlink, outlink->w, outlink->h);
    int ret = out ? tq_frame_copy_props(out, in) : TQERROR(ENOMEM);
    if (ret < 0) {
        tq_frame_free(&in);
        tq_frame_free(&out);
        return ret;
    }
    // Set after the property copy, so that the turned geometry of the link has the last word.
    out->width = outlink->w;
    out->height = outlink->h;
    out->sample_aspect_ratio = outlink->sample_aspect_ratio;
    // The option accepts 0 to 7, and the mask folds 4 to 7 onto the four directions: 5 & 3 is 1,
    // CLOCK.
    int dir = s->dir & 3;
    PlaneGeometry pl[4];
    int n = video_planes(in->format, in->width, in->height, pl);
    for (int p = 0; p < n; p++) {
        int iw = pl[p].w, ih = pl[p].h, step = pl[p].step;
        for (int y = 0; y < iw; y++) {  // output rows = input columns
            uint8_t *dst = out->data[p] + (ptrdiff_t)y * out->linesize[p];
            for (int x = 0; x < ih; x++) {
                // For CLOCK, output (0, 0) of a 4x2 picture reads sx = 0, sy = 1, the bottom-left
                // input pixel. CCLOCK starts from the top-right, CLOCK_FLIP from the bottom-right
                // and CCLOCK_FLIP from the top-left.
                int sx = (dir == CLOCK || dir == CLOCK_FLIP) ? (dir == CLOCK_FLIP ? iw - 1 - y : y) : (dir == CCLOCK ? iw - 1 - y : y);
                int sy = (dir == CLOCK || dir == CLOCK_FLIP) ? ih - 1 - x : x;
                memcpy(dst + (ptrdiff_t)x * step, in->data[p] + (ptrdiff_t)sy * in->linesize[p] + (ptrdiff_t)sx * step, step);
            }
        }
    }
    // The loop moved only palette indices, so the 256 four-byte entries must follow for them to
    // keep their colours.
    if (tq_pix_fmt_desc_get(in->format)->flags & TQ_PIX_FMT_FLAG_PAL)
        memcpy(out->data[1], in->data[1], 256 * 4);
    tq_frame_free(&in);
    return tqfi_filter_frame(outlink, out);
}

static const TQFilterPad transpose_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, transpose_filter_frame, nullptr, nullptr}};
static const TQFilterPad transpose_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, transpose_config_output}};

const TQFilter tq_vf_transpose = {
    "transpose", "Transpose input video.", transpose_inputs, transpose_outputs, 1, 1, &transpose_class, 0,
    sizeof(TransposeFilter), nullptr, nullptr, transpose_negotiate, nullptr, nullptr,
};
