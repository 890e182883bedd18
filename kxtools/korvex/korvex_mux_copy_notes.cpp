// The warnings of stream-copy trims. A copy starts at a key frame, so a cut can begin
// earlier than asked, or leave a stream without a single packet; both are kept (the
// key-frame rule stands) but said once, with the times, instead of silently.
#include <algorithm>

#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/buffer.h"
#include "tqutil/checked_math.h"
#include "tqutil/common.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"

namespace {

const InputFile *source_file(const OutputStream *ost) { return ost->ist ? ost->ist->file : nullptr; }

// The start the user asked for on the output's timeline (microseconds), before the output's
// own -ss is taken off; NO_TIMESTAMP when neither the input nor the output has a -ss.
int64_t requested_start(const OutputFile *of, const OutputStream *ost)
{
    int64_t start = of->start_time;
    const InputFile *f = source_file(ost);
    if (f && f->start_time != NO_TIMESTAMP) {
        int64_t in = tq_ts_sat_add(f->start_position, f->ts_offset);
        start = start == NO_TIMESTAMP ? in : std::max(start, in);
    }
    return start;
}

// The end the user asked for on the same timeline, or NO_TIMESTAMP for none.
int64_t requested_end(const OutputFile *of, const OutputStream *ost, int64_t start)
{
    int64_t from = start == NO_TIMESTAMP ? 0 : start;
    if (of->recording_time != INT64_MAX)
        return tq_ts_sat_add(of->start_time == NO_TIMESTAMP ? 0 : of->start_time, of->recording_time);
    const InputFile *f = source_file(ost);
    if (f && f->recording_time != INT64_MAX)
        return tq_ts_sat_add(from, f->recording_time);
    return NO_TIMESTAMP;
}

// Seconds from the start of the source, as the user gives -ss and -t.
double source_seconds(const OutputStream *ost, int64_t t)
{
    const InputFile *f = source_file(ost);
    if (!f)
        return t / 1e6;
    int64_t origin = f->ctx && f->ctx->start_time != NO_TIMESTAMP ? f->ctx->start_time : 0;
    return tq_ts_sat_sub(tq_ts_sat_sub(t, f->ts_offset), origin) / 1e6;
}

} // namespace

StreamCopyProbe mux_copy_probe(const OutputStream *ost, const TQPacket *pkt)
{
    StreamCopyProbe p{!ost->streamcopy_started, NO_TIMESTAMP, NO_TIMESTAMP};
    if (!p.first)
        return p;
    const FramePrivateData *fd = pkt->opaque_ref ? (const FramePrivateData *)pkt->opaque_ref->data : nullptr;
    if (pkt->pts != NO_TIMESTAMP && pkt->time_base.num > 0 && pkt->time_base.den > 0)
        p.start_us = tq_rescale_q(pkt->pts, pkt->time_base, TQ_TIME_BASE_Q);
    else if (fd)
        p.start_us = fd->dts_estimate;
    p.end_us = p.start_us;
    if (p.start_us != NO_TIMESTAMP && pkt->duration > 0 && pkt->time_base.num > 0 && pkt->time_base.den > 0)
        p.end_us = tq_ts_sat_add(p.start_us, tq_rescale_q(pkt->duration, pkt->time_base, TQ_TIME_BASE_Q));
    return p;
}

void mux_copy_note(const OutputFile *of, OutputStream *ost, const StreamCopyProbe &probe, StreamCopyVerdict v)
{
    if (!probe.first)
        return;
    if (v == STREAMCOPY_DROP) {
        ost->streamcopy_dropped++;
        return;
    }
    if (v != STREAMCOPY_WRITE || probe.start_us == NO_TIMESTAMP)
        return;
    int64_t start = requested_start(of, ost);
    // A first packet that is still playing at the start is the start; one that has ended
    // before it means whole packets before the start are copied.
    bool early = start != NO_TIMESTAMP && (probe.end_us > probe.start_us ? probe.end_us <= start
                                                                          : probe.start_us < start);
    if (early)
        tq_log(ost, LOG_LEVEL_WARNING,
               "Stream copy starts at %.3f s, %.3f s before the requested start at %.3f s: the input seek lands on "
               "the key frame before the start\n",
               source_seconds(ost, probe.start_us), (start - probe.start_us) / 1e6, source_seconds(ost, start));
}

void mux_copy_note_end(const OutputFile *of, OutputStream *ost)
{
    if (ost->streamcopy_started)
        return;
    int64_t start = requested_start(of, ost);
    int64_t end = requested_end(of, ost, start);
    if (start == NO_TIMESTAMP && end == NO_TIMESTAMP && !ost->streamcopy_dropped)
        return;  // an untrimmed copy of an empty stream
    const char *what = ost->streamcopy_dropped ? "key frame" : "packet";
    double from = start == NO_TIMESTAMP ? 0 : source_seconds(ost, start);
    if (end != NO_TIMESTAMP)
        tq_log(ost, LOG_LEVEL_WARNING, "Stream copy wrote no packets: the stream has no %s between %.3f s and %.3f s\n",
               what, from, source_seconds(ost, end));
    else
        tq_log(ost, LOG_LEVEL_WARNING, "Stream copy wrote no packets: the stream has no %s after %.3f s\n", what,
               from);
}
