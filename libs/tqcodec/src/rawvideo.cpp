// Raw video: one tightly packed picture per packet, in any software pixel format.
#include <cstring>
#include <utility>

#include "codec_internal.h"
#include "codec_list.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/imgutils.h"
#include "tqutil/pixdesc.h"

namespace {

// Layouts that are not the pixel format's own, named by the codec tag or described by a
// BITMAPINFOHEADER in the extradata (from a container that stores one per stream).
enum RawLayout {
    RAW_LAYOUT_PLAIN,
    RAW_LAYOUT_YVU,      // "YV12": the V plane before the U plane
    RAW_LAYOUT_AYUV,     // "AYUV": packed V, U, Y, A bytes per pixel, read as planar YUVA
    RAW_LAYOUT_DIB,      // rows padded to four bytes
    RAW_LAYOUT_DIB_FLIP, // the same, bottom row first
};

struct RawVideoContext {
    uint32_t palette[256];  // PAL8: the last palette seen
    int have_palette;
    RawLayout layout;
};

constexpr int kBitmapInfoHeaderSize = 40;

uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

RawLayout raw_layout(const TQCodecContext *cctx)
{
    if (cctx->codec_tag == TQ_MKTAG('Y', 'V', '1', '2') && cctx->pix_fmt == TQ_PIX_FMT_YUV420P)
        return RAW_LAYOUT_YVU;
    if (cctx->codec_tag == TQ_MKTAG('A', 'Y', 'U', 'V') && cctx->pix_fmt == TQ_PIX_FMT_YUVA444P)
        return RAW_LAYOUT_AYUV;
    const uint8_t *h = cctx->extradata;
    if (cctx->extradata_size >= kBitmapInfoHeaderSize && rl32(h) >= (uint32_t)kBitmapInfoHeaderSize &&
        rl32(h) <= (uint32_t)cctx->extradata_size && rl32(h + 16) == 0)
        return (int32_t)rl32(h + 8) > 0 ? RAW_LAYOUT_DIB_FLIP : RAW_LAYOUT_DIB;
    return RAW_LAYOUT_PLAIN;
}

bool is_software_format(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    return d && !(d->flags & TQ_PIX_FMT_FLAG_HWACCEL);
}

int raw_check_format(TQCodecContext *cctx, int fmt)
{
    if (!is_software_format(fmt)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Raw video needs a software pixel format (got %s)\n",
               tq_get_pix_fmt_name(fmt) ? tq_get_pix_fmt_name(fmt) : "none");
        return TQERROR(EINVAL);
    }
    if (tq_image_check_size(cctx->width, cctx->height) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Raw video needs a valid size (got %dx%d)\n", cctx->width, cctx->height);
        return TQERROR(EINVAL);
    }
    return 0;
}

int raw_init_decoder(TQCodecContext *cctx)
{
    int ret = raw_check_format(cctx, cctx->pix_fmt);
    if (ret < 0)
        return ret;
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(cctx->pix_fmt);
    if (!cctx->bits_per_raw_sample && d->nb_components)
        cctx->bits_per_raw_sample = d->comp[0].depth;
    RawVideoContext *s = (RawVideoContext *)cctx->priv_data;
    s->layout = raw_layout(cctx);
    if ((s->layout == RAW_LAYOUT_DIB || s->layout == RAW_LAYOUT_DIB_FLIP) &&
        cctx->pix_fmt != TQ_PIX_FMT_BGR24 && cctx->pix_fmt != TQ_PIX_FMT_BGR0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Uncompressed bitmap rows of %s are not supported\n",
               tq_get_pix_fmt_name(cctx->pix_fmt));
        return TQERROR(ENOSYS);
    }
    // A grey ramp until the stream supplies its palette.
    for (int i = 0; i < 256; i++)
        s->palette[i] = 0xff000000u | (uint32_t)i * 0x010101u;
    return 0;
}

// Fills *pal from the packet (after the pixels, or as side data) or keeps the last one.
void raw_update_palette(RawVideoContext *s, const TQPacket *pkt, int pixels_size)
{
    size_t sd_size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_PALETTE, &sd_size);
    if (pkt->size >= pixels_size + 1024)
        memcpy(s->palette, pkt->data + pixels_size, 1024);
    else if (sd && sd_size >= 1024)
        memcpy(s->palette, sd, 1024);
}

// Copies the packed picture of pkt into a software frame that already has buffers.
int raw_copy_picture(TQCodecContext *cctx, TQFrame *frame, const TQPacket *pkt, int fmt, bool swap_chroma)
{
    RawVideoContext *s = (RawVideoContext *)cctx->priv_data;
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    int need = tq_image_get_buffer_size(fmt, cctx->width, cctx->height, 1);
    int pixels = (d->flags & TQ_PIX_FMT_FLAG_PAL) ? need - 1024 : need;
    if (need < 0 || pkt->size < pixels) {
        tq_log(cctx, LOG_LEVEL_ERROR, "A raw video packet of %d bytes is shorter than one picture (%d bytes)\n", pkt->size,
               pixels);
        return ERRTAG_INVALID_DATA;
    }
    uint8_t *src[4];
    int src_lines[4];
    int ret = tq_image_fill_arrays(src, src_lines, pkt->data, fmt, cctx->width, cctx->height, 1);
    if (ret < 0)
        return ret;
    if (d->flags & TQ_PIX_FMT_FLAG_PAL) {
        raw_update_palette(s, pkt, pixels);
        src[1] = (uint8_t *)s->palette;
    }
    if (swap_chroma) {
        std::swap(src[1], src[2]);
        std::swap(src_lines[1], src_lines[2]);
    }
    tq_image_copy(frame->data, frame->linesize, src, src_lines, fmt, cctx->width, cctx->height);
    return need;
}

// Raw pictures carry no field information; the stream's field order says it.
int field_flags(TQFieldOrder order)
{
    switch (order) {
    case TQ_FIELD_TT:
    case TQ_FIELD_TB:
        return TQ_FRAME_FLAG_INTERLACED | TQ_FRAME_FLAG_TOP_FIELD_FIRST;
    case TQ_FIELD_BB:
    case TQ_FIELD_BT:
        return TQ_FRAME_FLAG_INTERLACED;
    default:
        return 0;
    }
}

int finish_picture(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    frame->pict_type = TQ_PICTURE_TYPE_I;
    frame->flags |= TQ_FRAME_FLAG_KEY | field_flags(cctx->field_order);
    *got_frame = 1;
    return pkt->size;
}

// Bitmap rows: each padded to a multiple of four bytes, bottom first when flipped.
int raw_copy_dib(TQCodecContext *cctx, TQFrame *frame, const TQPacket *pkt, bool flip)
{
    int bytes = cctx->pix_fmt == TQ_PIX_FMT_BGR24 ? 3 : 4;
    int64_t row = ((int64_t)cctx->width * bytes + 3) / 4 * 4;
    if (row * cctx->height > pkt->size) {
        tq_log(cctx, LOG_LEVEL_ERROR, "A raw video packet of %d bytes is shorter than one picture (%lld bytes)\n",
               pkt->size, (long long)(row * cctx->height));
        return ERRTAG_INVALID_DATA;
    }
    for (int y = 0; y < cctx->height; y++) {
        const uint8_t *src = pkt->data + row * (flip ? cctx->height - 1 - y : y);
        memcpy(frame->data[0] + (ptrdiff_t)y * frame->linesize[0], src, (size_t)cctx->width * bytes);
    }
    return 0;
}

// Packed V, U, Y, A bytes into the four planes of YUVA 4:4:4.
int raw_copy_ayuv(TQCodecContext *cctx, TQFrame *frame, const TQPacket *pkt)
{
    int64_t need = (int64_t)cctx->width * cctx->height * 4;
    if (need > pkt->size) {
        tq_log(cctx, LOG_LEVEL_ERROR, "A raw video packet of %d bytes is shorter than one picture (%lld bytes)\n",
               pkt->size, (long long)need);
        return ERRTAG_INVALID_DATA;
    }
    static const int plane_of_byte[4] = {2, 1, 0, 3};  // V, U, Y, A
    for (int y = 0; y < cctx->height; y++) {
        const uint8_t *src = pkt->data + (int64_t)y * cctx->width * 4;
        for (int x = 0; x < cctx->width; x++)
            for (int b = 0; b < 4; b++)
                frame->data[plane_of_byte[b]][(ptrdiff_t)y * frame->linesize[plane_of_byte[b]] + x] = src[4 * x + b];
    }
    return 0;
}

// A picture that already lies in the packet's buffer as a frame's own would (every plane
// and line on the frame alignment) becomes the frame without a copy; the frame then holds
// the packet's memory, and the one copy of each picture is the demuxer's read. 1 when it did, 0
// when it must be copied.
int ref_packet_picture(TQCodecContext *cctx, TQFrame *frame, const TQPacket *pkt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(cctx->pix_fmt);
    // A frame's own luma plane has rows up to a whole chroma row, which an odd height lacks.
    if (!pkt->buf || cctx->hw_frames_ctx || (d->flags & (TQ_PIX_FMT_FLAG_PAL | TQ_PIX_FMT_FLAG_BITSTREAM)) ||
        cctx->height % (1 << d->log2_chroma_h))
        return 0;
    int need = tq_image_get_buffer_size(cctx->pix_fmt, cctx->width, cctx->height, 1);
    if (need < 0 || pkt->size < need || !tqcodec_buffer_holds_padded(pkt->buf, pkt->data, (size_t)need))
        return 0;
    uint8_t *planes[4];
    int lines[4];
    if (tq_image_fill_arrays(planes, lines, pkt->data, cctx->pix_fmt, cctx->width, cctx->height, 1) < 0)
        return 0;
    for (int i = 0; i < 4; i++)
        if (planes[i] && ((uintptr_t)planes[i] % TQCODEC_FRAME_ALIGN || lines[i] % TQCODEC_FRAME_ALIGN))
            return 0;
    int ret = 0;
    if (!cctx->internal->format_negotiated) {
        const int fmts[] = {cctx->pix_fmt, TQ_PIX_FMT_NONE};
        if ((ret = tqcodec_negotiate_format(cctx, fmts)) < 0)
            return ret;
    }
    if ((ret = tqcodec_set_frame_props(cctx, frame)) < 0)
        return ret;
    if (!(frame->buf[0] = tq_buffer_ref(pkt->buf)))
        return TQERROR(ENOMEM);
    frame->width = cctx->width;
    frame->height = cctx->height;
    frame->format = cctx->pix_fmt;
    for (int i = 0; i < 4; i++) {
        frame->data[i] = planes[i];
        frame->linesize[i] = planes[i] ? lines[i] : 0;
    }
    frame->extended_data = frame->data;
    return 1;
}

int raw_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    RawVideoContext *s = (RawVideoContext *)cctx->priv_data;
    int ret = s->layout == RAW_LAYOUT_PLAIN ? ref_packet_picture(cctx, frame, pkt) : 0;
    if (ret < 0)
        return ret;
    if (ret > 0)
        return finish_picture(cctx, frame, got_frame, pkt);
    ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0)
        return ret;
    switch (s->layout) {
    case RAW_LAYOUT_AYUV: ret = raw_copy_ayuv(cctx, frame, pkt); break;
    case RAW_LAYOUT_DIB:
    case RAW_LAYOUT_DIB_FLIP: ret = raw_copy_dib(cctx, frame, pkt, s->layout == RAW_LAYOUT_DIB_FLIP); break;
    default: ret = raw_copy_picture(cctx, frame, pkt, cctx->pix_fmt, s->layout == RAW_LAYOUT_YVU); break;
    }
    if (ret < 0)
        return ret;
    return finish_picture(cctx, frame, got_frame, pkt);
}

int raw_init_encoder(TQCodecContext *cctx)
{
    int ret = raw_check_format(cctx, cctx->pix_fmt);
    if (ret < 0)
        return ret;
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(cctx->pix_fmt);
    cctx->bits_per_coded_sample = tq_get_bits_per_pixel(d);
    // Every picture has the same size, so the rate follows from the frame rate; the generic
    // default would describe a compressed stream.
    const int frame_size = tq_image_get_buffer_size(cctx->pix_fmt, cctx->width, cctx->height, 1);
    if (frame_size > 0 && cctx->framerate.num > 0 && cctx->framerate.den > 0)
        cctx->bit_rate = (int64_t)((double)frame_size * 8 * cctx->framerate.num / cctx->framerate.den);
    return 0;
}

// A picture that already lies in one buffer as the packed image would (no line padding,
// planes back to back, zeroed packet padding after it inside the buffer) leaves as a
// reference to that buffer instead of a copy. 1 when it did, 0 when it must be copied.
int ref_packed_picture(TQPacket *pkt, const TQFrame *frame, int size)
{
    const TQBufferRef *buf = frame->buf[0];
    if (!buf || frame->buf[1] || frame->nb_extended_buf || frame->hw_frames_ctx)
        return 0;
    uint8_t *packed[4];
    int lines[4];
    if (tq_image_fill_arrays(packed, lines, frame->data[0], frame->format, frame->width, frame->height, 1) < 0)
        return 0;
    for (int i = 0; i < 4; i++)
        if (packed[i] != frame->data[i] || (packed[i] && lines[i] != frame->linesize[i]))
            return 0;
    if (!tqcodec_buffer_holds_padded(buf, frame->data[0], (size_t)size))
        return 0;
    TQBufferRef *ref = tq_buffer_ref(buf);
    if (!ref)
        return TQERROR(ENOMEM);
    tq_buffer_unref(&pkt->buf);
    pkt->buf = ref;
    pkt->data = frame->data[0];
    pkt->size = size;
    return 1;
}

int raw_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    int size = tq_image_get_buffer_size(frame->format, frame->width, frame->height, 1);
    if (size < 0)
        return size;
    int ret = ref_packed_picture(pkt, frame, size);
    if (ret < 0)
        return ret;
    if (!ret) {
        if ((ret = tqcodec_alloc_packet(cctx, pkt, size)) < 0)
            return ret;
        ret = tq_image_copy_to_buffer(pkt->data, pkt->size, frame->data, frame->linesize, frame->format, frame->width,
                                      frame->height, 1);
        if (ret < 0)
            return ret;
    }
    tqcodec_set_packet_props(cctx, pkt, frame);
    pkt->flags |= TQ_PKT_FLAG_KEY;
    *got_packet = 1;
    return 0;
}

// ---- a raw video decoder that can deliver hardware frames (for device tests) ----

int hwtest_software_format(TQCodecContext *cctx)
{
    return cctx->sw_pix_fmt >= 0 && !is_software_format(cctx->pix_fmt) ? cctx->sw_pix_fmt : cctx->pix_fmt;
}

int hwtest_init(TQCodecContext *cctx)
{
    cctx->sw_pix_fmt = cctx->pix_fmt;
    return raw_init_decoder(cctx);
}

// Offers the device's format first, then the stream's, at the first packet.
int hwtest_negotiate(TQCodecContext *cctx)
{
    int sw = cctx->sw_pix_fmt;
    const int fmts[] = {TQ_PIX_FMT_VAAPI, sw, TQ_PIX_FMT_NONE};
    int ret = tqcodec_negotiate_format(cctx, fmts);
    return ret < 0 ? ret : 0;
}

int hwtest_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    if (!cctx->internal->format_negotiated) {
        int ret = hwtest_negotiate(cctx);
        if (ret < 0)
            return ret;
    }
    if (is_software_format(cctx->pix_fmt))
        return raw_decode(cctx, frame, got_frame, pkt);
    // Decode into system memory, then upload into a frame of the hardware pool.
    TQFrame *sw = tq_frame_alloc();
    if (!sw)
        return TQERROR(ENOMEM);
    sw->format = hwtest_software_format(cctx);
    sw->width = cctx->width;
    sw->height = cctx->height;
    int ret = tq_frame_get_buffer(sw, 0);
    if (ret >= 0)
        ret = raw_copy_picture(cctx, sw, pkt, sw->format, false);
    if (ret >= 0)
        ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret >= 0)
        ret = tq_hwframe_transfer_data(frame, sw, 0);
    tq_frame_free(&sw);
    if (ret < 0)
        return ret;
    frame->pict_type = TQ_PICTURE_TYPE_I;
    frame->flags |= TQ_FRAME_FLAG_KEY;
    *got_frame = 1;
    return pkt->size;
}

void hwtest_flush(TQCodecContext *cctx)
{
    // A new negotiation follows a flush, as after a seek in a real hardware decoder.
    cctx->internal->format_negotiated = 0;
    if (!is_software_format(cctx->pix_fmt))
        cctx->pix_fmt = cctx->sw_pix_fmt;
}

const TQCodecHWConfig hwtest_vaapi_config = {TQ_PIX_FMT_VAAPI, TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
                                             TQ_HWDEVICE_TYPE_VAAPI};
const TQCodecHWConfig *const hwtest_configs[] = {&hwtest_vaapi_config, nullptr};

} // namespace

const TQCodec tq_rawvideo_decoder = {
    "rawvideo", "raw video", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_PARAM_CHANGE,
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(RawVideoContext), raw_init_decoder, nullptr, nullptr, raw_decode, nullptr, nullptr, nullptr,
};

const TQCodec tq_rawvideo_encoder = {
    "rawvideo", "raw video", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO,
    TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(RawVideoContext), raw_init_encoder, nullptr, nullptr, nullptr, nullptr, raw_encode, nullptr,
};

const TQCodec tq_rawvideo_hwtest_decoder = {
    "rawvideo_hwtest", "raw video with an emulated hardware output (for tests)", TQMEDIA_TYPE_VIDEO,
    TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_HARDWARE, 0, nullptr, nullptr, nullptr, hwtest_configs,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(RawVideoContext), hwtest_init, nullptr, hwtest_flush, hwtest_decode, nullptr, nullptr, nullptr,
};
