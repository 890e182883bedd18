// FLAC encoder on libFLAC: one packet per FLAC frame, STREAMINFO as extradata. The
// STREAMINFO the library completes at the end (MD5 of the samples, their count, frame
// sizes) becomes the extradata and rides on the last packet for muxers to write back.
#include <cstring>
#include <new>
#include <vector>

#include <FLAC/stream_encoder.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

namespace {

struct FlacEncContext {
    const TQClass *tq_class;
    FLAC__StreamEncoder *enc;
    TQCodecContext *cctx;
    std::vector<uint8_t> *header;  // "fLaC" and the metadata blocks the library writes first
    FLAC__int32 *pcm;  // the frame's samples as the library takes them
    unsigned pcm_size;  // bytes allocated at pcm
    int64_t first_pts;
    int64_t samples_out;
    int bits;
    int failed;
    TQContainerFifo *queue;
    TQPacket *held;  // the newest frame, kept back until it is known whether it is the last
    uint8_t final_info[34];
    int have_final;
};

// The 34 bytes of a STREAMINFO block from the library's record of it.
void pack_streaminfo(const FLAC__StreamMetadata_StreamInfo &si, uint8_t *b)
{
    b[0] = (uint8_t)(si.min_blocksize >> 8), b[1] = (uint8_t)si.min_blocksize;
    b[2] = (uint8_t)(si.max_blocksize >> 8), b[3] = (uint8_t)si.max_blocksize;
    b[4] = (uint8_t)(si.min_framesize >> 16), b[5] = (uint8_t)(si.min_framesize >> 8), b[6] = (uint8_t)si.min_framesize;
    b[7] = (uint8_t)(si.max_framesize >> 16), b[8] = (uint8_t)(si.max_framesize >> 8), b[9] = (uint8_t)si.max_framesize;
    const uint64_t n = si.total_samples & 0xFFFFFFFFFULL;
    b[10] = (uint8_t)(si.sample_rate >> 12), b[11] = (uint8_t)(si.sample_rate >> 4);
    b[12] = (uint8_t)((si.sample_rate & 0x0F) << 4 | (si.channels - 1) << 1 | (si.bits_per_sample - 1) >> 4);
    b[13] = (uint8_t)(((si.bits_per_sample - 1) & 0x0F) << 4 | (uint8_t)(n >> 32));
    b[14] = (uint8_t)(n >> 24), b[15] = (uint8_t)(n >> 16), b[16] = (uint8_t)(n >> 8), b[17] = (uint8_t)n;
    std::memcpy(b + 18, si.md5sum, 16);
}

void metadata_cb(const FLAC__StreamEncoder *, const FLAC__StreamMetadata *m, void *opaque)
{
    FlacEncContext *s = (FlacEncContext *)opaque;
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    pack_streaminfo(m->data.stream_info, s->final_info);
    s->have_final = 1;
}

// Queues the held packet, with the final STREAMINFO when it is the last one.
int release_held(FlacEncContext *s, bool last)
{
    if (!s->held)
        return 0;
    int ret = 0;
    if (last && s->have_final) {
        uint8_t *sd = tq_packet_new_side_data(s->held, TQ_PKT_DATA_NEW_EXTRADATA, sizeof s->final_info);
        if (!sd)
            ret = TQERROR(ENOMEM);
        else
            std::memcpy(sd, s->final_info, sizeof s->final_info);
    }
    if (ret >= 0)
        ret = wrapper_queue_put(&s->queue, s->held);
    tq_packet_free(&s->held);
    return ret;
}

FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes,
                                        uint32_t samples, uint32_t, void *opaque)
{
    FlacEncContext *s = (FlacEncContext *)opaque;
    if (samples == 0) {
        s->header->insert(s->header->end(), buffer, buffer + bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    TQCodecContext *cctx = s->cctx;
    const TQRational sr = {1, cctx->sample_rate};
    const int64_t pts =
        s->first_pts == NO_TIMESTAMP ? NO_TIMESTAMP : s->first_pts + tq_rescale_q(s->samples_out, sr, cctx->time_base);
    s->samples_out += samples;
    int ret = release_held(s, false);
    if (ret >= 0 && !(s->held = tq_packet_alloc()))
        ret = TQERROR(ENOMEM);
    if (ret >= 0)
        ret = wrapper_packet_from_bytes(cctx, s->held, buffer, (int)bytes);
    if (ret >= 0) {
        s->held->pts = s->held->dts = pts;
        s->held->duration = tq_rescale_q(samples, sr, cctx->time_base);
        s->held->flags |= TQ_PKT_FLAG_KEY;
    }
    if (ret < 0) {
        s->failed = ret;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The 34-byte STREAMINFO block, as the extradata of FLAC streams holds it.
int set_extradata(TQCodecContext *cctx, FlacEncContext *s)
{
    const std::vector<uint8_t> &h = *s->header;
    if (h.size() < 8 + 34 || memcmp(h.data(), "fLaC", 4))
        return ERRTAG_BUG;
    return wrapper_set_extradata(cctx, h.data() + 8, 34);
}

// The source's depth where it is known, else all that the sample format holds: a
// smaller depth would drop bits of the samples.
int stream_bits(const TQCodecContext *cctx)
{
    const int full = cctx->sample_fmt == TQ_SAMPLE_FMT_S16 ? 16 : 32;
    const int raw = cctx->bits_per_raw_sample;
    return raw >= 4 && raw <= full ? raw : full;
}

// Frame headers can name only these depths; others are read from STREAMINFO, which
// the streamable subset does not allow.
bool header_depth(int bits)
{
    return bits == 8 || bits == 12 || bits == 16 || bits == 20 || bits == 24 || bits == 32;
}

int flac_enc_init(TQCodecContext *cctx)
{
    FlacEncContext *s = (FlacEncContext *)cctx->priv_data;
    const int ch = cctx->ch_layout.nb_channels;
    if (ch < 1 || ch > 8) {
        tq_log(cctx, LOG_LEVEL_ERROR, "FLAC carries 1 to 8 channels, not %d\n", ch);
        return TQERROR(EINVAL);
    }
    s->cctx = cctx;
    s->first_pts = NO_TIMESTAMP;
    s->bits = stream_bits(cctx);
    s->header = new (std::nothrow) std::vector<uint8_t>;
    if (!s->header || !(s->enc = FLAC__stream_encoder_new()))
        return TQERROR(ENOMEM);
    FLAC__stream_encoder_set_channels(s->enc, (uint32_t)ch);
    FLAC__stream_encoder_set_bits_per_sample(s->enc, (uint32_t)s->bits);
    FLAC__stream_encoder_set_sample_rate(s->enc, (uint32_t)cctx->sample_rate);
    FLAC__stream_encoder_set_compression_level(s->enc, (uint32_t)wrapper_level_in_range(cctx, 0, 8, 5));
    // Without a frame size asked for, the level's block size, as the codec's own tool has it.
    if (cctx->frame_size > 0)
        FLAC__stream_encoder_set_blocksize(s->enc, (uint32_t)cctx->frame_size);
    FLAC__stream_encoder_set_streamable_subset(s->enc, header_depth(s->bits));
    if (FLAC__stream_encoder_init_stream(s->enc, write_cb, nullptr, nullptr, metadata_cb, s) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libFLAC refused the parameters: %s\n",
               FLAC__stream_encoder_get_resolved_state_string(s->enc));
        return TQERROR(EINVAL);
    }
    cctx->frame_size = (int)FLAC__stream_encoder_get_blocksize(s->enc);
    cctx->bits_per_raw_sample = s->bits;
    return set_extradata(cctx, s);
}

int flac_enc_close(TQCodecContext *cctx)
{
    FlacEncContext *s = (FlacEncContext *)cctx->priv_data;
    if (s->enc)
        FLAC__stream_encoder_delete(s->enc);
    s->enc = nullptr;
    delete s->header;
    s->header = nullptr;
    tq_freep(&s->pcm);
    tq_packet_free(&s->held);
    wrapper_queue_free(&s->queue);
    return 0;
}

int flac_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    FlacEncContext *s = (FlacEncContext *)cctx->priv_data;
    if (frame) {
        if (s->first_pts == NO_TIMESTAMP)
            s->first_pts = frame->pts;
        const int ch = cctx->ch_layout.nb_channels, n = frame->nb_samples;
        const size_t count = (size_t)n * ch;
        tq_fast_malloc(&s->pcm, &s->pcm_size, count * sizeof(FLAC__int32));
        if (!s->pcm)
            return TQERROR(ENOMEM);
        // The shift is a local so that the loops do not reload it through the output
        // pointer, which may alias an int, and stay vectorised.
        FLAC__int32 *pcm = s->pcm;
        if (cctx->sample_fmt == TQ_SAMPLE_FMT_S16) {
            const int16_t *in = (const int16_t *)frame->data[0];
            const int shift = 16 - s->bits;
            for (size_t i = 0; i < count; i++)
                pcm[i] = in[i] >> shift;
        } else {
            const int32_t *in = (const int32_t *)frame->data[0];
            const int shift = 32 - s->bits;
            for (size_t i = 0; i < count; i++)
                pcm[i] = in[i] >> shift;
        }
        if (!FLAC__stream_encoder_process_interleaved(s->enc, pcm, (uint32_t)n))
            return s->failed ? s->failed : ERRTAG_EXTERNAL;
    } else if (FLAC__stream_encoder_get_state(s->enc) == FLAC__STREAM_ENCODER_OK) {
        FLAC__stream_encoder_finish(s->enc);
        int ret = release_held(s, true);
        if (ret >= 0 && s->have_final)
            ret = wrapper_set_extradata(cctx, s->final_info, sizeof s->final_info);
        if (ret < 0)
            return ret;
    }
    if (s->failed)
        return s->failed;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

int flac_pending(TQCodecContext *cctx, TQPacket *pkt, int *got_packet)
{
    FlacEncContext *s = (FlacEncContext *)cctx->priv_data;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

const TQClass flacenc_class = {"FLAC encoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                               nullptr, nullptr, nullptr};
const int flac_fmts[] = {TQ_SAMPLE_FMT_S16, TQ_SAMPLE_FMT_S32, TQ_SAMPLE_FMT_NONE};

} // namespace

const TQCodec tq_flac_encoder = {
    .name = "flac", .long_name = "FLAC (Free Lossless Audio Codec)", .type = TQMEDIA_TYPE_AUDIO,
    // libFLAC takes any number of samples at a time and cuts its blocks itself.
    .id = TQ_CODEC_ID_FLAC,
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_SMALL_LAST_FRAME | TQ_CODEC_CAP_VARIABLE_FRAME_SIZE,
    .priv_class = &flacenc_class, .wrapper_name = "libFLAC", .sample_fmts = flac_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(FlacEncContext), .init = flac_enc_init, .close = flac_enc_close,
    .encode = flac_encode, .encode_pending = flac_pending,
};
