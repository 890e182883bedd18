// Encoding decoded subtitles. One subtitle may become several packets: bitmap broadcast
// subtitles need a second, empty one to clear the screen, and ASS carries one event per
// packet.
#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_enc_internal.h"
#include "korvex/korvex_mux.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/checked_math.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"

namespace {

// Upper limit for one encoded subtitle. Each packet is allocated at this size and shrunk to the
// encoded length afterwards.
constexpr int SUBTITLE_PACKET_SIZE = 1024 * 1024;
constexpr TQRational MILLISECONDS = {1, 1000};
constexpr TQRational SUBTITLE_TIME_BASE = {1, 1000000};

// The result drives the loop in encoder_encode_subtitle, and its index i then selects the packet's
// role: show or clear for DVB, the rectangle number for ASS. Other codecs put all rectangles into
// one packet.
int packet_count(TQCodecID id, const TQSubtitle *sub)
{
    if (id == TQ_CODEC_ID_DVB_SUBTITLE)
        return 2;
    if (id == TQ_CODEC_ID_ASS)
        return (int)sub->num_rects;
    return 1;
}

// The subtitle as the codec sees it for packet i: shifted by the output start, shown from
// its own timestamp on.
TQSubtitle codec_view(const TQSubtitle *sub, TQCodecID id, int i, int64_t shifted_pts)
{
    // A shallow copy: the rectangles still belong to sub, so the view must not be freed or outlive
    // it.
    TQSubtitle local = *sub;
    // The start delay moves into the timestamp and out of the display times. With a shifted pts of
    // 5000000, start 500 ms and end 2500 ms, the codec sees pts 5500000, start 0 and end 2000.
    local.pts = shifted_pts + tq_rescale_q(sub->start_display_time, MILLISECONDS, TQ_TIME_BASE_Q);
    local.end_display_time = sub->end_display_time - sub->start_display_time;
    local.start_display_time = 0;
    if (id == TQ_CODEC_ID_DVB_SUBTITLE && i == 1)
        local.num_rects = 0;
    if (id == TQ_CODEC_ID_ASS) {
        local.num_rects = 1;
        // Points at the i-th entry of the caller's array, so the codec sees a list of exactly one
        // rectangle.
        local.rects = &sub->rects[i];
    }
    return local;
}

// Works from the original pts, not the shifted one given to the codec. A DVB subtitle at 10 s
// shown from 0 to 3000 ms yields packets at 10000000 and 13000000, the second being the one that
// clears the screen.
int64_t packet_pts(const TQSubtitle *sub, TQCodecID id, int i)
{
    int64_t pts = sub->pts;
    if (id == TQ_CODEC_ID_DVB_SUBTITLE)
        pts += tq_rescale_q(i == 0 ? sub->start_display_time : sub->end_display_time, MILLISECONDS,
                            SUBTITLE_TIME_BASE);
    return pts;
}

} // namespace

int encoder_encode_subtitle(OutputStream *ost, const TQFrame *frame, TQPacket *pkt)
{
    Encoder *e = ost->enc;
    const OutputFile *of = ost->file;
    // The subtitle travels as the frame's first buffer; the size check keeps a shorter buffer from
    // being read as one.
    const TQSubtitle *sub =
        frame && frame->buf[0] && frame->buf[0]->size >= sizeof(TQSubtitle) ? (const TQSubtitle *)frame->buf[0]->data
                                                                             : nullptr;
    if (!sub || !sub->num_rects)
        return 0;
    // Without a pts the subtitle cannot be placed. It is dropped with a message, and becomes an
    // error only when xerror is set.
    if (sub->pts == NO_TIMESTAMP) {
        tq_log(e, LOG_LEVEL_ERROR, "Subtitle packets must have a pts\n");
        return runtime_settings.xerror ? TQERROR(EINVAL) : 0;
    }
    // A subtitle that begins before the output start is dropped whole, even if it would still be
    // on screen at that point.
    if (of->start_time != NO_TIMESTAMP && sub->pts < of->start_time)
        return 0;
    int64_t shifted_pts = tq_ts_sat_sub(sub->pts, of->start_time == NO_TIMESTAMP ? 0 : of->start_time);
    TQCodecID id = e->enc_ctx->codec_id;
    int nb = packet_count(id, sub);
    for (int i = 0; i < nb; i++) {
        // The limit is exclusive: with a recording time of 10000000, a shifted pts of 9999999 is
        // still encoded and 10000000 ends the stream.
        if (of->recording_time != INT64_MAX && shifted_pts >= of->recording_time)
            return ERRTAG_EOF;
        // The one packet is reused on every round, so the previous contents go first.
        tq_packet_unref(pkt);
        if (tq_new_packet(pkt, SUBTITLE_PACKET_SIZE) < 0)
            return TQERROR(ENOMEM);
        TQSubtitle local = codec_view(sub, id, i, shifted_pts);
        e->frames_encoded++;
        int size = tqcodec_encode_subtitle(e->enc_ctx, pkt->data, pkt->size, &local);
        if (size < 0) {
            tq_log(e, LOG_LEVEL_FATAL, "Subtitle encoding failed\n");
            return size;
        }
        tq_shrink_packet(pkt, size);
        pkt->time_base = SUBTITLE_TIME_BASE;
        pkt->pts = packet_pts(sub, id, i);
        pkt->duration = tq_rescale_q(sub->end_display_time, MILLISECONDS, pkt->time_base);
        pkt->dts = pkt->pts;
        int ret = scheduler_enc_send(e->sch, e->sch_idx, pkt);
        if (ret < 0)
            return ret;
    }
    return 0;
}
