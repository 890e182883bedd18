// Timestamp repair of demuxed packets and read-rate pacing. Every value taken from the
// file is outside input, so sums and products are checked; a timestamp that would
// overflow is dropped with a warning instead of wrapping.
#include <cmath>
#include <cstdlib>

#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"

#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/checked_math.h"
#include "tqutil/mathematics.h"

// Copies what the timestamp steps need out of the demuxer's stream; the functions below take the
// filled DemuxStreamFacts and do not read TQStream themselves.
void demux_stream_facts_from(const TQStream *st, DemuxStreamFacts *facts)
{
    const TQCodecParameters *par = st->codecpar;
    const TQCodecDescriptor *desc = tqcodec_descriptor_get(par->codec_id);
    facts->media_type = par->codec_type;
    facts->id = st->id;
    facts->time_base = st->time_base;
    facts->wrap_bits = st->pts_wrap_bits;
    facts->video_delay = par->video_delay;
    facts->avg_frame_rate = st->avg_frame_rate;
    facts->codec_framerate = par->framerate;
    facts->frame_size = par->frame_size;
    facts->sample_rate = par->sample_rate;
    // Two fields make a plain frame. For a codec that counts in fields the parser refines this:
    // repeat_pict 2 gives 3 fields, which at 25 frames per second makes predict_video_next_dts
    // advance 60000 us instead of 40000.
    facts->fields_per_frame = 2;
    if (desc && (desc->props & TQ_CODEC_PROP_FIELDS) && st->parser)
        facts->fields_per_frame = 1 + st->parser->repeat_pict;
}

bool ts_add_checked(int64_t a, int64_t b, int64_t *out)
{
    int64_t r;
    // A sum that lands exactly on NO_TIMESTAMP fits the type but would read as "absent", so it is
    // refused like an overflow. On failure *out keeps its old value, and going through r lets
    // callers pass the same variable as input and output.
    if (__builtin_add_overflow(a, b, &r) || r == NO_TIMESTAMP)
        return false;
    *out = r;
    return true;
}

bool ts_scale_checked(int64_t v, double scale, int64_t *out)
{
    // The test below is written as a negated range check so that a NaN product is refused too.
    // Accepted products are truncated toward zero: 10 scaled by 1.55 becomes 15.
    double r = (double)v * scale;
    // 2^63 is the first double outside int64; the lowest value is NO_TIMESTAMP itself.
    if (!(r < 9223372036854775808.0 && r > -9223372036854775808.0))
        return false;
    *out = (int64_t)r;
    return true;
}

static constexpr TQRational micro_tb = TQ_TIME_BASE_Q;

static void ts_drop(void *log, const char *what, int64_t *ts)
{
    tq_log(log, LOG_LEVEL_WARNING, "%s timestamp out of range, dropping it\n", what);
    *ts = NO_TIMESTAMP;
}

// Adds delta to a present timestamp; a sum that overflows makes it absent.
static void ts_shift(void *log, const char *what, int64_t *ts, int64_t delta)
{
    // An absent timestamp has to stay absent; adding delta to the sentinel would turn it into an
    // ordinary-looking number.
    if (*ts == NO_TIMESTAMP)
        return;
    if (!ts_add_checked(*ts, delta, ts))
        ts_drop(log, what, ts);
}

// The result stays within -INT64_MAX..INT64_MAX. INT64_MIN is excluded because abs64 negates these
// differences and because that value means "no timestamp".
static int64_t saturating_sub(int64_t a, int64_t b)
{
    int64_t r;
    // Subtraction overflows upward only when b is negative and downward only when b is positive,
    // so the sign of b alone picks the end to clamp to.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : -INT64_MAX;
    return r == INT64_MIN ? -INT64_MAX : r;
}

// Timestamps more than half a counter period past the file's start are taken to come from before
// the wrap and are moved back one period. With 33 bits and a start of 1000 the threshold is
// 4294968296, so a dts of 8589934500 becomes -92.
void ts_wrap_correct(InputFile *f, InputStream *ist, const DemuxStreamFacts &facts, TQPacket *pkt)
{
    const int w = facts.wrap_bits;
    // 2^63 does not fit: a 63-bit counter cannot be told apart from a wrapped one here.
    if (ist->wrap_correction_done || f->start_time_effective == NO_TIMESTAMP || w >= 63 || w <= 0)
        return;
    // The start time is kept in microseconds, while the packet still carries the raw counter of
    // the file, so the comparison is made in packet units.
    const int64_t s = tq_rescale_q(f->start_time_effective, micro_tb, pkt->time_base);
    const int64_t full = INT64_C(1) << w, half = INT64_C(1) << (w - 1);
    // Set first and cleared again below when either timestamp is corrected. Correction therefore
    // goes on from packet to packet until one arrives that needs none; after that the stream is no
    // longer checked.
    ist->wrap_correction_done = 1;
    int64_t limit, half_limit;
    if (!ts_add_checked(s, full, &limit) || !ts_add_checked(s, half, &half_limit))
        return;
    if (pkt->dts != NO_TIMESTAMP && pkt->dts > half_limit) {
        pkt->dts -= full;
        ist->wrap_correction_done = 0;
    }
    // Tested apart from dts, since a reordered frame can have its two timestamps on different
    // sides of the wrap.
    if (pkt->pts != NO_TIMESTAMP && pkt->pts > half_limit) {
        pkt->pts -= full;
        ist->wrap_correction_done = 0;
    }
}

// The offset is added before scaling, so ts_scale multiplies the shifted time. Either step can
// make a timestamp absent, and the later steps then pass it by.
void ts_apply_offset_and_scale(InputFile *f, InputStream *ist, TQPacket *pkt)
{
    const int64_t off = tq_rescale_q(f->ts_offset, micro_tb, pkt->time_base);
    ts_shift(ist, "dts", &pkt->dts, off);
    ts_shift(ist, "pts", &pkt->pts, off);
    if (pkt->pts != NO_TIMESTAMP && !ts_scale_checked(pkt->pts, ist->ts_scale, &pkt->pts))
        ts_drop(ist, "pts", &pkt->pts);
    if (pkt->dts != NO_TIMESTAMP && !ts_scale_checked(pkt->dts, ist->ts_scale, &pkt->dts))
        ts_drop(ist, "dts", &pkt->dts);
}

// Shifts the packet by f->duration and widens the file's min_pts and max_pts with the shifted pts.
// Both bounds are stored with their own time base, because packets of different streams count in
// different units.
void ts_apply_loop_shift(InputFile *f, TQPacket *pkt)
{
    const int64_t d = tq_rescale_q(f->duration.ts, f->duration.tb, pkt->time_base);
    if (pkt->pts != NO_TIMESTAMP) {
        ts_shift(f, "pts", &pkt->pts, d);
        // Checked again because ts_shift may have just dropped the pts; the sentinel must not
        // enter the minimum or maximum.
        if (pkt->pts != NO_TIMESTAMP) {
            // The upper bound is normally the end of the packet, pts plus duration. With
            // have_audio_dec set it is the bare pts, and so it is when the end would overflow.
            const int64_t dur = f->have_audio_dec ? 0 : pkt->duration;
            int64_t end;
            if (!ts_add_checked(pkt->pts, dur, &end))
                end = pkt->pts;
            if (f->max_pts.ts == NO_TIMESTAMP || tq_compare_ts(f->max_pts.ts, f->max_pts.tb, end, pkt->time_base) < 0)
                f->max_pts = {end, pkt->time_base};
            if (f->min_pts.ts == NO_TIMESTAMP ||
                tq_compare_ts(f->min_pts.ts, f->min_pts.tb, pkt->pts, pkt->time_base) > 0)
                f->min_pts = {pkt->pts, pkt->time_base};
        }
    }
    ts_shift(f, "dts", &pkt->dts, d);
}

static int64_t to_micro_near(int64_t ts, TQRational tb)
{
    // Rounds to the nearest microsecond, halves away from zero. The pass-through flag keeps the
    // extreme int64 values as they are instead of scaling them.
    return tq_rescale_q_rnd(ts, tb, micro_tb, (TQRounding)(TQ_ROUND_NEAR_INF | TQ_ROUND_PASS_MINMAX));
}

static int64_t abs64(int64_t v) { return v < 0 ? -v : v; }  // callers never pass INT64_MIN

// Removes delta (microseconds) from the file's offset and from this packet.
static void remove_jump(InputFile *f, InputStream *ist, TQPacket *pkt, int64_t delta)
{
    // The offset belongs to the file, so the later packets of every stream are moved too. A packet
    // at 10 s where 2 s was expected gives a delta of 8000000 and lowers the offset by that much.
    f->ts_offset_discont = saturating_sub(f->ts_offset_discont, delta);
    // This packet already had the old offset added by ts_fix_discontinuity, so it gets the new
    // delta alone. Negating INT64_MIN would overflow, hence the replacement by INT64_MAX below.
    const int64_t d = tq_rescale_q(delta, micro_tb, pkt->time_base);
    ts_shift(ist, "dts", &pkt->dts, d == INT64_MIN ? INT64_MAX : -d);
    ts_shift(ist, "pts", &pkt->pts, d == INT64_MIN ? INT64_MAX : -d);
}

// -copyts keeps timestamps as they are, except across a wrap of a short counter.
static bool discont_correction_enabled(const InputStream *ist, const DemuxStreamFacts &facts, int format_discont,
                                       const TranscodeSettings &s, int64_t dts, int64_t pkt_dts)
{
    if (!s.copyts)
        return true;
    // A wrap can be recognised only with a prediction to compare against and a counter whose full
    // period can be shifted into an int64.
    if (ist->next_dts == NO_TIMESTAMP || !format_discont || facts.wrap_bits >= 60 || facts.wrap_bits <= 0)
        return false;
    int64_t wrapped;
    if (!ts_add_checked(dts, INT64_C(1) << facts.wrap_bits, &wrapped))
        return false;
    const int64_t wrapped_us = to_micro_near(wrapped, facts.time_base);
    // Counts as a wrap when adding one period brings dts over ten times closer to the prediction.
    // With 33 bits at 90 kHz the period is 95443717689 us: a prediction of 95443000000 and a dts
    // of 0 leave distances of 717689 and 95443000000, so correction is on.
    return abs64(saturating_sub(wrapped_us, ist->next_dts)) < abs64(saturating_sub(pkt_dts, ist->next_dts)) / 10;
}

// Compares dts with the prediction left by the previous packet. For formats that allow
// discontinuities a jump changes the offset of the whole file; for the others the offending
// timestamp is dropped and the offset stays.
void ts_fix_discontinuity(InputFile *f, InputStream *ist, const DemuxStreamFacts &facts, int format_discont,
                          const TranscodeSettings &s, TQPacket *pkt)
{
    // The jumps found so far are taken out first, also for streams that are not checked below, so
    // that subtitles and data stay aligned with audio and video.
    const int64_t discont = tq_rescale_q(f->ts_offset_discont, micro_tb, pkt->time_base);
    ts_shift(ist, "dts", &pkt->dts, discont);
    ts_shift(ist, "pts", &pkt->pts, discont);

    if ((facts.media_type != TQMEDIA_TYPE_VIDEO && facts.media_type != TQMEDIA_TYPE_AUDIO) || pkt->dts == NO_TIMESTAMP)
        return;
    const int64_t pkt_dts = to_micro_near(pkt->dts, pkt->time_base);
    // The settings are in seconds and the differences in microseconds.
    const float delta_threshold = s.dts_delta_threshold * 1000000.0f;
    const float error_threshold = s.dts_error_threshold * 1000000.0f;
    // Must be worked out before remove_jump changes pkt->dts, as it tests the raw counter value
    // together with pkt_dts.
    const bool enabled = discont_correction_enabled(ist, facts, format_discont, s, pkt->dts, pkt_dts);

    if (ist->next_dts != NO_TIMESTAMP && enabled) {
        int64_t delta = saturating_sub(pkt_dts, ist->next_dts);
        if (format_discont) {
            // Backward steps are judged more strictly: more than 0.1 s behind the current dts
            // counts as a jump even below the threshold. With ist->dts at 5000000, a packet at
            // 4850000 is corrected.
            if ((float)abs64(delta) > delta_threshold || pkt_dts + 100000 < ist->dts) {
                remove_jump(f, ist, pkt, delta);
                tq_log(ist, LOG_LEVEL_WARNING, "timestamp discontinuity (stream id=%d): %lld, new offset= %lld\n",
                       facts.id, (long long)delta, (long long)f->ts_offset_discont);
            }
        } else {
            if ((float)abs64(delta) > error_threshold) {
                tq_log(ist, LOG_LEVEL_WARNING, "DTS %lld, next:%lld st:%d invalid dropping\n",
                       (long long)pkt->dts, (long long)ist->next_dts, pkt->stream_index);
                pkt->dts = NO_TIMESTAMP;
            }
            // The pts is measured against the same prediction on its own, so a packet can lose one
            // timestamp and keep the other.
            if (pkt->pts != NO_TIMESTAMP) {
                delta = saturating_sub(to_micro_near(pkt->pts, pkt->time_base), ist->next_dts);
                if ((float)abs64(delta) > error_threshold) {
                    tq_log(ist, LOG_LEVEL_WARNING, "PTS %lld, next:%lld invalid dropping st:%d\n",
                           (long long)pkt->pts, (long long)ist->next_dts, pkt->stream_index);
                    pkt->pts = NO_TIMESTAMP;
                }
            }
        }
    } else if (ist->next_dts == NO_TIMESTAMP && !s.copyts && format_discont && f->last_ts != NO_TIMESTAMP) {
        // This stream has no prediction yet, so the last dts seen on any audio or video stream of
        // the file stands in. A stream that first appears after a jump is thus brought in line
        // with the others.
        const int64_t delta = saturating_sub(pkt_dts, f->last_ts);
        if ((float)abs64(delta) > delta_threshold) {
            remove_jump(f, ist, pkt, delta);
            tq_log(f, LOG_LEVEL_DEBUG, "Inter stream timestamp discontinuity %lld, new offset= %lld\n",
                   (long long)delta, (long long)f->ts_offset_discont);
        }
    }
    // A dts just removed as invalid leaves the last one in place.
    if (pkt->dts != NO_TIMESTAMP)
        f->last_ts = to_micro_near(pkt->dts, pkt->time_base);
}

static void advance_next_dts(InputStream *ist, int64_t step)
{
    // On overflow the prediction becomes absent, and ts_predict_dts starts again from ist->dts at
    // the next packet.
    if (!ts_add_checked(ist->next_dts, step, &ist->next_dts))
        ist->next_dts = NO_TIMESTAMP;
}

// Sources are tried in order: the frame rate set on the input stream, the packet's duration, then
// the codec's frame rate. With none of them next_dts stays equal to dts.
static void predict_video_next_dts(InputStream *ist, const DemuxStreamFacts &facts, const TQPacket *pkt)
{
    if (ist->framerate.num > 0 && ist->framerate.den > 0) {
        const TQRational tick = tq_inv_q(ist->framerate);
        // Counting in whole frames keeps the microsecond rounding from adding up. At 30000/1001,
        // 33367 us is tick 1, so the next frame is tick 2 at 66733 us; adding 33367 twice would
        // give 66734.
        const int64_t ticks = tq_rescale_q(ist->next_dts, micro_tb, tick);
        int64_t next;
        if (ts_add_checked(ticks, 1, &next))
            ist->next_dts = tq_rescale_q(next, tick, micro_tb);
    } else if (pkt->duration) {
        advance_next_dts(ist, tq_rescale_q(pkt->duration, pkt->time_base, micro_tb));
    } else if (facts.codec_framerate.num > 0 && facts.codec_framerate.den > 0) {
        // fields_per_frame field periods of a field rate twice the frame rate
        advance_next_dts(ist, tq_rescale(facts.fields_per_frame, 1000000LL * facts.codec_framerate.den,
                                         2LL * facts.codec_framerate.num));
    }
}

// On return ist->dts is the time of this packet and ist->next_dts the time expected of the
// following one, which ts_fix_discontinuity compares with the next packet.
void ts_predict_dts(InputStream *ist, const DemuxStreamFacts &facts, const TQPacket *pkt)
{
    if (!ist->saw_first_ts) {
        int64_t first = 0;
        if (facts.avg_frame_rate.num > 0 && facts.avg_frame_rate.den > 0) {
            // Reordering makes decoding start video_delay frames before display. A delay of 2 at
            // 25 frames per second gives -80000 us, and a first pts of 40000 us then makes the
            // first dts -40000.
            double v = -(facts.video_delay * 1000000.0 / tq_q2d(facts.avg_frame_rate));
            // Scaling 1 by v serves as a checked conversion from double to int64.
            if (!ts_scale_checked(1, v, &first))
                first = 0;
        }
        if (pkt->pts != NO_TIMESTAMP && !ts_add_checked(first, tq_rescale_q(pkt->pts, pkt->time_base, micro_tb), &first))
            first = 0;
        ist->first_dts = ist->dts = first;
        ist->saw_first_ts = 1;
    }
    if (ist->next_dts == NO_TIMESTAMP)
        ist->next_dts = ist->dts;
    // A dts in the packet overrides the prediction; without one the prediction becomes the
    // packet's dts.
    if (pkt->dts != NO_TIMESTAMP)
        ist->next_dts = ist->dts = tq_rescale_q(pkt->dts, pkt->time_base, micro_tb);
    ist->dts = ist->next_dts;
    if (ist->next_dts == NO_TIMESTAMP)
        return;
    switch (facts.media_type) {
    case TQMEDIA_TYPE_AUDIO:
        // Computed from the frame size when the rate is known: 1024 samples at 48000 Hz advance by
        // 21333 us. Otherwise the packet's duration is used.
        if (facts.sample_rate > 0)
            advance_next_dts(ist, 1000000LL * facts.frame_size / facts.sample_rate);
        else
            advance_next_dts(ist, tq_rescale_q(pkt->duration, pkt->time_base, micro_tb));
        break;
    case TQMEDIA_TYPE_VIDEO:
        predict_video_next_dts(ist, facts, pkt);
        break;
    // Other media types get no advance, so their prediction equals their dts.
    default:
        break;
    }
}

void ts_fixup_packet(InputFile *f, InputStream *ist, const DemuxStreamFacts &facts, int format_discont,
                     const TranscodeSettings &s, TQPacket *pkt)
{
    // Every step below rescales from pkt->time_base, so it is set first. Wrap correction needs the
    // raw file times and so precedes the offset; prediction comes last because the discontinuity
    // check relies on the value left by the previous packet.
    pkt->time_base = facts.time_base;
    ts_wrap_correct(f, ist, facts, pkt);
    ts_apply_offset_and_scale(f, ist, pkt);
    ts_apply_loop_shift(f, pkt);
    ts_fix_discontinuity(f, ist, facts, format_discont, s, pkt);
    ts_predict_dts(ist, facts, pkt);
}

static int64_t copyts_file_start(const InputFile *f, const TranscodeSettings &s)
{
    // With -copyts the packets keep the file's own clock, so limits must be moved onto it. A
    // start_time of 10 s and an effective start of 1.4 s give 11.4 s, or 10 s with start_at_zero.
    int64_t start = f->start_time == NO_TIMESTAMP ? 0 : f->start_time;
    if (!s.start_at_zero && f->start_time_effective != NO_TIMESTAMP)
        start += f->start_time_effective;
    return start;
}

// INT64_MAX stands for "no limit", both as input and as result; an end too large for int64 is
// treated the same way.
int64_t demux_recording_end(const InputFile *f, const TranscodeSettings &s)
{
    if (f->recording_time == INT64_MAX)
        return INT64_MAX;
    const int64_t start = s.copyts ? copyts_file_start(f, s) : 0;
    int64_t end;
    return ts_add_checked(f->recording_time, start, &end) ? end : INT64_MAX;
}

bool demux_reached_recording_time(const InputFile *f, const InputStream *ist, const TranscodeSettings &s)
{
    const int64_t end = demux_recording_end(f, s);
    // The end is exclusive: a stream whose dts equals it has reached the recording time.
    return end != INT64_MAX && ist->dts >= end;
}

// The used stream that is furthest behind, with its elapsed time; null when none.
static const InputStream *slowest_stream(const InputFile *f, int64_t file_start, int64_t *elapsed)
{
    const InputStream *best = nullptr;
    for (int i = 0; i < f->nb_streams; i++) {
        const InputStream *ist = f->streams[i];
        if (ist->discard || ist->finished || ist->first_dts == NO_TIMESTAMP)
            continue;
        // Time is counted from the later of the stream's first dts and the file start, so a stream
        // that begins late is not taken to be ahead.
        const int64_t e = saturating_sub(ist->dts, ist->first_dts > file_start ? ist->first_dts : file_start);
        if (!best || e < *elapsed) {
            best = ist;
            *elapsed = e;
        }
    }
    return best;
}

// Microseconds of input a rate allows in `wall` microseconds: single precision as the pacing
// rule has it, truncated, and held inside the timestamp range.
static int64_t paced_us(float rate, int64_t wall)
{
    return tq_sat_cast<int64_t>(std::trunc(double(rate * (float)wall)));
}

// Returns how long to wait before reading on, 0 meaning read now. The slowest stream decides, so a
// stream that runs ahead does not hold back one that is behind.
int64_t readrate_wait_us(InputFile *f, int64_t now, const TranscodeSettings &s)
{
    int64_t file_start = 0;
    if (s.copyts) {
        file_start = (!s.start_at_zero && f->start_time_effective != NO_TIMESTAMP) ? f->start_time_effective : 0;
        file_start += f->start_time == NO_TIMESTAMP ? 0 : f->start_time;
    }
    // Products of a rate and a time are made in double and saturate, whatever the rates are.
    const int64_t burst = tq_sat_cast<int64_t>(f->readrate_initial_burst * 1000000);
    int64_t elapsed = 0;
    const InputStream *ist = slowest_stream(f, file_start, &elapsed);
    if (!ist || elapsed <= burst)
        return 0;
    // The allowance is the burst plus rate times wall time. With a burst of 0.5 s, rate 1 and 2 s
    // passed it is 2.5 s, so a slowest stream at 3 s waits 500000 us.
    int64_t limit = tq_sat_add(burst, paced_us(f->readrate, tq_sat_sub(now, f->wallclock_start)));
    const int64_t diff = tq_sat_sub(limit, elapsed);
    const int64_t lag_now = diff > 0 ? diff : 0;
    // A lag is recorded when input is over 0.3 s behind its allowance, and again when it has grown
    // by over 0.3 s. The margin keeps small jitter from restarting the catch-up.
    if ((f->lag == 0 && diff > 300000) || f->lag + 300000 < lag_now) {
        int once = 0;  // every call may warn
        const int64_t base = ist->first_dts > file_start ? ist->first_dts : file_start;
        f->resume_pts = elapsed;
        f->lag = lag_now;
        f->resume_wc = now;
        tq_log_once(f, LOG_LEVEL_WARNING, LOG_LEVEL_VERBOSE, &once,
                    "Resumed reading at pts %0.3f with rate %0.3f after a lag of %0.3fs\n",
                    (double)(base + elapsed) / 1000000, f->readrate_catchup, (double)lag_now / 1000000);
    }
    // Once the normal allowance is used up the lag is gone, and the three fields are cleared
    // together. Until then the limit runs from the resume point at the catch-up rate: at 1.05
    // against a normal rate of 1, a lag of 2 s takes about 40 s to close.
    if (f->lag && diff <= 0) {
        f->lag = f->resume_wc = f->resume_pts = 0;
    } else if (f->resume_wc) {
        limit = tq_sat_add(f->resume_pts, paced_us(f->readrate_catchup, tq_sat_sub(now, f->resume_wc)));
    }
    return limit < elapsed ? tq_sat_sub(elapsed, limit) : 0;
}
