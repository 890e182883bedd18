// HEVC decoder on libde265: packets with length fields (hvcC extradata) or start codes;
// pictures come out in display order with the timestamps of their own packets.
#include <cstring>

#include <libde265/de265.h>

#include "codec_wrapper.h"
#include "picture_type.h"
#include "tqcodec/nal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

struct De265Context {
    const TQClass *tq_class;
    de265_decoder_context *dec;
    int length_size;  // 0: start codes
    int flushed;      // the end of the stream was pushed
    WrapperPropsRing props;
    HevcSliceSyntax slice_syntax;  // the library does not report picture types: they are read here
};

int push_annexb(TQCodecContext *cctx, De265Context *s, const uint8_t *data, int size, uint64_t key)
{
    hevc_slice_syntax_learn(&s->slice_syntax, data, size);
    de265_error err = de265_push_data(s->dec, data, size, (de265_PTS)key, nullptr);
    if (err != DE265_OK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libde265: %s\n", de265_get_error_text(err));
        return ERRTAG_INVALID_DATA;
    }
    return 0;
}

int de265_init(TQCodecContext *cctx)
{
    De265Context *s = (De265Context *)cctx->priv_data;
    s->dec = de265_new_decoder();
    if (!s->dec)
        return TQERROR(ENOMEM);
    int threads = wrapper_thread_count(cctx);
    if (threads > 1)
        de265_start_worker_threads(s->dec, threads);
    if (!cctx->extradata || cctx->extradata_size <= 0)
        return 0;
    if (tqcodec_nal_is_annexb(cctx->extradata, cctx->extradata_size)) {
        int ret = push_annexb(cctx, s, cctx->extradata, cctx->extradata_size, 0);
        if (ret >= 0)
            de265_push_end_of_NAL(s->dec);
        return ret;
    }
    uint8_t *sets = nullptr;
    int size = 0;
    int ret = tqcodec_hevc_hvcc_to_annexb(cctx->extradata, cctx->extradata_size, &sets, &size, &s->length_size);
    if (ret < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid hvcC decoder configuration record\n");
        return ret;
    }
    ret = push_annexb(cctx, s, sets, size, 0);
    if (ret >= 0)
        de265_push_end_of_NAL(s->dec);
    tq_free(sets);
    return ret;
}

int de265_close(TQCodecContext *cctx)
{
    De265Context *s = (De265Context *)cctx->priv_data;
    if (s->dec)
        de265_free_decoder(s->dec);
    s->dec = nullptr;
    wrapper_props_clear(&s->props);
    return 0;
}

int pix_fmt_of(const de265_image *img)
{
    int depth = de265_get_bits_per_pixel(img, 0);
    switch (de265_get_chroma_format(img)) {
    case de265_chroma_mono: return depth == 8 ? TQ_PIX_FMT_GRAY8 : TQ_PIX_FMT_NONE;
    case de265_chroma_420: return depth == 8 ? TQ_PIX_FMT_YUV420P : depth == 10 ? TQ_PIX_FMT_YUV420P10LE : TQ_PIX_FMT_NONE;
    case de265_chroma_422: return depth == 8 ? TQ_PIX_FMT_YUV422P : depth == 10 ? TQ_PIX_FMT_YUV422P10LE : TQ_PIX_FMT_NONE;
    case de265_chroma_444: return depth == 8 ? TQ_PIX_FMT_YUV444P : depth == 10 ? TQ_PIX_FMT_YUV444P10LE : TQ_PIX_FMT_NONE;
    }
    return TQ_PIX_FMT_NONE;
}

int output_picture(TQCodecContext *cctx, De265Context *s, TQFrame *frame, int *got_frame)
{
    const de265_image *img = de265_peek_next_picture(s->dec);
    if (!img)
        return 0;
    int fmt = pix_fmt_of(img);
    if (fmt == TQ_PIX_FMT_NONE) {
        de265_release_next_picture(s->dec);
        tq_log(cctx, LOG_LEVEL_ERROR, "libde265 gave a picture of a format this build does not carry\n");
        return TQERROR(ENOSYS);
    }
    cctx->pix_fmt = fmt;
    cctx->width = de265_get_image_width(img, 0);
    cctx->height = de265_get_image_height(img, 0);
    const uint8_t *planes[4] = {};
    int strides[4] = {};
    for (int c = 0; c < (fmt == TQ_PIX_FMT_GRAY8 ? 1 : 3); c++)
        planes[c] = de265_get_image_plane(img, c, &strides[c]);
    int ret = wrapper_frame_from_planes(cctx, frame, planes, strides);
    if (ret >= 0)
        ret = wrapper_props_to_frame(cctx, &s->props, (uint64_t)de265_get_image_PTS(img), frame);
    de265_release_next_picture(s->dec);
    if (ret < 0)
        return ret;
    *got_frame = 1;
    return 0;
}

// Decodes what was pushed until the library waits for input (or, at the end, is done).
int run_decoder(TQCodecContext *cctx, De265Context *s)
{
    for (int more = 1; more;) {
        if (de265_peek_next_picture(s->dec))
            return 0;  // hand the picture out before the buffer fills
        de265_error err = de265_decode(s->dec, &more);
        if (err == DE265_ERROR_WAITING_FOR_INPUT_DATA)
            return 0;
        if (!de265_isOK(err)) {
            tq_log(cctx, LOG_LEVEL_ERROR, "libde265: %s\n", de265_get_error_text(err));
            return more ? 0 : ERRTAG_INVALID_DATA;
        }
    }
    return 0;
}

// Every packet goes in as a start-code stream: the library's own splitting of it keeps
// its pictures in display order, which separately pushed units did not.
int push_packet(TQCodecContext *cctx, De265Context *s, const TQPacket *pkt)
{
    uint64_t key = wrapper_props_put_packet(cctx, &s->props);
    uint8_t *annexb = nullptr;
    const uint8_t *data = pkt->data;
    int size = pkt->size;
    // The extradata told the layout; a first length field of 256 to 511 reads like a start code.
    if (s->length_size) {
        if (tqcodec_nal_lengths_to_annexb(pkt->data, pkt->size, s->length_size, &annexb, &size) < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Invalid NAL unit lengths in the packet\n");
            return ERRTAG_INVALID_DATA;
        }
        data = annexb;
    }
    int ret = push_annexb(cctx, s, data, size, key);
    wrapper_props_set_picture_type(&s->props, key, hevc_picture_type(s->slice_syntax, data, size));
    tq_free(annexb);
    // The packet's last unit ends with it. (Ending the frame instead would hand the
    // picture out before the ones shown ahead of it.)
    if (ret >= 0)
        de265_push_end_of_NAL(s->dec);
    return ret;
}

int de265_decode_packet(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    De265Context *s = (De265Context *)cctx->priv_data;
    if (pkt->size) {
        int ret = push_packet(cctx, s, pkt);
        if (ret < 0)
            return ret;
    } else if (tqcodec_is_draining(cctx) && !s->flushed) {
        de265_flush_data(s->dec);
        s->flushed = 1;
    }
    int ret = run_decoder(cctx, s);
    if (ret >= 0)
        ret = output_picture(cctx, s, frame, got_frame);
    return ret < 0 ? ret : pkt->size;
}

void de265_flush(TQCodecContext *cctx)
{
    De265Context *s = (De265Context *)cctx->priv_data;
    de265_reset(s->dec);
    s->flushed = 0;
}

const TQClass de265_class = {"libde265 decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                             nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_libde265_decoder = {
    .name = "libde265", .long_name = "libde265 HEVC (High Efficiency Video Coding)", .type = TQMEDIA_TYPE_VIDEO,
    .id = TQ_CODEC_ID_HEVC, .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_OTHER_THREADS,
    .priv_class = &de265_class, .wrapper_name = "libde265", .priv_data_size = (int)sizeof(De265Context),
    .init = de265_init, .close = de265_close, .flush = de265_flush, .decode = de265_decode_packet,
};
