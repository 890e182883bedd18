// PNG encoder on libpng.
#include <cstring>

#include <png.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

// Compresses each frame on its own into one key packet, with no state passing from one frame to
// the next. libpng's simplified writer runs twice with the same picture arguments: the first run
// only measures, the second writes into a packet of the measured size. The packet is then cut to
// the bytes really used and given the frame's properties.
struct PngEncContext {
    const TQClass *tq_class;
};

png_uint_32 png_format_of(int pix_fmt)
{
    switch (pix_fmt) {
    case TQ_PIX_FMT_RGB24: return PNG_FORMAT_RGB;
    case TQ_PIX_FMT_RGBA: return PNG_FORMAT_RGBA;
    // Any format without its own case is written as grey, so a new entry in png_pix_fmts needs a
    // case here too.
    default: return PNG_FORMAT_GRAY;
    }
}

int png_encode_frame(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)frame->width;
    image.height = (png_uint_32)frame->height;
    image.format = png_format_of(frame->format);
    png_alloc_size_t size = 0;
    // A libpng macro that takes the addresses of image and size itself, hence no ampersands. With
    // no output memory given, libpng only counts the bytes and stores the total in size.
    if (!png_image_write_get_memory_size(image, size, 0, frame->data[0], frame->linesize[0], nullptr)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libpng could not encode the picture: %s\n", image.message);
        return ERRTAG_EXTERNAL;
    }
    int ret = tqcodec_alloc_packet(cctx, pkt, (int64_t)size);
    if (ret < 0)
        return ret;
    // Goes in as the room available in the packet and comes back as the number of bytes written.
    png_alloc_size_t written = size;
    if (!png_image_write_to_memory(&image, pkt->data, &written, 0, frame->data[0], frame->linesize[0], nullptr)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libpng could not encode the picture: %s\n", image.message);
        return ERRTAG_EXTERNAL;
    }
    tq_shrink_packet(pkt, (int)written);
    tqcodec_set_packet_props(cctx, pkt, frame);
    pkt->flags |= TQ_PKT_FLAG_KEY;
    *got_packet = 1;
    return 0;
}

const TQClass pngenc_class = {"png encoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                              nullptr, nullptr, nullptr};
const int png_pix_fmts[] = {TQ_PIX_FMT_RGB24, TQ_PIX_FMT_RGBA, TQ_PIX_FMT_GRAY8, TQ_PIX_FMT_NONE};

} // namespace

const TQCodec tq_png_encoder = {
    .name = "png", .long_name = "PNG (Portable Network Graphics) image", .type = TQMEDIA_TYPE_VIDEO,
    .id = TQ_CODEC_ID_PNG, .capabilities = TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE, .priv_class = &pngenc_class,
    .wrapper_name = "libpng", .pix_fmts = png_pix_fmts, .is_encoder = 1, .priv_data_size = (int)sizeof(PngEncContext),
    .encode = png_encode_frame,
};
