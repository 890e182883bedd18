// Opus decoder on libopus (multistream, so that every channel mapping of the header works).
#include <cstring>

#include <opus_multistream.h>

#include "codec_wrapper.h"
#include "tqutil/channel_layout.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

// Decodes each Opus packet to interleaved float at 48 kHz and trims the samples marked for
// dropping. Init reads the header, or assumes defaults, and works out how much to skip at the
// start; decode takes that off the first frames, or follows the packet's own side data. skip_left
// is the state that runs across packets, and a flush clears it. Counts from the container are at
// stream_rate and are converted before use.
struct OpusDecContext {
    const TQClass *tq_class;
    OpusMSDecoder *dec;
    int pre_skip;      // samples at the start that only prime the decoder
    int skip_left;     // of them, still to drop
    int gain_q8;       // output gain of the header, in 1/256 dB
    int stream_rate;   // the rate the container counts skipped samples at
};

struct OpusHeader {
    int channels;
    int pre_skip;
    int gain_q8;
    int streams, coupled;
    unsigned char mapping[255];
};

// "OpusHead" of the extradata; without one, mono or stereo with the default mapping.
int read_header(TQCodecContext *cctx, OpusHeader *h)
{
    const uint8_t *d = cctx->extradata;
    int size = cctx->extradata_size;
    h->channels = cctx->ch_layout.nb_channels > 0 ? cctx->ch_layout.nb_channels : 2;
    h->pre_skip = 0;
    h->gain_q8 = 0;
    // The fixed part of the header is 19 bytes, and testing the size first keeps d from being read
    // when there is no extradata. Fields are little-endian: bytes 0x38 0x01 give a pre-skip of
    // 312.
    if (size >= 19 && !memcmp(d, "OpusHead", 8)) {
        h->channels = d[9];
        h->pre_skip = d[10] | d[11] << 8;
        // The cast restores the sign: bytes 0x00 0xff give -256, a gain of -1 dB.
        h->gain_q8 = (int16_t)(d[16] | d[17] << 8);
        int family = d[18];
        if (family != 0) {
            // One mapping byte per channel follows the first 21 bytes, so six channels need 27.
            if (size < 21 + h->channels) {
                tq_log(cctx, LOG_LEVEL_ERROR, "Opus header too short for its channel mapping\n");
                return ERRTAG_INVALID_DATA;
            }
            h->streams = d[19];
            h->coupled = d[20];
            memcpy(h->mapping, d + 21, (size_t)h->channels);
            return h->channels > 0 ? 0 : ERRTAG_INVALID_DATA;
        }
    }
    if (h->channels < 1 || h->channels > 2) {
        tq_log(cctx, LOG_LEVEL_ERROR, "%d channels need an Opus header with a channel mapping\n", h->channels);
        return ERRTAG_INVALID_DATA;
    }
    h->streams = 1;
    // Stereo is one coupled stream and mono one uncoupled stream, both with the identity mapping.
    h->coupled = h->channels == 2;
    h->mapping[0] = 0;
    h->mapping[1] = 1;
    return 0;
}

int opus_dec_init(TQCodecContext *cctx)
{
    OpusDecContext *s = (OpusDecContext *)cctx->priv_data;
    OpusHeader h;
    int ret = read_header(cctx, &h);
    if (ret < 0)
        return ret;
    int err = 0;
    // The output is 48 kHz whatever rate the container states, so every count compared with
    // decoded samples must be at 48 kHz.
    s->dec = opus_multistream_decoder_create(48000, h.channels, h.streams, h.coupled, h.mapping, &err);
    if (!s->dec) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Could not create the Opus decoder: %s\n", opus_strerror(err));
        return ERRTAG_INVALID_DATA;
    }
    if (h.gain_q8)
        opus_multistream_decoder_ctl(s->dec, OPUS_SET_GAIN(h.gain_q8));
    if (cctx->ch_layout.nb_channels != h.channels) {
        tq_channel_layout_uninit(&cctx->ch_layout);
        tq_channel_layout_default(&cctx->ch_layout, h.channels);
    }
    // The header's pre-skip is at 48 kHz; a container's delay is at the stream's rate.
    s->stream_rate = cctx->sample_rate > 0 ? cctx->sample_rate : 48000;
    s->pre_skip = h.pre_skip;
    // The container's delay counts only when the header gives no pre-skip: 104 samples at 16000 Hz
    // become 312.
    if (!h.pre_skip && cctx->initial_padding > 0)
        s->pre_skip = (int)((int64_t)cctx->initial_padding * 48000 / s->stream_rate);
    // Changed only now, because stream_rate had to be taken from the container's rate first.
    cctx->sample_rate = 48000;
    cctx->sample_fmt = TQ_SAMPLE_FMT_FLT;
    s->skip_left = s->pre_skip;
    return 0;
}

int opus_dec_close(TQCodecContext *cctx)
{
    OpusDecContext *s = (OpusDecContext *)cctx->priv_data;
    if (s->dec)
        opus_multistream_decoder_destroy(s->dec);
    s->dec = nullptr;
    return 0;
}

// Samples the packet's side data asks to drop at the start and at the end, counted at the
// stream's rate and returned at the 48 kHz the decoder gives.
void packet_skips(const OpusDecContext *s, const TQPacket *pkt, int *start, int *end)
{
    size_t size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size);
    TQSkipSamples skip;
    if (sd && tq_skip_samples_read(&skip, sd, size) == 0) {
        *start = (int)((int64_t)skip.skip_samples * 48000 / s->stream_rate);
        *end = (int)((int64_t)skip.discard_padding * 48000 / s->stream_rate);
    }
}

int opus_dec_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    OpusDecContext *s = (OpusDecContext *)cctx->priv_data;
    // The packet itself tells its length, 960 samples for 20 ms, so the buffer can be sized before
    // decoding. An empty packet gives a negative result and is refused.
    int samples = opus_packet_get_nb_samples(pkt->data, pkt->size, 48000);
    if (samples <= 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid Opus packet\n");
        return ERRTAG_INVALID_DATA;
    }
    frame->nb_samples = samples;
    int ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0)
        return ret;
    int n = opus_multistream_decode_float(s->dec, pkt->data, pkt->size, (float *)frame->data[0], samples, 0);
    if (n < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Error decoding an Opus packet: %s\n", opus_strerror(n));
        tq_frame_unref(frame);
        return ERRTAG_INVALID_DATA;
    }
    // Zeroed here because packet_skips writes them only when it finds readable side data.
    int skip_start = 0, skip_end = 0;
    packet_skips(s, pkt, &skip_start, &skip_end);
    if (skip_start == 0 && s->skip_left > 0)
        skip_start = s->skip_left;
    if (skip_start > n)
        skip_start = n;
    // A skip longer than a packet is spread out: with 312 to drop and packets of 120 samples, 120,
    // 120 and 72 go. A start skip from side data is taken off the same count, so the two do not
    // add up.
    s->skip_left = s->skip_left > skip_start ? s->skip_left - skip_start : 0;
    if (skip_end > n - skip_start)
        skip_end = n - skip_start;
    int keep = n - skip_start - skip_end;
    // When nothing is left the packet still counts as consumed, but no frame is reported.
    if (keep <= 0) {
        tq_frame_unref(frame);
        return pkt->size;
    }
    if (skip_start) {
        const int ch = cctx->ch_layout.nb_channels;
        float *d = (float *)frame->data[0];
        // The ranges can overlap, hence memmove; offsets are multiplied by the channels because
        // the samples are interleaved.
        memmove(d, d + (size_t)skip_start * ch, sizeof(float) * (size_t)keep * ch);
    }
    frame->nb_samples = keep;
    frame->duration = 0;  // recomputed from the samples kept
    // The first sample kept is skip_start samples later than the packet's start, so the timestamp
    // moves with it.
    tqcodec_advance_frame_pts(cctx, frame, skip_start);
    *got_frame = 1;
    return pkt->size;
}

void opus_dec_flush(TQCodecContext *cctx)
{
    OpusDecContext *s = (OpusDecContext *)cctx->priv_data;
    // Clears the decoder's history so that sound from before the seek does not run into the new
    // position.
    opus_multistream_decoder_ctl(s->dec, OPUS_RESET_STATE);
    // After a seek the container's pre-roll primes the decoder; the stream's start is gone.
    s->skip_left = 0;
}

const TQClass opusdec_class = {"libopus decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                               nullptr, nullptr, nullptr};
const int opus_dec_fmts[] = {TQ_SAMPLE_FMT_FLT, TQ_SAMPLE_FMT_NONE};

} // namespace

// No delay capability is set: each packet's samples come out in its own call, leaving nothing to
// drain.
const TQCodec tq_libopus_decoder = {
    .name = "libopus", .long_name = "libopus Opus", .type = TQMEDIA_TYPE_AUDIO, .id = TQ_CODEC_ID_OPUS,
    .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_CHANNEL_CONF, .priv_class = &opusdec_class,
    .wrapper_name = "libopus", .sample_fmts = opus_dec_fmts, .priv_data_size = (int)sizeof(OpusDecContext),
    .init = opus_dec_init, .close = opus_dec_close, .flush = opus_dec_flush, .decode = opus_dec_decode,
    .applies_skip_samples = 1,
};
