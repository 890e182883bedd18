// Theora decoder on libtheora: the three headers from the extradata, then one picture per
// packet, cut to the picture region of the coded frame.
#include "codec_wrapper.h"
#include "tqcodec/audio_frame_duration.h"
#include "theora_lib.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "xiph_packet.h"

namespace {

// Decodes Theora packets into pictures through a table of libtheora functions, th, which has to be
// obtained before anything else. Init feeds the three headers in order to build info and a
// temporary setup, and creates the decoder from both. Each later packet goes in, the coded frame
// comes out as three planes, and their start addresses are moved to the visible region before the
// output frame is made. The plane offsets depend on info, so it must outlive init.
struct TheoraDecContext {
    const TQClass *tq_class;
    const TheoraLib *th;
    th_info info;
    th_comment comment;
    th_dec_ctx *dec;
    int info_set;
    int64_t packetno;
};

int theora_dec_init(TQCodecContext *cctx)
{
    TheoraDecContext *s = (TheoraDecContext *)cctx->priv_data;
    int ret = theora_lib_decoder(cctx, &s->th);
    if (ret < 0)
        return ret;
    s->th->info_init(&s->info);
    s->th->comment_init(&s->comment);
    // From here on close has to clear info and comment; before this point they hold nothing to
    // clear.
    s->info_set = 1;
    const uint8_t *headers[3];
    size_t sizes[3];
    if (!cctx->extradata ||
        tqcodec_split_xiph_headers(cctx->extradata, (size_t)cctx->extradata_size, headers, sizes) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "The Theora extradata holds no header triple\n");
        return ERRTAG_INVALID_DATA;
    }
    // Filled while the headers are parsed and needed only until decode_alloc has run, so it is
    // freed on the error path and right after the allocation. It is still null if an early header
    // fails, which setup_free accepts.
    th_setup_info *setup = nullptr;
    for (int i = 0; i < 3; i++) {
        ogg_packet op = xiph_header_packet(headers[i], sizes[i], i);
        if (s->th->decode_headerin(&s->info, &s->comment, &setup, &op) < 0) {
            s->th->setup_free(setup);
            tq_log(cctx, LOG_LEVEL_ERROR, "Theora header %d is invalid\n", i + 1);
            return ERRTAG_INVALID_DATA;
        }
    }
    s->dec = s->th->decode_alloc(&s->info, setup);
    s->th->setup_free(setup);
    if (!s->dec)
        return ERRTAG_INVALID_DATA;
    // The headers took packet numbers 0 to 2.
    s->packetno = 3;
    // Indexed by libtheora's own pixel format value. Value 1 is reserved there, so its slot holds
    // no format and leads to the same error as a value past the table.
    static const int fmts[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_NONE, TQ_PIX_FMT_YUV422P, TQ_PIX_FMT_YUV444P};
    cctx->pix_fmt = s->info.pixel_fmt <= TH_PF_444 ? fmts[s->info.pixel_fmt] : TQ_PIX_FMT_NONE;
    if (cctx->pix_fmt == TQ_PIX_FMT_NONE)
        return TQERROR(ENOSYS);
    cctx->width = (int)s->info.pic_width;
    cctx->height = (int)s->info.pic_height;
    // A zero on either side means the stream gives no aspect ratio, and the value already in the
    // context stays.
    if (s->info.aspect_numerator && s->info.aspect_denominator)
        cctx->sample_aspect_ratio = TQRational{(int)s->info.aspect_numerator, (int)s->info.aspect_denominator};
    return 0;
}

int theora_dec_close(TQCodecContext *cctx)
{
    TheoraDecContext *s = (TheoraDecContext *)cctx->priv_data;
    // The decoder and the info are tested separately, so this also works after an init that
    // stopped halfway.
    if (s->dec)
        s->th->decode_free(s->dec);
    s->dec = nullptr;
    if (s->info_set) {
        s->th->comment_clear(&s->comment);
        s->th->info_clear(&s->info);
    }
    s->info_set = 0;
    return 0;
}

int theora_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    TheoraDecContext *s = (TheoraDecContext *)cctx->priv_data;
    // The top bit of the first byte marks a header. It is skipped before packetno advances, so it
    // takes no number. An empty packet goes on to libtheora, which treats it as a repeat of the
    // previous frame.
    if (pkt->size > 0 && (pkt->data[0] & 0x80))
        return pkt->size;  // a header packet repeated in the stream
    ogg_packet op = xiph_data_packet(pkt->data, pkt->size, s->packetno++);
    ogg_int64_t granule;
    int r = s->th->decode_packetin(s->dec, &op, &granule);
    // Only negative values are errors. A positive one reports a duplicate frame, and the unchanged
    // picture is then output again.
    if (r < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid Theora packet\n");
        return ERRTAG_INVALID_DATA;
    }
    th_ycbcr_buffer buf;
    if (s->th->decode_ycbcr_out(s->dec, buf) < 0)
        return ERRTAG_INVALID_DATA;
    const th_info &in = s->info;
    // Chroma shifts: 4:2:0 halves both directions, 4:2:2 only the horizontal one, 4:4:4 neither.
    // With pic_x 8 and pic_y 4, chroma starts at 4,2 in 4:2:0 and at 4,4 in 4:2:2.
    const int sx = in.pixel_fmt == TH_PF_444 ? 0 : 1, sy = in.pixel_fmt == TH_PF_420 ? 1 : 0;
    const uint8_t *planes[4] = {};
    int strides[4] = {};
    for (int p = 0; p < 3; p++) {
        // The picture region inside the coded frame (whose sides are multiples of 16).
        int x = p ? (int)in.pic_x >> sx : (int)in.pic_x;
        int y = p ? (int)in.pic_y >> sy : (int)in.pic_y;
        planes[p] = buf[p].data + (ptrdiff_t)y * buf[p].stride + x;
        strides[p] = buf[p].stride;
    }
    int ret = wrapper_frame_from_planes(cctx, frame, planes, strides);
    if (ret < 0)
        return ret;
    if (s->th->packet_iskeyframe(&op) == 1)
        frame->flags |= TQ_FRAME_FLAG_KEY;
    *got_frame = 1;
    return pkt->size;
}

const TQClass theoradec_class = {"libtheora decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                                 nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_libtheora_decoder = {
    .name = "libtheora", .long_name = "libtheora Theora", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_THEORA,
    .capabilities = TQ_CODEC_CAP_DR1, .priv_class = &theoradec_class, .wrapper_name = "libtheora",
    .priv_data_size = (int)sizeof(TheoraDecContext), .init = theora_dec_init, .close = theora_dec_close,
    .decode = theora_decode,
};
