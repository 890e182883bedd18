// Theora encoder on libtheora: 4:2:0 pictures padded to the coded frame's multiple of 16;
// the three headers as Xiph-laced extradata.
#include <climits>
#include <cstring>

#include "codec_wrapper.h"
#include "theora_lib.h"
#include "xiph_lacing.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// Encodes each frame into one Theora packet through the function table th. Init describes the
// picture and its larger coded frame in info, creates the encoder, allocates one staging plane per
// component and stores the headers as extradata. For each frame the picture is copied into the
// staging planes, because libtheora expects buffers of the full coded size, and the packet is
// taken out at once. Close releases everything and copes with an init that stopped early.
struct TheoraEncContext {
    const TQClass *tq_class;
    const TheoraLib *th;
    th_enc_ctx *enc;
    th_info info;
    int info_set;
    uint8_t *planes[3];  // the padded coded frame
    int strides[3];
};

// Runs at the end of init because libtheora gives out its headers before the first picture goes
// in. Each one is copied as it comes, then all three are laced together, and the copies are freed
// on success and failure alike.
int write_headers(TQCodecContext *cctx, TheoraEncContext *s)
{
    th_comment comment;
    s->th->comment_init(&comment);
    s->th->comment_add_tag(&comment, (char *)"ENCODER", (char *)TQCODEC_IDENT);
    ogg_packet op[3];
    int n = 0, ret = 0;
    // The library hands out each header once and keeps it until the next call.
    uint8_t *copies[3] = {};
    size_t sizes[3] = {};
    while (n < 3 && s->th->encode_flushheader(s->enc, &comment, &op[n]) > 0) {
        copies[n] = (uint8_t *)tq_memdup(op[n].packet, (size_t)op[n].bytes);
        sizes[n] = (size_t)op[n].bytes;
        // The loop goes on after a failed copy; ret keeps the error, so the lacing below is
        // skipped and the cleanup still runs.
        if (!copies[n])
            ret = TQERROR(ENOMEM);
        n++;
    }
    s->th->comment_clear(&comment);
    if (ret >= 0 && n == 3) {
        const uint8_t *headers[3] = {copies[0], copies[1], copies[2]};
        ret = xiph_lace_headers(cctx, headers, sizes);
    } else if (ret >= 0) {
        // Memory was fine, but the library gave fewer than three headers, without which no decoder
        // can start.
        ret = ERRTAG_EXTERNAL;
    }
    for (uint8_t *c : copies)
        tq_free(c);
    return ret;
}

int theora_enc_init(TQCodecContext *cctx)
{
    TheoraEncContext *s = (TheoraEncContext *)cctx->priv_data;
    if (cctx->pix_fmt != TQ_PIX_FMT_YUV420P) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libtheora takes yuv420p frames\n");
        return TQERROR(EINVAL);
    }
    int ret = theora_lib_encoder(cctx, &s->th);
    if (ret < 0)
        return ret;
    s->th->info_init(&s->info);
    s->info_set = 1;
    th_info &in = s->info;
    // Rounds each side up to a multiple of 16, while the pic_ fields keep the true size: 1920x1080
    // is coded as 1920x1088 and shown as 1080 rows.
    in.frame_width = (unsigned)(cctx->width + 15) & ~15u;
    in.frame_height = (unsigned)(cctx->height + 15) & ~15u;
    in.pic_width = (unsigned)cctx->width;
    in.pic_height = (unsigned)cctx->height;
    // The picture sits in the corner where the planes start, so theora_encode can copy it without
    // an offset.
    in.pic_x = in.pic_y = 0;
    // Without a frame rate the time base is inverted: 1/25 gives 25 frames per second.
    const TQRational fr = cctx->framerate.num > 0 ? cctx->framerate : TQRational{cctx->time_base.den, cctx->time_base.num};
    in.fps_numerator = (ogg_uint32_t)fr.num;
    in.fps_denominator = (ogg_uint32_t)fr.den;
    // When unknown, the ratio stays at the zeros from info_init, which Theora reads as
    // unspecified.
    if (cctx->sample_aspect_ratio.num > 0) {
        in.aspect_numerator = (ogg_uint32_t)cctx->sample_aspect_ratio.num;
        in.aspect_denominator = (ogg_uint32_t)cctx->sample_aspect_ratio.den;
    }
    // The header can name two sets of primaries and nothing else.
    in.colorspace = cctx->color_primaries == TQCOL_PRI_BT470M    ? TH_CS_ITU_REC_470M
                    : cctx->color_primaries == TQCOL_PRI_BT470BG ? TH_CS_ITU_REC_470BG
                                                                 : TH_CS_UNSPECIFIED;
    in.pixel_fmt = TH_PF_420;
    if (cctx->flags & TQ_CODEC_FLAG_QSCALE) {
        // A global_quality of 826 gives q = 7 and a Theora quality of 7 * 63 / 10 = 44. Results
        // outside 0 to 10 are held at the ends, 0 and 63.
        int q = cctx->global_quality / 118;  // -q:v 0 ... 10 as a Theora quality 0 ... 63
        in.quality = q < 0 ? 0 : q > 10 ? 63 : q * 63 / 10;
    } else if (cctx->bit_rate > 0) {
        // target_bitrate is an int, hence the INT_MAX limit on the wider bit_rate.
        cctx->bit_rate = wrapper_clamp_option(cctx, "b", cctx->bit_rate, INT_MAX);
        in.target_bitrate = (int)cctx->bit_rate;
    } else {
        in.quality = 48;
    }
    // Finds the smallest power of two that holds the key frame distance: 64 gives shift 6, 250
    // gives shift 8. The low bits of a Theora granule position count the frames since the last key
    // frame, so they need room for the whole distance.
    int gop = cctx->gop_size > 0 ? cctx->gop_size : 64, shift = 0;
    while ((1 << shift) < gop && shift < 31)
        shift++;
    in.keyframe_granule_shift = shift;
    s->enc = s->th->encode_alloc(&in);
    if (!s->enc) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libtheora refused the parameters\n");
        return TQERROR(EINVAL);
    }
    int max_kf = gop;
    s->th->encode_ctl(s->enc, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &max_kf, sizeof(max_kf));
    for (int p = 0; p < 3; p++) {
        // Rows are packed without gaps at the coded width. For 1920x1080 that is 1920x1088 luma
        // and 960x544 for each chroma plane.
        s->strides[p] = (int)(p ? in.frame_width / 2 : in.frame_width);
        size_t rows = p ? in.frame_height / 2 : in.frame_height;
        if (!(s->planes[p] = (uint8_t *)tq_mallocz((size_t)s->strides[p] * rows)))
            return TQERROR(ENOMEM);
    }
    return write_headers(cctx, s);
}

int theora_enc_close(TQCodecContext *cctx)
{
    TheoraEncContext *s = (TheoraEncContext *)cctx->priv_data;
    // The encoder, the info and the planes are each released on their own condition, and the
    // fields are reset so that a second call does nothing.
    if (s->enc)
        s->th->encode_free(s->enc);
    s->enc = nullptr;
    if (s->info_set)
        s->th->info_clear(&s->info);
    s->info_set = 0;
    for (uint8_t *&p : s->planes)
        tq_freep(&p);
    return 0;
}

int theora_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    TheoraEncContext *s = (TheoraEncContext *)cctx->priv_data;
    if (!frame)
        return 0;  // one packet leaves with each frame: nothing is held
    th_ycbcr_buffer buf;
    for (int p = 0; p < 3; p++) {
        // Copies only the picture, not the padding. Chroma sizes round up, so an odd width of 175
        // still brings its 88th chroma column along.
        tq_image_copy_plane(s->planes[p], s->strides[p], frame->data[p], frame->linesize[p],
                            p ? (frame->width + 1) / 2 : frame->width, p ? (frame->height + 1) / 2 : frame->height);
        // These are the coded sizes, which libtheora checks against those given at init, not the
        // size of the frame passed in.
        buf[p].width = p ? (int)s->info.frame_width / 2 : (int)s->info.frame_width;
        buf[p].height = p ? (int)s->info.frame_height / 2 : (int)s->info.frame_height;
        buf[p].stride = s->strides[p];
        buf[p].data = s->planes[p];
    }
    if (frame->pict_type == TQ_PICTURE_TYPE_I) {
        int freq = 1;  // the next frame becomes a key frame
        s->th->encode_ctl(s->enc, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &freq, sizeof(freq));
    }
    if (s->th->encode_ycbcr_in(s->enc, buf) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libtheora could not encode the frame\n");
        return ERRTAG_EXTERNAL;
    }
    ogg_packet op;
    // The zero says that this is not the last frame. Every picture must yield a packet here, so an
    // empty result counts as a failure just like a negative one.
    if (s->th->encode_packetout(s->enc, 0, &op) <= 0)
        return ERRTAG_EXTERNAL;
    // The bytes in op belong to the library and last only until its next call, so they are put
    // into the packet right away.
    int ret = wrapper_packet_from_bytes(cctx, pkt, op.packet, (int)op.bytes);
    if (ret < 0)
        return ret;
    tqcodec_set_packet_props(cctx, pkt, frame);
    if (s->th->packet_iskeyframe(&op) == 1)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    *got_packet = 1;
    return 0;
}

const TQClass theoraenc_class = {"libtheora", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                                 nullptr, nullptr, nullptr};
// With these defaults neither a bit rate nor a key frame distance is set, so init falls back to
// quality 48 and a distance of 64.
const TQCodecDefault theora_defaults[] = {{"b", "0"}, {"g", "-1"}, {nullptr, nullptr}};
const int theora_pix_fmts[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_NONE};

} // namespace

const TQCodec tq_libtheora_encoder = {
    .name = "libtheora", .long_name = "libtheora Theora", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_THEORA,
    .capabilities = TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE, .priv_class = &theoraenc_class,
    .wrapper_name = "libtheora", .pix_fmts = theora_pix_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(TheoraEncContext), .init = theora_enc_init, .close = theora_enc_close,
    .encode = theora_encode, .defaults = theora_defaults,
};
