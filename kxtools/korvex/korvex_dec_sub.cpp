// Subtitle decoding: subtitles travel as frames whose first buffer holds the TQSubtitle,
// heartbeats become empty marked frames, and duration repair holds each subtitle back
// until the next one says when it must end.
#include <utility>

#include "korvex/korvex_dec.h"

#include "korvex/korvex.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/checked_math.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

namespace {

// Turns subtitle packets into frames for decoder output 0, with the subtitle struct owned by a
// reference-counted frame buffer. decoder_decode_subtitle sorts out marker packets, runs the codec
// and hands a wrapped result to decoder_process_subtitle. With duration fixing on, that step keeps
// the newest subtitle in sub_prev[0] and passes on the one before it through sub_prev[1], so
// output runs one subtitle behind until a drain sends the last one.
void subtitle_buffer_free(void *, uint8_t *data)
{
    auto *sub = reinterpret_cast<TQSubtitle *>(data);
    tq_subtitle_free(sub);
    tq_free(sub);
}

TQSubtitle *frame_subtitle(const TQFrame *frame)
{
    return frame->buf[0] ? reinterpret_cast<TQSubtitle *>(frame->buf[0]->data) : nullptr;
}

// Puts sub on frame: moved (sub is reset) or, with copy, deeply copied.
int subtitle_wrap_frame(TQFrame *frame, TQSubtitle *sub, bool copy)
{
    auto *owned = static_cast<TQSubtitle *>(tq_mallocz(sizeof(TQSubtitle)));
    if (!owned)
        return TQERROR(ENOMEM);
    if (copy) {
        const int ret = tq_subtitle_copy(owned, sub);
        if (ret < 0) {
            tq_free(owned);
            return ret;
        }
    } else {
        *owned = *sub;
        *sub = {};
    }
    // From here the buffer owns the struct and frees it with the last reference. The slot is
    // overwritten, so callers must pass a frame with no buffers.
    frame->buf[0] = tq_buffer_create(reinterpret_cast<uint8_t *>(owned), sizeof(*owned), subtitle_buffer_free,
                                     nullptr, 0);
    if (!frame->buf[0]) {
        subtitle_buffer_free(nullptr, reinterpret_cast<uint8_t *>(owned));
        return TQERROR(ENOMEM);
    }
    frame->format = -1;
    frame->pts = owned->pts;
    frame->time_base = TQ_TIME_BASE_Q;
    return 0;
}

int send_subtitle_frame(Decoder *d, TQFrame *frame)
{
    const int ret = scheduler_dec_send(d->sch, d->sch_idx, 0, frame);
    if (ret < 0)
        tq_frame_unref(frame);
    // ERRTAG_EOF is changed to ERRTAG_EXIT because decode_loop would take it during a flush for a
    // drained codec and reset instead of finishing.
    return ret == ERRTAG_EOF ? ERRTAG_EXIT : ret;
}

int fix_sub_duration_heartbeat(Decoder *d, int64_t signal_pts)
{
    if (!(d->flags & DECODER_FLAG_FIX_SUB_DURATION))
        return 0;
    // Nothing is split when no subtitle with rectangles is held or the signal does not come after
    // its start.
    TQSubtitle *prev = frame_subtitle(d->sub_prev[0]);
    if (!prev || !prev->num_rects || signal_pts <= prev->pts)
        return 0;
    tq_frame_unref(d->sub_heartbeat);
    // The copy is processed like a new subtitle: one held from 1000000 for 5000 ms, with a signal
    // at 3000000, leaves with 2000 ms, and the copy is held from 3000000.
    int ret = subtitle_wrap_frame(d->sub_heartbeat, prev, true);
    if (ret < 0)
        return ret;
    frame_subtitle(d->sub_heartbeat)->pts = signal_pts;
    d->sub_heartbeat->pts = signal_pts;
    return decoder_process_subtitle(d, d->sub_heartbeat);
}

int send_heartbeat_frame(Decoder *d, const TQPacket *pkt, TQFrame *frame)
{
    tq_frame_unref(frame);
    frame->pts = pkt->pts;
    frame->time_base = pkt->time_base;
    frame->opaque = FRAME_OPAQUE_SUB_HEARTBEAT;
    return send_subtitle_frame(d, frame);
}

// At the end of the stream nothing will shorten the held subtitle any more: it leaves
// with the duration it has, instead of being lost.
int send_held_subtitle(Decoder *d)
{
    if (!(d->flags & DECODER_FLAG_FIX_SUB_DURATION) || !frame_subtitle(d->sub_prev[0]))
        return 0;
    tq_frame_unref(d->sub_prev[1]);
    tq_frame_move_ref(d->sub_prev[1], d->sub_prev[0]);
    return send_subtitle_frame(d, d->sub_prev[1]);
}

}  // namespace

int decoder_process_subtitle(Decoder *d, TQFrame *frame)
{
    if (d->flags & DECODER_FLAG_FIX_SUB_DURATION) {
        const TQSubtitle *sub = frame_subtitle(frame);
        TQSubtitle *prev = frame_subtitle(d->sub_prev[0]);
        int end = 1;
        if (prev && sub) {
            // Start times are in microseconds and display times in milliseconds: starts of 1000000
            // and 3500000 give an end of 2500.
            end = tq_sat_cast<int>(tq_rescale(tq_sat_sub(sub->pts, prev->pts), 1000, MICROSECONDS_PER_SECOND));
            // Compared as unsigned on purpose: a negative end never shortens anything.
            if ((uint32_t)end < prev->end_display_time) {
                tq_log(d, LOG_LEVEL_DEBUG, "Subtitle duration reduced from %d to %d%s\n",
                       (int)prev->end_display_time, end, end <= 0 ? ", dropping it" : "");
                prev->end_display_time = (uint32_t)end;
            }
        }
        // Hold the new subtitle; the one held before leaves now.
        tq_frame_unref(d->sub_prev[1]);
        tq_frame_move_ref(d->sub_prev[1], frame);
        std::swap(d->sub_prev[0], d->sub_prev[1]);
        frame = d->sub_prev[1];
        // With nothing held before, the outgoing frame is empty and nothing is sent. A previous
        // subtitle whose successor starts at the same millisecond or earlier is dropped.
        if (end <= 0 || !frame_subtitle(frame)) {
            tq_frame_unref(frame);
            return 0;
        }
    }
    return send_subtitle_frame(d, frame);
}

int decoder_decode_subtitle(Decoder *d, const TQPacket *pkt, TQFrame *frame)
{
    if (pkt && pkt->opaque == PKT_OPAQUE_SUB_HEARTBEAT)
        return send_heartbeat_frame(d, pkt, frame);
    if (pkt && pkt->opaque == PKT_OPAQUE_FIX_SUB_DURATION)
        return fix_sub_duration_heartbeat(d, tq_rescale_q(pkt->pts, pkt->time_base, TQ_TIME_BASE_Q));

    const bool draining = !pkt;
    TQPacket *flush_pkt = nullptr;
    if (draining && !(pkt = flush_pkt = tq_packet_alloc()))
        return TQERROR(ENOMEM);
    TQSubtitle sub = {};
    int got = 0;
    int ret = tqcodec_decode_subtitle2(d->dec_ctx, &sub, &got, pkt);
    // When draining, pkt points at this freed packet, so later code may test only draining.
    tq_packet_free(&flush_pkt);
    if (ret < 0) {
        char e[TQ_ERROR_MAX_STRING_SIZE];
        tq_log(d, LOG_LEVEL_ERROR, "Error decoding subtitles: %s\n", tq_err2str(ret, e));
        d->decode_errors++;
        return runtime_settings.xerror ? ret : 0;
    }
    if (!got) {
        if (!draining)
            return 0;
        // A drain call that yields no subtitle ends with ERRTAG_EOF, after the held one has gone
        // out.
        ret = send_held_subtitle(d);
        return ret < 0 ? ret : ERRTAG_EOF;
    }
    d->frames_decoded++;
    tq_frame_unref(frame);
    // If the wrap fails before the move, sub still owns its contents; after the move it is zeroed
    // and the free finds nothing.
    if ((ret = subtitle_wrap_frame(frame, &sub, false)) < 0) {
        tq_subtitle_free(&sub);
        return ret;
    }
    frame->width = d->dec_ctx->width;
    frame->height = d->dec_ctx->height;
    return decoder_process_subtitle(d, frame);
}
