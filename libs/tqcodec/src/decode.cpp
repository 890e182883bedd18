// The decoding side of the send/receive model, and the frame set-up decoders share.
#include <algorithm>
#include <cstring>

#include "codec_internal.h"
#include "tqcodec/codec_config.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/frame_pool.h"
#include "tqutil/hwcontext.h"
#include "tqutil/imgutils.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Packets go in through tqcodec_send_packet and frames come out through tqcodec_receive_frame,
// with at most one packet and one decoded frame held in the internal state between calls. Both
// ends can run decode_step, which hands the held packet to the codec, then trims and checks what
// comes out. The other half sets frames up for decoders: tqcodec_get_buffer gives a frame the
// properties of the current packet, a negotiated pixel format and memory. An empty packet starts
// draining, and from then on packets are refused until tqcodec_flush_buffers resets the state.
// Only open audio and video decoders pass the check below.
static bool is_av_decoder(const TQCodecContext *s)
{
    return s && s->internal && s->internal->is_open && s->codec && !s->codec->is_encoder &&
           (s->codec_type == TQMEDIA_TYPE_VIDEO || s->codec_type == TQMEDIA_TYPE_AUDIO) && s->codec->decode;
}

// Side data alone makes a packet non-empty, so it goes to the decoder and does not start draining.
// A packet with a data pointer but size 0 is not empty either.
static bool packet_is_empty(const TQPacket *pkt)
{
    return !pkt || (!pkt->data && pkt->size == 0 && pkt->side_data_elems == 0);
}

static bool frame_is_filled(const TQFrame *f)
{
    return f->buf[0] || f->data[0];
}

// Matches listed types exactly; no value in the list stands for all types.
static bool prefers_packet(const TQCodecContext *s, int frame_type)
{
    for (unsigned i = 0; i < s->nb_side_data_prefer_packet; i++)
        if (s->side_data_prefer_packet[i] == frame_type)
            return true;
    return false;
}

// Packet side data with a frame equivalent, then the stream's side data (which wins over
// the packet's unless the caller prefers the packet for that kind).
static int attach_side_data(TQCodecContext *s, TQFrame *frame, const TQPacket *pkt)
{
    for (int i = 0; i < pkt->side_data_elems; i++) {
        const TQPacketSideData &e = pkt->side_data[i];
        // The payload is four little-endian 32-bit counts in the order top, bottom, left, right.
        // They go to the frame's crop fields, which finish_frame applies later; an entry shorter
        // than 16 bytes takes the general path below.
        if (e.type == TQ_PKT_DATA_FRAME_CROPPING && e.size >= 16) {
            const uint8_t *d = e.data;
            auto rl32 = [](const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; };
            frame->crop_top = rl32(d);
            frame->crop_bottom = rl32(d + 4);
            frame->crop_left = rl32(d + 8);
            frame->crop_right = rl32(d + 12);
            continue;
        }
        // Packet side data with no frame counterpart gives a negative type and is left out without
        // an error.
        int type = tq_packet_side_data_to_frame_type(e.type);
        if (type < 0)
            continue;
        TQFrameSideData *sd = tq_frame_new_side_data(frame, (TQFrameSideDataType)type, e.size);
        if (!sd)
            return TQERROR(ENOMEM);
        // An entry may consist of its type alone, so nothing is copied for size 0.
        if (e.size)
            memcpy(sd->data, e.data, e.size);
    }
    for (int i = 0; i < s->nb_decoded_side_data; i++) {
        const TQFrameSideData *g = s->decoded_side_data[i];
        // Two things must hold for the stream's entry to be skipped: the frame already has this
        // type and the caller listed it. A listed type that the frame lacks is still filled from
        // the stream.
        if (tq_frame_get_side_data(frame, g->type) && prefers_packet(s, g->type))
            continue;
        int ret = tq_frame_side_data_clone(&frame->side_data, &frame->nb_side_data, g,
                                           TQ_FRAME_SIDE_DATA_FLAG_UNIQUE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Works from last_pkt_props, not buffer_pkt, which decode_step releases or advances once the codec
// has read it. While a codec is drained, last_pkt_props still describes the last packet sent, so a
// codec that delays or reorders frames has to carry their timing itself.
int tqcodec_set_frame_props(TQCodecContext *s, TQFrame *frame)
{
    const TQPacket *pkt = s->internal->last_pkt_props;
    frame->pts = pkt->pts;
    frame->pkt_dts = pkt->dts;
    frame->duration = pkt->duration;
    // Flags are only added here, so those the decoder has already set on the frame stay.
    if (pkt->flags & TQ_PKT_FLAG_KEY)
        frame->flags |= TQ_FRAME_FLAG_KEY;
    if (pkt->flags & TQ_PKT_FLAG_CORRUPT)
        frame->flags |= TQ_FRAME_FLAG_CORRUPT;
    if (pkt->flags & TQ_PKT_FLAG_DISCARD)
        frame->flags |= TQ_FRAME_FLAG_DISCARD;
    if (s->flags & TQ_CODEC_FLAG_COPY_OPAQUE) {
        frame->opaque = pkt->opaque;
        int ret = tq_buffer_replace(&frame->opaque_ref, pkt->opaque_ref);
        if (ret < 0)
            return ret;
    }
    if (s->codec_type == TQMEDIA_TYPE_VIDEO) {
        // An aspect ratio the decoder set on the frame wins over the context's; the colour fields
        // below are overwritten regardless.
        if (!frame->sample_aspect_ratio.num)
            frame->sample_aspect_ratio = s->sample_aspect_ratio;
        frame->color_range = s->color_range;
        frame->color_primaries = s->color_primaries;
        frame->color_trc = s->color_trc;
        frame->colorspace = s->colorspace;
        frame->chroma_location = s->chroma_sample_location;
        frame->alpha_mode = s->alpha_mode;
    }
    return attach_side_data(s, frame, pkt);
}

// A frames pool on the context's device for a hardware format chosen by get_format.
static int setup_hw_frames(TQCodecContext *s, int hw_fmt, int sw_fmt)
{
    // A frames context that is already there, for instance one set by the get_format callback, is
    // used as it is.
    if (s->hw_frames_ctx)
        return 0;
    if (!s->hw_device_ctx) {
        tq_log(s, LOG_LEVEL_ERROR, "A hardware format was chosen without a hardware device or frames context\n");
        return TQERROR(EINVAL);
    }
    TQBufferRef *ref = tq_hwframe_ctx_alloc(s->hw_device_ctx);
    if (!ref)
        return TQERROR(ENOMEM);
    TQHWFramesContext *fc = (TQHWFramesContext *)ref->data;
    fc->format = hw_fmt;
    fc->sw_format = sw_fmt;
    // The pool uses the coded size when it is known, since the decoder writes whole coded pictures
    // that can be larger than the visible ones.
    fc->width = s->coded_width ? s->coded_width : s->width;
    fc->height = s->coded_height ? s->coded_height : s->height;
    // With extra_hw_frames at 3 the pool starts with 4 frames; at 0 or below the size is left at
    // 0.
    fc->initial_pool_size = s->extra_hw_frames > 0 ? s->extra_hw_frames + 1 : 0;
    int ret = tq_hwframe_ctx_init(ref);
    if (ret < 0) {
        tq_buffer_unref(&ref);
        return ret;
    }
    // The context owns the reference from here on; on the failure path above it was released and
    // the context stayed unchanged.
    s->hw_frames_ctx = ref;
    return 0;
}

// Lets the caller pick from fmts, a list ended by TQ_PIX_FMT_NONE, and records the choice. Returns
// the chosen format or an error. pix_fmt, sw_pix_fmt and format_negotiated change only after every
// step has succeeded, so a failed attempt can be repeated.
int tqcodec_negotiate_format(TQCodecContext *s, const int *fmts)
{
    int n = 0, sw_fmt = TQ_PIX_FMT_NONE;
    for (; fmts[n] != TQ_PIX_FMT_NONE; n++) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmts[n]);
        // The first software format in the list becomes sw_pix_fmt and, if a hardware format is
        // chosen, the layout of the frames in its pool.
        if (d && !(d->flags & TQ_PIX_FMT_FLAG_HWACCEL) && sw_fmt == TQ_PIX_FMT_NONE)
            sw_fmt = fmts[n];
    }
    int choice = s->get_format ? s->get_format(s, fmts) : tqcodec_default_get_format(s, fmts);
    bool offered = false;
    // The callback is the caller's code and may return anything, so the choice has to be one of
    // the n entries. TQ_PIX_FMT_NONE is not among them and fails here too.
    for (int i = 0; i < n; i++)
        offered |= fmts[i] == choice;
    if (!offered) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid pixel format %d returned by the format callback\n", choice);
        return TQERROR(EINVAL);
    }
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(choice);
    if (d && (d->flags & TQ_PIX_FMT_FLAG_HWACCEL)) {
        int ret = setup_hw_frames(s, choice, sw_fmt);
        if (ret < 0)
            return ret;
    }
    s->pix_fmt = choice;
    s->sw_pix_fmt = sw_fmt;
    s->internal->format_negotiated = 1;
    return choice;
}

// Takes the first usable entry, so the order of the list is the order of preference: a hardware
// format placed after a software one is never reached. With no usable entry it returns
// TQ_PIX_FMT_NONE, which tqcodec_negotiate_format rejects.
int tqcodec_default_get_format(TQCodecContext *s, const int *fmt)
{
    for (int i = 0; fmt[i] != TQ_PIX_FMT_NONE; i++) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt[i]);
        if (!d || !(d->flags & TQ_PIX_FMT_FLAG_HWACCEL))
            return fmt[i];
        // A hardware format only when the caller gave a matching device.
        for (int j = 0; s->codec && s->hw_device_ctx; j++) {
            const TQCodecHWConfig *cfg = tqcodec_get_hw_config(s->codec, j);
            // A null config marks the end of the codec's list.
            if (!cfg)
                break;
            const TQHWDeviceContext *dev = (const TQHWDeviceContext *)s->hw_device_ctx->data;
            if (cfg->pix_fmt == fmt[i] && (cfg->methods & TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) &&
                cfg->device_type == dev->type)
                return fmt[i];
        }
    }
    return TQ_PIX_FMT_NONE;
}

// Picks one of three sources: the hardware pool when the frame has that pool's format, the codec's
// own frame pool for ordinary frames, and a plain allocation for the rest.
int tqcodec_default_get_buffer2(TQCodecContext *s, TQFrame *frame, int)
{
    if (s->hw_frames_ctx) {
        const TQHWFramesContext *fc = (const TQHWFramesContext *)s->hw_frames_ctx->data;
        if (frame->format == fc->format)
            return tq_hwframe_get_buffer(s->hw_frames_ctx, frame, 0);
    }
    const bool audio = s->codec_type == TQMEDIA_TYPE_AUDIO;
    // Planar audio has one plane per channel; interleaved audio counts as one, and for video the
    // value is not used.
    const int planes = audio && tq_sample_fmt_is_planar(frame->format) ? frame->ch_layout.nb_channels : 1;
    // Audio with more planes than the data array has entries, and video without a valid size,
    // bypass the pool.
    if (audio ? planes > TQ_NUM_DATA_POINTERS : frame->width <= 0 || frame->height <= 0)
        return tq_frame_get_buffer(frame, 0);
    TQCodecInternal *in = s->internal;
    // The pool is created on first use and kept in the internal state, so later frames can reuse
    // its buffers.
    if (!in->frame_pool && !(in->frame_pool = tq_frame_pool_alloc()))
        return TQERROR(ENOMEM);
    return audio ? tq_frame_pool_get_audio(in->frame_pool, frame) : tq_frame_pool_get_video(in->frame_pool, frame);
}

// Fills in whatever the decoder left unset on the frame, then asks the get_buffer2 callback for
// memory. Values already set, such as a size or sample format, are kept. On any failure the frame
// is unreferenced, so the caller must not go on using its fields.
int tqcodec_get_buffer(TQCodecContext *s, TQFrame *frame, int flags)
{
    int ret = tqcodec_set_frame_props(s, frame);
    if (ret < 0)
        goto fail;
    if (s->codec_type == TQMEDIA_TYPE_VIDEO) {
        // A decoder that did not negotiate by itself does so on its first video frame with a list
        // of one, so the caller's get_format is still asked. An unset pix_fmt makes that list
        // empty, and negotiation fails.
        if (!s->internal->format_negotiated) {
            const int fmts[] = {s->pix_fmt, TQ_PIX_FMT_NONE};
            ret = tqcodec_negotiate_format(s, fmts);
            if (ret < 0)
                goto fail;
        }
        if (!frame->width || !frame->height) {
            frame->width = s->width;
            frame->height = s->height;
        }
        // This must come after the negotiation, which may have changed pix_fmt.
        if (frame->format < 0)
            frame->format = s->pix_fmt;
        if (tq_image_check_size(frame->width, frame->height) < 0) {
            ret = TQERROR(EINVAL);
            goto fail;
        }
    } else if (s->codec_type == TQMEDIA_TYPE_AUDIO) {
        if (frame->format < 0)
            frame->format = s->sample_fmt;
        if (!frame->sample_rate)
            frame->sample_rate = s->sample_rate;
        if (!frame->ch_layout.nb_channels) {
            ret = tq_channel_layout_copy(&frame->ch_layout, &s->ch_layout);
            if (ret < 0)
                goto fail;
        }
        // The buffer size follows from nb_samples, so the decoder has to set it before calling.
        if (frame->nb_samples <= 0) {
            ret = TQERROR(EINVAL);
            goto fail;
        }
    }
    ret = s->get_buffer2(s, frame, flags);
    // A callback can report success and still attach no reference-counted buffer; the frame would
    // then have no owner for its memory.
    if (ret >= 0 && !frame->buf[0]) {
        tq_log(s, LOG_LEVEL_ERROR, "The buffer callback returned a frame without buffers\n");
        ret = TQERROR(EINVAL);
    }
    if (ret >= 0)
        return 0;
fail:
    tq_log(s, LOG_LEVEL_ERROR, "Could not get a buffer for the frame\n");
    tq_frame_unref(frame);
    return ret;
}

// Output checks common to every decoder. Returns 1 to output the frame, 0 to drop it.
static int finish_frame(TQCodecContext *s, TQFrame *frame)
{
    // Checked first, so a discarded frame is not counted in frame_num.
    if (frame->flags & TQ_FRAME_FLAG_DISCARD) {
        tq_frame_unref(frame);
        return 0;
    }
    frame->best_effort_timestamp = frame->pts != NO_TIMESTAMP ? frame->pts : frame->pkt_dts;
    bool tb_valid = s->pkt_timebase.num > 0 && s->pkt_timebase.den > 0;
    if (tb_valid)
        frame->time_base = s->pkt_timebase;
    // Worked example: 1024 samples at 48000 Hz in a 1/90000 time base last 1920 units.
    // trim_audio_frame sets the duration to 0 so that it is computed again here from the samples
    // kept.
    if (s->codec_type == TQMEDIA_TYPE_AUDIO && !frame->duration && tb_valid && frame->sample_rate > 0)
        frame->duration = tq_rescale_q(frame->nb_samples, TQRational{1, frame->sample_rate}, s->pkt_timebase);
    if (s->codec_type == TQMEDIA_TYPE_VIDEO && s->apply_cropping &&
        (frame->crop_top || frame->crop_bottom || frame->crop_left || frame->crop_right)) {
        int ret = tq_frame_apply_cropping(frame, (s->flags & TQ_CODEC_FLAG_UNALIGNED) ? TQ_FRAME_CROP_UNALIGNED : 0);
        if (ret < 0) {
            tq_frame_unref(frame);
            return ret;
        }
    }
    s->frame_num++;
    return 1;
}

// Moves pts forward by a number of samples, converted to the packet time base: 480 samples at
// 48000 Hz add 900 in a 1/90000 base. Without a timestamp, a rate or a valid time base the pts
// stays as it is.
void tqcodec_advance_frame_pts(TQCodecContext *s, TQFrame *frame, int64_t samples)
{
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : s->sample_rate;
    if (samples && frame->pts != NO_TIMESTAMP && rate > 0 && s->pkt_timebase.num > 0 && s->pkt_timebase.den > 0)
        frame->pts += tq_rescale_q(samples, TQRational{1, rate}, s->pkt_timebase);
}

// True when the trimming is done here and not by the codec. It guards both the noting and the
// trimming, so a codec that applies the skips itself does not have them applied twice.
static bool library_applies_skips(const TQCodecContext *s)
{
    return s->codec_type == TQMEDIA_TYPE_AUDIO && !s->codec->applies_skip_samples;
}

// Takes note of the samples a packet asks to drop: at its start (they add up until output
// covers them, since a decoder may give nothing for its first packets) and at its end.
static void note_packet_skips(TQCodecContext *s, const TQPacket *pkt)
{
    TQCodecInternal *in = s->internal;
    // End padding belongs to one packet, so the previous packet's value is cleared even when this
    // one carries none.
    in->discard_padding = 0;
    size_t size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size);
    TQSkipSamples skip;
    if (!sd || tq_skip_samples_read(&skip, sd, size) < 0)
        return;
    in->skip_samples_left += skip.skip_samples;
    in->discard_padding = skip.discard_padding;
}

// Drops the samples noted for dropping from a decoded frame. 1 when samples are left, 0
// when the whole frame went.
static int trim_audio_frame(TQCodecContext *s, TQFrame *frame)
{
    // With 1500 samples to skip and frames of 1024, the first frame goes whole and leaves 476. The
    // second loses its first 476, keeps 548, and its pts moves on by 476 samples.
    TQCodecInternal *in = s->internal;
    int64_t n = frame->nb_samples;
    int64_t front = std::min(in->skip_samples_left, n);
    // Limited to what the front cut leaves, so the two cuts never overlap and the sample count
    // cannot go negative.
    int64_t back = std::min(in->discard_padding, n - front);
    in->skip_samples_left -= front;
    in->discard_padding = 0;
    if (!front && !back)
        return 1;
    if (front == n || front + back == n) {
        tq_frame_unref(frame);
        return 0;
    }
    if (front) {
        const int ch = frame->ch_layout.nb_channels;
        const int planes = tq_sample_fmt_is_planar(frame->format) ? ch : 1;
        // Interleaved samples share one plane, so the step covers all channels: 476 stereo samples
        // of 2 bytes move the pointer 1904 bytes, while in planar audio each plane moves 952.
        const size_t step = (size_t)front * tq_get_bytes_per_sample(frame->format) * (planes == 1 ? ch : 1);
        // The kept samples start later in the same buffers.
        for (int p = 0; p < planes; p++)
            frame->extended_data[p] += step;
        // data repeats the first entries of extended_data and has to follow them. When both are
        // the same array, this assigns each pointer to itself.
        for (int p = 0; p < planes && p < TQ_NUM_DATA_POINTERS; p++)
            frame->data[p] = frame->extended_data[p];
    }
    frame->nb_samples = (int)(n - front - back);
    frame->duration = 0;  // recomputed from the samples kept
    tqcodec_advance_frame_pts(s, frame, front);
    return 1;
}

// Runs the decoder until it gives a frame (0), needs input (EAGAIN) or has ended (EOF).
static int decode_step(TQCodecContext *s, TQFrame *frame)
{
    TQCodecInternal *in = s->internal;
    for (;;) {
        int got = 0, ret;
        // A held packet is finished before draining is looked at, so its data is still decoded
        // when the end of the stream was signalled meanwhile.
        if (!packet_is_empty(in->buffer_pkt)) {
            tq_packet_unref(in->last_pkt_props);
            // Done before the decode call, since the codec may call tqcodec_set_frame_props from
            // inside it. A failed copy skips the decode and drops the packet below.
            ret = tq_packet_copy_props(in->last_pkt_props, in->buffer_pkt);
            if (library_applies_skips(s))
                note_packet_skips(s, in->buffer_pkt);
            if (ret >= 0)
                ret = s->codec->decode(s, frame, &got, in->buffer_pkt);
            // An error uses up the whole packet, so the next call does not meet the same bytes
            // again.
            if (ret < 0 || ret >= in->buffer_pkt->size) {
                tq_packet_unref(in->buffer_pkt);
            } else {
                // The rest of the packet is decoded next, without the timestamps already used.
                in->buffer_pkt->data += ret;
                in->buffer_pkt->size -= ret;
                in->buffer_pkt->pts = in->buffer_pkt->dts = NO_TIMESTAMP;
                // Without this, note_packet_skips would add the same start skip again for each
                // remaining part.
                tq_packet_free_side_data(in->buffer_pkt);
            }
            if (ret < 0) {
                tq_frame_unref(frame);
                return ret;
            }
        } else if (!in->draining_done && (s->codec->capabilities & TQ_CODEC_CAP_DELAY)) {
            // An empty packet asks a codec with delay for a frame it holds: any of them
            // while draining, else only one that is due.
            TQPacket empty;
            memset(&empty, 0, sizeof(empty));
            tq_packet_init_props(&empty);
            // Padding noted for an earlier packet must not cut a frame that comes out of the
            // codec's delay.
            in->discard_padding = 0;
            ret = s->codec->decode(s, frame, &got, &empty);
            if (ret < 0) {
                tq_frame_unref(frame);
                return ret;
            }
            if (!got) {
                // Outside draining, no frame only means that the codec wants more input; while
                // draining it means that the codec is empty.
                if (!in->draining)
                    return TQERROR(EAGAIN);
                in->draining_done = 1;
                return ERRTAG_EOF;
            }
        } else if (in->draining) {
            in->draining_done = 1;
            return ERRTAG_EOF;
        } else {
            return TQERROR(EAGAIN);
        }
        // A frame trimmed away entirely is not an answer for the caller, so the loop goes on to
        // the next one.
        if (got && library_applies_skips(s) && !trim_audio_frame(s, frame))
            got = 0;
        if (got) {
            ret = finish_frame(s, frame);
            // 0 means the frame was dropped and the loop continues; 1 becomes the 0 that callers
            // take as success.
            if (ret != 0)
                return ret < 0 ? ret : 0;
        }
    }
}

// Key packets may carry new parameter sets or sequence headers: what they say about the
// pictures (colour, aspect ratio) tags the frames decoded from then on, whatever the library
// itself reports.
static void read_stream_headers(TQCodecContext *s, const TQPacket *pkt)
{
    if (s->codec_type != TQMEDIA_TYPE_VIDEO || !(pkt->flags & TQ_PKT_FLAG_KEY))
        return;
    switch (s->codec_id) {
    case TQ_CODEC_ID_H264: case TQ_CODEC_ID_HEVC: case TQ_CODEC_ID_VP9: case TQ_CODEC_ID_AV1: break;
    default: return;
    }
    TQCodecStreamConfig *cfg = &s->internal->stream_headers;
    // When no headers can be read from the packet, the context keeps its earlier picture settings
    // and decoding goes on.
    if (tqcodec_config_from_frame(s->codec_id, pkt->data, pkt->size, cfg) == 0)
        tqcodec_context_take_picture_config(s, cfg);
}

// Takes its own reference to the packet. EAGAIN means that an earlier packet is not used up yet:
// the caller has to receive frames and send this one again. A null or empty packet starts draining
// and is accepted even while a packet is still held.
int tqcodec_send_packet(TQCodecContext *s, const TQPacket *pkt)
{
    if (!is_av_decoder(s))
        return TQERROR(EINVAL);
    TQCodecInternal *in = s->internal;
    if (in->draining)
        return ERRTAG_EOF;
    if (packet_is_empty(pkt)) {
        in->draining = 1;
    } else {
        if (!packet_is_empty(in->buffer_pkt))
            return TQERROR(EAGAIN);
        int ret = tq_packet_ref(in->buffer_pkt, pkt);
        if (ret < 0)
            return ret;
        // Runs before the decode step below so that frames from this same packet already get the
        // new values.
        read_stream_headers(s, pkt);
    }
    // Decoding starts at once if the frame slot is free, which lets errors show up on sending.
    // EAGAIN and EOF only say that no frame is ready, so they are not passed on; the packet has
    // been taken by then.
    if (!frame_is_filled(in->buffer_frame)) {
        int ret = decode_step(s, in->buffer_frame);
        if (ret < 0 && ret != TQERROR(EAGAIN) && ret != ERRTAG_EOF)
            return ret;
    }
    return 0;
}

int tqcodec_receive_frame_flags(TQCodecContext *s, TQFrame *frame, unsigned)
{
    if (!is_av_decoder(s) || !frame)
        return TQERROR(EINVAL);
    tq_frame_unref(frame);
    TQCodecInternal *in = s->internal;
    // The frame decoded during sending is older than anything decode_step would give now, so it
    // goes out first, even when draining has already finished.
    if (frame_is_filled(in->buffer_frame)) {
        tq_frame_move_ref(frame, in->buffer_frame);
        return 0;
    }
    if (in->draining_done)
        return ERRTAG_EOF;
    return decode_step(s, frame);
}

int tqcodec_receive_frame(TQCodecContext *s, TQFrame *frame)
{
    return tqcodec_receive_frame_flags(s, frame, 0);
}

int tqcodec_is_draining(const TQCodecContext *s)
{
    return s->internal->draining;
}

// Returns the decoder to the state before its first packet, so packets are accepted again after
// draining. The negotiated format, the frame pool and frame_num are kept.
void tqcodec_flush_buffers(TQCodecContext *s)
{
    if (!s || !s->internal)
        return;
    TQCodecInternal *in = s->internal;
    tq_packet_unref(in->buffer_pkt);
    tq_packet_unref(in->last_pkt_props);
    tq_packet_unref(in->buffer_out_pkt);
    tq_frame_unref(in->buffer_frame);
    in->draining = 0;
    in->draining_done = 0;
    in->next_audio_pts = NO_TIMESTAMP;
    // After a seek the stream's start is gone; the container's pre-roll primes the decoder.
    in->skip_samples_left = 0;
    in->discard_padding = 0;
    // The codec drops its own delayed frames here; otherwise frames from before the seek could
    // still come out.
    if (in->is_open && s->codec && s->codec->flush)
        s->codec->flush(s);
}
