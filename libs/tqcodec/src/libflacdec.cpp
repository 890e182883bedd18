// FLAC decoder on libFLAC: the stream header is rebuilt from the extradata's STREAMINFO,
// then each packet is one frame read through the library's read callback.
#include <cstring>

#include <FLAC/stream_decoder.h>

#include "codec_wrapper.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

// Decodes FLAC one packet at a time through libFLAC's callbacks, which share this context.
// flac_decode points it at the packet and the output frame, then runs the library once; read_cb
// supplies the bytes, and write_cb sets the format, gets the buffer and interleaves the samples.
// Callbacks can return only a status, so their error codes travel back in the context. Init uses
// the same read path to feed a rebuilt stream header.
struct FlacDecContext {
    const TQClass *tq_class;
    FLAC__StreamDecoder *dec;
    TQCodecContext *cctx;
    // Borrowed: it points at a packet or at a local array in feed_stream_header. in_left is zeroed
    // after each library call so that read_cb cannot follow a stale pointer.
    const uint8_t *in;  // bytes the read callback hands out next
    size_t in_left;
    TQFrame *out;       // the frame the write callback fills
    int got;
    int error;
};

FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes, void *opaque)
{
    FlacDecContext *s = (FlacDecContext *)opaque;
    if (!s->in_left) {
        // A frame that runs past its packet is damaged; never wait for more.
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    // Short reads are fine: asked for 8192 bytes with 42 left, it gives 42, and the next call
    // aborts.
    size_t n = *bytes < s->in_left ? *bytes : s->in_left;
    memcpy(buffer, s->in, n);
    s->in += n;
    s->in_left -= n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// Serves both the STREAMINFO and each frame header, so the format can change between frames. It
// must run before the buffer is requested, which depends on these fields.
int set_format(TQCodecContext *cctx, unsigned rate, unsigned channels, unsigned bits)
{
    if (!rate || !channels || channels > 8 || !bits || bits > 32)
        return ERRTAG_INVALID_DATA;
    cctx->sample_rate = (int)rate;
    cctx->sample_fmt = bits <= 16 ? TQ_SAMPLE_FMT_S16 : TQ_SAMPLE_FMT_S32;
    cctx->bits_per_raw_sample = (int)bits;
    // A layout that already has the right channel count is kept; the default one replaces it only
    // on a mismatch.
    if (cctx->ch_layout.nb_channels != (int)channels) {
        tq_channel_layout_uninit(&cctx->ch_layout);
        tq_channel_layout_default(&cctx->ch_layout, (int)channels);
    }
    return 0;
}

FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder *, const FLAC__Frame *f,
                                        const FLAC__int32 *const planes[], void *opaque)
{
    FlacDecContext *s = (FlacDecContext *)opaque;
    TQCodecContext *cctx = s->cctx;
    const FLAC__FrameHeader &h = f->header;
    int ret = set_format(cctx, h.sample_rate, h.channels, h.bits_per_sample);
    if (ret >= 0) {
        s->out->nb_samples = (int)h.blocksize;
        ret = tqcodec_get_buffer(cctx, s->out, 0);
    }
    if (ret < 0) {
        // flac_decode returns this code in place of a general failure.
        s->error = ret;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Samples fill the format from its top bit, as they do for every other depth.
    const bool s16 = cctx->sample_fmt == TQ_SAMPLE_FMT_S16;
    // A 24-bit sample goes into S32 with a shift of 8, a 12-bit one into S16 with a shift of 4.
    const int ch = (int)h.channels, shift = (s16 ? 16 : 32) - (int)h.bits_per_sample;
    for (unsigned i = 0; i < h.blocksize; i++)
        for (int c = 0; c < ch; c++) {
            // The cast to unsigned avoids shifting a negative value: -1 at 24 bits becomes
            // 0xFFFFFF00, which is -256. In stereo, sample 3 of channel 1 lands at index 7.
            if (s16)
                ((int16_t *)s->out->data[0])[i * ch + c] = (int16_t)((uint32_t)planes[c][i] << shift);
            else
                ((int32_t *)s->out->data[0])[i * ch + c] = (int32_t)((uint32_t)planes[c][i] << shift);
        }
    s->got = 1;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void error_cb(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *opaque)
{
    FlacDecContext *s = (FlacDecContext *)opaque;
    tq_log(s->cctx, LOG_LEVEL_ERROR, "FLAC decoding error: %s\n", FLAC__StreamDecoderErrorStatusString[status]);
    // The library may carry on after reporting an error, so this makes flac_decode reject the
    // packet even if a frame was written.
    s->error = ERRTAG_INVALID_DATA;
}

// "fLaC" and a last STREAMINFO block from the extradata (bare, or with the header Matroska
// keeps), so that the library knows the stream before its first frame.
int feed_stream_header(TQCodecContext *cctx, FlacDecContext *s)
{
    const uint8_t *ed = cctx->extradata;
    int size = cctx->extradata_size;
    if (size >= 8 + 34 && !memcmp(ed, "fLaC", 4)) {
        ed += 8;
        size -= 8;
    }
    // Too short for a STREAMINFO: the format then comes from the first frame's header.
    if (size < 34)
        return 0;
    // 0x80 is the last-block flag with type 0, followed by the 24-bit length 34. Without the flag
    // the library would read on for further blocks and hit the abort in read_cb.
    uint8_t header[8 + 34] = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    memcpy(header + 8, ed, 34);
    s->in = header;
    s->in_left = sizeof(header);
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(s->dec);
    s->in_left = 0;
    if (!ok) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid FLAC STREAMINFO in the extradata\n");
        return ERRTAG_INVALID_DATA;
    }
    // The rate is 20 bits, the channels less one 3 bits and the depth less one 5 bits. Bytes 0A C4
    // 42 F0 give 0xAC44 = 44100 Hz, 2 channels and 16 bits.
    unsigned rate = (unsigned)(ed[10] << 12 | ed[11] << 4 | ed[12] >> 4);
    unsigned channels = ((ed[12] >> 1) & 7) + 1, bits = ((ed[12] & 1) << 4 | ed[13] >> 4) + 1;
    return set_format(cctx, rate, channels, bits);
}

int flac_dec_init(TQCodecContext *cctx)
{
    FlacDecContext *s = (FlacDecContext *)cctx->priv_data;
    s->cctx = cctx;
    if (!(s->dec = FLAC__stream_decoder_new()))
        return TQERROR(ENOMEM);
    // The MD5 covers the whole stream, so it cannot match once frames are skipped.
    FLAC__stream_decoder_set_md5_checking(s->dec, false);
    if (FLAC__stream_decoder_init_stream(s->dec, read_cb, nullptr, nullptr, nullptr, nullptr, write_cb, nullptr,
                                         error_cb, s) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return ERRTAG_EXTERNAL;
    // A negative format means unset. This default stands until set_format learns the real depth.
    if (cctx->sample_fmt < 0)
        cctx->sample_fmt = cctx->bits_per_raw_sample > 16 ? TQ_SAMPLE_FMT_S32 : TQ_SAMPLE_FMT_S16;
    return feed_stream_header(cctx, s);
}

int flac_dec_close(TQCodecContext *cctx)
{
    FlacDecContext *s = (FlacDecContext *)cctx->priv_data;
    if (s->dec)
        FLAC__stream_decoder_delete(s->dec);
    s->dec = nullptr;
    return 0;
}

int flac_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    FlacDecContext *s = (FlacDecContext *)cctx->priv_data;
    // The callbacks run inside process_single, so all five fields must be set before it.
    s->in = pkt->data;
    s->in_left = (size_t)pkt->size;
    s->out = frame;
    s->got = 0;
    s->error = 0;
    bool ok = FLAC__stream_decoder_process_single(s->dec);
    s->in_left = 0;
    if (!ok || s->error || !s->got) {
        // Back to looking for a frame sync with nothing buffered.
        FLAC__stream_decoder_flush(s->dec);
        // write_cb may have attached a buffer before the failure showed.
        tq_frame_unref(frame);
        if (s->error == 0)
            tq_log(cctx, LOG_LEVEL_ERROR, "The packet holds no complete FLAC frame\n");
        return s->error ? s->error : ERRTAG_INVALID_DATA;
    }
    *got_frame = 1;
    return pkt->size;
}

void flac_dec_flush(TQCodecContext *cctx)
{
    FlacDecContext *s = (FlacDecContext *)cctx->priv_data;
    // Unlike a reset, a flush does not make the library expect the stream header again.
    FLAC__stream_decoder_flush(s->dec);
}

const TQClass flacdec_class = {"FLAC decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                               nullptr, nullptr, nullptr};
const int flacdec_fmts[] = {TQ_SAMPLE_FMT_S16, TQ_SAMPLE_FMT_S32, TQ_SAMPLE_FMT_NONE};

} // namespace

const TQCodec tq_flac_decoder = {
    .name = "flac", .long_name = "FLAC (Free Lossless Audio Codec)", .type = TQMEDIA_TYPE_AUDIO,
    .id = TQ_CODEC_ID_FLAC, .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_CHANNEL_CONF,
    .priv_class = &flacdec_class, .wrapper_name = "libFLAC", .sample_fmts = flacdec_fmts,
    .priv_data_size = (int)sizeof(FlacDecContext), .init = flac_dec_init, .close = flac_dec_close,
    .flush = flac_dec_flush, .decode = flac_decode,
};
