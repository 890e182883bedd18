// Timestamps of decoded frames: audio keeps an exact time base across sample-rate
// changes; video fills missing timestamps and estimates durations from whatever the
// container and codec offer.
#include <climits>

#include "korvex/korvex_dec.h"

#include "korvex/korvex.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/checked_math.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"

namespace {

// Every sample of both rates stays on a tick: the new base is the smallest common one.
void audio_sample_rate_update(Decoder *d, const TQFrame *frame)
{
    const int sr = frame->sample_rate;
    // A frame without a rate cannot give a base; dividing by it would crash.
    if (sr <= 0 || sr == d->last_frame_sample_rate)
        return;
    const int prev = d->last_frame_tb.den;
    // The new denominator is the least common multiple: 44100 to 48000 has divisor 300, so 147 *
    // 48000 = 7056000. The test runs before the multiplication, which could overflow int.
    const int64_t g = tq_gcd(prev, sr);
    TQRational tb_new;
    if (prev / g >= INT_MAX / sr) {
        tq_log(d, LOG_LEVEL_WARNING,
               "Audio timestamps cannot be represented exactly after sample rate change: %d -> %d\n",
               d->last_frame_sample_rate, sr);
        // The multiple does not fit an int, so a fixed base is used and conversions may round.
        tb_new = {1, 28224000};
    } else {
        tb_new = {1, (int)(prev / g * sr)};
    }
    // A finer frame base that the new one divides loses nothing.
    if (frame->time_base.num == 1 && frame->time_base.den > tb_new.den && !(frame->time_base.den % tb_new.den))
        tb_new = frame->time_base;
    // The stored time and duration move to the new base while the old one is still in
    // last_frame_tb; otherwise the next prediction would mix units.
    if (d->last_frame_pts != NO_TIMESTAMP)
        d->last_frame_pts = tq_rescale_q(d->last_frame_pts, d->last_frame_tb, tb_new);
    d->last_frame_duration_est = tq_rescale_q(d->last_frame_duration_est, d->last_frame_tb, tb_new);
    d->last_frame_tb = tb_new;
    d->last_frame_sample_rate = sr;
}

// Tries the sources in order of trust: a forced rate, the frame's own duration, the codec's rate
// when timestamps are unreliable, the step since the last frame, then weaker guesses. The caller
// must not have updated last_frame_pts yet.
int64_t video_duration_estimate(const Decoder *d, const TQFrame *frame)
{
    const bool ts_unreliable = d->flags & DECODER_FLAG_TS_UNRELIABLE;
    const bool fr_forced = d->flags & DECODER_FLAG_FRAMERATE_FORCED;
    // A value of -1 means the step is unknown and fails the tests for a positive one below.
    const int64_t ts_diff = frame->pts != NO_TIMESTAMP && d->last_frame_pts != NO_TIMESTAMP
                                ? tq_sat_sub(frame->pts, d->last_frame_pts)
                                : -1;
    // Containers without durations of their own report 1; a much larger step says so.
    const bool duration_unreliable = frame->duration == 1 && ts_diff > 2;
    if (fr_forced || (frame->duration > 0 && !ts_unreliable && !duration_unreliable))
        return frame->duration;

    int64_t codec_duration = 0;
    const TQRational fr = d->dec_ctx ? d->dec_ctx->framerate : TQRational{0, 1};
    if (fr.num && fr.den) {
        // Counted in fields, so repeated ones fit: at 25 frames per second and a base of 1/90000,
        // repeat_pict 0 gives 2 fields or 3600 ticks, and 1 gives 3 fields or 5400.
        const TQRational field_rate = tq_mul_q(fr, {2, 1});
        codec_duration = tq_rescale_q(frame->repeat_pict + 2, tq_inv_q(field_rate), frame->time_base);
    }
    if (codec_duration > 0 && ts_unreliable)
        return codec_duration;
    if (ts_diff > 0)
        return ts_diff;
    if (frame->duration > 0)
        return frame->duration;
    if (codec_duration > 0)
        return codec_duration;
    if (d->framerate_in.num && d->framerate_in.den) {
        const int64_t est = tq_rescale_q(1, tq_inv_q(d->framerate_in), frame->time_base);
        if (est > 0)
            return est;
    }
    // At least 1, so predicted timestamps keep moving forward.
    return d->last_frame_duration_est > 1 ? d->last_frame_duration_est : 1;
}

int download_hw_frame(Decoder *d, TQFrame *frame)
{
    // Nothing to copy without a hardware format, for a frame already in another format, or when
    // the hardware format is itself the wanted output.
    if (d->hwaccel_pix_fmt < 0 || frame->format != d->hwaccel_pix_fmt || frame->format == d->hwaccel_output_format)
        return 0;
    TQFrame *out = tq_frame_alloc();
    if (!out)
        return TQERROR(ENOMEM);
    out->format = d->hwaccel_output_format;
    int ret = tq_hwframe_transfer_data(out, frame, 0);
    if (ret < 0) {
        tq_log(d, LOG_LEVEL_ERROR, "Failed to transfer data to output frame: %d.\n", ret);
        tq_frame_free(&out);
        return ret;
    }
    // Timestamps and other properties must be copied before frame is released; the result then
    // moves into frame, so the caller's pointer stays valid.
    if ((ret = tq_frame_copy_props(out, frame)) < 0) {
        tq_frame_free(&out);
        return ret;
    }
    tq_frame_unref(frame);
    tq_frame_move_ref(frame, out);
    tq_frame_free(&out);
    return 0;
}

}  // namespace

void decoder_audio_timestamps(Decoder *d, TQFrame *frame)
{
    // This runs first because the prediction and conversions below use the base it may change.
    audio_sample_rate_update(d, frame);
    const TQRational tb = d->last_frame_tb;
    const TQRational tb_filter = {1, frame->sample_rate > 0 ? frame->sample_rate : tb.den};
    const int64_t predicted = d->last_frame_pts == NO_TIMESTAMP ? 0 : tq_ts_sat_add(d->last_frame_pts, d->last_frame_duration_est);
    if (frame->pts == NO_TIMESTAMP) {
        frame->pts = predicted;
        frame->time_base = tb;
    } else if (d->last_frame_pts != NO_TIMESTAMP &&
               frame->pts > tq_rescale_q_rnd(predicted, tb, frame->time_base, TQ_ROUND_UP)) {
        // A gap: the next rescale must not carry the rounding of the samples before it.
        d->last_filter_in_rescale_delta = NO_TIMESTAMP;
    }
    // The running state in last_filter_in_rescale_delta lets the conversion follow sample counts,
    // so rounding in a coarse frame base does not build up.
    frame->pts = tq_rescale_delta(frame->time_base, frame->pts, tb, frame->nb_samples,
                                  &d->last_filter_in_rescale_delta, tb);
    d->last_frame_pts = frame->pts;
    // State is kept in tb while the frame leaves in 1/sample_rate: 1024 samples at 48000 in a base
    // of 1/7056000 last 150528 ticks.
    d->last_frame_duration_est = tq_rescale_q(frame->nb_samples, tb_filter, tb);
    frame->pts = tq_rescale_q(frame->pts, tb, tb_filter);
    frame->duration = frame->nb_samples;
    frame->time_base = tb_filter;
}

int decoder_video_timestamps(Decoder *d, TQFrame *frame)
{
    int ret = download_hw_frame(d, frame);
    if (ret < 0)
        return ret;
    frame->pts = frame->best_effort_timestamp;
    // With a forced rate, container times are dropped and one tick is one frame, so timestamps run
    // 0, 1, 2.
    if (d->flags & DECODER_FLAG_FRAMERATE_FORCED) {
        frame->pts = NO_TIMESTAMP;
        frame->duration = 1;
        frame->time_base = tq_inv_q(d->framerate_in);
    }
    if (frame->pts == NO_TIMESTAMP)
        frame->pts = d->last_frame_pts == NO_TIMESTAMP ? 0 : tq_ts_sat_add(d->last_frame_pts, d->last_frame_duration_est);
    // The order matters: the prediction above needs the previous duration, and the estimate needs
    // the previous timestamp, so each is replaced only after use.
    d->last_frame_duration_est = video_duration_estimate(d, frame);
    d->last_frame_pts = frame->pts;
    d->last_frame_tb = frame->time_base;

    if (runtime_settings.debug_ts)
        tq_log(d, LOG_LEVEL_INFO,
               "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s "
               "keyframe:%d frame_type:%d time_base:%d/%d\n",
               tq_ts2str(frame->pts).str, tq_ts2timestr(frame->pts, frame->time_base).str,
               tq_ts2str(frame->pkt_dts).str, tq_ts2timestr(frame->pkt_dts, frame->time_base).str,
               tq_ts2str(frame->duration).str, tq_ts2timestr(frame->duration, frame->time_base).str,
               !!(frame->flags & TQ_FRAME_FLAG_KEY), (int)frame->pict_type, frame->time_base.num,
               frame->time_base.den);

    if (d->sar_override.num)
        frame->sample_aspect_ratio = d->sar_override;
    if (d->apply_cropping && (ret = tq_frame_apply_cropping(frame, TQ_FRAME_CROP_UNALIGNED)) < 0) {
        tq_log(d, LOG_LEVEL_ERROR, "Error applying decoder cropping\n");
        return ret;
    }
    return 0;
}
