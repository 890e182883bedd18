// Clocks, master choice, picture scheduling and the audio drift correction.
#include "plovik/plovik_clock.h"

#include "plovik/plovik_display.h"
#include "plovik/plovik_events.h"
#include "plovik/plovik_queue.h"
#include "plovik/plovik_read.h"
#include "tqutil/log.h"

namespace {

// Keeps the playback clocks and decides from them when pictures appear and how long audio blocks
// become. A clock stores a time and the moment it was set, and a reading extrapolates from there;
// functions ending in _locked expect the caller to hold the clock's lock. The audio callback sets
// the audio clock and schedule_pictures the video clock, and both pull the external clock along
// when it is far off. refresh_display_step is the periodic entry: it returns in *remaining how
// long the caller may wait before the next step.
double read_clock_locked(const PlaybackClock *c, double now)
{
    // The clock was set for another serial than its queue has now, so its time says nothing about
    // the current data. Callers must expect NaN.
    if (c->followed_serial && c->followed_serial->load() != c->serial)
        return NAN;
    if (c->frozen)
        return c->clock_time;
    // Equals clock_time + (now - updated_at) * rate. A clock set to 5 at system time 100 has drift
    // -95; at 110 with rate 1.01 it reads -95 + 110 + 0.1 = 15.1.
    return c->clock_drift + now - (now - c->updated_at) * (1.0 - c->rate);
}

void set_clock_locked(PlaybackClock *c, double time, int serial, double system_time)
{
    // The four fields belong together: the drift is derived from the other two times, so changing
    // one alone would falsify readings.
    c->clock_time = time;
    c->updated_at = system_time;
    c->clock_drift = time - system_time;
    c->serial = serial;
}

} // namespace

void init_clock(PlaybackClock *c, const std::atomic<int> *followed_serial)
{
    std::lock_guard<std::mutex> lock(c->lock);
    c->rate = 1.0;
    c->frozen = 0;
    // The pointer is kept and read on every reading, so the counter must outlive the clock. With
    // null the clock never becomes outdated.
    c->followed_serial = followed_serial;
    set_clock_locked(c, NAN, -1, player_now());
}

double read_clock(PlaybackClock *c)
{
    std::lock_guard<std::mutex> lock(c->lock);
    return read_clock_locked(c, player_now());
}

void set_clock_at(PlaybackClock *c, double time, int serial, double system_time)
{
    std::lock_guard<std::mutex> lock(c->lock);
    set_clock_locked(c, time, serial, system_time);
}

void set_clock(PlaybackClock *c, double time, int serial) { set_clock_at(c, time, serial, player_now()); }

void set_clock_speed(PlaybackClock *c, double rate)
{
    std::lock_guard<std::mutex> lock(c->lock);
    double now = player_now();
    // Rebases the clock at its present reading before the rate changes. Otherwise the new rate
    // would also apply to the time already passed: 10 s after the last set, a change from 1.0 to
    // 1.01 would make the clock jump by 0.1 s.
    set_clock_locked(c, read_clock_locked(c, now), c->serial, now);
    c->rate = rate;
}

void freeze_clock(PlaybackClock *c, int frozen)
{
    std::lock_guard<std::mutex> lock(c->lock);
    // Only the flag changes. While frozen, the clock reads the time last set, and after release it
    // counts from updated_at, frozen span included, unless it is set again.
    c->frozen = frozen;
}

PlaybackClock::Snapshot clock_snapshot(PlaybackClock *c)
{
    std::lock_guard<std::mutex> lock(c->lock);
    // clock_time here is the value last set, not advanced to now as in read_clock. One lock for
    // all fields keeps them consistent.
    return {c->clock_time, c->clock_drift, c->updated_at, c->rate, c->serial, c->frozen};
}

void resync_external_clock(PlaybackClock *c, PlaybackClock *slave)
{
    double slave_time = read_clock(slave);
    if (std::isnan(slave_time))
        return;
    double own = read_clock(c);
    // Small differences are left alone so that the clock does not jitter; it jumps if it has no
    // valid time or is off by more than the threshold. The two locks are taken one after the
    // other, never nested.
    if (std::isnan(own) || fabs(own - slave_time) > NO_SYNC_THRESHOLD)
        set_clock(c, slave_time, clock_snapshot(slave).serial);
}

int master_sync_source(VideoState *is)
{
    // Without a video stream this falls back to audio without checking that there is one, whereas
    // audio mode without audio falls back to the external clock.
    if (is->sync_mode == SYNC_SOURCE_VIDEO)
        return is->video_stream.load() ? SYNC_SOURCE_VIDEO : SYNC_SOURCE_AUDIO;
    if (is->sync_mode == SYNC_SOURCE_AUDIO)
        return is->audio_stream.load() ? SYNC_SOURCE_AUDIO : SYNC_SOURCE_EXTERNAL;
    return SYNC_SOURCE_EXTERNAL;
}

double get_master_time(VideoState *is)
{
    switch (master_sync_source(is)) {
    case SYNC_SOURCE_VIDEO:
        return read_clock(&is->video_clock);
    case SYNC_SOURCE_AUDIO:
        return read_clock(&is->audio_clock);
    default:
        return read_clock(&is->external_clock);
    }
}

void adjust_external_clock_speed(VideoState *is)
{
    bool video = is->video_stream_index >= 0, audio = is->audio_stream_index >= 0;
    int vcount = packet_queue_count(&is->video_packets), acount = packet_queue_count(&is->audio_packets);
    double rate = clock_snapshot(&is->external_clock).rate;
    // A short queue in either stream means input arrives too slowly, so the clock slows down.
    // Speeding up needs both queues to be full; a missing stream does not stand in the way.
    if ((video && vcount <= EXTERNAL_LOW_PACKETS) || (audio && acount <= EXTERNAL_LOW_PACKETS)) {
        set_clock_speed(&is->external_clock, fmax(EXTERNAL_SPEED_MIN, rate - EXTERNAL_SPEED_STEP));
    } else if ((!video || vcount > EXTERNAL_HIGH_PACKETS) && (!audio || acount > EXTERNAL_HIGH_PACKETS)) {
        set_clock_speed(&is->external_clock, fmin(EXTERNAL_SPEED_MAX, rate + EXTERNAL_SPEED_STEP));
    } else if (rate != 1.0) {
        // The quotient is +1 below normal speed and -1 above it, so the rate moves one step
        // towards 1.0. The test for 1.0 avoids 0 / 0.
        set_clock_speed(&is->external_clock, rate + EXTERNAL_SPEED_STEP * (1.0 - rate) / fabs(1.0 - rate));
    }
}

double picture_duration(VideoState *is, const QueuedFrame *a, const QueuedFrame *b)
{
    // Across a change of serial the time stamps are unrelated; 0 makes the new picture due at
    // once.
    if (a->serial != b->serial)
        return 0.0;
    double d = b->pts - a->pts;
    // Pictures at 1.00 and 1.04 give 0.04. A missing, backward or too large step falls back to the
    // duration stored in the frame.
    if (std::isnan(d) || d <= 0 || d > is->frame_duration_limit)
        return a->duration;
    return d;
}

double target_delay(VideoState *is, double delay)
{
    double diff = 0;
    if (master_sync_source(is) != SYNC_SOURCE_VIDEO) {
        // Positive when video is ahead of the master. If diff goes beyond the threshold, a delay
        // of 0.04 becomes 0 at diff -0.06, so that video catches up. At +0.06 it becomes 0.10 if
        // the delay is above FRAME_DUPLICATION_THRESHOLD, and otherwise doubles to 0.08.
        diff = read_clock(&is->video_clock) - get_master_time(is);
        double threshold = fmax(SYNC_THRESHOLD_MIN, fmin(SYNC_THRESHOLD_MAX, delay));
        if (!std::isnan(diff) && fabs(diff) < is->frame_duration_limit) {
            if (diff <= -threshold)
                delay = fmax(0, delay + diff);
            else if (diff >= threshold && delay > FRAME_DUPLICATION_THRESHOLD)
                delay = delay + diff;
            else if (diff >= threshold)
                delay = 2 * delay;
        }
    }
    tq_log(nullptr, LOG_LEVEL_TRACE, "video: delay=%0.3f A-V=%f\n", delay, -diff);
    return delay;
}

namespace {

bool subtitle_expired(VideoState *is, QueuedFrame *sp, QueuedFrame *sp2)
{
    // The time of the picture last put on the clock, not advanced to now, so subtitles follow what
    // is on screen. If it is NaN, both time comparisons are false.
    double video_time = clock_snapshot(&is->video_clock).clock_time;
    // Display times are in milliseconds relative to pts. A subtitle also ends once the next one
    // starts, even if its own time has not run out.
    return sp->serial != is->subtitle_packets.serial ||
           video_time > sp->pts + (float)sp->sub.end_display_time / 1000 ||
           (sp2 && video_time > sp2->pts + (float)sp2->sub.start_display_time / 1000);
}

void expire_subtitles(VideoState *is)
{
    DecodedFrameQueue *q = &is->subtitle_frame_queue;
    while (frames_remaining(q) > 0) {
        QueuedFrame *sp = current_frame(q);
        QueuedFrame *sp2 = frames_remaining(q) > 1 ? next_frame(q) : nullptr;
        // Subtitles are checked in queue order, so the first one still valid ends the pass.
        if (!subtitle_expired(is, sp, sp2))
            break;
        if (sp->in_texture)
            clear_subtitle_rects(is, sp);
        advance_frame_queue(q);
    }
}

// Step 3 of the refresh: shows the pictures that are due. Returns with *remaining lowered
// when the next picture is not due yet.
void schedule_pictures(VideoState *is, double *remaining)
{
    DecodedFrameQueue *q = &is->picture_queue;
    for (;;) {
        if (frames_remaining(q) == 0)
            return;
        QueuedFrame *last = last_shown_frame(q);
        QueuedFrame *vp = current_frame(q);
        // Pictures of an older serial are dropped without being timed. This comes before the pause
        // test, so outdated pictures leave the queue even while paused.
        if (vp->serial != is->video_packets.serial) {
            advance_frame_queue(q);
            continue;
        }
        double now = player_now();
        // The first picture of a new serial starts the schedule again from now.
        if (last->serial != vp->serial)
            is->picture_due_time = now;
        if (is->is_paused)
            return;
        double delay = target_delay(is, picture_duration(is, last, vp));
        double due = is->picture_due_time;
        if (now < due + delay) {
            *remaining = fmin(*remaining, due + delay - now);
            return;
        }
        due += delay;
        // After a long stall the schedule restarts instead of racing to catch up.
        if (delay > 0 && now - due > SYNC_THRESHOLD_MAX)
            due = now;
        is->picture_due_time = due;
        if (!std::isnan(vp->pts)) {
            SDL_LockMutex(q->mutex);
            set_clock(&is->video_clock, vp->pts, vp->serial);
            SDL_UnlockMutex(q->mutex);
            resync_external_clock(&is->external_clock, &is->video_clock);
        }
        if (frames_remaining(q) > 1) {
            QueuedFrame *next = next_frame(q);
            int drop = player_settings.frame_drop_mode;
            // A positive mode drops late pictures under any master, a negative one does so unless
            // video is the master. A successor must be waiting, and single stepping never drops.
            // Example: due at 10.00 with duration 0.04, a picture is dropped at 10.05.
            if (!is->frame_step && (drop > 0 || (drop && master_sync_source(is) != SYNC_SOURCE_VIDEO)) &&
                now > is->picture_due_time + picture_duration(is, vp, next)) {
                is->late_drops++;
                advance_frame_queue(q);
                continue;
            }
        }
        if (is->subtitle_stream.load())
            expire_subtitles(is);
        // Moves vp to the place of the last shown picture, which is the one the redraw will use.
        advance_frame_queue(q);
        is->redraw_pending = 1;
        // Stepping lets playback run for exactly one picture and then pauses it again.
        if (is->frame_step && !is->is_paused)
            toggle_pause_state(is);
        return;
    }
}

} // namespace

void refresh_display_step(VideoState *is, double *remaining)
{
    if (!is->is_paused && master_sync_source(is) == SYNC_SOURCE_EXTERNAL && is->is_realtime)
        adjust_external_clock_speed(is);

    bool display_on = !player_settings.no_display;
    if (display_on && is->display_mode != SHOW_MODE_VIDEO && is->audio_stream.load()) {
        double now = player_now();
        // Draws at once on request, otherwise once per period. *remaining is then limited to the
        // time left in the period.
        if (is->redraw_pending || is->last_visualisation_time + player_settings.visualisation_period < now) {
            render_display(is);
            is->last_visualisation_time = now;
        }
        *remaining = fmin(*remaining, is->last_visualisation_time + player_settings.visualisation_period - now);
    }

    if (is->video_stream.load())
        schedule_pictures(is, remaining);

    // Comes after the scheduling, so a picture that has just become due is drawn in the same step.
    // Before the first picture has been shown there is nothing to draw.
    if (display_on && is->redraw_pending && is->display_mode == SHOW_MODE_VIDEO && is->picture_queue.last_shown)
        render_display(is);
    is->redraw_pending = 0;
    print_status_line(is);
}

int wanted_sample_count(VideoState *is, int nb_samples)
{
    if (master_sync_source(is) == SYNC_SOURCE_AUDIO)
        return nb_samples;
    double diff = read_clock(&is->audio_clock) - get_master_time(is);
    // With no valid difference, or one too large to correct by stretching, the averaging starts
    // over.
    if (std::isnan(diff) || fabs(diff) >= NO_SYNC_THRESHOLD) {
        is->audio_diff_count = 0;
        is->audio_diff_sum = 0;
        return nb_samples;
    }
    // A weighted sum in which older differences fade. For a constant difference d it approaches d
    // / (1 - coef), so the multiplication by 1 - coef below gives back d.
    is->audio_diff_sum = diff + is->audio_diff_coef * is->audio_diff_sum;
    if (is->audio_diff_count < AUDIO_DIFF_MEASUREMENTS) {
        is->audio_diff_count++;
        return nb_samples;
    }
    double avg = is->audio_diff_sum * (1.0 - is->audio_diff_coef);
    int wanted = nb_samples;
    if (fabs(avg) >= is->audio_diff_limit) {
        // The average decides whether to correct, the latest difference by how much. Audio ahead
        // by 0.01 s at 48000 Hz turns 1024 samples into 1504; with a percentage of 10 this is cut
        // to 1126. Longer blocks let the master catch up, shorter ones let audio catch up.
        wanted = nb_samples + (int)(diff * is->audio_source_params.sample_rate);
        int min_samples = nb_samples * (100 - SAMPLE_CORRECTION_PERCENT) / 100;
        int max_samples = nb_samples * (100 + SAMPLE_CORRECTION_PERCENT) / 100;
        wanted = wanted < min_samples ? min_samples : wanted > max_samples ? max_samples : wanted;
        tq_log(nullptr, LOG_LEVEL_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", diff, avg,
               wanted - nb_samples, is->audio_pts, is->audio_diff_limit);
    }
    return wanted;
}

void update_audio_clock(VideoState *is, int64_t callback_start_us)
{
    if (std::isnan(is->audio_pts) || is->audio_target_params.bytes_per_second <= 0)
        return;
    // audio_pts is the end of the last fetched block, so the sound not yet heard is subtracted:
    // two device buffers, taken as still queued, and the unused rest of the block. With 8192 and
    // 3088 bytes at 176400 bytes per second this is 19472 / 176400 = 0.110 s.
    double held = (double)(2 * is->audio_device_buffer_size + is->audio_out_remaining) /
                  is->audio_target_params.bytes_per_second;
    // Dated to the start of the callback, since the time spent waiting for frames would otherwise
    // shift the clock.
    set_clock_at(&is->audio_clock, is->audio_pts - held, is->audio_pts_serial, callback_start_us / 1000000.0);
    resync_external_clock(&is->external_clock, &is->audio_clock);
}
