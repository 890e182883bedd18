// PNG decoder on libpng (8-bit grey, RGB and RGBA pictures; other depths are converted).
#include <cstring>

#include <png.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

// Turns one packet holding a complete PNG into one picture, with no state kept between calls.
// png_decode_frame first has libpng read the header, because size and format are unknown until
// then. pix_fmt_for picks the output layout from it, a frame buffer of that size is obtained, and
// only then are the rows decoded straight into the frame.
struct PngDecContext {
    const TQClass *tq_class;
};

int pix_fmt_for(png_uint_32 format, png_uint_32 *read_format)
{
    // Alpha is tested first, so grey with alpha also comes out as RGBA and the transparency is
    // kept.
    if (format & PNG_FORMAT_FLAG_ALPHA) {
        *read_format = PNG_FORMAT_RGBA;
        return TQ_PIX_FMT_RGBA;
    }
    // A palette picture without alpha fails this test and ends up as RGB.
    if (!(format & PNG_FORMAT_FLAG_COLOR) && !(format & PNG_FORMAT_FLAG_COLORMAP)) {
        *read_format = PNG_FORMAT_GRAY;
        return TQ_PIX_FMT_GRAY8;
    }
    *read_format = PNG_FORMAT_RGB;
    return TQ_PIX_FMT_RGB24;
}

int png_decode_frame(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, pkt->data, (size_t)pkt->size)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid PNG picture: %s\n", image.message);
        return ERRTAG_INVALID_DATA;
    }
    png_uint_32 read_format;
    cctx->pix_fmt = pix_fmt_for(image.format, &read_format);
    cctx->width = (int)image.width;
    cctx->height = (int)image.height;
    // Changing the format between the begin and finish calls is what makes libpng convert: a
    // 16-bit RGB file is then read as 8-bit RGB.
    image.format = read_format;
    frame->format = cctx->pix_fmt;
    frame->width = cctx->width;
    frame->height = cctx->height;
    int ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0) {
        // The read has begun, so libpng holds state that the finish call will now not release.
        png_image_free(&image);
        return ret;
    }
    // No background colour is passed because alpha is never removed, and no colour map because the
    // output is never indexed.
    if (!png_image_finish_read(&image, nullptr, frame->data[0], frame->linesize[0], nullptr)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Damaged PNG picture: %s\n", image.message);
        png_image_free(&image);
        tq_frame_unref(frame);
        return ERRTAG_INVALID_DATA;
    }
    frame->flags |= TQ_FRAME_FLAG_KEY;
    frame->pict_type = TQ_PICTURE_TYPE_I;
    *got_frame = 1;
    return pkt->size;
}

const TQClass pngdec_class = {"png decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                              nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_png_decoder = {
    .name = "png", .long_name = "PNG (Portable Network Graphics) image", .type = TQMEDIA_TYPE_VIDEO,
    .id = TQ_CODEC_ID_PNG, .capabilities = TQ_CODEC_CAP_DR1, .priv_class = &pngdec_class, .wrapper_name = "libpng",
    .priv_data_size = (int)sizeof(PngDecContext), .decode = png_decode_frame,
};
