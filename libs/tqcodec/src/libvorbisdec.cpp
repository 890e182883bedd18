// Vorbis decoder on libvorbis: the three headers from the extradata, then one packet at
// a time (the first audio packet only primes the overlap and gives no samples).
#include <cstring>

#include <vorbis/codec.h>

#include "codec_wrapper.h"
#include "tqcodec/audio_frame_duration.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"
#include "xiph_packet.h"

namespace {

// Decodes Vorbis packets into planar float samples. Init parses the three headers into vi and vc,
// then builds the synthesis state vd and the working block vb on top of them. Each audio packet is
// decoded into vb, overlapped into vd, and whatever samples that completes are copied out. Because
// the later structures refer to the earlier ones, setup and teardown run in opposite orders, and
// state records how far setup got.
struct VorbisDecContext {
    const TQClass *tq_class;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    int state;  // 1 info, 2 dsp and block set up
    int64_t packetno;
};

int read_headers(TQCodecContext *cctx, VorbisDecContext *s)
{
    const uint8_t *headers[3];
    size_t sizes[3];
    if (!cctx->extradata ||
        tqcodec_split_xiph_headers(cctx->extradata, (size_t)cctx->extradata_size, headers, sizes) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "The Vorbis extradata holds no header triple\n");
        return ERRTAG_INVALID_DATA;
    }
    // libvorbis insists on the order identification, comment, setup, and the third header relies
    // on what the first one put in vi.
    for (int i = 0; i < 3; i++) {
        ogg_packet op = xiph_header_packet(headers[i], sizes[i], i);
        if (vorbis_synthesis_headerin(&s->vi, &s->vc, &op) < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Vorbis header %d is invalid\n", i + 1);
            return ERRTAG_INVALID_DATA;
        }
    }
    // The headers used numbers 0 to 2, so audio counts on from 3.
    s->packetno = 3;
    return 0;
}

int vorbis_dec_init(TQCodecContext *cctx)
{
    VorbisDecContext *s = (VorbisDecContext *)cctx->priv_data;
    vorbis_info_init(&s->vi);
    vorbis_comment_init(&s->vc);
    // Raised only once a stage is complete, so that close never clears something that was not set
    // up.
    s->state = 1;
    int ret = read_headers(cctx, s);
    if (ret < 0)
        return ret;
    if (vorbis_synthesis_init(&s->vd, &s->vi) || vorbis_block_init(&s->vd, &s->vb))
        return ERRTAG_INVALID_DATA;
    s->state = 2;
    cctx->sample_rate = (int)s->vi.rate;
    cctx->sample_fmt = TQ_SAMPLE_FMT_FLTP;
    // A layout already in the context is kept if its channel count agrees with the header.
    // Otherwise the header wins and the default layout for its count is used.
    if (cctx->ch_layout.nb_channels != s->vi.channels) {
        tq_channel_layout_uninit(&cctx->ch_layout);
        tq_channel_layout_default(&cctx->ch_layout, s->vi.channels);
    }
    return 0;
}

int vorbis_dec_close(TQCodecContext *cctx)
{
    VorbisDecContext *s = (VorbisDecContext *)cctx->priv_data;
    if (s->state >= 2) {
        // The block goes before the dsp state it was made from, and both go before vi, which the
        // dsp state still uses while it is cleared.
        vorbis_block_clear(&s->vb);
        vorbis_dsp_clear(&s->vd);
    }
    if (s->state >= 1) {
        vorbis_comment_clear(&s->vc);
        vorbis_info_clear(&s->vi);
    }
    s->state = 0;
    return 0;
}

int vorbis_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    VorbisDecContext *s = (VorbisDecContext *)cctx->priv_data;
    // The lowest bit of the first byte is set in headers and clear in audio packets. Returning
    // here leaves packetno untouched.
    if (pkt->size > 0 && (pkt->data[0] & 1))
        return pkt->size;  // a header packet repeated in the stream
    ogg_packet op = xiph_data_packet(pkt->data, pkt->size, s->packetno++);
    // The block enters the overlap only if the packet decoded without error.
    if (vorbis_synthesis(&s->vb, &op) || vorbis_synthesis_blockin(&s->vd, &s->vb)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid Vorbis packet\n");
        return ERRTAG_INVALID_DATA;
    }
    float **pcm;
    int n = vorbis_synthesis_pcmout(&s->vd, &pcm);
    // No samples is a normal result, not an error: the packet counts as consumed and no frame is
    // reported.
    if (n <= 0)
        return pkt->size;
    frame->nb_samples = n;
    int ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0)
        return ret;
    for (int c = 0; c < s->vi.channels; c++)
        memcpy(frame->data[c], pcm[c], sizeof(float) * (size_t)n);
    // Tells libvorbis that the samples were taken; without this the next pcmout call would hand
    // them out again.
    vorbis_synthesis_read(&s->vd, n);
    frame->duration = 0;
    *got_frame = 1;
    return pkt->size;
}

void vorbis_dec_flush(TQCodecContext *cctx)
{
    VorbisDecContext *s = (VorbisDecContext *)cctx->priv_data;
    // Drops the overlap left from before a seek, so the next packet primes it afresh and gives no
    // samples. The headers stay valid, and before state 2 there is no dsp state to restart.
    if (s->state >= 2)
        vorbis_synthesis_restart(&s->vd);
}

const TQClass vorbisdec_class = {"libvorbis decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                                 nullptr, nullptr, nullptr};
const int vorbisdec_fmts[] = {TQ_SAMPLE_FMT_FLTP, TQ_SAMPLE_FMT_NONE};

} // namespace

const TQCodec tq_libvorbis_decoder = {
    .name = "libvorbis", .long_name = "libvorbis Vorbis", .type = TQMEDIA_TYPE_AUDIO, .id = TQ_CODEC_ID_VORBIS,
    .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_CHANNEL_CONF, .priv_class = &vorbisdec_class,
    .wrapper_name = "libvorbis", .sample_fmts = vorbisdec_fmts, .priv_data_size = (int)sizeof(VorbisDecContext),
    .init = vorbis_dec_init, .close = vorbis_dec_close, .flush = vorbis_dec_flush, .decode = vorbis_decode,
};
