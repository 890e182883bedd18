// Pixel formats: the enumeration, one descriptor per format, and name lookups.
#pragma once

#include <cstdint>

// Formats whose layout differs only by byte order come in LE/BE pairs; the plain name
// without the suffix ("gray16", "yuv420p10") names the host's byte order.
enum TQPixelFormat {
    TQ_PIX_FMT_NONE = -1,
    TQ_PIX_FMT_YUV420P,
    TQ_PIX_FMT_YUYV422,
    TQ_PIX_FMT_RGB24,
    TQ_PIX_FMT_BGR24,
    TQ_PIX_FMT_YUV422P,
    TQ_PIX_FMT_YUV444P,
    TQ_PIX_FMT_YUV410P,
    TQ_PIX_FMT_YUV411P,
    TQ_PIX_FMT_GRAY8,
    TQ_PIX_FMT_MONOWHITE,
    TQ_PIX_FMT_MONOBLACK,
    TQ_PIX_FMT_PAL8,
    TQ_PIX_FMT_YUVJ420P,
    TQ_PIX_FMT_YUVJ422P,
    TQ_PIX_FMT_YUVJ444P,
    TQ_PIX_FMT_UYVY422,
    TQ_PIX_FMT_NV12,
    TQ_PIX_FMT_NV21,
    TQ_PIX_FMT_ARGB,
    TQ_PIX_FMT_RGBA,
    TQ_PIX_FMT_ABGR,
    TQ_PIX_FMT_BGRA,
    TQ_PIX_FMT_GRAY16BE,
    TQ_PIX_FMT_GRAY16LE,
    TQ_PIX_FMT_YUV440P,
    TQ_PIX_FMT_YUVJ440P,
    TQ_PIX_FMT_YUVA420P,
    TQ_PIX_FMT_RGB48BE,
    TQ_PIX_FMT_RGB48LE,
    TQ_PIX_FMT_YUV420P16LE,
    TQ_PIX_FMT_YUV420P16BE,
    TQ_PIX_FMT_YUV422P16LE,
    TQ_PIX_FMT_YUV422P16BE,
    TQ_PIX_FMT_YUV444P16LE,
    TQ_PIX_FMT_YUV444P16BE,
    TQ_PIX_FMT_YUV420P9BE,
    TQ_PIX_FMT_YUV420P9LE,
    TQ_PIX_FMT_YUV420P10BE,
    TQ_PIX_FMT_YUV420P10LE,
    TQ_PIX_FMT_YUV422P10BE,
    TQ_PIX_FMT_YUV422P10LE,
    TQ_PIX_FMT_YUV444P9BE,
    TQ_PIX_FMT_YUV444P9LE,
    TQ_PIX_FMT_YUV444P10BE,
    TQ_PIX_FMT_YUV444P10LE,
    TQ_PIX_FMT_YUV422P9BE,
    TQ_PIX_FMT_YUV422P9LE,
    TQ_PIX_FMT_GBRP,
    TQ_PIX_FMT_GBRP9BE,
    TQ_PIX_FMT_GBRP9LE,
    TQ_PIX_FMT_GBRP10BE,
    TQ_PIX_FMT_GBRP10LE,
    TQ_PIX_FMT_GBRP16BE,
    TQ_PIX_FMT_GBRP16LE,
    TQ_PIX_FMT_YUVA444P,
    TQ_PIX_FMT_RGBA64BE,
    TQ_PIX_FMT_RGBA64LE,
    TQ_PIX_FMT_YA8,
    TQ_PIX_FMT_GBRAP,
    TQ_PIX_FMT_GBRAP16BE,
    TQ_PIX_FMT_GBRAP16LE,
    TQ_PIX_FMT_RGB0,
    TQ_PIX_FMT_BGR0,
    TQ_PIX_FMT_YUV420P12BE,
    TQ_PIX_FMT_YUV420P12LE,
    TQ_PIX_FMT_YUV422P12BE,
    TQ_PIX_FMT_YUV422P12LE,
    TQ_PIX_FMT_YUV444P12BE,
    TQ_PIX_FMT_YUV444P12LE,
    TQ_PIX_FMT_GBRP12BE,
    TQ_PIX_FMT_GBRP12LE,
    TQ_PIX_FMT_GBRP14BE,
    TQ_PIX_FMT_GBRP14LE,
    TQ_PIX_FMT_YUV440P10LE,
    TQ_PIX_FMT_YUV440P10BE,
    TQ_PIX_FMT_YUV440P12LE,
    TQ_PIX_FMT_YUV440P12BE,
    TQ_PIX_FMT_GBRAP12BE,
    TQ_PIX_FMT_GBRAP12LE,
    TQ_PIX_FMT_GBRAP10BE,
    TQ_PIX_FMT_GBRAP10LE,
    TQ_PIX_FMT_GRAY12BE,
    TQ_PIX_FMT_GRAY12LE,
    TQ_PIX_FMT_GRAY10BE,
    TQ_PIX_FMT_GRAY10LE,
    TQ_PIX_FMT_P010LE,
    TQ_PIX_FMT_P010BE,
    // Hardware surfaces: the planes hold handles (or, in the emulated backend, the pixels
    // of the frames context's software format).
    TQ_PIX_FMT_VAAPI,
    TQ_PIX_FMT_VDPAU,
    TQ_PIX_FMT_CUDA,
    TQ_PIX_FMT_QSV,
    TQ_PIX_FMT_D3D11,
    TQ_PIX_FMT_D3D12,
    TQ_PIX_FMT_DXVA2_VLD,
    TQ_PIX_FMT_VIDEOTOOLBOX,
    TQ_PIX_FMT_DRM_PRIME,
    TQ_PIX_FMT_OPENCL,
    TQ_PIX_FMT_MEDIACODEC,
    TQ_PIX_FMT_VULKAN,
    TQ_PIX_FMT_AMF_SURFACE,
    TQ_PIX_FMT_OHCODEC,
    TQ_PIX_FMT_NB
};

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TQ_PIX_FMT_NE(be, le) TQ_PIX_FMT_##be
#else
#define TQ_PIX_FMT_NE(be, le) TQ_PIX_FMT_##le
#endif
#define TQ_PIX_FMT_GRAY16  TQ_PIX_FMT_NE(GRAY16BE, GRAY16LE)
#define TQ_PIX_FMT_RGB48   TQ_PIX_FMT_NE(RGB48BE, RGB48LE)
#define TQ_PIX_FMT_RGBA64  TQ_PIX_FMT_NE(RGBA64BE, RGBA64LE)
#define TQ_PIX_FMT_YUV420P10 TQ_PIX_FMT_NE(YUV420P10BE, YUV420P10LE)
#define TQ_PIX_FMT_P010    TQ_PIX_FMT_NE(P010BE, P010LE)

// Descriptor flags; the catalogue letters test HWACCEL (8), PAL (2) and BITSTREAM (4).
#define TQ_PIX_FMT_FLAG_BE        (1 << 0)
#define TQ_PIX_FMT_FLAG_PAL       (1 << 1)
#define TQ_PIX_FMT_FLAG_BITSTREAM (1 << 2)
#define TQ_PIX_FMT_FLAG_HWACCEL   (1 << 3)
#define TQ_PIX_FMT_FLAG_PLANAR    (1 << 4)
#define TQ_PIX_FMT_FLAG_RGB       (1 << 5)
#define TQ_PIX_FMT_FLAG_ALPHA     (1 << 7)
#define TQ_PIX_FMT_FLAG_FLOAT     (1 << 9)
static_assert(TQ_PIX_FMT_FLAG_PAL == 2 && TQ_PIX_FMT_FLAG_BITSTREAM == 4 && TQ_PIX_FMT_FLAG_HWACCEL == 8);

// Where one component of a pixel lives.
struct TQComponentDescriptor {
    int plane;   // plane index
    int step;    // distance between horizontally adjacent samples: bytes, or bits for bitstream formats
    int offset;  // bytes (bits for bitstream formats) before the first sample
    int shift;   // least significant bits to drop from the loaded word
    int depth;   // significant bits
};

struct TQPixFmtDescriptor {
    const char *name;
    uint8_t nb_components;  // 1 to 4; the palette is not a component
    uint8_t log2_chroma_w;  // chroma width is -((-luma width) >> log2_chroma_w)
    uint8_t log2_chroma_h;
    uint64_t flags;         // TQ_PIX_FMT_FLAG_*
    TQComponentDescriptor comp[4];  // Y/R, U/G, V/B, A order (gray: Y, A)
    const char *alias;      // other accepted names, comma-separated, or null
};

// The descriptor of fmt, or null for NONE and values out of range.
const TQPixFmtDescriptor *tq_pix_fmt_desc_get(int fmt);
// Iterates the descriptors in enumeration order: null gives the first, the last gives null.
const TQPixFmtDescriptor *tq_pix_fmt_desc_next(const TQPixFmtDescriptor *prev);
// The format of a descriptor from this table, or NONE.
int tq_pix_fmt_desc_get_id(const TQPixFmtDescriptor *desc);

// The format named `name` (exact name, an alias, or a byte-order-less name meaning the host
// order), or TQ_PIX_FMT_NONE.
int tq_get_pix_fmt(const char *name);
// The name of fmt, or null for NONE and unknown values.
const char *tq_get_pix_fmt_name(int fmt);
// The bits one pixel takes on average over all planes (chroma subsampling included,
// palette excluded).
int tq_get_bits_per_pixel(const TQPixFmtDescriptor *desc);
// The bits per pixel counting the padding of packed formats.
int tq_get_padded_bits_per_pixel(const TQPixFmtDescriptor *desc);
// The same format with the other byte order, or NONE when there is no such twin.
int tq_pix_fmt_swap_endianness(int fmt);
// Number of planes, or a negative error for an unknown format.
int tq_pix_fmt_count_planes(int fmt);

#define TQ_LOSS_RESOLUTION  0x0001
#define TQ_LOSS_DEPTH       0x0002
#define TQ_LOSS_COLORSPACE  0x0004
#define TQ_LOSS_ALPHA       0x0008
#define TQ_LOSS_COLORQUANT  0x0010
#define TQ_LOSS_CHROMA      0x0020

// What converting src_fmt to dst_fmt would lose (TQ_LOSS_* bits); has_alpha says
// whether the source alpha matters.
int tq_get_pix_fmt_loss(int dst_fmt, int src_fmt, int has_alpha);
// Of dst_fmt1 and dst_fmt2, the one that loses least from src_fmt; *loss_ptr (may be null)
// receives its loss. A NONE candidate loses to the other.
int tq_find_best_pix_fmt_of_2(int dst_fmt1, int dst_fmt2, int src_fmt, int has_alpha, int *loss_ptr);
