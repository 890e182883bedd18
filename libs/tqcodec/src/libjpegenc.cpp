// Motion JPEG encoder on libjpeg-turbo: one JPEG picture per frame, from YUV planes.
#include <cstring>

#include <turbojpeg.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

// Compresses each frame's planes into one JPEG packet through libjpeg-turbo. Init turns the pixel
// format and quality settings into the library's terms and stores them, and each encode call
// reuses those values. Nothing is carried from frame to frame, so a frame gives its packet in the
// same call.
struct JpegEncContext {
    const TQClass *tq_class;
    tjhandle tj;
    int subsamp;
    int quality;
};

// Full-range and plain formats share a sampling, as only the chroma layout matters here. The -1
// makes init fail.
int subsamp_of(int pix_fmt)
{
    switch (pix_fmt) {
    case TQ_PIX_FMT_YUVJ420P: case TQ_PIX_FMT_YUV420P: return TJSAMP_420;
    case TQ_PIX_FMT_YUVJ422P: case TQ_PIX_FMT_YUV422P: return TJSAMP_422;
    case TQ_PIX_FMT_YUVJ444P: case TQ_PIX_FMT_YUV444P: return TJSAMP_444;
    case TQ_PIX_FMT_GRAY8: return TJSAMP_GRAY;
    default: return -1;
    }
}

// The quantiser scale of -q (2 best ... 31 worst) or global_quality, as a JPEG quality.
int quality_of(const TQCodecContext *cctx)
{
    // Without the flag, or with no positive value, the quality is 90.
    if (!(cctx->flags & TQ_CODEC_FLAG_QSCALE) || cctx->global_quality <= 0)
        return 90;
    // The division truncates: 590 gives 5, while anything under 118 gives 0 and is raised to 1.
    int q = cctx->global_quality / 118;  // lambda units to a quantiser scale
    if (q < 1)
        q = 1;
    // Each step costs 3 points: a scale of 1 gives 100, 5 gives 88 and 31 gives 10. From 33 on,
    // the floor of 5 applies.
    int quality = 100 - (q - 1) * 3;
    return quality < 5 ? 5 : quality > 100 ? 100 : quality;
}

int jpeg_enc_init(TQCodecContext *cctx)
{
    JpegEncContext *s = (JpegEncContext *)cctx->priv_data;
    // Checked before the handle is created, so a refused format leaves nothing to destroy.
    s->subsamp = subsamp_of(cctx->pix_fmt);
    if (s->subsamp < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Pixel format %s is not supported by the mjpeg encoder\n",
               tq_get_pix_fmt_name(cctx->pix_fmt) ? tq_get_pix_fmt_name(cctx->pix_fmt) : "none");
        return TQERROR(EINVAL);
    }
    // Worked out once: later changes to global_quality have no effect.
    s->quality = quality_of(cctx);
    s->tj = tjInitCompress();
    if (!s->tj)
        return ERRTAG_EXTERNAL;
    return 0;
}

int jpeg_enc_close(TQCodecContext *cctx)
{
    JpegEncContext *s = (JpegEncContext *)cctx->priv_data;
    if (s->tj)
        tjDestroy(s->tj);
    s->tj = nullptr;
    return 0;
}

int jpeg_encode_frame(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    JpegEncContext *s = (JpegEncContext *)cctx->priv_data;
    const unsigned char *planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
    const int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
    // A null pointer lets the library allocate the output and grow it as needed. Such a buffer has
    // to go back through tjFree, on the error path too.
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(s->tj, planes, frame->width, strides, frame->height, s->subsamp, &jpeg, &size,
                                s->quality, 0) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libjpeg-turbo could not encode the picture: %s\n", tjGetErrorStr2(s->tj));
        tjFree(jpeg);
        return ERRTAG_EXTERNAL;
    }
    int ret = wrapper_packet_from_bytes(cctx, pkt, jpeg, (int)size);
    // Freed before ret is looked at, so both outcomes release it.
    tjFree(jpeg);
    if (ret < 0)
        return ret;
    tqcodec_set_packet_props(cctx, pkt, frame);
    pkt->flags |= TQ_PKT_FLAG_KEY;
    *got_packet = 1;
    return 0;
}

const TQClass jpegenc_class = {"mjpeg encoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                               nullptr, nullptr, nullptr};
// Each format listed needs a case in subsamp_of, or init would refuse it.
const int jpeg_pix_fmts[] = {TQ_PIX_FMT_YUVJ420P, TQ_PIX_FMT_YUVJ422P, TQ_PIX_FMT_YUVJ444P, TQ_PIX_FMT_YUV420P,
                             TQ_PIX_FMT_YUV422P,  TQ_PIX_FMT_YUV444P,  TQ_PIX_FMT_NONE};

} // namespace

const TQCodec tq_mjpeg_encoder = {
    .name = "mjpeg", .long_name = "MJPEG (Motion JPEG)", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_MJPEG,
    .capabilities = TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE, .priv_class = &jpegenc_class,
    .wrapper_name = "libjpeg-turbo", .pix_fmts = jpeg_pix_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(JpegEncContext), .init = jpeg_enc_init, .close = jpeg_enc_close,
    .encode = jpeg_encode_frame,
};
