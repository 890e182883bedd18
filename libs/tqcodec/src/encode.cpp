// The encoding side of the send/receive model.
#include <cstring>

#include "codec_internal.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

// Drives audio and video encoders through a one-packet slot, buffer_out_pkt. Sending a frame
// checks it and encodes it into the slot; receiving empties the slot first, then asks the codec
// for pending output, and finally drains. A null frame only sets the draining flag, and the
// receive calls do the flushing until draining_done is set.
static bool is_av_encoder(const TQCodecContext *s)
{
    return s && s->internal && s->internal->is_open && s->codec && s->codec->is_encoder &&
           (s->codec_type == TQMEDIA_TYPE_VIDEO || s->codec_type == TQMEDIA_TYPE_AUDIO) && s->codec->encode;
}

// Side data alone counts as a packet, so output without payload bytes is still delivered.
static bool packet_pending(const TQPacket *pkt)
{
    return pkt->data || pkt->size || pkt->side_data_elems;
}

int tqcodec_alloc_packet(TQCodecContext *s, TQPacket *pkt, int64_t size)
{
    // The upper limit keeps size plus padding within an int.
    if (size < 0 || size > INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE) {
        tq_log(s, LOG_LEVEL_ERROR, "Packet size %lld out of range\n", (long long)size);
        return TQERROR(EINVAL);
    }
    return tq_new_packet(pkt, (int)size);
}

// With a null frame, as when draining, only the time base is set.
void tqcodec_set_packet_props(TQCodecContext *s, TQPacket *pkt, const TQFrame *frame)
{
    TQCodecInternal *in = s->internal;
    pkt->time_base = s->time_base;
    if (!frame)
        return;
    pkt->pts = frame->pts;
    if (s->codec_type == TQMEDIA_TYPE_AUDIO) {
        // Audio without timestamps continues from the previous frame.
        if (pkt->pts == NO_TIMESTAMP)
            pkt->pts = in->next_audio_pts;
        int64_t dur = tq_rescale_q(frame->nb_samples, TQRational{1, s->sample_rate}, s->time_base);
        pkt->duration = dur;
        // Moves on from the timestamp actually used, so an explicit pts restarts the sequence for
        // later frames without one. A pts of 1000 and a duration of 1024 make the next one 2024.
        if (pkt->pts != NO_TIMESTAMP)
            in->next_audio_pts = pkt->pts + dur;
    } else if ((s->flags & TQ_CODEC_FLAG_FRAME_DURATION) && frame->duration > 0) {
        pkt->duration = frame->duration;
    }
    pkt->dts = pkt->pts;
    const TQCodecDescriptor *d = tqcodec_descriptor_get(s->codec_id);
    if ((d && (d->props & TQ_CODEC_PROP_INTRA_ONLY)) || (frame->flags & TQ_FRAME_FLAG_KEY) ||
        frame->pict_type == TQ_PICTURE_TYPE_I)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    if (s->flags & TQ_CODEC_FLAG_COPY_OPAQUE) {
        pkt->opaque = frame->opaque;
        tq_buffer_replace(&pkt->opaque_ref, frame->opaque_ref);
    }
}

static int check_frame(TQCodecContext *s, const TQFrame *frame)
{
    if (s->codec_type == TQMEDIA_TYPE_VIDEO) {
        if (frame->width != s->width || frame->height != s->height || frame->format != s->pix_fmt) {
            tq_log(s, LOG_LEVEL_ERROR, "The frame's size or format differs from the encoder's\n");
            return TQERROR(EINVAL);
        }
        return 0;
    }
    if (frame->format != s->sample_fmt || frame->ch_layout.nb_channels != s->ch_layout.nb_channels ||
        frame->nb_samples <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "The frame's sample format or channel count differs from the encoder's\n");
        return TQERROR(EINVAL);
    }
    // Fewer samples than frame_size are accepted; only an excess is refused.
    if (s->frame_size > 0 && !(s->codec->capabilities & TQ_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
        frame->nb_samples > s->frame_size) {
        tq_log(s, LOG_LEVEL_ERROR, "The frame has more samples than the frame size %d\n", s->frame_size);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Encodes frame (null: drain) into the pending packet slot. Returns 1 when a packet came.
static int encode_into_buffer(TQCodecContext *s, const TQFrame *frame)
{
    TQPacket *out = s->internal->buffer_out_pkt;
    int got = 0;
    int ret = s->codec->encode(s, out, frame, &got);
    // Clearing the slot keeps leftovers of a failed or empty call from looking like a pending
    // packet.
    if (ret < 0 || !got) {
        tq_packet_unref(out);
        return ret < 0 ? ret : 0;
    }
    if (out->time_base.num == 0)
        out->time_base = s->time_base;
    return 1;
}

int tqcodec_send_frame(TQCodecContext *s, const TQFrame *frame)
{
    if (!is_av_encoder(s))
        return TQERROR(EINVAL);
    TQCodecInternal *in = s->internal;
    if (in->draining)
        return ERRTAG_EOF;
    // The frame has not been taken at this point; the caller must receive the waiting packet and
    // send the same frame again. This applies to the null frame too.
    if (packet_pending(in->buffer_out_pkt))
        return TQERROR(EAGAIN);
    if (!frame) {
        in->draining = 1;
        return 0;
    }
    int ret = check_frame(s, frame);
    if (ret < 0)
        return ret;
    // Counts frames that passed the check, even if encoding them then fails.
    s->frame_num++;
    ret = encode_into_buffer(s, frame);
    return ret < 0 ? ret : 0;
}

int tqcodec_receive_packet(TQCodecContext *s, TQPacket *pkt)
{
    if (!is_av_encoder(s) || !pkt)
        return TQERROR(EINVAL);
    // Emptied up front, so the caller's packet holds no old data on EAGAIN or end of stream.
    tq_packet_unref(pkt);
    TQCodecInternal *in = s->internal;
    if (packet_pending(in->buffer_out_pkt)) {
        tq_packet_move_ref(pkt, in->buffer_out_pkt);
        return 0;
    }
    // This path writes straight into the caller's packet and bypasses the slot, which is known to
    // be empty here.
    if (s->codec->encode_pending && !in->draining_done) {
        int got = 0;
        int ret = s->codec->encode_pending(s, pkt, &got);
        if (ret < 0 || !got)
            tq_packet_unref(pkt);
        if (ret < 0)
            return ret;
        if (got) {
            if (pkt->time_base.num == 0)
                pkt->time_base = s->time_base;
            return 0;
        }
    }
    if (!in->draining)
        return TQERROR(EAGAIN);
    // Each call flushes at most one packet. An error leaves draining_done unset, so the next call
    // tries to drain again.
    if (!in->draining_done && (s->codec->capabilities & TQ_CODEC_CAP_DELAY)) {
        int ret = encode_into_buffer(s, nullptr);
        if (ret < 0)
            return ret;
        if (ret > 0) {
            tq_packet_move_ref(pkt, in->buffer_out_pkt);
            return 0;
        }
    }
    // Reached when the codec has no more output or does not delay any; later calls then return end
    // of stream without calling it.
    in->draining_done = 1;
    return ERRTAG_EOF;
}
