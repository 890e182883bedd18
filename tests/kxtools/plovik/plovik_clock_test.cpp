// Clocks, master choice and the timing rules, with the player's clock moved by hand.
#include <gtest/gtest.h>

#include "plovik/plovik_clock.h"
#include "plovik/plovik_queue.h"
#include "plovik_test_support.h"

namespace {

// Static storage keeps these zeroed streams alive for the whole run, so the pointers put into a
// state stay valid. The tests here set none of their fields.
TQStream fake_video_stream{}, fake_audio_stream{}, fake_subtitle_stream{};

// Sets pointer and index together: a present stream has an address and index 0 or 1, an absent one
// null and -1. Both pairs are written on every call, so a loop can reuse one state without a
// stream left over from the row before.
void open_fake_streams(VideoState *is, bool video, bool audio)
{
    is->video_stream = video ? &fake_video_stream : nullptr;
    is->video_stream_index = video ? 0 : -1;
    is->audio_stream = audio ? &fake_audio_stream : nullptr;
    is->audio_stream_index = audio ? 1 : -1;
}

} // namespace

TEST(PlaybackClock, RunsFreezesAndGoesStaleWithItsSerial)
{
    // Declared before the state, so it is destroyed after it, and player time stays under the
    // test's control until the state is gone.
    ScopedTestClock clock;
    StatePtr is = make_test_state();
    PlaybackClock *c = &is->video_clock;
    EXPECT_TRUE(std::isnan(read_clock(c))) << "unset";
    // The serial has to be the packet queue's current one. A clock set with another serial reads
    // as NAN, which the end of this test relies on.
    set_clock(c, 5.0, is->video_packets.serial);
    ScopedTestClock::advance(0.5);
    EXPECT_DOUBLE_EQ(read_clock(c), 5.5);
    // A new speed applies from now on and keeps the time already reached: 5.5 stays, then 1.0 s at
    // half speed adds 0.5 and gives 6.0.
    set_clock_speed(c, 0.5);
    ScopedTestClock::advance(1.0);
    EXPECT_DOUBLE_EQ(read_clock(c), 6.0);
    set_clock(c, 7.0, is->video_packets.serial);
    freeze_clock(c, 1);
    ScopedTestClock::advance(3.0);
    EXPECT_DOUBLE_EQ(read_clock(c), 7.0) << "a frozen clock shows the time value of its last update";
    // Thawed before the flush, so the NAN below is read from a running clock. The flush gives the
    // queue a new serial while the clock still holds the one passed along with 7.0.
    freeze_clock(c, 0);
    flush_packet_queue(&is->video_packets);
    EXPECT_TRUE(std::isnan(read_clock(c))) << "a seek's new serial makes the clock stale";
}

TEST(PlaybackClock, ExternalClockFollowsASlaveThatDriftsTooFar)
{
    ScopedTestClock clock;
    StatePtr is = make_test_state();
    set_clock(&is->audio_clock, 20.0, is->audio_packets.serial);
    // The first clock is the one that may be changed, the second is only read. Time stands still
    // throughout this test, so the readings compare exactly.
    resync_external_clock(&is->external_clock, &is->audio_clock);
    EXPECT_DOUBLE_EQ(read_clock(&is->external_clock), 20.0) << "an unset clock takes the slave's time";
    set_clock(&is->audio_clock, 25.0, is->audio_packets.serial);
    resync_external_clock(&is->external_clock, &is->audio_clock);
    EXPECT_DOUBLE_EQ(read_clock(&is->external_clock), 20.0) << "5 s apart is within the no-sync threshold";
    // The external clock still reads 20.0, so the slave is now 11 s away and the clock jumps to
    // it. Together with the 5 s case this places the threshold between the two values.
    set_clock(&is->audio_clock, 31.0, is->audio_packets.serial);
    resync_external_clock(&is->external_clock, &is->audio_clock);
    EXPECT_DOUBLE_EQ(read_clock(&is->external_clock), 31.0);
}

TEST(MasterSyncSource, FallsBackWhenTheChosenStreamIsMissing)
{
    // A missing video stream falls back to audio, and a missing audio stream to the external
    // clock. The external clock depends on no stream, so it has no fallback row.
    struct Case {
        int sync_mode;
        bool video, audio;
        int expect;
    } cases[] = {
        {SYNC_SOURCE_VIDEO, true, true, SYNC_SOURCE_VIDEO},  {SYNC_SOURCE_VIDEO, false, true, SYNC_SOURCE_AUDIO},
        {SYNC_SOURCE_AUDIO, true, true, SYNC_SOURCE_AUDIO},  {SYNC_SOURCE_AUDIO, true, false, SYNC_SOURCE_EXTERNAL},
        {SYNC_SOURCE_EXTERNAL, true, true, SYNC_SOURCE_EXTERNAL},
    };
    StatePtr is = make_test_state();
    for (const Case &c : cases) {
        is->sync_mode = c.sync_mode;
        open_fake_streams(is.get(), c.video, c.audio);
        EXPECT_EQ(master_sync_source(is.get()), c.expect) << c.sync_mode << c.video << c.audio;
    }
}

TEST(TargetDelay, StretchesOrShortensTheWaitTowardsTheAudioMaster)
{
    struct Case {
        double video_minus_master, nominal, expect;
    } cases[] = {
        {-0.5, 0.04, 0.0},   // behind: shown at once
        {0.5, 0.2, 0.7},     // ahead with a long frame: wait the difference more
        {0.06, 0.04, 0.08},  // ahead with a short frame: the frame is shown twice as long
        {0.02, 0.04, 0.04},  // within the threshold: unchanged
        {12.0, 0.04, 0.04},  // beyond the frame-duration limit: no correction
    };
    ScopedTestClock clock;
    StatePtr is = make_test_state();
    open_fake_streams(is.get(), true, true);
    // Lies between the 12.0 row and the other differences, so that row alone is treated as too far
    // apart to correct.
    is->frame_duration_limit = 10.0;
    // In the first row 0.04 - 0.5 would be negative, so the wait stops at 0.0. In the second the
    // whole difference is added, 0.2 + 0.5 = 0.7, while in the third the short frame is doubled, 2
    // * 0.04 = 0.08, and not extended by 0.06.
    for (const Case &c : cases) {
        // Both clocks are set again for each row at the same unmoved time, so their difference is
        // exactly the row's value whatever the row before left behind.
        set_clock(&is->audio_clock, 100.0, is->audio_packets.serial);
        set_clock(&is->video_clock, 100.0 + c.video_minus_master, is->video_packets.serial);
        // Compared with a tolerance because sums such as 100.0 + 0.06 are rounded, so subtracting
        // the master's 100.0 does not give back exactly 0.06.
        EXPECT_NEAR(target_delay(is.get(), c.nominal), c.expect, 1e-9) << c.video_minus_master;
    }
    is->sync_mode = SYNC_SOURCE_VIDEO;
    EXPECT_DOUBLE_EQ(target_delay(is.get(), 0.2), 0.2) << "video as master keeps the nominal delay";
}

TEST(PictureDuration, UsesTheGapOrTheFramesOwnDuration)
{
    StatePtr is = make_test_state();
    is->frame_duration_limit = 10.0;
    QueuedFrame a, b;
    // The fallback value. It differs from each usable gap in the table, so a result of 0.04 shows
    // that the gap was rejected.
    a.duration = 0.04;
    // Only the first row has a usable gap, 1.5 - 1.0 = 0.5. A NAN, a negative gap (0.9 - 1.0) and
    // one over the limit of 10.0 (12.0 - 1.0 = 11.0) each fall back to the first frame's own 0.04.
    // Frames of different serials have no common timeline, so the last row gives 0.0 although its
    // gap looks fine.
    struct Case {
        double a_pts, b_pts;
        int b_serial;
        double expect;
    } cases[] = {
        {1.0, 1.5, 0, 0.5}, {1.0, NAN, 0, 0.04}, {1.0, 0.9, 0, 0.04}, {1.0, 12.0, 0, 0.04}, {1.0, 1.5, 1, 0.0},
    };
    for (const Case &c : cases) {
        a.pts = c.a_pts;
        b.pts = c.b_pts;
        a.serial = 0;
        b.serial = c.b_serial;
        EXPECT_DOUBLE_EQ(picture_duration(is.get(), &a, &b), c.expect) << c.b_pts;
    }
}

TEST(WantedSampleCount, AveragesTwentyMeasurementsThenCorrectsWithinTenPercent)
{
    ScopedTestClock clock;
    StatePtr is = make_test_state();
    open_fake_streams(is.get(), true, true);
    is->sync_mode = SYNC_SOURCE_EXTERNAL;
    // Raised to the power AUDIO_DIFF_MEASUREMENTS this coefficient gives 0.01, so a measurement
    // that many calls old weighs one percent of a new one.
    is->audio_diff_coef = exp(log(0.01) / AUDIO_DIFF_MEASUREMENTS);
    is->audio_diff_limit = 0.04;
    // Half a second at 48000 Hz is 24000 samples, far more than a buffer of 1000 could make up.
    // The ten percent bound therefore decides the results below: 1100 and 900.
    is->audio_source_params.sample_rate = 48000;
    set_clock(&is->external_clock, 50.0, 0);
    set_clock(&is->audio_clock, 50.5, is->audio_packets.serial);
    // Each call adds one measurement. Until AUDIO_DIFF_MEASUREMENTS of them are in, the count
    // comes back unchanged, and the next call is the first that corrects.
    for (int i = 0; i < AUDIO_DIFF_MEASUREMENTS; i++)
        EXPECT_EQ(wanted_sample_count(is.get(), 1000), 1000) << "measurement " << i;
    EXPECT_EQ(wanted_sample_count(is.get(), 1000), 1100) << "audio ahead: stretched, at most +10 %";
    set_clock(&is->audio_clock, 49.5, is->audio_packets.serial);
    // The running average still leans ahead until the new difference dominates it.
    int last = 0;
    // Only the last result is checked, because the earlier ones pass from stretched to squeezed
    // while the old lead fades from the average.
    for (int i = 0; i < 40; i++)
        last = wanted_sample_count(is.get(), 1000);
    EXPECT_EQ(last, 900) << "audio behind: squeezed, at most -10 %";
    // 70.0 against 50.0 is a gap of 20 s, too large to be closed by stretching sound, so the count
    // is left alone and the collected measurements are discarded.
    set_clock(&is->audio_clock, 70.0, is->audio_packets.serial);
    EXPECT_EQ(wanted_sample_count(is.get(), 1000), 1000);
    EXPECT_EQ(is->audio_diff_count, 0) << "a difference of 10 s or more restarts the averaging";
    is->sync_mode = SYNC_SOURCE_AUDIO;
    EXPECT_EQ(wanted_sample_count(is.get(), 1000), 1000) << "audio as master is never corrected";
}

TEST(ExternalClockSpeed, FollowsTheFillOfTheQueues)
{
    ScopedTestClock clock;
    StatePtr is = make_test_state();
    // With video alone open, the audio queue stays empty for the whole test and must not count as
    // low, or the rate could not rise once the video queue fills.
    open_fake_streams(is.get(), true, false);
    set_clock(&is->external_clock, 0.0, 0);
    // The rate moves in small steps, one call at a time, so it takes many calls to get from normal
    // speed to the lower bound. Surplus calls leave it there.
    for (int i = 0; i < 100; i++)
        adjust_external_clock_speed(is.get());
    EXPECT_NEAR(clock_snapshot(&is->external_clock).rate, EXTERNAL_SPEED_MIN, 1e-9) << "empty queues slow it down";

    TQPacket *pkt = tq_packet_alloc();
    // Five packets lie between the low and the high mark. The rate is still at its minimum, so one
    // call raises it by a single step towards 1.
    for (int i = 0; i < 5; i++) {
        tq_new_packet(pkt, 1);
        queue_packet(&is->video_packets, pkt);
    }
    adjust_external_clock_speed(is.get());
    EXPECT_NEAR(clock_snapshot(&is->external_clock).rate, EXTERNAL_SPEED_MIN + EXTERNAL_SPEED_STEP, 1e-9)
        << "between the marks the rate steps back towards 1";
    // Brings the queue to 25 packets, above the high mark. The rate then climbs past 1 and stops
    // at the upper bound however many calls follow.
    for (int i = 0; i < 20; i++) {
        tq_new_packet(pkt, 1);
        queue_packet(&is->video_packets, pkt);
    }
    for (int i = 0; i < 300; i++)
        adjust_external_clock_speed(is.get());
    EXPECT_NEAR(clock_snapshot(&is->external_clock).rate, EXTERNAL_SPEED_MAX, 1e-9) << "full queues speed it up";
    tq_packet_free(&pkt);
}

namespace {

// Runs the refresh step on a state with a video stream only and with drawing switched off, so the
// tests see the scheduling alone: what leaves the queue, when the next picture is due and how long
// to wait.
struct RefreshFixture : ::testing::Test {
    ScopedTestClock clock;
    StatePtr is = make_test_state();
    // player_settings is global and outlives the fixture. These copies are taken at construction,
    // before SetUp changes the values, and TearDown puts them back.
    int saved_no_display = player_settings.no_display, saved_drop = player_settings.frame_drop_mode;
    int saved_status = player_settings.status_line_mode;
    void SetUp() override
    {
        player_settings.no_display = 1;
        player_settings.status_line_mode = 0;
        player_settings.frame_drop_mode = -1;
        open_fake_streams(is.get(), true, false);
        is->display_mode = SHOW_MODE_VIDEO;
    }
    void TearDown() override
    {
        player_settings.no_display = saved_no_display;
        player_settings.frame_drop_mode = saved_drop;
        player_settings.status_line_mode = saved_status;
    }
    double refresh()
    {
        // Starts at the longest wait between two refreshes. The step lowers it when the next
        // picture is due sooner, as with the 5 ms below.
        double remaining = REFRESH_PERIOD;
        refresh_display_step(is.get(), &remaining);
        return remaining;
    }
    void show_first_picture()
    {
        push_test_picture(is.get(), 0.0, 0.04);
        refresh();
        // A shown picture stays in the queue as the last shown one, and frames_remaining does not
        // count it. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(is->picture_queue.last_shown, 1);
    }
};

} // namespace

TEST_F(RefreshFixture, ShowsEachPictureWhenDueAndWaitsOtherwise)
{
    show_first_picture();
    double shown_at = player_now();
    EXPECT_DOUBLE_EQ(read_clock(&is->video_clock), 0.0);
    push_test_picture(is.get(), 0.04, 0.04);
    ScopedTestClock::advance(0.035);
    double remaining = refresh();
    EXPECT_NEAR(remaining, 0.005, 1e-9) << "the next picture is due 40 ms after the first";
    EXPECT_EQ(frames_remaining(&is->picture_queue), 1);
    // Completes the 40 ms that the first picture is due to stay, 0.035 + 0.005, so the same
    // picture that had to wait is now taken.
    ScopedTestClock::advance(0.005);
    refresh();
    EXPECT_EQ(frames_remaining(&is->picture_queue), 0);
    // The due time moves on by the picture's duration, not to the moment of the refresh, so small
    // delays in calling do not add up.
    EXPECT_NEAR(is->picture_due_time, shown_at + 0.04, 1e-9);
}

TEST_F(RefreshFixture, AStallDoesNotMakeLaterPicturesRush)
{
    show_first_picture();
    push_test_picture(is.get(), 0.04, 0.04);
    // The second picture was due after 40 ms and is now 960 ms late. Adding only 0.04 per picture
    // would leave the schedule far in the past, with every following picture overdue.
    ScopedTestClock::advance(1.0);
    refresh();
    EXPECT_DOUBLE_EQ(is->picture_due_time, player_now()) << "the schedule restarts at the current time";
}

TEST_F(RefreshFixture, DropsALatePictureOnlyWhenAnotherOneFollows)
{
    show_first_picture();
    push_test_picture(is.get(), 0.04, 0.04);
    ScopedTestClock::advance(0.09);
    refresh();
    EXPECT_EQ(is->late_drops, 0) << "the last queued picture is shown however late";
    EXPECT_EQ(frames_remaining(&is->picture_queue), 0);

    // Both pictures are late, but only 0.08 has a successor and may be dropped. 0.12 is then the
    // last one queued and is shown, so the count rises by exactly one.
    push_test_picture(is.get(), 0.08, 0.04);
    push_test_picture(is.get(), 0.12, 0.04);
    ScopedTestClock::advance(0.09);
    refresh();
    EXPECT_EQ(is->late_drops, 1);

    player_settings.frame_drop_mode = 0;
    push_test_picture(is.get(), 0.16, 0.04);
    ScopedTestClock::advance(0.2);
    refresh();
    EXPECT_EQ(is->late_drops, 1) << "-framedrop 0 never drops";
}

TEST_F(RefreshFixture, FrameStepPausesAfterOnePicture)
{
    is->frame_step = 1;
    show_first_picture();
    EXPECT_EQ(is->is_paused, 1);
    push_test_picture(is.get(), 0.04, 0.04);
    // Long enough to make the second picture overdue, so only the pause can keep it in the queue.
    ScopedTestClock::advance(1.0);
    refresh();
    EXPECT_EQ(frames_remaining(&is->picture_queue), 1) << "paused: nothing more is shown";
}

TEST_F(RefreshFixture, SubtitlesOfAnOldSerialExpire)
{
    is->subtitle_stream = &fake_subtitle_stream;
    QueuedFrame *sp = wait_writable_slot(&is->subtitle_frame_queue);
    sp->serial = is->subtitle_packets.serial;
    sp->pts = 0;
    // Measured in milliseconds from pts 0, so the subtitle would last a minute. It cannot run out
    // in the 50 ms of this test, and the serial is left as the only reason for it to go.
    sp->sub.end_display_time = 60000;
    commit_frame(&is->subtitle_frame_queue);
    show_first_picture();
    EXPECT_EQ(frames_remaining(&is->subtitle_frame_queue), 1) << "still on screen";
    // Changes the serial of the subtitle queue alone. The video queue keeps its own, so the next
    // picture is still shown normally.
    flush_packet_queue(&is->subtitle_packets);
    push_test_picture(is.get(), 0.04, 0.04);
    ScopedTestClock::advance(0.05);
    refresh();
    EXPECT_EQ(frames_remaining(&is->subtitle_frame_queue), 0);
}
