// Private structures of the scaler.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zimg.h>

#include "tqscale/tqscale.h"
#include "tqutil/pixdesc.h"

// How a pixel format maps onto the planar model the resizer works in: up to four planes
// (R,G,B,A / Y,U,V,A / Y,-,-,A), all of one sample size.
struct ScaleLayout {
    int fmt = TQ_PIX_FMT_NONE;
    const TQPixFmtDescriptor *desc = nullptr;
    zimg_color_family_e family = ZIMG_COLOR_GREY;
    int depth = 8;           // bits of the colour components
    int bytes = 1;           // 1 or 2 bytes per planar sample
    int ssw = 0, ssh = 0;    // log2 chroma subsampling (YUV only)
    bool alpha = false;
    bool palette = false;    // 8-bit indexes into an ARGB palette in plane 1
    bool bitstream = false;  // one bit per pixel
    bool big_endian = false;
    bool planar = false;     // every component is a plain plane of its own (maybe swapped bytes)
    int full_range = 0;      // the format's own range: RGB, palette, bits and yuvj are full
};

// Fills *l for fmt; EINVAL for formats the scaler cannot take (hardware, unknown).
int scale_layout_init(ScaleLayout *l, int fmt);

// One plane set of the planar model, with the row mask of zimg's circular buffers.
struct ScalePlanes {
    uint8_t *data[4] = {};
    ptrdiff_t stride[4] = {};
    unsigned mask[4] = {ZIMG_BUFFER_MAX, ZIMG_BUFFER_MAX, ZIMG_BUFFER_MAX, ZIMG_BUFFER_MAX};
};

// Where packed rows are read from or written to.
struct ScaleImage {
    const ScaleLayout *layout;
    uint8_t *data[4];
    int linesize[4];
    int width, height;       // real picture size
    int comp_of_plane[4];    // descriptor component of each model plane, -1: none
    bool fill_alpha;         // packing: the format has alpha the model does not carry
};

// Moves luma row y (and its chroma row when y is the first of its group) between an image
// and planar rows, for columns [x0, x1) of luma. `planes` are indexed in model order.
// Rows past the picture repeat its last row and column; packing drops them.
void scale_unpack_rows(const ScaleImage *img, const ScalePlanes *planes, int y, int rows, int x0, int x1);
void scale_pack_rows(const ScaleImage *img, const ScalePlanes *planes, int y, int rows, int x0, int x1);

// Box-filter (area) resize of one plane of 1- or 2-byte samples.
int scale_area_plane(const uint8_t *src, ptrdiff_t src_stride, int sw, int sh, uint8_t *dst, ptrdiff_t dst_stride,
                     int dw, int dh, int bytes);

// One band of output rows with a graph of its own: zimg's scratch memory and the rings of a
// graph serve one call at a time, so bands that run at once each need their own.
struct ScaleBand {
    int top = 0, rows = 0;                // rows of the model's output
    zimg_filter_graph *graph = nullptr;
    void *tmp = nullptr;                  // 64-byte aligned inside tmp_block
    uint8_t *tmp_block = nullptr;
    // Rows of packed or padded pictures pass through these rings; they are made on first
    // use, since most conversions read and write the caller's planes directly and a ring of
    // whole planes for every band would cost a picture each.
    ScalePlanes in_ring, out_ring;
    uint8_t *ring_block[2] = {};
    unsigned in_mask = 0, out_mask = 0;
};

struct TQSContext {
    const TQClass *cls;
    // Options.
    int src_w, src_h, dst_w, dst_h;
    int src_format, dst_format;
    int flags;
    double param[2];
    int src_range, dst_range;            // -1: the format's own, 0 limited, 1 full
    int src_colorspace, dst_colorspace;  // TQColorSpace of YUV data
    int threads;

    // State after tqs_init_context.
    bool initialized;
    bool copy_only;                      // same format, size and colour: a plain copy
    bool fast_yuv;                       // taken by the libyuv shortcut
    bool area;                           // box-resize first, then convert at the output size
    ScaleLayout in, out;
    int model_in_w, model_in_h;          // sizes of the zimg source and destination images
    int model_out_w, model_out_h;
    int in_family, out_family;           // zimg families of the model (grey may become YUV)
    bool model_alpha;
    ScaleBand whole;                     // the graph of the whole picture; its rings are circular
                                         // buffers for formats zimg cannot read directly
    ScalePlanes area_src, area_dst;      // whole planes of the area pass
    uint8_t *area_block[2];              // allocations behind the area planes (their planes
                                         // start 64-byte aligned inside)

    // Bands made by tqs_split_bands; none while the conversion runs as one piece.
    ScaleBand *bands;
    int nb_bands;

    // Slices: rows gathered until the picture is complete.
    uint8_t *slice_data[4];
    int slice_linesize[4];
    int slice_next;
};

int scale_context_build(TQSContext *c);
void scale_context_release(TQSContext *c);
int scale_run(TQSContext *c, const uint8_t *const src[4], const int src_stride[4], uint8_t *const dst[4],
              const int dst_stride[4]);
int scale_effective_range(const TQSContext *c, bool output);
// Builds a graph for output rows [top, top + rows) of the model with its scratch memory and
// rings (none for the input in the area case). rows == model_out_h builds the whole picture.
int scale_build_graph(TQSContext *c, int top, int rows, ScaleBand *b);
void scale_release_graph(ScaleBand *b);
// Makes band b's input or output ring if it has none yet. 0 or ENOMEM.
int scale_band_ring(TQSContext *c, ScaleBand *b, bool output);
// Runs one graph: the whole picture, or band b's rows of dst.
int scale_run_graph(TQSContext *c, ScaleBand *b, const uint8_t *const src[4], const int src_stride[4],
                    uint8_t *const dst[4], const int dst_stride[4]);
void scale_release_bands(TQSContext *c);
// Whether the output's chroma is resized straight from the source's (YUV to YUV with one
// matrix), rather than subsampled from a picture converted at the output size.
bool scale_chroma_from_source(const TQSContext *c);
// Rows of plane `p` of a format per luma row, as a shift.
int scale_plane_row_shift(const TQPixFmtDescriptor *d, int p);
