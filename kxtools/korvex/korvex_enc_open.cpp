// Opening an encoder on its first frame: the codec takes the frame's formats, sizes and
// time base, so that whatever the filter graph negotiated is what gets encoded.
#include <algorithm>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_dec.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_enc_internal.h"
#include "korvex/korvex_hwdev.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/hwcontext.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/side_data.h"

namespace {

// The codec id whose bit rates are naturally tiny, so a low value is no unit mistake.
constexpr int LOW_BITRATE_EXEMPT_CODEC = TQ_CODEC_ID_CODEC2;

// Each clone is appended to the context's own list, which must be complete before open_codec runs.
// The first failure ends the loop, and entries cloned before it stay in that list, since nothing
// is rolled back here.
int copy_input_side_data(TQCodecContext *enc_ctx, const FramePrivateData *fd)
{
    for (int i = 0; i < fd->side_data_count; i++) {
        int ret = tq_frame_side_data_clone(&enc_ctx->decoded_side_data, &enc_ctx->nb_decoded_side_data,
                                           fd->side_data[i], 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Progressive is chosen only when neither the encoder's interlaced coding flags nor the frame's
// own flag asks for fields. A frame not marked interlaced therefore still gets a field order if
// one of the coding flags is set, and without a top-field-first flag it counts as bottom field
// first.
TQFieldOrder field_order_of(const TQCodecContext *enc_ctx, const TQFrame *frame)
{
    int interlaced_coding = enc_ctx->flags & (TQ_CODEC_FLAG_INTERLACED_DCT | TQ_CODEC_FLAG_INTERLACED_ME);
    if (!interlaced_coding && !(frame->flags & TQ_FRAME_FLAG_INTERLACED))
        return TQ_FIELD_PROGRESSIVE;
    int tff = frame->flags & TQ_FRAME_FLAG_TOP_FIELD_FIRST;
    // The first letter follows the frame's flag in both cases; MJPEG takes the codes with two
    // equal letters, other codecs the mixed ones. A top-first frame thus becomes TT for MJPEG and
    // TB elsewhere.
    if (enc_ctx->codec->id == TQ_CODEC_ID_MJPEG)
        return tff ? TQ_FIELD_TT : TQ_FIELD_BB;
    return tff ? TQ_FIELD_TB : TQ_FIELD_BT;
}

int set_video_params(Encoder *e, const TQFrame *frame, const FramePrivateData *fd)
{
    TQCodecContext *enc_ctx = e->enc_ctx;
    const OutputStream *ost = e->ost;
    // The descriptor is needed for the component depth below and the width becomes a divisor in
    // the aspect ratio, so an unknown format or an empty picture has to be rejected before
    // anything is written.
    const TQPixFmtDescriptor *desc = tq_pix_fmt_desc_get(frame->format);
    if (!desc || frame->width <= 0 || frame->height <= 0)
        return TQERROR(EINVAL);
    enc_ctx->width = frame->width;
    enc_ctx->height = frame->height;
    // The option gives the shape of the whole picture while the codec wants that of one sample,
    // hence the factor height/width. For 16:9 at 720x576 this is 16/9 * 576/720 = 64/45. A zero
    // numerator means no ratio was requested, and the frame's own is used.
    enc_ctx->sample_aspect_ratio =
        ost->frame_aspect_ratio.num
            ? tq_mul_q(ost->frame_aspect_ratio, TQRational{enc_ctx->height, enc_ctx->width})
            : frame->sample_aspect_ratio;
    enc_ctx->pix_fmt = frame->format;
    // The source depth is capped by what the frame's format can hold: a 10-bit source converted to
    // an 8-bit format gives min(10, 8) = 8. A value set on the output stream is taken as it is,
    // without the cap.
    enc_ctx->bits_per_raw_sample =
        ost->bits_per_raw_sample ? ost->bits_per_raw_sample : std::min(fd->bits_per_raw_sample, desc->comp[0].depth);
    enc_ctx->color_range = frame->color_range;
    // Primaries and transfer are tags the filters never convert: one the user set for the
    // encoder re-tags the stream, and a frame's own tag only fills what was left unset.
    if (enc_ctx->color_primaries == TQCOL_PRI_UNSPECIFIED)
        enc_ctx->color_primaries = frame->color_primaries;
    if (enc_ctx->color_trc == TQCOL_TRC_UNSPECIFIED)
        enc_ctx->color_trc = frame->color_trc;
    enc_ctx->colorspace = frame->colorspace;
    enc_ctx->alpha_mode = frame->alpha_mode;
    // A location already set on the encoder stays even when the frame is tagged otherwise. The
    // mismatch only produces a warning, and an untagged frame does not even do that.
    if (enc_ctx->chroma_sample_location == TQCHROMA_LOC_UNSPECIFIED)
        enc_ctx->chroma_sample_location = frame->chroma_location;
    else if (frame->chroma_location != TQCHROMA_LOC_UNSPECIFIED &&
             enc_ctx->chroma_sample_location != frame->chroma_location)
        tq_log(e, LOG_LEVEL_WARNING,
               "Requested chroma sample location '%s' does not match the frame tagged sample location '%s'; "
               "result may be incorrect.\n",
               tq_chroma_location_name(enc_ctx->chroma_sample_location),
               tq_chroma_location_name(frame->chroma_location));
    enc_ctx->field_order = field_order_of(enc_ctx, frame);
    return 0;
}

int set_audio_params(Encoder *e, const TQFrame *frame, const FramePrivateData *fd)
{
    TQCodecContext *enc_ctx = e->enc_ctx;
    // The sample size serves twice: as the test that the format is known, and further down as the
    // upper limit for the raw sample depth.
    int bytes = tq_get_bytes_per_sample(frame->format);
    if (bytes <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
        return TQERROR(EINVAL);
    enc_ctx->sample_fmt = frame->format;
    enc_ctx->sample_rate = frame->sample_rate;
    // The layout goes through the copy function, which can fail, instead of a plain assignment, so
    // that the context has its own layout and does not depend on the frame's.
    int ret = tq_channel_layout_copy(&enc_ctx->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;
    // A codec that needs whole frames gets the first frame's size, which the sync queue
    // then keeps for every later frame.
    if (!enc_ctx->frame_size && (!(enc_ctx->codec->capabilities & TQ_CODEC_CAP_VARIABLE_FRAME_SIZE) ||
                                 (enc_ctx->flags2 & TQ_CODEC_FLAG2_FIXED_FRAME_SIZE)))
        enc_ctx->frame_size = frame->nb_samples;
    // Same rule as for video, with the container size as the cap: 24-bit audio held in 4-byte
    // samples stays min(24, 32) = 24, while in 2-byte samples it becomes 16.
    enc_ctx->bits_per_raw_sample = e->ost->bits_per_raw_sample ? e->ost->bits_per_raw_sample
                                                               : std::min(fd->bits_per_raw_sample, 8 * bytes);
    return 0;
}

// Nothing is read from the frame here. Size and header come from the decoder of the input stream;
// an output without an input stream or decoder is no error and just keeps what the context already
// has.
int set_subtitle_params(Encoder *e)
{
    TQCodecContext *enc_ctx = e->enc_ctx;
    enc_ctx->time_base = TQRational{1, 1000000};
    const InputStream *ist = e->ost->ist;
    const Decoder *dec = ist ? ist->decoder : nullptr;
    if (!dec)
        return 0;
    // Only the width is tested, and the two sizes are taken as a pair, so a width set beforehand
    // also keeps the height from being replaced.
    if (!enc_ctx->width && dec->dec_ctx) {
        enc_ctx->width = dec->dec_ctx->width;
        enc_ctx->height = dec->dec_ctx->height;
    }
    if (dec->subtitle_header && dec->subtitle_header_size > 0) {
        // The codec reads the header as text, so it needs its terminating zero.
        tq_freep(&enc_ctx->subtitle_header);
        // The zeroed extra byte is the terminator and is not counted in the recorded size: a
        // header of 500 bytes gets 501 allocated and a size of 500.
        enc_ctx->subtitle_header = (uint8_t *)tq_mallocz((size_t)dec->subtitle_header_size + 1);
        if (!enc_ctx->subtitle_header)
            return TQERROR(ENOMEM);
        memcpy(enc_ctx->subtitle_header, dec->subtitle_header, (size_t)dec->subtitle_header_size);
        enc_ctx->subtitle_header_size = dec->subtitle_header_size;
    }
    return 0;
}

// Both callers come here after tq_buffer_ref gave null, so the error is out of memory in either
// case.
int hardware_setup_failed(Encoder *e)
{
    tq_log(e, LOG_LEVEL_ERROR, "Encoding hardware device setup failed: %s\n", encoder_err_text(TQERROR(ENOMEM)));
    return TQERROR(ENOMEM);
}

// Hands the frame's hardware frames pool to an encoder that can take it. 1 when it did.
int use_input_frames_context(Encoder *e, const TQFrame *frame)
{
    TQCodecContext *enc_ctx = e->enc_ctx;
    if (!frame || !frame->hw_frames_ctx)
        return 0;
    // The pool is usable only if its format is the one being encoded. That format was written by
    // set_video_params, so the parameters must be set before the hardware.
    const TQHWFramesContext *frames = (const TQHWFramesContext *)frame->hw_frames_ctx->data;
    if (frames->format != enc_ctx->pix_fmt)
        return 0;
    for (int i = 0;; i++) {
        const TQCodecHWConfig *config = tqcodec_get_hw_config(enc_ctx->codec, i);
        if (!config)
            return 0;
        // An entry must support frame pools and either name no pixel format or name the encoder's
        // own; others are skipped until the list ends with null.
        if (!(config->methods & TQ_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) ||
            (config->pix_fmt != TQ_PIX_FMT_NONE && config->pix_fmt != enc_ctx->pix_fmt))
            continue;
        // The context takes a reference of its own, so the pool outlives the frame it came with.
        enc_ctx->hw_frames_ctx = tq_buffer_ref(frame->hw_frames_ctx);
        if (!enc_ctx->hw_frames_ctx)
            return hardware_setup_failed(e);
        tq_log(e, LOG_LEVEL_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
               tq_get_pix_fmt_name(frames->format), enc_ctx->codec->name);
        return 1;
    }
}

// Otherwise a registered device of a type the codec can use.
int use_registered_device(Encoder *e)
{
    TQCodecContext *enc_ctx = e->enc_ctx;
    // The codec's list decides the order: the first device type that is also registered wins.
    // Finding none returns 0 as well, so an encoder that needs no device goes on to be opened
    // normally.
    for (int i = 0;; i++) {
        const TQCodecHWConfig *config = tqcodec_get_hw_config(enc_ctx->codec, i);
        if (!config)
            return 0;
        if (!(config->methods & TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            continue;
        const HwDeviceEntry *dev = hwdev_find_by_type(config->device_type);
        if (!dev)
            continue;
        enc_ctx->hw_device_ctx = tq_buffer_ref(dev->device_ref);
        if (!enc_ctx->hw_device_ctx)
            return hardware_setup_failed(e);
        tq_log(e, LOG_LEVEL_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name,
               tq_hwdevice_get_type_name(dev->type), enc_ctx->codec->name);
        return 0;
    }
}

int setup_hardware(Encoder *e, const TQFrame *frame)
{
    int ret = use_input_frames_context(e, frame);
    // Three results are folded into two: 1 means the pool was taken and becomes 0, a negative
    // error is passed on, and only 0 leads to the search for a device.
    return ret ? (ret < 0 ? ret : 0) : use_registered_device(e);
}

int set_params_from_frame(Encoder *e, const TQFrame *frame)
{
    TQCodecContext *enc_ctx = e->enc_ctx;
    // The private data is how the decoder's view of the stream reaches this point; a frame
    // without it did not come through the transcoder's own path.
    if (!frame || !frame->opaque_ref)
        return TQERROR(EINVAL);
    const FramePrivateData *fd = (const FramePrivateData *)frame->opaque_ref->data;
    int ret = copy_input_side_data(enc_ctx, fd);
    if (ret < 0)
        return ret;
    enc_ctx->time_base = frame->time_base;
    enc_ctx->framerate = fd->filter_frame_rate;
    // Only video and audio streams are sent here by encoder_open, so whatever is not video is
    // audio.
    return e->ost->type == TQMEDIA_TYPE_VIDEO ? set_video_params(e, frame, fd) : set_audio_params(e, frame, fd);
}

int open_codec(Encoder *e)
{
    TQCodecContext *enc_ctx = e->enc_ctx;
    int ret = tqcodec_open2(enc_ctx, enc_ctx->codec, nullptr);
    if (ret < 0) {
        // An experimental codec is refused for its status and not for its parameters, so the hint
        // about bit rate and size would mislead; the code is returned without a message.
        if (ret != ERRTAG_EXPERIMENTAL)
            tq_log(e, LOG_LEVEL_ERROR,
                   "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or "
                   "height.\n");
        return ret;
    }
    // Set only once the codec has really opened, because encoder_open uses it to skip all of its
    // work on later calls.
    e->opened = 1;
    // Catches a rate typed in kbits: 128 meant as 128k draws the warning, 128000 does not. Zero or
    // less is left alone, and the value itself is never changed.
    if (enc_ctx->bit_rate > 0 && enc_ctx->bit_rate < 1000 && enc_ctx->codec->id != LOW_BITRATE_EXEMPT_CODEC)
        tq_log(e, LOG_LEVEL_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");
    return 0;
}

} // namespace

// The order is fixed: parameters first, then flags, then hardware, which compares pixel formats,
// then the codec, which reads all of these on opening, and last the output stream, which is
// initialised from the opened context.
int encoder_open(void *ctx, const TQFrame *frame)
{
    OutputStream *ost = (OutputStream *)ctx;
    Encoder *e = ost->enc;
    // Later calls get 0 and not the frame size, so a caller that needs the size must keep it from
    // the first call.
    if (e->opened)
        return 0;
    TQCodecContext *enc_ctx = e->enc_ctx;
    int ret;
    switch (ost->type) {
    case TQMEDIA_TYPE_VIDEO:
    case TQMEDIA_TYPE_AUDIO: ret = set_params_from_frame(e, frame); break;
    case TQMEDIA_TYPE_SUBTITLE: ret = set_subtitle_params(e); break;
    default: ret = TQERROR(EINVAL); break;
    }
    if (ret < 0)
        return ret;
    if (ost->bitexact)
        enc_ctx->flags |= TQ_CODEC_FLAG_BITEXACT;
    // Flags have to be in place before open_codec. Copying the opaque data is requested only from
    // codecs that declare support for it.
    enc_ctx->flags |= TQ_CODEC_FLAG_FRAME_DURATION;
    if (enc_ctx->codec->capabilities & TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE)
        enc_ctx->flags |= TQ_CODEC_FLAG_COPY_OPAQUE;
    if ((ret = setup_hardware(e, frame)) < 0 || (ret = open_codec(e)) < 0)
        return ret;
    ret = output_stream_init_params(ost->file, ost, enc_ctx);
    // A positive result is the number of samples per frame the encoder wants, not a status; 0
    // means it sets no fixed size.
    return ret < 0 ? ret : enc_ctx->frame_size;
}
