// Building the conversion: the planar model of both ends, zimg's graph and the buffers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "scale_fast.h"
#include "scale_internal.h"
#include "tqutil/colorspace.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"

// Turns a context's options into a conversion that can run. After checking sizes and formats, the
// build settles on a plain copy, the fast YUV path or a zimg graph. For a graph, the colour
// families, alpha use and padded sizes are stored in the context first, because the format
// description, plane allocation and graph builder read them from there. The same graph builder
// serves the whole picture and single bands. Ring buffers come later, on request, since their
// sizes depend on masks taken from the built graph.
static zimg_matrix_coefficients_e zimg_matrix_of(int colorspace)
{
    switch (colorspace) {
    case TQCOL_SPC_BT709: return ZIMG_MATRIX_BT709;
    case TQCOL_SPC_FCC: return ZIMG_MATRIX_FCC;
    case TQCOL_SPC_SMPTE240M: return ZIMG_MATRIX_ST240_M;
    case TQCOL_SPC_YCGCO: return ZIMG_MATRIX_YCGCO;
    case TQCOL_SPC_BT2020_NCL: return ZIMG_MATRIX_BT2020_NCL;
    case TQCOL_SPC_BT2020_CL: return ZIMG_MATRIX_BT2020_CL;
    default: return ZIMG_MATRIX_ST170_M;  // BT.601, also for unspecified data
    }
}

// Rounds v up to a multiple of 1 << log2: 5 with log2 1 gives 6, and log2 0 returns v unchanged.
static int round_up_to(int v, int log2) { return ((v + (1 << log2) - 1) >> log2) << log2; }

// RGB, palette and bitstream layouts keep their own range whatever the option says. For the others
// a non-negative option wins and a negative one falls back to the layout's range.
int scale_effective_range(const TQSContext *c, bool output)
{
    int opt = output ? c->dst_range : c->src_range;
    const ScaleLayout &l = output ? c->out : c->in;
    if (l.family == ZIMG_COLOR_RGB || l.palette || l.bitstream || opt < 0)
        return l.full_range;
    return opt;
}

// The first matching branch wins, so point together with bicubic gives point. TQS_AREA is not
// tested here: alone it leaves the bicubic default, which then serves the resampling still left to
// the graph, such as a change of chroma subsampling.
static void resize_filters(const TQSContext *c, zimg_graph_builder_params *p)
{
    int f = c->flags;
    double a = c->param[0] == TQS_PARAM_DEFAULT ? NAN : c->param[0];
    double b = c->param[1] == TQS_PARAM_DEFAULT ? NAN : c->param[1];
    zimg_resample_filter_e luma = ZIMG_RESIZE_BICUBIC, chroma;
    if (f & TQS_POINT)
        luma = ZIMG_RESIZE_POINT;
    else if (f & (TQS_BICUBIC | TQS_BICUBLIN | TQS_X))
        luma = ZIMG_RESIZE_BICUBIC;
    else if (f & (TQS_LANCZOS | TQS_SINC))
        luma = ZIMG_RESIZE_LANCZOS;
    else if (f & TQS_SPLINE)
        luma = ZIMG_RESIZE_SPLINE36;
    else if (f & TQS_GAUSS)
        luma = ZIMG_RESIZE_SPLINE16;
    else if (f & (TQS_BILINEAR | TQS_FAST_BILINEAR))
        luma = ZIMG_RESIZE_BILINEAR;
    chroma = (f & TQS_BICUBLIN) ? ZIMG_RESIZE_BILINEAR : luma;
    // Applied only when both parameters are at their default. If just one is set, the other stays
    // NAN, which zimg takes as a request for its own default.
    if (luma == ZIMG_RESIZE_BICUBIC && std::isnan(a) && std::isnan(b)) {
        a = 0.0;   // B and C of the classic sharp bicubic
        b = 0.6;
    }
    p->resample_filter = luma;
    p->filter_param_a = a;
    p->filter_param_b = b;
    p->resample_filter_uv = chroma;
    // The parameters belong to the luma filter, so a different chroma filter gets NAN instead of,
    // say, bicubic's B and C.
    p->filter_param_a_uv = chroma == luma ? a : NAN;
    p->filter_param_b_uv = chroma == luma ? b : NAN;
    p->dither_type = ZIMG_DITHER_NONE;
}

// The zimg description of one end of the model.
static void model_format(const TQSContext *c, bool output, int w, int h, zimg_image_format *f)
{
    const ScaleLayout &l = output ? c->out : c->in;
    int family = output ? c->out_family : c->in_family;
    zimg_image_format_default(f, ZIMG_API_VERSION);
    f->width = w;
    f->height = h;
    f->pixel_type = l.bytes == 2 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    // Palette and bitstream layouts are modelled as 8-bit samples, matching the one byte per
    // sample that alloc_planes gives them.
    f->depth = (l.palette || l.bitstream) ? 8 : l.depth;
    f->color_family = (zimg_color_family_e)family;
    f->subsample_w = family == ZIMG_COLOR_YUV ? l.ssw : 0;
    f->subsample_h = family == ZIMG_COLOR_YUV ? l.ssh : 0;
    int space = output ? c->dst_colorspace : c->src_colorspace;
    // An unspecified space borrows the other end's, so a missing tag does not cause a matrix
    // conversion. If both are unspecified, zimg_matrix_of gives BT.601 for each.
    if (space == TQCOL_SPC_UNSPECIFIED)
        space = output ? c->src_colorspace : c->dst_colorspace;
    f->matrix_coefficients = family == ZIMG_COLOR_YUV   ? zimg_matrix_of(space)
                             : family == ZIMG_COLOR_RGB ? ZIMG_MATRIX_RGB
                                                        : ZIMG_MATRIX_UNSPECIFIED;
    f->pixel_range = scale_effective_range(c, output) ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    f->chroma_location = ZIMG_CHROMA_LEFT;
    // Declared premultiplied on both ends, so zimg filters colour and alpha independently
    // and keeps the colour of fully transparent pixels (straight alpha would zero it).
    f->alpha = c->model_alpha ? ZIMG_ALPHA_PREMULTIPLIED : ZIMG_ALPHA_NONE;
}

// zimg keeps its last error per thread, so this must run on the thread whose call failed. Running
// out of memory becomes ENOMEM and everything else EINVAL.
static int log_zimg_error(TQSContext *c)
{
    char msg[256];
    zimg_error_code_e e = zimg_get_last_error(msg, sizeof(msg));
    tq_log(c, LOG_LEVEL_ERROR, "Cannot build the conversion %s %dx%d -> %s %dx%d: %s\n",
           tq_get_pix_fmt_name(c->src_format), c->src_w, c->src_h, tq_get_pix_fmt_name(c->dst_format), c->dst_w,
           c->dst_h, msg);
    return e == ZIMG_ERROR_OUT_OF_MEMORY ? TQERROR(ENOMEM) : TQERROR(EINVAL);
}

// zimg's SIMD code wants 32-byte aligned rows; 64 also suits wider vectors. *raw owns the
// allocation; the aligned start inside it is returned (null without memory).
static uint8_t *aligned_block(uint8_t **raw, size_t size)
{
    *raw = (uint8_t *)tq_malloc(size + 64);
    if (!*raw)
        return nullptr;
    // Rounding up moves the start by at most 63 bytes, which the 64 extra bytes cover. The result
    // must not be freed itself; only *raw can be.
    return (uint8_t *)(((uintptr_t)*raw + 63) & ~(uintptr_t)63);
}

// Allocates whole or circular planes for one end of the model; `rows` 0 means whole planes.
static int alloc_planes(TQSContext *c, ScalePlanes *p, uint8_t **block, const ScaleLayout &l, int family, int w,
                        int h, unsigned mask)
{
    int ssw = family == ZIMG_COLOR_YUV ? l.ssw : 0, ssh = family == ZIMG_COLOR_YUV ? l.ssh : 0;
    int nplanes = family == ZIMG_COLOR_GREY ? 1 : 3;
    size_t offsets[4], total = 0;
    for (int i = 0; i < 4; i++) {
        p->data[i] = nullptr;
        bool used = i < nplanes || (i == 3 && c->model_alpha);
        if (!used)
            continue;
        bool chroma = (i == 1 || i == 2);
        // The double negation makes the shift round up: a width of 5 with ssw 1 gives 3 chroma
        // samples, where a plain shift would give 2.
        int pw = chroma ? -((-w) >> ssw) : w, ph = chroma ? -((-h) >> ssh) : h;
        // A mask is the row count of a circular buffer minus one. Luma mask 7 means 8 rows, and
        // with ssh 1 the chroma mask becomes 3, or 4 rows. ZIMG_BUFFER_MAX marks whole planes and
        // must not be shifted, or it would no longer be recognised.
        unsigned pmask = mask == ZIMG_BUFFER_MAX ? mask : (chroma ? mask >> ssh : mask);
        size_t rows = pmask == ZIMG_BUFFER_MAX ? (size_t)ph : (size_t)pmask + 1;
        // Rounding each stride up to 64 bytes keeps every row aligned, not just the first.
        p->stride[i] = ((ptrdiff_t)pw * ((l.palette || l.bitstream) ? 1 : l.bytes) + 63) & ~(ptrdiff_t)63;
        p->mask[i] = pmask;
        offsets[i] = total;
        total += rows * p->stride[i];
    }
    // All planes share this one allocation, so freeing *block invalidates every data pointer of p.
    uint8_t *base = aligned_block(block, total);
    if (!base)
        return TQERROR(ENOMEM);
    memset(base, 0, total);
    for (int i = 0; i < 4; i++)
        if (i < nplanes || (i == 3 && c->model_alpha))
            p->data[i] = base + offsets[i];
    // Grey read as YUV: neutral chroma, written once.
    if (family == ZIMG_COLOR_YUV && l.family == ZIMG_COLOR_GREY) {
        // The layout is grey, so chroma is not subsampled here and its rows are w samples wide.
        // Neutral is half the sample range: 128 for 8 bits, 512 for a depth of 10.
        for (int i = 1; i <= 2; i++) {
            size_t rows = p->mask[i] == ZIMG_BUFFER_MAX ? (size_t)h : p->mask[i] + 1;
            for (size_t r = 0; r < rows; r++) {
                uint8_t *row = p->data[i] + r * p->stride[i];
                if (l.bytes == 1)
                    memset(row, 128, w);
                else
                    for (int x = 0; x < w; x++)
                        ((uint16_t *)row)[x] = (uint16_t)(1u << (l.depth - 1));
            }
        }
    }
    return 0;
}

// True when both ends are YUV with the same matrix, an unspecified space counting as equal to the
// other. The zimg matrices are compared, not the colour space values, so two different values that
// both fall back to BT.601 also match. band_unit relies on this to refuse bands for vertically
// subsampled output that needs a matrix conversion.
bool scale_chroma_from_source(const TQSContext *c)
{
    if (c->in_family != ZIMG_COLOR_YUV || c->out_family != ZIMG_COLOR_YUV)
        return false;
    int src = c->src_colorspace, dst = c->dst_colorspace;
    if (src == TQCOL_SPC_UNSPECIFIED)
        src = dst;
    if (dst == TQCOL_SPC_UNSPECIFIED)
        dst = src;
    return zimg_matrix_of(src) == zimg_matrix_of(dst);
}

// Looks only at the input's family because the caller has already required equal formats. Both
// layouts must be filled in before this is called, as the effective ranges are read from them.
static bool same_colour_setup(const TQSContext *c)
{
    return scale_effective_range(c, false) == scale_effective_range(c, true) &&
           (c->in.family != ZIMG_COLOR_YUV || zimg_matrix_of(c->src_colorspace) == zimg_matrix_of(c->dst_colorspace) ||
            c->src_colorspace == TQCOL_SPC_UNSPECIFIED || c->dst_colorspace == TQCOL_SPC_UNSPECIFIED);
}

// Buffers of an earlier build must be released first, since the allocations here overwrite the
// pointers that own them. The copy and fast paths return 0 without building a graph.
int scale_context_build(TQSContext *c)
{
    int ret;
    if (tq_image_check_size(c->src_w, c->src_h) < 0 || tq_image_check_size(c->dst_w, c->dst_h) < 0) {
        tq_log(c, LOG_LEVEL_ERROR, "Invalid size %dx%d -> %dx%d\n", c->src_w, c->src_h, c->dst_w, c->dst_h);
        return TQERROR(EINVAL);
    }
    if (!tqs_isSupportedInput(c->src_format) || !tqs_isSupportedOutput(c->dst_format)) {
        tq_log(c, LOG_LEVEL_ERROR, "%s is not supported as %s format\n",
               tq_get_pix_fmt_name(tqs_isSupportedInput(c->src_format) ? c->dst_format : c->src_format) ?: "none",
               tqs_isSupportedInput(c->src_format) ? "output" : "input");
        return TQERROR(EINVAL);
    }
    scale_layout_init(&c->in, c->src_format);
    scale_layout_init(&c->out, c->dst_format);
    c->copy_only = c->src_format == c->dst_format && c->src_w == c->dst_w && c->src_h == c->dst_h &&
                   same_colour_setup(c);
    c->initialized = true;
    c->slice_next = 0;
    if (c->copy_only)
        return 0;
    c->fast_yuv = scale_fast_yuv_possible(c);
    if (c->fast_yuv)
        return 0;

    c->in_family = c->in.family;
    c->out_family = c->out.family;
    if (c->in.family == ZIMG_COLOR_GREY && c->out.family != ZIMG_COLOR_GREY)
        c->in_family = ZIMG_COLOR_YUV;   // with neutral chroma, at 4:4:4 (in.ssw/ssh are 0)
    if (c->out.family == ZIMG_COLOR_GREY && c->in.family != ZIMG_COLOR_GREY)
        c->out_family = ZIMG_COLOR_YUV;  // chroma computed and dropped
    // Alpha goes through the model only if both ends have it; otherwise neither end declares an
    // alpha plane to zimg.
    c->model_alpha = c->in.alpha && c->out.alpha;
    // Area resizing is a separate pass before the graph, needed only when the size changes. Point
    // takes precedence over it.
    c->area = (c->flags & TQS_AREA) && !(c->flags & TQS_POINT) && (c->src_w != c->dst_w || c->src_h != c->dst_h);

    int in_ssw = c->in_family == ZIMG_COLOR_YUV ? c->in.ssw : 0, in_ssh = c->in_family == ZIMG_COLOR_YUV ? c->in.ssh : 0;
    int out_ssw = c->out_family == ZIMG_COLOR_YUV ? c->out.ssw : 0, out_ssh = c->out_family == ZIMG_COLOR_YUV ? c->out.ssh : 0;
    // With the area pass the graph starts from a picture already at output size. For 1920x1080 to
    // 640x360 it sees 640x360 at both ends and is left with the format conversion.
    int real_in_w = c->area ? c->dst_w : c->src_w, real_in_h = c->area ? c->dst_h : c->src_h;
    // zimg wants subsampled sizes in whole chroma samples: odd sizes are padded, and the
    // source's active region stretched so that the real output pixels keep their place.
    c->model_in_w = round_up_to(real_in_w, in_ssw);
    c->model_in_h = round_up_to(real_in_h, in_ssh);
    c->model_out_w = round_up_to(c->dst_w, out_ssw);
    c->model_out_h = round_up_to(c->dst_h, out_ssh);

    // Both sets of planes use the input's format: area_src has the source size and area_dst the
    // size the graph reads. They are whole planes, not rings.
    if (c->area) {
        ret = alloc_planes(c, &c->area_src, &c->area_block[0], c->in, c->in_family, round_up_to(c->src_w, in_ssw),
                           round_up_to(c->src_h, in_ssh), ZIMG_BUFFER_MAX);
        if (ret < 0)
            return ret;
        ret = alloc_planes(c, &c->area_dst, &c->area_block[1], c->in, c->in_family, c->model_in_w, c->model_in_h,
                           ZIMG_BUFFER_MAX);
        if (ret < 0)
            return ret;
    }
    return scale_build_graph(c, 0, c->model_out_h, &c->whole);
}

// Builds the graph for output rows [top, top + rows) and records what running it needs. On
// failure, whatever b already holds stays there for scale_release_graph to free.
int scale_build_graph(TQSContext *c, int top, int rows, ScaleBand *b)
{
    int real_in_w = c->area ? c->dst_w : c->src_w, real_in_h = c->area ? c->dst_h : c->src_h;
    zimg_image_format sf, df;
    model_format(c, false, c->model_in_w, c->model_in_h, &sf);
    model_format(c, true, c->model_out_w, rows, &df);
    if (c->model_in_w != real_in_w || c->model_out_w != c->dst_w) {
        sf.active_region.left = 0;
        // Keeps the scale of the real pixels when the output is padded. For 10 columns to 5 with a
        // padded output of 6, the region is 10 * 6 / 5 = 12, still 2 source columns per output
        // column.
        sf.active_region.width = (double)real_in_w * c->model_out_w / c->dst_w;
    }
    if (rows != c->model_out_h) {
        // A band reads the source rows that map onto its output rows; the caller chose
        // bands whose edges fall on whole source rows, so that its filter positions are
        // those of the whole picture's graph.
        sf.active_region.top = (double)((int64_t)c->model_in_h * top / c->model_out_h);
        // For 1080 rows to 720, a band with top 240 and 240 rows reads 360 source rows starting at
        // row 360. The division is integral, so an edge that did not map onto a whole source row
        // would be cut down and shift the filters.
        sf.active_region.height = (double)((int64_t)c->model_in_h * rows / c->model_out_h);
    } else if (c->model_in_h != real_in_h || c->model_out_h != c->dst_h) {
        sf.active_region.top = 0;
        sf.active_region.height = (double)real_in_h * c->model_out_h / c->dst_h;
    }
    b->top = top;
    b->rows = rows;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    resize_filters(c, &params);
    b->graph = zimg_filter_graph_build(&sf, &df, &params);
    if (!b->graph)
        return log_zimg_error(c);
    size_t tmp_size = 0;
    unsigned in_lines = 0, out_lines = 0;
    // These calls return nonzero on failure, so the chain stops at the first error and the message
    // logged is that one's.
    if (zimg_filter_graph_get_tmp_size(b->graph, &tmp_size) || zimg_filter_graph_get_input_buffering(b->graph, &in_lines) ||
        zimg_filter_graph_get_output_buffering(b->graph, &out_lines))
        return log_zimg_error(c);
    // Each graph gets its own scratch memory, which lets bands run in different threads at the
    // same time.
    b->tmp = aligned_block(&b->tmp_block, tmp_size);
    if (!b->tmp)
        return TQERROR(ENOMEM);
    // The mask covers at least the number of lines zimg asks for, rounded up to a power of two: 5
    // lines give mask 7, a ring of 8 rows.
    b->in_mask = zimg_select_buffer_mask(in_lines);
    b->out_mask = zimg_select_buffer_mask(out_lines);
    return 0;
}

// Allocates a ring on first use, with ring_block showing whether it exists. The graph must be
// built first because the masks come from it. The input ring is described with the full model
// height even for a band, since a band's graph is built on the whole source and only its active
// region is narrowed; the output ring has just the band's rows.
int scale_band_ring(TQSContext *c, ScaleBand *b, bool output)
{
    if (b->ring_block[output])
        return 0;
    if (output)
        return alloc_planes(c, &b->out_ring, &b->ring_block[1], c->out, c->out_family, c->model_out_w, b->rows,
                            b->out_mask);
    return alloc_planes(c, &b->in_ring, &b->ring_block[0], c->in, c->in_family, c->model_in_w, c->model_in_h,
                        b->in_mask);
}

// The final reset also clears the plane pointers into the freed blocks and the graph pointer, so b
// can be built again.
void scale_release_graph(ScaleBand *b)
{
    zimg_filter_graph_free(b->graph);
    tq_freep(&b->tmp_block);
    for (auto &block : b->ring_block)
        tq_freep(&block);
    *b = ScaleBand{};
}

void scale_context_release(TQSContext *c)
{
    scale_release_bands(c);
    scale_release_graph(&c->whole);
    for (auto &b : c->area_block)
        tq_freep(&b);
    // These planes point into the area blocks just freed, so they must be cleared with them.
    c->area_src = c->area_dst = ScalePlanes{};
    // Only plane 0's pointer is freed and the others are merely cleared, so the slice planes must
    // share one allocation.
    tq_freep(&c->slice_data[0]);
    for (int i = 0; i < 4; i++) {
        c->slice_data[i] = nullptr;
        c->slice_linesize[i] = 0;
    }
    c->initialized = false;
    // Must be cleared here: the build returns before setting it when copy_only holds, and an old
    // value would otherwise survive into the next setup.
    c->fast_yuv = false;
}
