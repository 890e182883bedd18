// Shared helpers of the player's tests.
#include "plovik_test_support.h"

#include "plovik/plovik_clock.h"
#include "plovik/plovik_queue.h"
#include "plovik/plovik_read.h"

// Time in microseconds. It is static because the player's hook is a plain function without
// arguments, so test_clock can reach no object.
int64_t ScopedTestClock::now_us = 0;

namespace {
int64_t test_clock(void) { return ScopedTestClock::now_us; }
} // namespace

// The initialiser list saves the old hook before the body replaces it. All objects share now_us,
// so a nested clock restarts the time, and its destructor brings back the hook but not the earlier
// time.
ScopedTestClock::ScopedTestClock(int64_t start_us) : saved(player_clock_us)
{
    now_us = start_us;
    player_clock_us = test_clock;
}

ScopedTestClock::~ScopedTestClock() { player_clock_us = saved; }

void StateDeleter::operator()(VideoState *is) const
{
    // No threads and no input: closing frees the queues, textures and converters.
    close_player_state(&is);
}

StatePtr make_test_state(void)
{
    StatePtr is(new VideoState{});
    create_packet_queue(&is->video_packets);
    create_packet_queue(&is->audio_packets);
    create_packet_queue(&is->subtitle_packets);
    start_packet_queue(&is->video_packets);
    start_packet_queue(&is->audio_packets);
    start_packet_queue(&is->subtitle_packets);
    // Each ring is tied to a packet queue, so the queues are set up first.
    init_frame_queue(&is->picture_queue, &is->video_packets, PICTURE_QUEUE_SIZE, 1);
    init_frame_queue(&is->subtitle_frame_queue, &is->subtitle_packets, SUBTITLE_QUEUE_SIZE, 0);
    init_frame_queue(&is->sample_queue, &is->audio_packets, SAMPLE_QUEUE_SIZE, 1);
    // The clock gets the address of the queue's serial, not its value, and so can follow later
    // changes.
    init_clock(&is->video_clock, &is->video_packets.serial);
    init_clock(&is->audio_clock, &is->audio_packets.serial);
    init_clock(&is->external_clock, nullptr);
    return is;
}

void push_test_picture(VideoState *is, double pts, double duration)
{
    QueuedFrame *vp = wait_writable_slot(&is->picture_queue);
    vp->pts = pts;
    vp->duration = duration;
    // Stamped with the video queue's current serial, so the picture counts as part of the stream
    // being played.
    vp->serial = is->video_packets.serial;
    vp->width = 64;
    vp->height = 36;
    commit_frame(&is->picture_queue);
}
