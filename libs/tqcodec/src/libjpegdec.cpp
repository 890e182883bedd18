// Motion JPEG decoder on libjpeg-turbo: each packet is one JPEG picture, decoded straight
// to its YUV planes (full range, as JPEG codes them).
#include <cstring>

#include <turbojpeg.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

// Decodes each packet as a self-contained JPEG picture, with only the library handle kept between
// calls. The header is read first, because its size and sampling choose the pixel format and the
// buffer. The library then writes the planes directly into that buffer, with no colour conversion
// or copy.
struct JpegDecContext {
    const TQClass *tq_class;
    tjhandle tj;
};

// TQ_PIX_FMT_NONE makes the caller refuse the picture. 4:1:1 and grey have no J format here, so
// their full range is told by color_range alone.
int pix_fmt_of(int subsamp)
{
    switch (subsamp) {
    case TJSAMP_444: return TQ_PIX_FMT_YUVJ444P;
    case TJSAMP_422: return TQ_PIX_FMT_YUVJ422P;
    case TJSAMP_420: return TQ_PIX_FMT_YUVJ420P;
    case TJSAMP_440: return TQ_PIX_FMT_YUVJ440P;
    case TJSAMP_411: return TQ_PIX_FMT_YUV411P;
    case TJSAMP_GRAY: return TQ_PIX_FMT_GRAY8;
    default: return TQ_PIX_FMT_NONE;
    }
}

int jpeg_dec_init(TQCodecContext *cctx)
{
    JpegDecContext *s = (JpegDecContext *)cctx->priv_data;
    s->tj = tjInitDecompress();
    if (!s->tj) {
        // There is no handle to ask, so the library's global error text is used.
        tq_log(cctx, LOG_LEVEL_ERROR, "Could not set up libjpeg-turbo: %s\n", tjGetErrorStr2(nullptr));
        return ERRTAG_EXTERNAL;
    }
    return 0;
}

int jpeg_dec_close(TQCodecContext *cctx)
{
    JpegDecContext *s = (JpegDecContext *)cctx->priv_data;
    if (s->tj)
        tjDestroy(s->tj);
    s->tj = nullptr;
    return 0;
}

int jpeg_decode_frame(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    JpegDecContext *s = (JpegDecContext *)cctx->priv_data;
    int w, h, subsamp, colorspace;
    if (tjDecompressHeader3(s->tj, pkt->data, (unsigned long)pkt->size, &w, &h, &subsamp, &colorspace) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid JPEG picture: %s\n", tjGetErrorStr2(s->tj));
        return ERRTAG_INVALID_DATA;
    }
    int fmt = pix_fmt_of(subsamp);
    // CMYK and YCCK have four components, while only three planes are handed over below.
    if (fmt == TQ_PIX_FMT_NONE || colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "JPEG pictures of this sampling or colour space are not supported\n");
        return TQERROR(ENOSYS);
    }
    // Set for every picture before the buffer is requested, so size and sampling may change within
    // a stream.
    cctx->pix_fmt = fmt;
    cctx->width = w;
    cctx->height = h;
    cctx->color_range = TQCOL_RANGE_JPEG;
    frame->format = fmt;
    frame->width = w;
    frame->height = h;
    int ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0)
        return ret;
    // The frame's own line sizes are passed because its rows may be padded beyond the plane width.
    int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
    unsigned char *planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
    // Passing the header's w and h means no scaling. A negative result can be a mere warning, such
    // as for data that ends early; the picture is then kept, and only a fatal error drops it.
    if (tjDecompressToYUVPlanes(s->tj, pkt->data, (unsigned long)pkt->size, planes, w, strides, h, 0) < 0 &&
        tjGetErrorCode(s->tj) == TJERR_FATAL) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Damaged JPEG picture: %s\n", tjGetErrorStr2(s->tj));
        tq_frame_unref(frame);
        return ERRTAG_INVALID_DATA;
    }
    // No JPEG picture refers to another, so each is a key frame.
    frame->flags |= TQ_FRAME_FLAG_KEY;
    frame->pict_type = TQ_PICTURE_TYPE_I;
    *got_frame = 1;
    return pkt->size;
}

const TQClass jpegdec_class = {"mjpeg decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                               nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_mjpeg_decoder = {
    .name = "mjpeg", .long_name = "MJPEG (Motion JPEG)", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_MJPEG,
    .capabilities = TQ_CODEC_CAP_DR1, .priv_class = &jpegdec_class, .wrapper_name = "libjpeg-turbo",
    .priv_data_size = (int)sizeof(JpegDecContext), .init = jpeg_dec_init, .close = jpeg_dec_close,
    .decode = jpeg_decode_frame,
};
