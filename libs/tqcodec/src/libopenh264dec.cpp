// H.264 decoder on libopenh264 (4:2:0, 8 bits: the profiles the library decodes).
#include <cstdio>
#include <cstring>

#include <wels/codec_api.h>

#include "codec_wrapper.h"
#include "picture_type.h"
#include "tqcodec/codec_config.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/nal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// A decoded picture buffer holds at most 16 frames; one more is the picture of the packet.
constexpr int HELD_MAX = 17;

// Decodes H.264 packets through libopenh264 and returns at most one picture a call. A packet is
// brought to start-code form, its parameter sets are checked, and before an IDR picture the
// pictures still in the library move to held. While held has entries, new pictures join its end so
// that the order is kept. Empty packets fetch the held pictures and then, when draining, those
// left in the library. props links each picture to its packet's properties by the timestamp the
// library passes through.
struct OpenH264DecContext {
    const TQClass *tq_class;
    ISVCDecoder *dec;
    int length_size;  // 0: start codes; else the size of the packets' length fields
    bool unsupported;  // the stream's parameter sets ask for what the library cannot decode
    WrapperPropsRing props;
    // Pictures taken from the library at once (before an IDR picture), handed out one a call.
    TQFrame *held[HELD_MAX];
    int nb_held;
};

// The library decodes 8-bit 4:2:0 only; anything else it rejects packet after packet with
// lines of its own. Says once what the stream needs instead.
int check_supported(TQCodecContext *cctx, OpenH264DecContext *s, const TQCodecStreamConfig &cfg)
{
    // A negative chroma format is let through like 4:2:0 (1), so only a format known to be
    // different is refused. A 4:2:0 stream of 10 bits fails on its depth.
    if ((cfg.chroma_format < 0 || cfg.chroma_format == 1) && cfg.bit_depth <= 8)
        return 0;
    if (!s->unsupported) {
        const char *name = tqcodec_profile_name(TQ_CODEC_ID_H264, cfg.profile);
        char number[32];
        snprintf(number, sizeof(number), "profile %d", cfg.profile);
        tq_log(cctx, LOG_LEVEL_ERROR, "H.264 %s (%s, %d bits) is not supported by the libopenh264 decoder\n",
               name ? name : number, tqcodec_chroma_format_name(cfg.chroma_format), cfg.bit_depth);
    }
    s->unsupported = true;
    return TQERROR(ENOSYS);
}

// Parameter sets in the packet (start-code form) are checked before the library sees them.
int check_in_band(TQCodecContext *cctx, OpenH264DecContext *s, const uint8_t *data, int size)
{
    TQCodecStreamConfig cfg;
    tqcodec_config_init(&cfg);
    // A negative result counts as a packet without usable parameter sets, so the last verdict
    // stands: packets of a refused stream stay refused until sets that pass arrive.
    if (tqcodec_config_from_frame(TQ_CODEC_ID_H264, data, size, &cfg) < 0)
        return s->unsupported ? TQERROR(ENOSYS) : 0;
    // New parameter sets replace the old verdict, so a stream that changes to a supported format
    // decodes again.
    s->unsupported = false;
    return check_supported(cctx, s, cfg);
}

// The library's levels grow with verbosity, so upper bounds sort them; whatever is above warning
// goes to debug. ctx is the codec context that openh264_init registered.
void openh264_trace(void *ctx, int level, const char *msg)
{
    int l = level <= WELS_LOG_ERROR ? LOG_LEVEL_ERROR : level <= WELS_LOG_WARNING ? LOG_LEVEL_WARNING
                                                                                 : LOG_LEVEL_DEBUG;
    tq_log(ctx, l, "%s\n", msg);
}

// Besides priming the decoder this sets length_size from an avcC record, which decides whether
// openh264_decode converts packets. Extradata in neither known form is ignored and is not an
// error.
int feed_parameter_sets(TQCodecContext *cctx, OpenH264DecContext *s)
{
    if (!cctx->extradata || cctx->extradata_size <= 0)
        return 0;
    TQCodecStreamConfig cfg;
    if (tqcodec_config_from_extradata(TQ_CODEC_ID_H264, cctx->extradata, cctx->extradata_size, &cfg) == 0 &&
        check_supported(cctx, s, cfg) < 0)
        return TQERROR(ENOSYS);
    uint8_t *sets = nullptr;
    int size = 0, ret = 0;
    // An avcC record starts with its version byte, 1, whereas a start code begins with a zero
    // byte.
    if (cctx->extradata[0] == 1) {
        ret = tqcodec_h264_avcc_to_annexb(cctx->extradata, cctx->extradata_size, &sets, &size, &s->length_size);
        if (ret < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Invalid avcC decoder configuration record\n");
            return ret;
        }
    } else if (tqcodec_nal_is_annexb(cctx->extradata, cctx->extradata_size)) {
        // Copied so that both forms leave a buffer of their own for the one tq_free below.
        sets = (uint8_t *)tq_memdup(cctx->extradata, (size_t)cctx->extradata_size);
        size = cctx->extradata_size;
        if (!sets)
            return TQERROR(ENOMEM);
    } else {
        return 0;
    }
    uint8_t *dst[3] = {};
    SBufferInfo info;
    memset(&info, 0, sizeof(info));
    // The call is made for its effect on the decoder, which keeps the sets for later packets.
    // Parameter sets hold no slices, so no picture is looked for in dst.
    s->dec->DecodeFrameNoDelay(sets, size, dst, &info);
    tq_free(sets);
    return ret;
}

int openh264_init(TQCodecContext *cctx)
{
    OpenH264DecContext *s = (OpenH264DecContext *)cctx->priv_data;
    if (WelsCreateDecoder(&s->dec) || !s->dec) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Could not create the libopenh264 decoder\n");
        return ERRTAG_EXTERNAL;
    }
    int level = WELS_LOG_WARNING;
    WelsTraceCallback cb = openh264_trace;
    void *cb_ctx = cctx;
    // The trace options are set before Initialize so that its messages already reach tq_log. Each
    // value is passed by address, the callback too, hence the pointer to a function pointer.
    s->dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
    s->dec->SetOption(DECODER_OPTION_TRACE_CALLBACK_CONTEXT, &cb_ctx);
    s->dec->SetOption(DECODER_OPTION_TRACE_CALLBACK, (void *)&cb);
    SDecodingParam param;
    memset(&param, 0, sizeof(param));
    // With concealment off, damage shows up in the decoding state and is not painted over.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
    if (s->dec->Initialize(&param) != cmResultSuccess) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Could not initialise the libopenh264 decoder\n");
        return ERRTAG_EXTERNAL;
    }
    cctx->pix_fmt = TQ_PIX_FMT_YUV420P;
    // This comes last because it already decodes, which needs an initialised decoder.
    return feed_parameter_sets(cctx, s);
}

void free_held(OpenH264DecContext *s)
{
    for (int i = 0; i < s->nb_held; i++)
        tq_frame_free(&s->held[i]);
    s->nb_held = 0;
}

int openh264_close(TQCodecContext *cctx)
{
    OpenH264DecContext *s = (OpenH264DecContext *)cctx->priv_data;
    if (s->dec) {
        s->dec->Uninitialize();
        WelsDestroyDecoder(s->dec);
    }
    s->dec = nullptr;
    free_held(s);
    wrapper_props_clear(&s->props);
    return 0;
}

int output_picture(TQCodecContext *cctx, OpenH264DecContext *s, TQFrame *frame, uint8_t *const dst[3],
                   const SBufferInfo &info, int *got_frame)
{
    const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
    // The size is taken from every picture, so a change within the stream reaches the context
    // before the frame is made.
    cctx->width = b.iWidth;
    cctx->height = b.iHeight;
    const uint8_t *planes[4] = {dst[0], dst[1], dst[2], nullptr};
    // The library gives two strides, one for luma and one that both chroma planes share.
    const int strides[4] = {b.iStride[0], b.iStride[1], b.iStride[1], 0};
    int ret = wrapper_frame_from_planes(cctx, frame, planes, strides);
    if (ret < 0)
        return ret;
    // The timestamp is the one openh264_decode attached to the packet, so a picture that comes out
    // late still finds the properties of its own packet.
    wrapper_props_to_frame(cctx, &s->props, info.uiOutYuvTimeStamp, frame);
    *got_frame = 1;
    return 0;
}

// Moves the oldest held picture to frame; false when none is held.
bool take_held(OpenH264DecContext *s, TQFrame *frame, int *got_frame)
{
    if (!s->nb_held)
        return false;
    tq_frame_move_ref(frame, s->held[0]);
    tq_frame_free(&s->held[0]);
    // Slots from nb_held on may keep stale pointers after the shift, so only the first nb_held
    // entries may be read or freed.
    memmove(&s->held[0], &s->held[1], sizeof(s->held[0]) * (size_t)(s->nb_held - 1));
    s->nb_held--;
    *got_frame = 1;
    return true;
}

int hold_picture(TQCodecContext *cctx, OpenH264DecContext *s, uint8_t *const dst[3], const SBufferInfo &info)
{
    if (s->nb_held == HELD_MAX)
        return TQERROR(ENOMEM);
    TQFrame *f = tq_frame_alloc();
    if (!f)
        return TQERROR(ENOMEM);
    // A local flag, because the picture goes into held and the caller has not received it yet.
    int got = 0;
    int ret = output_picture(cctx, s, f, dst, info, &got);
    if (ret < 0) {
        tq_frame_free(&f);
        return ret;
    }
    s->held[s->nb_held++] = f;
    return 0;
}

bool has_idr_slice(const uint8_t *data, int size)
{
    TQNalUnit units[64];
    int n = tqcodec_nal_split_annexb(data, size, units, 64);
    // The loop is bounded by the array as well as by n, and a negative n skips it. The low five
    // bits of the first byte are the NAL unit type: 0x65 gives 5, an IDR slice, while 0x41 gives
    // 1.
    for (int i = 0; i < n && i < 64; i++)
        if (units[i].size > 0 && (units[i].data[0] & 0x1f) == 5)
            return true;
    return false;
}

// Takes every picture the library still holds, handing each to take(dst, info); stops at
// the first negative result of take and returns it, else 0.
template <typename Take>
int take_library_pictures(OpenH264DecContext *s, Take take)
{
    int remaining = 0;
    s->dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    for (int i = 0; i < remaining; i++) {
        uint8_t *dst[3] = {};
        SBufferInfo info;
        memset(&info, 0, sizeof(info));
        s->dec->FlushFrame(dst, &info);
        // A status other than 1 means no picture came out, so the loop ends even if the count
        // promised more.
        if (info.iBufferStatus != 1)
            break;
        int ret = take(dst, info);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Every picture decoded before an IDR picture is output before it. The library does not
// do so by itself: a picture still waiting for its turn when the IDR picture arrives is
// handed out later, after its buffer has taken a picture decoded after the IDR one.
int hold_prior_pictures(TQCodecContext *cctx, OpenH264DecContext *s)
{
    return take_library_pictures(s, [&](uint8_t *const dst[3], const SBufferInfo &info) {
        return hold_picture(cctx, s, dst, info);
    });
}

// Gives one picture a call and leaves *got_frame alone when nothing remains, so the caller repeats
// it until then.
int drain_one(TQCodecContext *cctx, OpenH264DecContext *s, TQFrame *frame, int *got_frame)
{
    int remaining = 0;
    s->dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining <= 0)
        return 0;
    uint8_t *dst[3] = {};
    SBufferInfo info;
    memset(&info, 0, sizeof(info));
    s->dec->FlushFrame(dst, &info);
    if (info.iBufferStatus != 1)
        return 0;
    return output_picture(cctx, s, frame, dst, info, got_frame);
}

int openh264_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    OpenH264DecContext *s = (OpenH264DecContext *)cctx->priv_data;
    if (!pkt->size) {
        // Held pictures go first because they precede those still in the library. The library is
        // emptied only when draining, since before that its pictures may be waiting for their
        // turn.
        if (take_held(s, frame, got_frame))
            return 0;
        return tqcodec_is_draining(cctx) ? drain_one(cctx, s, frame, got_frame) : 0;
    }
    uint8_t *annexb = nullptr;
    int size = pkt->size;
    const uint8_t *data = pkt->data;
    if (s->length_size) {
        int ret = tqcodec_nal_lengths_to_annexb(pkt->data, pkt->size, s->length_size, &annexb, &size);
        if (ret < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Invalid NAL unit lengths in the packet\n");
            return ret;
        }
        data = annexb;
    }
    int ret = check_in_band(cctx, s, data, size);
    if (ret < 0) {
        tq_free(annexb);
        return ret;
    }
    if (has_idr_slice(data, size))
        ret = hold_prior_pictures(cctx, s);
    if (ret < 0) {
        tq_free(annexb);
        return ret;
    }
    uint8_t *dst[3] = {};
    SBufferInfo info;
    memset(&info, 0, sizeof(info));
    // The properties are stored before decoding, and the value returned travels through the
    // library as the timestamp that output_picture looks up.
    info.uiInBsTimeStamp = wrapper_props_put_packet(cctx, &s->props);
    wrapper_props_set_picture_type(&s->props, info.uiInBsTimeStamp,
                                   picture_type_of_packet(TQ_CODEC_ID_H264, data, size, 0));
    DECODING_STATE state = s->dec->DecodeFrameNoDelay(data, size, dst, &info);
    // data may point into annexb, so it is released only after the slice scan, the picture type
    // lookup and the decoder have read it.
    tq_free(annexb);
    if (state != dsErrorFree && state != dsFramePending) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libopenh264 failed to decode the packet (state 0x%x)\n", (unsigned)state);
        return ERRTAG_INVALID_DATA;
    }
    if (info.iBufferStatus == 1) {
        // With A and B held and C just decoded, C goes to the end of held, take_held below returns
        // A, and later empty packets return B and C. With none held the picture goes straight to
        // frame and take_held does nothing.
        ret = s->nb_held ? hold_picture(cctx, s, dst, info) : output_picture(cctx, s, frame, dst, info, got_frame);
        if (ret < 0)
            return ret;
    }
    take_held(s, frame, got_frame);
    return pkt->size;
}

void openh264_flush(TQCodecContext *cctx)
{
    OpenH264DecContext *s = (OpenH264DecContext *)cctx->priv_data;
    // Pictures held for reordering belong to the old position.
    free_held(s);
    // Taking the pictures and ignoring them empties the library, so none appears after the seek.
    // The decoder is not recreated, and length_size stays valid.
    take_library_pictures(s, [](uint8_t *const *, const SBufferInfo &) { return 0; });
}

const TQClass openh264_class = {"libopenh264 decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                                nullptr, nullptr, nullptr};
const int openh264_pix_fmts[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_NONE};

} // namespace

const TQCodec tq_libopenh264_decoder = {
    .name = "libopenh264", .long_name = "OpenH264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
    .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_H264, .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_DELAY,
    .priv_class = &openh264_class, .wrapper_name = "libopenh264", .pix_fmts = openh264_pix_fmts,
    .priv_data_size = (int)sizeof(OpenH264DecContext), .init = openh264_init, .close = openh264_close,
    .flush = openh264_flush, .decode = openh264_decode,
};
