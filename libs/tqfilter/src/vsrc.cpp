// Video sources without inputs: "color", "testsrc" (a moving test pattern) and "nullsrc".
#include <cerrno>
#include <climits>
#include <cmath>
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "tqutil/mathematics.h"
#include "tqutil/pixdesc.h"

// Makes video frames from nothing but options and a frame counter. The options fill this context,
// and init checks it and turns the duration into a number of frames. Configuring the output then
// sets the link's geometry, timing and format. After that, each request takes a zeroed, numbered
// frame, paints it where the source has something to paint, and sends it on. When no frame comes
// back, the same counter tells the normal end from a failed allocation.
struct VideoSourceContext {
    const TQClass *cls;
    uint8_t color_rgba[4];
    // h has no option of its own: the size option is given the offset of w and fills both, so the
    // two must stay adjacent and in this order.
    int w, h;
    TQRational frame_rate;
    int64_t duration;  // microseconds; negative: no end
    TQRational sar;
    int64_t pts;       // next frame number
    int64_t max_pts;   // frames to make; INT64_MAX without end
};

#define OFFSET(x) offsetof(VideoSourceContext, x)
// Each long name and its short form share one offset, so they set the same field and must carry
// the same default.
#define COMMON_OPTIONS                                                                                            \
    {"size", "set video size", OFFSET(w), TQ_OPT_TYPE_IMAGE_SIZE, {.str = "320x240"}, 0, INT_MAX, FLAGS_V, nullptr}, \
    {"s", "set video size", OFFSET(w), TQ_OPT_TYPE_IMAGE_SIZE, {.str = "320x240"}, 0, INT_MAX, FLAGS_V, nullptr},    \
    {"rate", "set video rate", OFFSET(frame_rate), TQ_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, FLAGS_V,       \
     nullptr},                                                                                                    \
    {"r", "set video rate", OFFSET(frame_rate), TQ_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, FLAGS_V, nullptr}, \
    {"duration", "set video duration", OFFSET(duration), TQ_OPT_TYPE_DURATION, {.i64 = -1}, -1, (double)INT64_MAX,  \
     FLAGS_V, nullptr},                                                                                           \
    {"d", "set video duration", OFFSET(duration), TQ_OPT_TYPE_DURATION, {.i64 = -1}, -1, (double)INT64_MAX, FLAGS_V, \
     nullptr},                                                                                                    \
    {"sar", "set video sample aspect ratio", OFFSET(sar), TQ_OPT_TYPE_RATIONAL, {.dbl = 1}, 0, INT_MAX, FLAGS_V,    \
     nullptr}

static const TQOption color_options[] = {
    {"color", "set color", OFFSET(color_rgba), TQ_OPT_TYPE_COLOR, {.str = "black"}, 0, 0, FLAGS_VR, nullptr},
    {"c", "set color", OFFSET(color_rgba), TQ_OPT_TYPE_COLOR, {.str = "black"}, 0, 0, FLAGS_VR, nullptr},
    COMMON_OPTIONS,
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption testsrc_options[] = {
    COMMON_OPTIONS,
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption nullsrc_options[] = {
    COMMON_OPTIONS,
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(color);
TQFILTER_DEFINE_CLASS(testsrc);
TQFILTER_DEFINE_CLASS(nullsrc);

static int source_init(TQFilterContext *ctx)
{
    auto *s = static_cast<VideoSourceContext *>(ctx->priv);
    // Both parts of the rate must be positive because the rate is inverted below and again for the
    // link's time base.
    if (s->w <= 0 || s->h <= 0 || s->frame_rate.num <= 0 || s->frame_rate.den <= 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid size or rate\n");
        return TQERROR(EINVAL);
    }
    // Rounding up keeps a partly covered last frame: 0.1 seconds at 25 frames a second is 2.5, so
    // 3 frames are made. A duration of zero makes none, and the first request already reports the
    // end.
    s->max_pts = s->duration < 0 ? INT64_MAX
                                 : tq_rescale_q_rnd(s->duration, TQ_TIME_BASE_Q, tq_inv_q(s->frame_rate), TQ_ROUND_UP);
    return 0;
}

// 8-bit formats whose components can be written directly from the descriptor.
static int fillable_format(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    if (!d || (d->flags & (TQ_PIX_FMT_FLAG_PAL | TQ_PIX_FMT_FLAG_BITSTREAM | TQ_PIX_FMT_FLAG_HWACCEL |
                           TQ_PIX_FMT_FLAG_FLOAT)))
        return 0;
    // The fill writes one whole byte per component, so any other depth or a shifted value would
    // come out wrong.
    for (int c = 0; c < d->nb_components; c++)
        if (d->comp[c].depth != 8 || d->comp[c].shift)
            return 0;
    return 1;
}

static int full_range(int fmt)
{
    // Full-range YUV is recognised by its name alone, for example yuvj420p. A format without a
    // name counts as limited range.
    const char *n = tq_get_pix_fmt_name(fmt);
    return n && !strncmp(n, "yuvj", 4);
}

// When the next filter would need another format that this source can write, write that.
static void adopt_downstream_format(TQFilterLink *out)
{
    TQFilterContext *dst = out->dst;
    // A filter without this callback states no wish, so the default format stays.
    if (!dst->filter->negotiate)
        return;
    // The question is asked on a scratch link, so whatever the callback writes cannot disturb the
    // real one. Only the format is taken over, and only when the callback returned 0 and the fill
    // can write that format.
    TQFilterLink want{};
    if (tqfi_link_copy_props(&want, out) >= 0 &&
        dst->filter->negotiate(dst, (int)(out->dstpad - dst->input_pads), out, &want) == 0 &&
        want.format != out->format && fillable_format(want.format))
        out->format = want.format;
    // The scratch link's layout and side data are released whatever the answer was, even when the
    // copy failed.
    tq_channel_layout_uninit(&want.ch_layout);
    tq_frame_side_data_free(&want.side_data, &want.nb_side_data);
}

static void set_link_format(TQFilterLink *out, int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    out->format = fmt;
    // This must agree with color_components, which picks its formula with the same test; otherwise
    // the receiver would read the values in the wrong range.
    out->color_range = (d->flags & TQ_PIX_FMT_FLAG_RGB) || full_range(fmt) ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
    out->colorspace = (d->flags & TQ_PIX_FMT_FLAG_RGB) ? TQCOL_SPC_RGB : TQCOL_SPC_BT470BG;
}

static int source_config_props(TQFilterLink *out, int default_fmt, int may_adopt)
{
    auto *s = static_cast<VideoSourceContext *>(out->src->priv);
    out->w = s->w;
    out->h = s->h;
    out->sample_aspect_ratio = s->sar;
    out->frame_rate = s->frame_rate;
    // One tick is one frame: at 25 frames a second the time base is 1/25, so frame number n can
    // serve directly as the timestamp.
    out->time_base = tq_inv_q(s->frame_rate);
    out->format = default_fmt;
    // Runs after the fields above are set, because the next filter is asked with a copy of this
    // link.
    if (may_adopt)
        adopt_downstream_format(out);
    // Comes last so that range and colour space follow the format finally chosen, not the default.
    set_link_format(out, out->format);
    return 0;
}

static int color_config_props(TQFilterLink *out) { return source_config_props(out, TQ_PIX_FMT_YUV420P, 1); }
// The pattern is written as packed three-byte pixels, so this source keeps RGB24 and does not
// adopt another format.
static int testsrc_config_props(TQFilterLink *out) { return source_config_props(out, TQ_PIX_FMT_RGB24, 0); }
static int nullsrc_config_props(TQFilterLink *out) { return source_config_props(out, TQ_PIX_FMT_YUV420P, 1); }

// The colour as component values in the link's format (Y, U, V, A or R, G, B, A order).
static void color_components(const TQFilterLink *out, const uint8_t rgba[4], uint8_t v[4])
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(out->format);
    double r = rgba[0], g = rgba[1], b = rgba[2];
    // No reordering is needed for layouts such as BGR, since the fill places each component by its
    // descriptor offset.
    if (d->flags & TQ_PIX_FMT_FLAG_RGB) {
        memcpy(v, rgba, 4);
        return;
    }
    double y, u, w;
    if (full_range(out->format)) {
        y = 0.299 * r + 0.587 * g + 0.114 * b;
        u = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
        w = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
    } else {
        // The three weights add up to 219, so white gives 235 and black 16. The full-range branch
        // spreads the same colours over 0 to 255.
        y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
        u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
        w = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
    }
    // Rounding can leave the byte range: full-range blue gives U = 128 + 127.5 = 255.5, which
    // rounds to 256 and would wrap to 0 without the clip.
    v[0] = (uint8_t)tq_clip(lrint(y), 0L, 255L);
    v[1] = (uint8_t)tq_clip(lrint(u), 0L, 255L);
    v[2] = (uint8_t)tq_clip(lrint(w), 0L, 255L);
    v[3] = rgba[3];
    if (d->nb_components <= 2)
        v[1] = rgba[3];  // gray with alpha: Y then A
}

// Writes component value v[c] into the rectangle [x0, x1) x [y0, y1) of every component.
static void fill_rect(TQFrame *f, const uint8_t v[4], int x0, int y0, int x1, int y1)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    // Needs more than two components, because in grey with alpha component 1 is alpha and has full
    // size.
    const int chroma_comps = !(d->flags & TQ_PIX_FMT_FLAG_RGB) && d->nb_components > 2;
    for (int c = 0; c < d->nb_components; c++) {
        const TQComponentDescriptor &cd = d->comp[c];
        int sub = chroma_comps && (c == 1 || c == 2);
        int sx = sub ? d->log2_chroma_w : 0, sy = sub ? d->log2_chroma_h : 0;
        // Start rounds down and end rounds up, so a picture 5 wide fills 3 chroma columns and its
        // last column is not left at zero.
        int cx0 = x0 >> sx, cx1 = -((-x1) >> sx), cy0 = y0 >> sy, cy1 = -((-y1) >> sy);
        for (int y = cy0; y < cy1; y++) {
            uint8_t *row = f->data[cd.plane] + (ptrdiff_t)y * f->linesize[cd.plane] + cd.offset;
            for (int x = cx0; x < cx1; x++)
                row[(ptrdiff_t)x * cd.step] = v[c];
        }
    }
}

static TQFrame *new_source_frame(TQFilterLink *out)
{
    auto *s = static_cast<VideoSourceContext *>(out->src->priv);
    // Tested before allocating, and the counter moves only after success. A failed allocation
    // therefore uses up no frame number, and end_or_fail can rely on the counter.
    if (s->pts >= s->max_pts)
        return nullptr;
    TQFrame *f = tqfi_get_video_buffer(out, out->w, out->h);
    if (!f)
        return nullptr;
    // Clears whole buffers, row padding included. For nullsrc these zero bytes are the finished
    // picture; the other sources paint over them.
    for (int p = 0; p < TQ_NUM_DATA_POINTERS && f->buf[p]; p++)
        memset(f->buf[p]->data, 0, f->buf[p]->size);
    f->pts = s->pts++;
    f->duration = 1;
    f->flags |= TQ_FRAME_FLAG_KEY;
    f->pict_type = TQ_PICTURE_TYPE_I;
    return f;
}

static int end_or_fail(TQFilterLink *out)
{
    auto *s = static_cast<VideoSourceContext *>(out->src->priv);
    if (s->pts >= s->max_pts) {
        // The end is stamped one past the last frame: after frames 0, 1 and 2 it is 3, which is
        // where frame 2 stops.
        tqfi_link_set_eof(out, s->pts);
        return ERRTAG_EOF;
    }
    return TQERROR(ENOMEM);
}

static int color_request_frame(TQFilterLink *out)
{
    auto *s = static_cast<VideoSourceContext *>(out->src->priv);
    TQFrame *f = new_source_frame(out);
    if (!f)
        return end_or_fail(out);
    uint8_t v[4];
    // Converted again for every frame, so a change of color_rgba shows in the next one.
    color_components(out, s->color_rgba, v);
    fill_rect(f, v, 0, 0, out->w, out->h);
    return tqfi_filter_frame(out, f);
}

static int nullsrc_request_frame(TQFilterLink *out)
{
    TQFrame *f = new_source_frame(out);
    return f ? tqfi_filter_frame(out, f) : end_or_fail(out);
}

// Eight colour bars that scroll left by two pixels a frame, and a white square that
// moves diagonally: every frame differs from the one before and is the same on every run.
static int testsrc_request_frame(TQFilterLink *out)
{
    TQFrame *f = new_source_frame(out);
    if (!f)
        return end_or_fail(out);
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    const int64_t n = f->pts;
    const int w = out->w, h = out->h;
    // Pictures narrower than 8 pixels get bars one pixel wide, which avoids dividing by zero
    // below.
    const int bar_w = std::max(1, w / 8);
    for (int y = 0; y < h; y++) {
        uint8_t *row = f->data[0] + (ptrdiff_t)y * f->linesize[0];
        for (int x = 0; x < w; x++) {
            // At width 320 a bar is 40 wide, so column 0 moves from bar 0 to bar 1 at frame 20 and
            // the pattern repeats after 160 frames. The modulo also wraps columns left over when
            // the width is not a multiple of 8.
            int bar = (int)(((x + 2 * n) / bar_w) % 8);
            // A gradient in the lower quarter gives every column a distinct value.
            int shade = y >= h * 3 / 4 ? (x * 255) / std::max(1, w - 1) : -1;
            // A shade of zero or more replaces the bar colour. At height 240 this starts at row
            // 180, and equal components make it grey.
            for (int c = 0; c < 3; c++)
                row[3 * x + c] = shade >= 0 ? (uint8_t)shade : bars[bar][c];
        }
    }
    int side = std::max(2, std::min(w, h) / 8);
    // At 320x240 the square is 30 wide and wraps after 290 columns and 210 rows: frame 100 puts it
    // at (10, 200). The lower bound of 1 keeps the modulo valid when the square is as large as the
    // picture.
    int sx = (int)((n * 3) % std::max(1, w - side)), sy = (int)((n * 2) % std::max(1, h - side));
    // The row test and the shortened width matter only for tiny pictures, where the square of at
    // least 2 pixels would stick out.
    for (int y = sy; y < sy + side && y < h; y++)
        memset(f->data[0] + (ptrdiff_t)y * f->linesize[0] + 3 * sx, 255, (size_t)3 * std::min(side, w - sx));
    return tqfi_filter_frame(out, f);
}

static const TQFilterPad color_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, color_request_frame,
                                             color_config_props}};
static const TQFilterPad testsrc_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, testsrc_request_frame,
                                               testsrc_config_props}};
static const TQFilterPad nullsrc_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullsrc_request_frame,
                                               nullsrc_config_props}};

// The three sources share the context and init, and differ in their options and in how the output
// is configured and painted. They have no inputs and no negotiate callback, so the format is
// settled while the output is configured.
const TQFilter tq_vsrc_color = {
    "color", "Provide an uniformly colored input.", nullptr, color_outputs, 0, 1, &color_class, 0,
    sizeof(VideoSourceContext), source_init, nullptr, nullptr, nullptr, nullptr,
};
const TQFilter tq_vsrc_testsrc = {
    "testsrc", "Generate test pattern.", nullptr, testsrc_outputs, 0, 1, &testsrc_class, 0,
    sizeof(VideoSourceContext), source_init, nullptr, nullptr, nullptr, nullptr,
};
const TQFilter tq_vsrc_nullsrc = {
    "nullsrc", "Null video source, return empty frames.", nullptr, nullsrc_outputs, 0, 1, &nullsrc_class, 0,
    sizeof(VideoSourceContext), source_init, nullptr, nullptr, nullptr, nullptr,
};
