// Running a conversion: whole pictures, slices and frames.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scale_fast.h"
#include "scale_internal.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"

namespace {

// Runs one conversion on an already configured context. tqs_scale and tqs_scale_frame check their
// arguments and hand a whole picture to scale_run, which picks a plain copy, the fast YUV path, or
// the zimg graph, with a box resize in front when the context asks for it. Partial slices are
// first collected in the context's slice_data and converted when the last row arrives.
// scale_run_graph lets zimg work on the caller's planes where it can; otherwise RowIo carries the
// image and ring buffer to callbacks that unpack or pack a few rows at a time. The context holds
// slice progress and scratch planes, so calls on it must not overlap.
struct RowIo {
    const ScaleImage *img;
    const ScalePlanes *planes;
    int rows;  // luma rows per call: the model's vertical chroma group
};

// zimg calls this before it reads rows starting at i, needing columns left to right. A nonzero
// return would abort the graph; this one reports success unconditionally.
int unpack_cb(void *user, unsigned i, unsigned left, unsigned right)
{
    const RowIo *io = (const RowIo *)user;
    scale_unpack_rows(io->img, io->planes, (int)i, io->rows, (int)left, (int)right);
    return 0;
}

// The mirror of unpack_cb: zimg calls it once rows starting at i are finished in the output ring,
// and they must be packed before the ring reuses them.
int pack_cb(void *user, unsigned i, unsigned left, unsigned right)
{
    const RowIo *io = (const RowIo *)user;
    scale_pack_rows(io->img, io->planes, (int)i, io->rows, (int)left, (int)right);
    return 0;
}

// Fills map with the component each model plane (three colour planes, then alpha) takes from
// layout l, or -1 for none. Grey on either side leaves only plane 0 of the colours. Grey with
// alpha has two components, so alpha is component 1: with model_alpha set the map is {0, -1, -1,
// 1}.
void map_components(const TQSContext *c, const ScaleLayout &l, int family, int map[4])
{
    for (int p = 0; p < 3; p++)
        map[p] = (l.family == ZIMG_COLOR_GREY && p > 0) || (family == ZIMG_COLOR_GREY && p > 0) ? -1 : p;
    map[3] = c->model_alpha ? (l.desc->nb_components == 2 ? 1 : 3) : -1;
}

// The stride must be a multiple of 32 as well as the address, or only some rows would start
// aligned: a stride of 1936 fails, 1920 passes.
bool aligned(const void *p, ptrdiff_t stride) { return ((uintptr_t)p % 32) == 0 && (stride % 32) == 0; }

// Whether zimg can use the caller's planes directly: plain native planes, no padding.
bool direct_planes(const ScaleImage &img, int family, int model_w, int model_h, ScalePlanes *out)
{
    const ScaleLayout &l = *img.layout;
    // A size difference means the model is padded beyond the picture, and zimg would then touch
    // rows or columns the caller's planes do not have.
    if (!l.planar || family != l.family || model_w != img.width || model_h != img.height)
        return false;
    *out = ScalePlanes{};
    for (int p = 0; p < 4; p++) {
        int c = img.comp_of_plane[p];
        if (c < 0)
            continue;
        int plane = l.desc->comp[c].plane;
        // On this exit *out may already hold some planes, so callers must replace it whole, as
        // scale_run_graph does with the ring.
        if (!aligned(img.data[plane], img.linesize[plane]))
            return false;
        out->data[p] = img.data[plane];
        out->stride[p] = img.linesize[plane];
    }
    return true;
}

// Extends a w x h plane to pw x ph by repeating its last column and row. Both w and h must be at
// least 1. Going top to bottom matters: row h - 1 has its right edge filled before the rows below
// copy it at full width pw.
void pad_plane(const ScalePlanes &pl, int p, int bytes, int w, int h, int pw, int ph)
{
    for (int y = 0; y < ph; y++) {
        uint8_t *row = pl.data[p] + (ptrdiff_t)y * pl.stride[p];
        if (y >= h)
            memcpy(row, pl.data[p] + (ptrdiff_t)(h - 1) * pl.stride[p], (size_t)pw * bytes);
        else
            for (int x = w; x < pw; x++)
                memcpy(row + (ptrdiff_t)x * bytes, row + (ptrdiff_t)(w - 1) * bytes, bytes);
    }
}

// Unpacks the whole source and box-resizes every plane to the output size.
int run_area(TQSContext *c, const ScaleImage &in)
{
    int ssw = c->in_family == ZIMG_COLOR_YUV ? c->in.ssw : 0, ssh = c->in_family == ZIMG_COLOR_YUV ? c->in.ssh : 0;
    // Rounds the width up to whole chroma groups: with ssw 1, a width of 5 unpacks 6 columns.
    int padded_w = ((c->src_w + (1 << ssw) - 1) >> ssw) << ssw;
    for (int y = 0; y < c->src_h; y += 1 << ssh)
        scale_unpack_rows(&in, &c->area_src, y, 1 << ssh, 0, padded_w);
    int bytes = (c->in.palette || c->in.bitstream) ? 1 : c->in.bytes;
    for (int p = 0; p < 4; p++) {
        // A grey source has no chroma samples to resize, even if planes 1 and 2 are allocated.
        if (!c->area_src.data[p] || (c->in.family == ZIMG_COLOR_GREY && (p == 1 || p == 2)))
            continue;
        bool chroma = p == 1 || p == 2;
        // The double negation rounds the shift up, so odd sizes keep their last chroma sample: 5
        // with a shift of 1 gives 3, where a plain shift gives 2.
        int sw = chroma ? -((-c->src_w) >> ssw) : c->src_w, sh = chroma ? -((-c->src_h) >> ssh) : c->src_h;
        int dw = chroma ? -((-c->dst_w) >> ssw) : c->dst_w, dh = chroma ? -((-c->dst_h) >> ssh) : c->dst_h;
        int pw = chroma ? c->model_in_w >> ssw : c->model_in_w, ph = chroma ? c->model_in_h >> ssh : c->model_in_h;
        int ret = scale_area_plane(c->area_src.data[p], c->area_src.stride[p], sw, sh, c->area_dst.data[p],
                                   c->area_dst.stride[p], dw, dh, bytes);
        if (ret < 0)
            return ret;
        // The graph reads the model's size, not the picture's, so the resized plane has to be
        // filled out to pw x ph.
        pad_plane(c->area_dst, p, bytes, dw, dh, pw, ph);
    }
    return 0;
}

} // namespace

namespace {

// The image descriptions of one run; for a band, dst already points at its first row.
void describe_images(const TQSContext *c, const uint8_t *const src[4], const int src_stride[4], uint8_t *const dst[4],
                     const int dst_stride[4], int out_rows, ScaleImage *in, ScaleImage *out)
{
    *in = ScaleImage{&c->in, {}, {}, c->src_w, c->src_h, {}, false};
    *out = ScaleImage{&c->out, {}, {}, c->dst_w, out_rows, {}, false};
    for (int i = 0; i < 4; i++) {
        // The const is cast away because ScaleImage describes sources and destinations with the
        // same pointer type.
        in->data[i] = (uint8_t *)src[i];
        in->linesize[i] = src_stride[i];
        out->data[i] = dst[i];
        out->linesize[i] = dst_stride[i];
    }
    map_components(c, c->in, c->in_family, in->comp_of_plane);
    map_components(c, c->out, c->out_family, out->comp_of_plane);
    // The output has an alpha channel but the model carries none, so packing has to supply it.
    out->fill_alpha = c->out.alpha && !c->model_alpha;
}

} // namespace

// Converts the rows of band b, or the whole picture when b covers the full model height. Graph,
// temporary memory and rings belong to the band, so the same band must not run twice at once.
// Returns 0 or a negative error.
int scale_run_graph(TQSContext *c, ScaleBand *b, const uint8_t *const src[4], const int src_stride[4],
                    uint8_t *const dst[4], const int dst_stride[4])
{
    // For the whole picture the image height is dst_h, which can be smaller than b->rows when the
    // model is padded; direct_planes then refuses and the output goes through the ring.
    bool band = b->rows != c->model_out_h;
    ScaleImage in, out;
    describe_images(c, src, src_stride, dst, dst_stride, band ? b->rows : c->dst_h, &in, &out);

    // 4:2:0 has ssh 1, giving two luma rows per call for one chroma row. The rings are held by
    // address, so the callbacks see them as scale_band_ring leaves them below.
    RowIo in_io{&in, &b->in_ring, 1 << (c->in_family == ZIMG_COLOR_YUV ? c->in.ssh : 0)};
    RowIo out_io{&out, &b->out_ring, 1 << (c->out_family == ZIMG_COLOR_YUV ? c->out.ssh : 0)};
    zimg_filter_graph_callback ucb = nullptr, pcb = nullptr;
    ScalePlanes src_planes, dst_planes;
    if (c->area) {
        // The source image is not read here: run_area must already have filled area_dst for this
        // picture.
        src_planes = c->area_dst;
    } else if (!c->in.palette && !c->in.bitstream &&
               direct_planes(in, c->in_family, c->model_in_w, c->model_in_h, &src_planes)) {
    } else {
        int ret = scale_band_ring(c, b, false);
        if (ret < 0)
            return ret;
        src_planes = b->in_ring;
        ucb = unpack_cb;
    }
    // Filling alpha needs the pack step, so such output cannot be written directly even when its
    // planes are aligned.
    if (c->out.bitstream || out.fill_alpha ||
        !direct_planes(out, c->out_family, c->model_out_w, b->rows, &dst_planes)) {
        int ret = scale_band_ring(c, b, true);
        if (ret < 0)
            return ret;
        dst_planes = b->out_ring;
        pcb = pack_cb;
    }
    zimg_image_buffer_const sbuf = {ZIMG_API_VERSION, {}};
    zimg_image_buffer dbuf = {ZIMG_API_VERSION, {}};
    for (int p = 0; p < 4; p++) {
        sbuf.plane[p].data = src_planes.data[p];
        sbuf.plane[p].stride = src_planes.stride[p];
        sbuf.plane[p].mask = src_planes.mask[p];
        dbuf.plane[p].data = dst_planes.data[p];
        dbuf.plane[p].stride = dst_planes.stride[p];
        dbuf.plane[p].mask = dst_planes.mask[p];
    }
    // A null callback tells zimg that the buffer holds the complete plane; with a callback it is a
    // ring, addressed through the mask.
    if (zimg_filter_graph_process(b->graph, &sbuf, &dbuf, b->tmp, ucb, &in_io, pcb, &out_io)) {
        char msg[256];
        zimg_get_last_error(msg, sizeof(msg));
        tq_log(c, LOG_LEVEL_ERROR, "Conversion failed: %s\n", msg);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Converts one whole picture, trying the cheapest path first; src must hold all src_h rows.
// Returns 0 or a negative error.
int scale_run(TQSContext *c, const uint8_t *const src[4], const int src_stride[4], uint8_t *const dst[4],
              const int dst_stride[4])
{
    if (c->copy_only) {
        tq_image_copy(dst, dst_stride, src, src_stride, c->src_format, c->src_w, c->src_h);
        return 0;
    }
    if (c->fast_yuv)
        return scale_fast_yuv_run(c, src, src_stride, dst, dst_stride) ? TQERROR(EINVAL) : 0;
    if (c->area) {
        ScaleImage in, out;
        describe_images(c, src, src_stride, dst, dst_stride, c->dst_h, &in, &out);
        int ret = run_area(c, in);
        if (ret < 0)
            return ret;
    }
    return scale_run_graph(c, &c->whole, src, src_stride, dst, dst_stride);
}

// Returns how far luma row numbers are shifted down for plane p. With 4:2:0 and both chroma
// components in plane 1, that plane gives 1 and plane 0 gives 0. Formats with fewer than three
// components give 0, since their second component is not chroma.
int scale_plane_row_shift(const TQPixFmtDescriptor *d, int p)
{
    if (d->flags & TQ_PIX_FMT_FLAG_RGB)
        return 0;
    for (int c = 1; c <= 2 && c < d->nb_components; c++)
        if (d->comp[c].plane == p && d->nb_components >= 3)
            return d->log2_chroma_h;
    return 0;
}

// Copies rows y to y + h into the context's full-size picture, which is allocated on first use and
// kept for later pictures. The src pointers address the slice's own first row, not the top of the
// picture.
static int gather_slice(TQSContext *c, const uint8_t *const src[], const int stride[], int y, int h)
{
    if (!c->slice_data[0]) {
        int ret = tq_image_alloc(c->slice_data, c->slice_linesize, c->src_w, c->src_h, c->src_format, 64);
        if (ret < 0)
            return ret;
    }
    const TQPixFmtDescriptor *d = c->in.desc;
    int bytes[4];
    tq_image_fill_linesizes(bytes, c->src_format, c->src_w);
    for (int p = 0; p < 4 && src[p]; p++) {
        // Plane 1 of a paletted format is a table of 256 four-byte entries, not rows, so it is
        // copied whole with each slice.
        if (p == 1 && (d->flags & TQ_PIX_FMT_FLAG_PAL)) {
            memcpy(c->slice_data[1], src[1], 256 * 4);
            break;
        }
        int sh = scale_plane_row_shift(d, p);
        // The start rounds down and the end up, so an odd last row keeps its chroma: y 16, h 5 and
        // shift 1 copy rows 8 to 10.
        int first = y >> sh, last = -((-(y + h)) >> sh);
        for (int r = first; r < last; r++)
            memcpy(c->slice_data[p] + (ptrdiff_t)r * c->slice_linesize[p],
                   src[p] + (ptrdiff_t)(r - first) * stride[p], bytes[p]);
    }
    return 0;
}

// Returns dst_h once a picture is converted, 0 while slices are still being collected, or a
// negative error. dst is written only by the call that completes the picture. All four pointer and
// stride arrays must have four entries.
int tqs_scale(TQSContext *c, const uint8_t *const src_slice[], const int src_stride[], int slice_y, int slice_h,
              uint8_t *const dst[], const int dst_stride[])
{
    if (!c || !src_slice || !src_stride || !dst || !dst_stride || !src_slice[0] || !dst[0])
        return TQERROR(EINVAL);
    if (!c->initialized) {
        tq_log(c, LOG_LEVEL_ERROR, "The scaling context is not initialised\n");
        return TQERROR(EINVAL);
    }
    if (slice_y < 0 || slice_h <= 0 || slice_y + slice_h > c->src_h) {
        tq_log(c, LOG_LEVEL_ERROR, "Slice %d+%d lies outside the %d rows of the source\n", slice_y, slice_h, c->src_h);
        return TQERROR(EINVAL);
    }
    const uint8_t *src4[4] = {};
    int stride4[4] = {};
    for (int i = 0; i < 4; i++) {
        src4[i] = src_slice[i];
        stride4[i] = src_stride[i];
    }
    uint8_t *dst4[4];
    int dstride4[4];
    for (int i = 0; i < 4; i++) {
        dst4[i] = dst[i];
        dstride4[i] = dst_stride[i];
    }
    // A full picture needs no gathering, and it discards a slice sequence left unfinished.
    if (slice_y == 0 && slice_h == c->src_h) {
        c->slice_next = 0;
        int ret = scale_run(c, src4, stride4, dst4, dstride4);
        return ret < 0 ? ret : c->dst_h;
    }
    if (slice_y != c->slice_next) {
        tq_log(c, LOG_LEVEL_ERROR, "Slices must come top to bottom: expected row %d, got %d\n", c->slice_next, slice_y);
        return TQERROR(EINVAL);
    }
    int ret = gather_slice(c, src4, stride4, slice_y, slice_h);
    if (ret < 0)
        return ret;
    c->slice_next = slice_y + slice_h;
    if (c->slice_next < c->src_h)
        return 0;
    // Reset before converting, so that the next picture starts at row 0 even if this conversion
    // fails.
    c->slice_next = 0;
    ret = scale_run(c, (const uint8_t *const *)c->slice_data, c->slice_linesize, dst4, dstride4);
    return ret < 0 ? ret : c->dst_h;
}

// Maps a frame's range tag to the context's option: 1 full, 0 limited, -1 still unset.
static int range_option_of(int color_range)
{
    return color_range == TQCOL_RANGE_JPEG ? 1 : color_range == TQCOL_RANGE_MPEG ? 0 : -1;
}

// Sets up the context from the first frame pair. Size and format fields are overwritten, with src
// standing in for what dst leaves unset, while range and colour space options chosen earlier are
// kept.
static int configure_from_frames(TQSContext *c, TQFrame *dst, const TQFrame *src)
{
    c->src_w = src->width;
    c->src_h = src->height;
    c->src_format = src->format;
    c->dst_w = dst->width > 0 ? dst->width : src->width;
    c->dst_h = dst->height > 0 ? dst->height : src->height;
    c->dst_format = dst->format >= 0 ? dst->format : src->format;
    if (c->src_range < 0)
        c->src_range = range_option_of(src->color_range);
    if (c->dst_range < 0)
        c->dst_range = range_option_of(dst->color_range);
    if (c->src_colorspace == TQCOL_SPC_UNSPECIFIED)
        c->src_colorspace = src->colorspace;
    if (c->dst_colorspace == TQCOL_SPC_UNSPECIFIED && dst->colorspace != TQCOL_SPC_RGB)
        c->dst_colorspace = dst->colorspace;
    return tqs_init_context(c, nullptr, nullptr);
}

// Converts one frame and returns 0 on success, not a row count as tqs_scale does. The first call
// may configure the context; later frames must match it.
int tqs_scale_frame(TQSContext *c, TQFrame *dst, const TQFrame *src)
{
    if (!c || !dst || !src || !src->data[0])
        return TQERROR(EINVAL);
    int ret;
    if (!c->initialized && (ret = configure_from_frames(c, dst, src)) < 0)
        return ret;
    if (src->width != c->src_w || src->height != c->src_h || src->format != c->src_format) {
        tq_log(c, LOG_LEVEL_ERROR, "Frame %dx%d %s does not match the context's input %dx%d %s\n", src->width,
               src->height, tq_get_pix_fmt_name(src->format) ?: "none", c->src_w, c->src_h,
               tq_get_pix_fmt_name(c->src_format));
        return TQERROR(EINVAL);
    }
    // Without a buffer, dst takes the context's geometry and gets one allocated; an existing
    // buffer has to match exactly.
    if (!dst->buf[0]) {
        dst->width = c->dst_w;
        dst->height = c->dst_h;
        dst->format = c->dst_format;
        if ((ret = tq_frame_get_buffer(dst, 0)) < 0)
            return ret;
    } else if (dst->width != c->dst_w || dst->height != c->dst_h || dst->format != c->dst_format) {
        return TQERROR(EINVAL);
    }
    // Saved so that dst keeps its own geometry whatever tq_frame_copy_props brings over from src.
    int w = dst->width, h = dst->height, fmt = dst->format;
    if ((ret = tq_frame_copy_props(dst, src)) < 0)
        return ret;
    dst->width = w;
    dst->height = h;
    dst->format = fmt;
    // Colour tags are set after the property copy, so they describe the converted pixels rather
    // than the source.
    if (c->out.family == ZIMG_COLOR_RGB || c->out.palette) {
        dst->color_range = TQCOL_RANGE_JPEG;
        dst->colorspace = TQCOL_SPC_RGB;
    } else {
        dst->color_range = scale_effective_range(c, true) ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
        if (c->dst_colorspace != TQCOL_SPC_UNSPECIFIED)
            dst->colorspace = (TQColorSpace)c->dst_colorspace;
        else if (c->in.family != ZIMG_COLOR_YUV)
            dst->colorspace = TQCOL_SPC_UNSPECIFIED;
    }
    const uint8_t *src4[4];
    int sstride[4], dstride[4];
    uint8_t *dst4[4];
    for (int i = 0; i < 4; i++) {
        src4[i] = src->data[i];
        sstride[i] = src->linesize[i];
        dst4[i] = dst->data[i];
        dstride[i] = dst->linesize[i];
    }
    c->slice_next = 0;
    return scale_run(c, src4, sstride, dst4, dstride);
}
