// VP8 and VP9 decoders on libvpx.
#include <cstring>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "codec_wrapper.h"
#include "libvpx_common.h"
#include "picture_type.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

// Decodes VP8 and VP9 packets with libvpx through one shared set of callbacks, the codec id
// choosing the library interface. A packet's properties go into the ring first, and the key they
// get travels through the library as its user pointer. The image that comes back carries that key,
// which lets output_image reunite the picture with its timestamps and picture type. Decoding needs
// a successful init, while close checks the flag and also copes with an init that failed.
struct VpxDecContext {
    const TQClass *tq_class;
    vpx_codec_ctx_t dec;
    int initialised;
    WrapperPropsRing props;
};

vpx_codec_iface_t *decoder_iface(const TQCodecContext *cctx)
{
    // Both registrations below share these callbacks, so any id other than VP8 gets the VP9
    // interface.
    return cctx->codec_id == TQ_CODEC_ID_VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
}

int vpx_dec_init(TQCodecContext *cctx)
{
    VpxDecContext *s = (VpxDecContext *)cctx->priv_data;
    vpx_codec_dec_cfg_t cfg;
    // Zero width and height leave the picture size for the library to read from the stream.
    memset(&cfg, 0, sizeof(cfg));
    cfg.threads = (unsigned)wrapper_thread_count(cctx);
    if (vpx_codec_dec_init(&s->dec, decoder_iface(cctx), &cfg, 0) != VPX_CODEC_OK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Failed to initialize decoder: %s\n", vpx_codec_error(&s->dec));
        return ERRTAG_EXTERNAL;
    }
    // Set only once the library context is open, so close does not destroy one that never was.
    s->initialised = 1;
    return 0;
}

int vpx_dec_close(TQCodecContext *cctx)
{
    VpxDecContext *s = (VpxDecContext *)cctx->priv_data;
    if (s->initialised)
        vpx_codec_destroy(&s->dec);
    s->initialised = 0;
    wrapper_props_clear(&s->props);
    return 0;
}

struct VpxImageFormat {
    vpx_img_fmt_t fmt;
    // Indexed by the 0, 1 or 2 that pix_fmt_of derives from the depth.
    int pix_fmt[3];  // at 8, 10 and 12 bits
};

const VpxImageFormat image_formats[] = {
    {VPX_IMG_FMT_I420, {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV420P10LE, TQ_PIX_FMT_YUV420P12LE}},
    {VPX_IMG_FMT_I422, {TQ_PIX_FMT_YUV422P, TQ_PIX_FMT_YUV422P10LE, TQ_PIX_FMT_YUV422P12LE}},
    {VPX_IMG_FMT_I444, {TQ_PIX_FMT_YUV444P, TQ_PIX_FMT_YUV444P10LE, TQ_PIX_FMT_YUV444P12LE}},
    {VPX_IMG_FMT_I440, {TQ_PIX_FMT_YUV440P, TQ_PIX_FMT_YUV440P10LE, TQ_PIX_FMT_YUV440P12LE}},
};

// The pixel format of a decoded image: its layout (8-bit, or 16-bit samples with the high
// bit-depth flag) and the depth the stream codes.
int pix_fmt_of(const vpx_image_t *img)
{
    const bool high = (img->fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0;
    // An 8-bit layout takes index 0 without a look at bit_depth. With the high flag, 10 bits give
    // 1 and 12 give 2; another depth gives -1 and no format.
    const int depth = !high ? 0 : img->bit_depth == 10 ? 1 : img->bit_depth == 12 ? 2 : -1;
    if (depth < 0)
        return TQ_PIX_FMT_NONE;
    // The table lists plain layouts, so the high flag is masked off before comparing: 16-bit I420
    // at 10 bits matches the first row and returns its entry 1, TQ_PIX_FMT_YUV420P10LE.
    for (const VpxImageFormat &f : image_formats)
        if ((int)f.fmt == (int)(img->fmt & ~VPX_IMG_FMT_HIGHBITDEPTH))
            return f.pix_fmt[depth];
    return TQ_PIX_FMT_NONE;
}

int output_image(TQCodecContext *cctx, VpxDecContext *s, const vpx_image_t *img, TQFrame *frame)
{
    int fmt = pix_fmt_of(img);
    if (fmt == TQ_PIX_FMT_NONE) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Unsupported image layout 0x%x at %u bits per sample\n", (unsigned)img->fmt,
               img->bit_depth);
        return TQERROR(ENOSYS);
    }
    // Format and size are taken anew from each image, so a change within the stream is followed.
    // They are set before the planes are handed over, since that call receives the context and no
    // dimensions.
    cctx->pix_fmt = fmt;
    cctx->width = (int)img->d_w;
    cctx->height = (int)img->d_h;
    cctx->colorspace = vpx_colorspace_to_tq(img->cs);
    cctx->color_range = img->range == VPX_CR_FULL_RANGE ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
    const uint8_t *planes[4] = {img->planes[0], img->planes[1], img->planes[2], nullptr};
    const int strides[4] = {img->stride[0], img->stride[1], img->stride[2], 0};
    int ret = wrapper_frame_from_planes(cctx, frame, planes, strides);
    if (ret < 0)
        return ret;
    return wrapper_props_to_frame(cctx, &s->props, (uint64_t)(uintptr_t)img->user_priv, frame);
}

int vpx_dec_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    VpxDecContext *s = (VpxDecContext *)cctx->priv_data;
    if (!pkt->size)
        return 0;  // a frame comes out of every packet that shows one: nothing is held
    // Stored before decoding because the key has to enter the library together with the data.
    uint64_t props_key = wrapper_props_put_packet(cctx, &s->props);
    wrapper_props_set_picture_type(&s->props, props_key,
                                   picture_type_of_packet(cctx->codec_id, pkt->data, pkt->size, 0));
    void *key = (void *)(uintptr_t)props_key;
    if (vpx_codec_decode(&s->dec, pkt->data, (unsigned)pkt->size, key, 0) != VPX_CODEC_OK) {
        const char *detail = vpx_codec_error_detail(&s->dec);
        tq_log(cctx, LOG_LEVEL_ERROR, "Failed to decode frame: %s%s%s\n", vpx_codec_error(&s->dec),
               detail ? ": " : "", detail ? detail : "");
        return ERRTAG_INVALID_DATA;
    }
    // Finding no image is not an error: a packet may hold a frame that is not shown. Then
    // got_frame is left alone and the packet still counts as consumed.
    vpx_codec_iter_t iter = nullptr;
    if (const vpx_image_t *img = vpx_codec_get_frame(&s->dec, &iter)) {
        int ret = output_image(cctx, s, img, frame);
        if (ret < 0)
            return ret;
        *got_frame = 1;
    }
    return pkt->size;
}

const TQClass vp8dec_class = {"libvpx-vp8 decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                              nullptr, nullptr, nullptr};
const TQClass vp9dec_class = {"libvpx-vp9 decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                              nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_libvpx_vp8_decoder = {
    .name = "libvpx", .long_name = "libvpx VP8", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_VP8,
    .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_OTHER_THREADS, .priv_class = &vp8dec_class,
    .wrapper_name = "libvpx", .priv_data_size = (int)sizeof(VpxDecContext), .init = vpx_dec_init,
    .close = vpx_dec_close, .decode = vpx_dec_decode,
};

const TQCodec tq_libvpx_vp9_decoder = {
    .name = "libvpx-vp9", .long_name = "libvpx VP9", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_VP9,
    .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_OTHER_THREADS, .priv_class = &vp9dec_class,
    .wrapper_name = "libvpx", .priv_data_size = (int)sizeof(VpxDecContext), .init = vpx_dec_init,
    .close = vpx_dec_close, .decode = vpx_dec_decode,
};
