// The frame-rate decision of a graph output: copies of each frame and of the previous one
// per mode, the clipping of overlapping frames, the limits, and the duplicate and drop
// counters with their messages.
#include <gtest/gtest.h>

#include <string>

#include "korvex/korvex.h"
#include "korvex/korvex_filter_fps.h"
#include "korvex_filter_fps_fixture.h"
#include "tqutil/common.h"

namespace {

constexpr TQRational TB25 = {1, 25};
constexpr TQRational MS = {1, 1000};

// Restores the global thresholds a case changes.
struct SettingsGuard {
    TranscodeSettings saved = transcode_settings;
    ~SettingsGuard()
    {
        transcode_settings.frame_drop_threshold = saved.frame_drop_threshold;
        transcode_settings.dts_error_threshold = saved.dts_error_threshold;
        transcode_settings.debug_ts = saved.debug_ts;
    }
};

struct DecideCase {
    const char *name;
    int mode;
    int64_t next_pts, frame_number;
    int64_t pts, duration;  // in tb
    TQRational tb;
    float drop_threshold;
    int64_t expect_frames, expect_prev;
    int64_t expect_next_pts;   // next_pts after the decision
    int64_t expect_duration;   // the frame's duration afterwards
    uint64_t expect_dup, expect_drop;
    const char *expect_log;    // substring of some line, or "" for none checked
    int expect_level;
};

const DecideCase decide_cases[] = {
    // 12.5 fps into 25: every frame covers two output slots.
    {"cfr doubles a half-rate frame", FRAME_RATE_MODE_CFR, 0, 0, 0, 80, MS, 0, 2, 0, 0, 1, 1, 0, "*** 1 dup!",
     LOG_LEVEL_VERBOSE},
    // Four periods late: the previous frame fills three slots, this one two.
    {"cfr late frame fills the gap", FRAME_RATE_MODE_CFR, 10, 10, 14, 1, TB25, 0, 5, 3, 10, 1, 4, 0, "*** 4 dup!",
     LOG_LEVEL_VERBOSE},
    {"cfr on time: one copy", FRAME_RATE_MODE_CFR, 10, 10, 10, 1, TB25, 0, 1, 0, 10, 1, 0, 0, "", 0},
    {"cfr early frame dropped", FRAME_RATE_MODE_CFR, 10, 10, 7, 1, TB25, 0, 0, 0, 10, 1, 0, 0, "", 0},
    // 9.5 overlaps next pts 10 by about half a period: clipped, sent once.
    {"cfr clips a slightly early frame", FRAME_RATE_MODE_CFR, 10, 10, 19, 2, TQRational{1, 50}, 0, 1, 0, 10, 1, 0, 0,
     "Clipping frame in rate conversion by 0.49999", LOG_LEVEL_DEBUG},
    {"cfr past duration too large", FRAME_RATE_MODE_CFR, 10, 10, 9, 3, TB25, 0, 2, 0, 10, 1, 1, 0,
     "Past duration 1.000000 too large", LOG_LEVEL_VERBOSE},
    {"cfr drop threshold drops a short frame", FRAME_RATE_MODE_CFR, 10, 10, 10, 1, TB25, 1.5f, 0, 0, 10, 1, 0, 0, "",
     0},
    {"cfr drop threshold spares the first frame", FRAME_RATE_MODE_CFR, 10, 0, 10, 1, TB25, 1.5f, 1, 0, 10, 1, 0, 0, "",
     0},
    {"cfr frame without pts dropped", FRAME_RATE_MODE_CFR, 10, 10, NO_TIMESTAMP, 1, TB25, 0, 0, 0, 10, 1, 0, 0, "", 0},
    {"vfr drops a frame a period early", FRAME_RATE_MODE_VFR, 10, 10, 9, 0, TB25, 0, 0, 0, 10, 0, 0, 0, "", 0},
    {"vfr keeps a frame half a period early", FRAME_RATE_MODE_VFR, 10, 10, 19, 0, TQRational{1, 50}, 0, 1, 0, 10, 0, 0,
     0, "", 0},
    {"vfr never duplicates a late frame", FRAME_RATE_MODE_VFR, 10, 10, 14, 1, TB25, 0, 1, 0, 14, 1, 0, 0, "", 0},
    {"vfr rounds the duration", FRAME_RATE_MODE_VFR, 0, 0, 0, 60, MS, 0, 1, 0, 0, 2, 0, 0, "", 0},
    {"passthrough keeps an early timestamp", FRAME_RATE_MODE_PASSTHROUGH, 10, 10, 5, 1, TB25, 0, 1, 0, 5, 1, 0, 0, "",
     0},
    {"passthrough rounds between ticks upwards", FRAME_RATE_MODE_PASSTHROUGH, 10, 10, 11, 2, TQRational{1, 50}, 0, 1,
     0, 6, 1, 0, 0, "", 0},
    // A first frame at 2 s starts the output at 2 s instead of filling 50 slots.
    {"vscfr skips the initial gap", FRAME_RATE_MODE_VSCFR, 0, 0, 2000, 40, MS, 0, 1, 0, 50, 1, 0, 0,
     "Not duplicating 50 initial frames", LOG_LEVEL_DEBUG},
    {"vscfr acts as cfr after the first frame", FRAME_RATE_MODE_VSCFR, 0, 1, 2000, 40, MS, 0, 51, 49, 0, 1, 50, 0,
     "*** 50 dup!", LOG_LEVEL_VERBOSE},
    // The default limit is 30 × 108000 = 3240000 copies. In single precision
    // delta0 - 0.6 rounds up to delta0 at these sizes.
    {"duplication too large is skipped", FRAME_RATE_MODE_CFR, 0, 1, 4000000, 1, TB25, 0, 0, 4000000, 0, 1, 0, 1,
     "4000000 frame duplication too large, skipping", LOG_LEVEL_ERROR},
    {"duplication below the limit", FRAME_RATE_MODE_CFR, 0, 1, 3000000, 1, TB25, 0, 3000001, 3000000, 0, 1, 3000000,
     0, "*** 3000000 dup!", LOG_LEVEL_VERBOSE},
};

TEST(FrameRateDecide, CopiesPerModeAndPosition)
{
    SettingsGuard guard;
    for (const DecideCase &c : decide_cases) {
        FpsLog log;
        transcode_settings.frame_drop_threshold = c.drop_threshold;
        FrameRateState fps{};
        fps.mode = c.mode;
        fps.next_pts = c.next_pts;
        fps.frame_number = c.frame_number;
        fps.dup_warning = 1000;
        TQFrame *f = fps_timed_frame(c.pts, c.duration, c.tb);
        int64_t nb = -1, nb_prev = -1;
        frame_rate_sync_decide(&fps, nullptr, TB25, 0, f, &nb, &nb_prev);
        EXPECT_EQ(nb, c.expect_frames) << c.name;
        EXPECT_EQ(nb_prev, c.expect_prev) << c.name;
        EXPECT_EQ(fps.next_pts, c.expect_next_pts) << c.name;
        EXPECT_EQ(f->duration, c.expect_duration) << c.name;
        EXPECT_EQ(fps.nb_frames_dup.load(), c.expect_dup) << c.name;
        EXPECT_EQ(fps.nb_frames_drop.load(), c.expect_drop) << c.name;
        EXPECT_EQ(f->time_base.num, 1) << c.name;
        EXPECT_EQ(f->time_base.den, 25) << c.name;
        if (*c.expect_log) {
            EXPECT_EQ(log.count(c.expect_log, c.expect_level), 1) << c.name << "\n" << log.all();
        }
        tq_frame_free(&f);
        transcode_settings.frame_drop_threshold = 0;
    }
}

TEST(FrameRateDecide, PositionUsesOffsetAndSubTickPrecision)
{
    SettingsGuard guard;
    FpsLog log;
    transcode_settings.debug_ts = 1;
    FrameRateState fps{};
    fps.mode = FRAME_RATE_MODE_PASSTHROUGH;
    // 2 s minus an offset of 1 s at 25 fps: tick 25.
    TQFrame *f = fps_timed_frame(2000, 40, MS);
    int64_t nb, nb_prev;
    frame_rate_sync_decide(&fps, nullptr, TB25, 1000000, f, &nb, &nb_prev);
    EXPECT_EQ(f->pts, 25);
    EXPECT_EQ(fps.next_pts, 25);
    EXPECT_EQ(log.count("filter -> pts:25 pts_time:1 exact:25.000000 time_base:1/25", LOG_LEVEL_INFO), 1)
        << log.all();

    // 1001 ms at 25 fps is tick 25.025: the frame's pts is rounded to 25, the exact
    // position keeps the fraction.
    log.clear();
    tq_frame_free(&f);
    f = fps_timed_frame(1001, 40, MS);
    frame_rate_sync_decide(&fps, nullptr, TB25, 0, f, &nb, &nb_prev);
    EXPECT_EQ(f->pts, 25);
    EXPECT_EQ(log.count("exact:25.025", LOG_LEVEL_INFO), 1) << log.all();
    tq_frame_free(&f);
}

// A frame that was held back (no slot yet) and then fills slots is not a duplicate; one
// that never gets a slot is counted as dropped when the next decision passes it over.
TEST(FrameRateDecide, HeldBackFramesAreDroppedOrUsed)
{
    struct Step {
        int64_t pts;
        int key;
        int64_t expect_frames, expect_prev;
        uint64_t expect_dup, expect_drop;
        int expect_last_dropped, expect_dropped_key;
    };
    struct SeqCase {
        const char *name;
        Step steps[3];
        int nb_steps;
    };
    const SeqCase cases[] = {
        // 8 comes too early for slot 11 and is held back; 13 comes two late: 8 fills
        // one slot, 13 two, so one duplicate. The held key flag waits for the sender.
        {"held frame fills a slot", {{8, 1, 0, 0, 0, 0, 1, 1}, {13, 0, 3, 1, 1, 0, 0, 1}}, 2},
        // 8 is held back; 11 takes the slot: 8 never shows and counts as dropped.
        {"held frame passed over", {{8, 0, 0, 0, 0, 0, 1, 0}, {11, 0, 1, 0, 0, 1, 0, 0}}, 2},
    };
    for (const SeqCase &c : cases) {
        FpsLog log;
        FrameRateState fps{};
        fps.mode = FRAME_RATE_MODE_CFR;
        fps.next_pts = 11;
        fps.frame_number = 5;
        fps.dup_warning = 1000;
        for (int i = 0; i < c.nb_steps; i++) {
            const Step &s = c.steps[i];
            TQFrame *f = fps_timed_frame(s.pts, 1, TB25, s.key);
            int64_t nb, nb_prev;
            frame_rate_sync_decide(&fps, nullptr, TB25, 0, f, &nb, &nb_prev);
            EXPECT_EQ(nb, s.expect_frames) << c.name << " step " << i;
            EXPECT_EQ(nb_prev, s.expect_prev) << c.name << " step " << i;
            EXPECT_EQ(fps.nb_frames_dup.load(), s.expect_dup) << c.name << " step " << i;
            EXPECT_EQ(fps.nb_frames_drop.load(), s.expect_drop) << c.name << " step " << i;
            EXPECT_EQ(fps.last_dropped, s.expect_last_dropped) << c.name << " step " << i;
            EXPECT_EQ(fps.dropped_keyframe, s.expect_dropped_key) << c.name << " step " << i;
            // What the sending loop does with the copies.
            fps.frame_number += nb;
            fps.next_pts += nb;
            tq_frame_free(&f);
        }
        if (fps.nb_frames_drop.load()) {
            EXPECT_EQ(log.count("*** dropping frame 5 at ts", LOG_LEVEL_VERBOSE), 1) << c.name << "\n" << log.all();
        }
    }
}

TEST(FrameRateDecide, EndRepeatsTheMedianOfRecentDecisions)
{
    struct EndCase {
        const char *name;
        int64_t hist[3];
        int last_dropped;
        int64_t expect;
        uint64_t expect_dup, expect_drop;
    };
    const EndCase cases[] = {
        // The last frame was sent already: showing it again is a duplicate.
        {"median of three", {2, 0, 1}, 0, 1, 1, 0},
        {"two zeros", {0, 3, 0}, 0, 0, 0, 0},
        // The held-back last frame never gets a slot: one drop, counted once.
        {"held last frame dropped once", {0, 0, 0}, 1, 0, 0, 1},
        // The held-back last frame gets its first slot: no duplicate.
        {"held last frame shown", {1, 1, 0}, 1, 1, 0, 0},
    };
    for (const EndCase &c : cases) {
        FpsLog log;
        FrameRateState fps{};
        fps.mode = FRAME_RATE_MODE_CFR;
        fps.dup_warning = 1000;
        fps.frame_number = 7;
        for (int i = 0; i < 3; i++)
            fps.frames_prev_hist[i] = c.hist[i];
        fps.last_dropped = c.last_dropped;
        int64_t nb = -1, nb_prev = -1;
        frame_rate_sync_decide(&fps, nullptr, TB25, 0, nullptr, &nb, &nb_prev);
        EXPECT_EQ(nb, c.expect) << c.name;
        EXPECT_EQ(nb_prev, c.expect) << c.name;
        EXPECT_EQ(fps.nb_frames_drop.load(), c.expect_drop) << c.name;
        EXPECT_EQ(fps.nb_frames_dup.load(), c.expect_dup) << c.name;
        EXPECT_EQ(fps.frames_prev_hist[0], c.expect) << c.name;
        EXPECT_EQ(fps.frames_prev_hist[1], c.hist[0]) << c.name;
        EXPECT_EQ(fps.last_dropped, 0) << c.name;
        EXPECT_EQ(log.count("*** dropping frame"), (int)c.expect_drop) << c.name;
    }
}

// A long 12.5 → 25 fps stream duplicates every frame once; the warning comes once past
// each power of ten from 1000 on.
TEST(FrameRateDecide, DuplicateWarningsOncePerThreshold)
{
    FpsLog log;
    FrameRateState fps{};
    fps.mode = FRAME_RATE_MODE_CFR;
    fps.dup_warning = 1000;
    const int64_t frames = 100010;
    for (int64_t i = 0; i < frames; i++) {
        TQFrame *f = fps_timed_frame(2 * i, 2, TB25);
        int64_t nb, nb_prev;
        frame_rate_sync_decide(&fps, nullptr, TB25, 0, f, &nb, &nb_prev);
        ASSERT_EQ(nb, 2) << i;
        fps.frame_number += nb;
        fps.next_pts += nb;
        tq_frame_free(&f);
    }
    EXPECT_EQ(fps.nb_frames_dup.load(), (uint64_t)frames);
    EXPECT_EQ(fps.nb_frames_drop.load(), 0u);
    EXPECT_EQ(log.count("More than ", LOG_LEVEL_WARNING), 3);
    EXPECT_EQ(log.count("More than 1000 frames duplicated", LOG_LEVEL_WARNING), 1);
    EXPECT_EQ(log.count("More than 10000 frames duplicated", LOG_LEVEL_WARNING), 1);
    EXPECT_EQ(log.count("More than 100000 frames duplicated", LOG_LEVEL_WARNING), 1);
    EXPECT_EQ(fps.dup_warning, 1000000u);
}

}  // namespace
