// Decoding timestamps for video whose container stores only presentation times (Matroska).
// With a reordering depth of D, the decoding time of a packet is the smallest of the
// presentation times not yet used among the last D + 1 packets; the first D packets, which
// have no such window yet, are placed one frame apart before the first presentation time.
#include <algorithm>

#include "internal.h"
#include "tqcodec/parser.h"
#include "tqutil/mathematics.h"

namespace {

constexpr int MAX_DELAY = 16;

int64_t frame_duration(const TQStream *st, const TQPacket *pkt)
{
    if (pkt->duration > 0)
        return pkt->duration;
    TQRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0 && st->time_base.num > 0) {
        int64_t d = tq_rescale_q(1, TQRational{rate.den, rate.num}, st->time_base);
        if (d > 0)
            return d;
    }
    return 1;
}

// The parser's word on the packet: key frame and reordering depth (-1 when unknown).
int parse_packet(TQStream *st, TQPacket *pkt)
{
    TQStreamInternal *in = st->internal;
    if (!in->parser && !in->parser_tried) {
        in->parser_tried = 1;
        in->parser = tqcodec_parser_init(st->codecpar->codec_id);
        if (in->parser)
            in->parser->flags |= TQ_PARSER_FLAG_COMPLETE_FRAMES;
    }
    if (!in->parser)
        return -1;
    const uint8_t *out;
    int out_size;
    if (tqcodec_parser_parse(in->parser, st->codecpar, &out, &out_size, pkt->data, pkt->size) < 0)
        return -1;
    if (in->parser->key_frame == 1)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    if (in->parser->video_delay > st->codecpar->video_delay)
        st->codecpar->video_delay = in->parser->video_delay;
    return in->parser->video_delay;
}

} // namespace

void demux_complete_timestamps(TQFormatContext *, TQStream *st, TQPacket *pkt)
{
    if (st->codecpar->codec_type != TQMEDIA_TYPE_VIDEO)
        return;
    int delay = parse_packet(st, pkt);
    if (delay < 0)
        return;  // nothing known about reordering: the caller guesses as before
    delay = std::min(delay, MAX_DELAY);
    TQStreamInternal *in = st->internal;
    if (delay == 0) {
        pkt->dts = pkt->pts;
        return;
    }
    if (in->dts_count == 0) {
        in->dts_origin = pkt->pts;
        std::fill(in->pts_buffer, in->pts_buffer + MAX_DELAY + 1, NO_TIMESTAMP);
    }
    // Replace the smallest time (used last) by the new one and keep the window sorted.
    int64_t *b = in->pts_buffer;
    b[0] = pkt->pts;
    for (int i = 0; i < delay && b[i] > b[i + 1]; i++)
        std::swap(b[i], b[i + 1]);
    if (in->dts_count < delay) {
        int64_t step = frame_duration(st, pkt);
        pkt->dts = in->dts_origin - (int64_t)(delay - in->dts_count) * step;
    } else {
        pkt->dts = b[0];
    }
    in->dts_count++;
}

void demux_reset_timestamps(TQStream *st)
{
    st->internal->dts_count = 0;
}

void demux_free_timestamps(TQStream *st)
{
    tqcodec_parser_close(&st->internal->parser);
}
