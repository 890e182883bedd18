// AAC decoder on libfaad2: raw frames with an AudioSpecificConfig in the extradata (as
// Matroska and MP4 store them), or ADTS frames that carry their own headers.
#include <cstring>

#include <neaacdec.h>

#include "codec_wrapper.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

// Turns AAC packets into interleaved float audio through libfaad2. Opening fixes the output format
// and, given a configuration in the extradata, sets the decoder up at once; otherwise the first
// decoded packet does it. The initialised flag in the shared context records which of the two is
// still due. Rate and channel layout follow what each decoded frame reports.
struct FaadContext {
    const TQClass *tq_class;
    NeAACDecHandle dec;
    int initialised;
};

int faad_open(TQCodecContext *cctx)
{
    FaadContext *s = (FaadContext *)cctx->priv_data;
    s->dec = NeAACDecOpen();
    if (!s->dec)
        return TQERROR(ENOMEM);
    // The output format has to be set before either init call. Float matches TQ_SAMPLE_FMT_FLT and
    // the plain copy in faad_decode; a downMatrix of 0 keeps 5.1 from being folded to stereo.
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(s->dec);
    cfg->outputFormat = FAAD_FMT_FLOAT;
    cfg->downMatrix = 0;
    NeAACDecSetConfiguration(s->dec, cfg);
    cctx->sample_fmt = TQ_SAMPLE_FMT_FLT;
    // An AudioSpecificConfig takes at least two bytes. With less, initialised stays 0 and
    // faad_decode looks for an ADTS header.
    if (cctx->extradata_size >= 2) {
        unsigned long rate = 0;
        unsigned char channels = 0;
        if (NeAACDecInit2(s->dec, cctx->extradata, (unsigned long)cctx->extradata_size, &rate, &channels) < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Invalid AudioSpecificConfig in the extradata\n");
            return ERRTAG_INVALID_DATA;
        }
        s->initialised = 1;
        cctx->sample_rate = (int)rate;
    }
    return 0;
}

int faad_close(TQCodecContext *cctx)
{
    FaadContext *s = (FaadContext *)cctx->priv_data;
    if (s->dec)
        NeAACDecClose(s->dec);
    s->dec = nullptr;
    return 0;
}

int faad_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    FaadContext *s = (FaadContext *)cctx->priv_data;
    if (!s->initialised) {
        // Without a configuration the stream must be ADTS; its first header sets it up.
        unsigned long rate = 0;
        unsigned char channels = 0;
        if (NeAACDecInit(s->dec, pkt->data, (unsigned long)pkt->size, &rate, &channels) < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "AAC without a configuration and without ADTS headers\n");
            return ERRTAG_INVALID_DATA;
        }
        s->initialised = 1;
    }
    NeAACDecFrameInfo info;
    memset(&info, 0, sizeof(info));
    void *pcm = NeAACDecDecode(s->dec, &info, pkt->data, (unsigned long)pkt->size);
    if (info.error) {
        tq_log(cctx, LOG_LEVEL_ERROR, "AAC decoding error: %s\n", NeAACDecGetErrorMessage(info.error));
        return ERRTAG_INVALID_DATA;
    }
    // No samples is not an error: the packet counts as used and got_frame is left alone.
    if (!pcm || !info.samples || !info.channels)
        return pkt->size;
    // Taken from the frame, since SBR can double the configured rate.
    cctx->sample_rate = (int)info.samplerate;
    if (cctx->ch_layout.nb_channels != info.channels) {
        tq_channel_layout_uninit(&cctx->ch_layout);
        tq_channel_layout_default(&cctx->ch_layout, info.channels);
    }
    // info.samples counts all channels together: 2048 for stereo gives 1024 per channel.
    frame->nb_samples = (int)(info.samples / info.channels);
    int ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0)
        return ret;
    // The samples sit in the library's own buffer, so they are copied out before the next decode
    // call.
    memcpy(frame->data[0], pcm, sizeof(float) * info.samples);
    frame->duration = 0;
    *got_frame = 1;
    return pkt->size;
}

void faad_flush(TQCodecContext *cctx)
{
    FaadContext *s = (FaadContext *)cctx->priv_data;
    // initialised stays set, so decoding resumes without a new configuration.
    NeAACDecPostSeekReset(s->dec, 0);
}

const TQClass faad_class = {"libfaad decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                            nullptr, nullptr, nullptr};
const int faad_fmts[] = {TQ_SAMPLE_FMT_FLT, TQ_SAMPLE_FMT_NONE};

} // namespace

const TQCodec tq_libfaad_decoder = {
    .name = "libfaad", .long_name = "libfaad2 AAC (Advanced Audio Coding)", .type = TQMEDIA_TYPE_AUDIO,
    .id = TQ_CODEC_ID_AAC, .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_CHANNEL_CONF, .priv_class = &faad_class,
    .wrapper_name = "libfaad2", .sample_fmts = faad_fmts, .priv_data_size = (int)sizeof(FaadContext),
    .init = faad_open, .close = faad_close, .flush = faad_flush, .decode = faad_decode,
};
