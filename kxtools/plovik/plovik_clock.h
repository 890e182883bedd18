// Playback clocks, the master choice and the timing rules of pictures and audio.
#pragma once

#include "plovik/plovik_state.h"

void init_clock(PlaybackClock *c, const std::atomic<int> *followed_serial);
// NaN while the clock's serial differs from the one it follows.
double read_clock(PlaybackClock *c);
void set_clock_at(PlaybackClock *c, double time, int serial, double system_time);
void set_clock(PlaybackClock *c, double time, int serial);
void set_clock_speed(PlaybackClock *c, double rate);
// Sets the clock's frozen flag (pause).
void freeze_clock(PlaybackClock *c, int frozen);
// A consistent copy of the clock's fields.
PlaybackClock::Snapshot clock_snapshot(PlaybackClock *c);
void resync_external_clock(PlaybackClock *c, PlaybackClock *slave);

int master_sync_source(VideoState *is);
double get_master_time(VideoState *is);
void adjust_external_clock_speed(VideoState *is);

double picture_duration(VideoState *is, const QueuedFrame *a, const QueuedFrame *b);
double target_delay(VideoState *is, double delay);
// One refresh of the main thread; *remaining (set to REFRESH_PERIOD by the caller) may
// be lowered to when the next refresh is due.
void refresh_display_step(VideoState *is, double *remaining);

int wanted_sample_count(VideoState *is, int nb_samples);
// After each audio callback: the audio clock from audio_pts and what the device holds.
void update_audio_clock(VideoState *is, int64_t callback_start_us);
