// Vorbis encoder on libvorbis: quality-based unless a bit rate is asked for; the three
// headers as Xiph-laced extradata.
#include <cinttypes>
#include <cstring>

#include <vorbis/vorbisenc.h>

#include "codec_wrapper.h"
#include "xiph_lacing.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/samplefmt.h"

namespace {

// Samples between two looks of the library for finished blocks.
constexpr int ANALYSIS_STEP = 1024;

struct VorbisEncContext {
    const TQClass *tq_class;
    vorbis_info vi;
    vorbis_dsp_state vd;
    vorbis_block vb;
    int state;            // 1 info, 2 dsp and block set up
    int64_t first_pts;
    int64_t last_granule;  // end of the last packet, in samples
    long last_blocksize;   // of the last packet, 0 before the first
    float **step_buf;      // where the library takes the samples of the current step
    int step_fill;         // samples of the current step written so far
    int eos;
    TQContainerFifo *queue;
};

int vorbis_enc_init(TQCodecContext *cctx)
{
    VorbisEncContext *s = (VorbisEncContext *)cctx->priv_data;
    const int ch = cctx->ch_layout.nb_channels;
    vorbis_info_init(&s->vi);
    s->state = 1;
    int r;
    if (cctx->bit_rate > 0 && !(cctx->flags & TQ_CODEC_FLAG_QSCALE))
        r = vorbis_encode_init(&s->vi, ch, cctx->sample_rate, -1, (long)cctx->bit_rate, -1);
    else
        r = vorbis_encode_init_vbr(&s->vi, ch, cctx->sample_rate,
                                   (cctx->flags & TQ_CODEC_FLAG_QSCALE) ? (float)cctx->global_quality / 1180.0f
                                                                         : 0.3f);  // -q:a 3
    if (r) {
        if (cctx->bit_rate > 0 && !(cctx->flags & TQ_CODEC_FLAG_QSCALE))
            tq_log(cctx, LOG_LEVEL_ERROR, "libvorbis refused %d channels at %d Hz and %" PRId64 " bit/s\n", ch,
                   cctx->sample_rate, cctx->bit_rate);
        else
            tq_log(cctx, LOG_LEVEL_ERROR, "libvorbis refused %d channels at %d Hz\n", ch, cctx->sample_rate);
        return TQERROR(EINVAL);
    }
    vorbis_analysis_init(&s->vd, &s->vi);
    vorbis_block_init(&s->vd, &s->vb);
    s->state = 2;
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_comment_add_tag(&vc, "ENCODER", TQCODEC_IDENT);
    ogg_packet h[3];
    r = vorbis_analysis_headerout(&s->vd, &vc, &h[0], &h[1], &h[2]);
    int ret = ERRTAG_EXTERNAL;
    if (!r) {
        const uint8_t *headers[3] = {h[0].packet, h[1].packet, h[2].packet};
        const size_t sizes[3] = {(size_t)h[0].bytes, (size_t)h[1].bytes, (size_t)h[2].bytes};
        ret = xiph_lace_headers(cctx, headers, sizes);
    }
    vorbis_comment_clear(&vc);
    s->first_pts = NO_TIMESTAMP;
    return ret;
}

int vorbis_enc_close(TQCodecContext *cctx)
{
    VorbisEncContext *s = (VorbisEncContext *)cctx->priv_data;
    if (s->state >= 2) {
        vorbis_block_clear(&s->vb);
        vorbis_dsp_clear(&s->vd);
    }
    if (s->state >= 1)
        vorbis_info_clear(&s->vi);
    s->state = 0;
    wrapper_queue_free(&s->queue);
    return 0;
}

int queue_packets(TQCodecContext *cctx, VorbisEncContext *s)
{
    ogg_packet op;
    while (vorbis_analysis_blockout(&s->vd, &s->vb) == 1) {
        vorbis_analysis(&s->vb, nullptr);
        vorbis_bitrate_addblock(&s->vb);
        while (vorbis_bitrate_flushpacket(&s->vd, &op)) {
            const TQRational sr = {1, cctx->sample_rate};
            int64_t start = s->last_granule, end = op.granulepos >= 0 ? op.granulepos : start;
            s->last_granule = end;
            // A packet decodes to a quarter of its block and of the one before; the last
            // packet's granule position stops short of that where the input ended.
            long bs = vorbis_packet_blocksize(&s->vi, &op);
            int64_t decoded = s->last_blocksize > 0 && bs > 0 ? (s->last_blocksize + bs) / 4 : 0;
            if (bs > 0)
                s->last_blocksize = bs;
            uint32_t padding = op.e_o_s && decoded > end - start ? (uint32_t)(decoded - (end - start)) : 0;
            const int64_t pts =
                s->first_pts == NO_TIMESTAMP ? NO_TIMESTAMP : s->first_pts + tq_rescale_q(start, sr, cctx->time_base);
            int ret = wrapper_queue_audio(cctx, &s->queue, op.packet, (int)op.bytes, pts,
                                          tq_rescale_q(end - start, sr, cctx->time_base), padding);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Hands the frame's samples to libvorbis ANALYSIS_STEP samples at a time. What the
// library makes of its input depends on how much of it each call announces (its look for
// block boundaries, its extrapolation before the first block), so fixed steps keep the
// stream the same however the input was cut into frames.
int write_samples(TQCodecContext *cctx, VorbisEncContext *s, const TQFrame *frame)
{
    const int n = frame->nb_samples, ch = cctx->ch_layout.nb_channels;
    for (int done = 0; done < n;) {
        if (!s->step_fill)
            s->step_buf = vorbis_analysis_buffer(&s->vd, ANALYSIS_STEP);
        const int take = n - done < ANALYSIS_STEP - s->step_fill ? n - done : ANALYSIS_STEP - s->step_fill;
        for (int c = 0; c < ch; c++)
            memcpy(s->step_buf[c] + s->step_fill, (const float *)frame->extended_data[c] + done,
                   sizeof(float) * (size_t)take);
        done += take;
        s->step_fill += take;
        if (s->step_fill == ANALYSIS_STEP) {
            s->step_fill = 0;
            vorbis_analysis_wrote(&s->vd, ANALYSIS_STEP);
            int ret = queue_packets(cctx, s);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int vorbis_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    VorbisEncContext *s = (VorbisEncContext *)cctx->priv_data;
    int ret = 0;
    if (frame) {
        if (s->first_pts == NO_TIMESTAMP)
            s->first_pts = frame->pts;
        ret = write_samples(cctx, s, frame);
    } else if (!s->eos) {
        // The last, shorter step is analysed before the end is announced.
        if (s->step_fill) {
            vorbis_analysis_wrote(&s->vd, s->step_fill);
            s->step_fill = 0;
            ret = queue_packets(cctx, s);
        }
        if (ret >= 0) {
            vorbis_analysis_wrote(&s->vd, 0);
            s->eos = 1;
            ret = queue_packets(cctx, s);
        }
    }
    if (ret < 0)
        return ret;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

int vorbis_pending(TQCodecContext *cctx, TQPacket *pkt, int *got_packet)
{
    VorbisEncContext *s = (VorbisEncContext *)cctx->priv_data;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

const TQClass vorbisenc_class = {"libvorbis", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                                 nullptr, nullptr, nullptr};
const TQCodecDefault vorbis_defaults[] = {{"b", "0"}, {nullptr, nullptr}};
const int vorbis_fmts[] = {TQ_SAMPLE_FMT_FLTP, TQ_SAMPLE_FMT_NONE};

} // namespace

const TQCodec tq_libvorbis_encoder = {
    .name = "libvorbis", .long_name = "libvorbis Vorbis", .type = TQMEDIA_TYPE_AUDIO, .id = TQ_CODEC_ID_VORBIS,
    // libvorbis takes any number of samples at a time and cuts its blocks itself, so frames
    // go in as the filter graph makes them, without being cut to a fixed size first.
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_SMALL_LAST_FRAME | TQ_CODEC_CAP_VARIABLE_FRAME_SIZE,
    .priv_class = &vorbisenc_class,
    .wrapper_name = "libvorbis", .sample_fmts = vorbis_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(VorbisEncContext), .init = vorbis_enc_init, .close = vorbis_enc_close,
    .encode = vorbis_encode, .encode_pending = vorbis_pending, .defaults = vorbis_defaults,
};
