// AV1 decoder on libdav1d.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <dav1d/dav1d.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

// Decodes AV1 packets to frames through libdav1d. dav1d_decode_packet copies a packet into
// pending, feeds it to the decoder until it is used up or refused for now, then asks
// output_picture for one picture. A number from the props ring travels as the timestamp through
// the decoder and links the picture to its packet's properties. Whatever stays in pending is
// offered again on the next call, and flushing or closing drops it.
struct Dav1dDecContext {
    const TQClass *tq_class;
    Dav1dContext *dec;
    Dav1dData pending;  // data the decoder did not take yet
    WrapperPropsRing props;
};

// opaque is the codec context set as the logger's cookie. The library gives no level, so all its
// messages are logged as errors.
void dav1d_log_to_tq(void *opaque, const char *fmt, va_list vl)
{
    tq_vlog(opaque, LOG_LEVEL_ERROR, fmt, vl);
}

int dav1d_dec_init(TQCodecContext *cctx)
{
    Dav1dDecContext *s = (Dav1dDecContext *)cctx->priv_data;
    Dav1dSettings set;
    dav1d_default_settings(&set);
    set.n_threads = wrapper_thread_count(cctx);
    set.max_frame_delay = 1;  // a picture leaves with its packet; no frame threads hold it back
    set.logger.cookie = cctx;
    set.logger.callback = dav1d_log_to_tq;
    if (dav1d_open(&s->dec, &set) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Could not open the libdav1d decoder\n");
        return ERRTAG_EXTERNAL;
    }
    return 0;
}

// Also works when opening failed: dec is then null and is not closed.
int dav1d_dec_close(TQCodecContext *cctx)
{
    Dav1dDecContext *s = (Dav1dDecContext *)cctx->priv_data;
    dav1d_data_unref(&s->pending);
    if (s->dec)
        dav1d_close(&s->dec);
    wrapper_props_clear(&s->props);
    return 0;
}

// The layout is the index: I400, I420, I422 and I444 are 0 to 3. A 10-bit I420 picture gives
// fmts10[1], TQ_PIX_FMT_YUV420P10LE. Grey with 10 bits and any depth other than 8 or 10 give
// TQ_PIX_FMT_NONE, which output_picture reports as ENOSYS.
int pix_fmt_of(const Dav1dPicture &p)
{
    static const int fmts8[] = {TQ_PIX_FMT_GRAY8, TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV422P, TQ_PIX_FMT_YUV444P};
    static const int fmts10[] = {TQ_PIX_FMT_NONE, TQ_PIX_FMT_YUV420P10LE, TQ_PIX_FMT_YUV422P10LE,
                                 TQ_PIX_FMT_YUV444P10LE};
    // Checked before the layout is used as an index into tables of four.
    if (p.p.layout < DAV1D_PIXEL_LAYOUT_I400 || p.p.layout > DAV1D_PIXEL_LAYOUT_I444)
        return TQ_PIX_FMT_NONE;
    return p.p.bpc == 8 ? fmts8[p.p.layout] : p.p.bpc == 10 ? fmts10[p.p.layout] : TQ_PIX_FMT_NONE;
}

// Key and intra-only frames are I, inter frames P, switch frames SP.
TQPictureType picture_type_of(const Dav1dPicture &p)
{
    if (!p.frame_hdr)
        return TQ_PICTURE_TYPE_NONE;
    switch (p.frame_hdr->frame_type) {
    case DAV1D_FRAME_TYPE_KEY: case DAV1D_FRAME_TYPE_INTRA: return TQ_PICTURE_TYPE_I;
    case DAV1D_FRAME_TYPE_INTER: return TQ_PICTURE_TYPE_P;
    case DAV1D_FRAME_TYPE_SWITCH: return TQ_PICTURE_TYPE_SP;
    default: return TQ_PICTURE_TYPE_NONE;
    }
}

// Returns 0 without touching got_frame when the decoder has no picture ready, so the caller must
// clear it beforehand.
int output_picture(TQCodecContext *cctx, Dav1dDecContext *s, TQFrame *frame, int *got_frame)
{
    Dav1dPicture pic;
    // The library expects an empty picture structure to fill in.
    memset(&pic, 0, sizeof(pic));
    int r = dav1d_get_picture(s->dec, &pic);
    // EAGAIN means that more data is needed, which is normal and not an error.
    if (r == DAV1D_ERR(EAGAIN))
        return 0;
    if (r < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libdav1d could not decode a picture\n");
        return ERRTAG_INVALID_DATA;
    }
    int fmt = pix_fmt_of(pic);
    // This error stands unless the format is supported. There is no early return, so the picture
    // is released below in either case.
    int ret = TQERROR(ENOSYS);
    if (fmt != TQ_PIX_FMT_NONE) {
        // The context is updated for each picture, before the frame is built from it, so a size or
        // format change within the stream is followed.
        cctx->pix_fmt = fmt;
        cctx->width = pic.p.w;
        cctx->height = pic.p.h;
        const uint8_t *planes[4] = {(const uint8_t *)pic.data[0], (const uint8_t *)pic.data[1],
                                    (const uint8_t *)pic.data[2], nullptr};
        // The library has two strides, one for luma and one shared by both chroma planes.
        const int strides[4] = {(int)pic.stride[0], (int)pic.stride[1], (int)pic.stride[1], 0};
        ret = wrapper_frame_from_planes(cctx, frame, planes, strides);
        if (ret >= 0)
            ret = wrapper_props_to_frame(cctx, &s->props, (uint64_t)pic.m.timestamp, frame);
        frame->pict_type = picture_type_of(pic);
    }
    dav1d_picture_unref(&pic);
    if (ret < 0)
        return ret;
    *got_frame = 1;
    return 0;
}

// An empty packet adds no data; it offers what is left in pending and fetches a picture, which
// drains the decoder at the end. On success the whole packet counts as consumed, even if part of
// it still waits in pending.
int dav1d_decode_packet(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    Dav1dDecContext *s = (Dav1dDecContext *)cctx->priv_data;
    if (pkt->size) {
        uint8_t *buf = dav1d_data_create(&s->pending, (size_t)pkt->size);
        if (!buf)
            return TQERROR(ENOMEM);
        memcpy(buf, pkt->data, (size_t)pkt->size);
        // This must follow dav1d_data_create, which resets the structure's metadata. The library
        // copies the timestamp to the picture, where output_picture uses it to look up the
        // properties.
        s->pending.m.timestamp = (int64_t)wrapper_props_put_packet(cctx, &s->props);
    }
    // A successful send lowers sz by what was taken, so several rounds may be needed before it
    // reaches 0.
    while (s->pending.sz) {
        int r = dav1d_send_data(s->dec, &s->pending);
        if (r == DAV1D_ERR(EAGAIN))
            break;  // pictures first; the rest goes in on the next call
        if (r < 0) {
            // The rejected rest is dropped, or the next call would send the same bad data again.
            dav1d_data_unref(&s->pending);
            tq_log(cctx, LOG_LEVEL_ERROR, "libdav1d rejected the packet\n");
            return ERRTAG_INVALID_DATA;
        }
    }
    int ret = output_picture(cctx, s, frame, got_frame);
    return ret < 0 ? ret : pkt->size;
}

// Data from before the flush must not reach the decoder afterwards, so pending is emptied as well
// as the decoder.
void dav1d_dec_flush(TQCodecContext *cctx)
{
    Dav1dDecContext *s = (Dav1dDecContext *)cctx->priv_data;
    dav1d_data_unref(&s->pending);
    dav1d_flush(s->dec);
}

const TQClass dav1d_class = {"libdav1d decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                             nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_libdav1d_decoder = {
    .name = "libdav1d", .long_name = "dav1d AV1 decoder by VideoLAN", .type = TQMEDIA_TYPE_VIDEO,
    .id = TQ_CODEC_ID_AV1, .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_OTHER_THREADS,
    .priv_class = &dav1d_class, .wrapper_name = "libdav1d", .priv_data_size = (int)sizeof(Dav1dDecContext),
    .init = dav1d_dec_init, .close = dav1d_dec_close, .flush = dav1d_dec_flush, .decode = dav1d_decode_packet,
};
