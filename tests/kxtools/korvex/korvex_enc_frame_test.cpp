// Per-frame decisions of the encoder that need no running graph: forced key frames, the
// -t cut and frames the encoder refuses.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "korvex/korvex_enc_internal.h"
#include "korvex_enc_support.h"
#include "korvex_test_support.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/log.h"

namespace {

// The order matters: the parsed expression refers to variables by position, so it has to match the
// KF_VAR_ slots of expression_values. nullptr ends the list.
const char *const keyframe_var_names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

// Every line, trace level included (the usual capture stops at debug).
struct TraceCapture : ScopedLogRecorder {
    TraceCapture() : ScopedLogRecorder(INT_MAX) {}
};

// Which of frames 0..count-1 (one per second, key flag on keys) are forced.
std::vector<int> forced_frames(OutputStream *ost, int count, const std::vector<int> &keys = {},
                               const std::vector<int> &scene_changes = {})
{
    // Forcing state builds up in ost->keyframes from call to call, so each scenario needs a fresh
    // fixture and frames in rising order.
    std::vector<int> forced;
    for (int i = 0; i < count; i++) {
        TQFrame *f = tq_frame_alloc();
        f->pts = 100 + i;  // the first frame is the reference, whatever its timestamp
        f->time_base = {1, 1};
        for (int k : keys)
            if (k == i)
                f->flags |= TQ_FRAME_FLAG_KEY;
        for (int s : scene_changes)
            if (s == i)
                tq_dict_set(&f->metadata, "ltqfi.scd.time", "1", 0);
        if (encoder_keyframe_forced(ost, f))
            forced.push_back(i);
        tq_frame_free(&f);
    }
    return forced;
}

TEST(EncoderKeyframes, ForcingModes)
{
    {
        EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
        KeyframeForcing *kf = &fx.ost->keyframes;
        // Listed times are absolute microseconds, not offsets from the first frame. With frames at
        // 100 to 105 s, frame 4 meets the second entry exactly, and frame 5 finds the list used
        // up, which is why next_time_index ends at 2.
        kf->times = (int64_t *)tq_malloc_array(2, sizeof(int64_t));
        kf->times[0] = 101500000;  // 101.5 s: reached by the frame at 102 s
        kf->times[1] = 104000000;
        kf->nb_times = 2;
        EXPECT_EQ(forced_frames(fx.ost, 6), (std::vector<int>{2, 4})) << "listed times";
        EXPECT_EQ(kf->next_time_index, 2);
    }
    {
        EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
        fx.ost->keyframes.mode = KF_FORCE_SOURCE;
        EXPECT_EQ(forced_frames(fx.ost, 5, {0, 3}), (std::vector<int>{0, 3})) << "source key frames";
    }
    {
        EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
        fx.ost->keyframes.mode = KF_FORCE_SCD_METADATA;
        // Frame 0 carries the key flag as well, to show that this mode looks at the metadata and
        // ignores source key frames.
        EXPECT_EQ(forced_frames(fx.ost, 5, {0}, {1, 4}), (std::vector<int>{1, 4})) << "scene changes";
    }
    {
        EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
        EXPECT_TRUE(forced_frames(fx.ost, 3, {0, 1, 2}).empty()) << "nothing configured forces nothing";
    }
}

TEST(EncoderKeyframes, ExpressionEveryTwoSeconds)
{
    EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
    KeyframeForcing *kf = &fx.ost->keyframes;
    // With t counted from the first frame, t=0 meets 0*2 and is forced, t=1 is below 1*2, t=2
    // meets it, t=3 is below 2*2, t=4 meets it and t=5 is below 3*2. That gives frames 0, 2 and 4.
    ASSERT_EQ(tq_expr_parse(&kf->expression, "gte(t,n_forced*2)", keyframe_var_names, nullptr, nullptr, nullptr,
                            nullptr, 0, nullptr),
              0);
    TraceCapture cap;
    EXPECT_EQ(forced_frames(fx.ost, 6), (std::vector<int>{0, 2, 4}));
    const double *v = kf->expression_values;
    // n counts every frame seen and n_forced just the forced ones. Both move on after the
    // evaluation, as the logged n:0 for the first frame shows.
    EXPECT_EQ(v[KF_VAR_N], 6);
    EXPECT_EQ(v[KF_VAR_N_FORCED], 3);
    EXPECT_EQ(v[KF_VAR_PREV_FORCED_N], 4);
    EXPECT_EQ(v[KF_VAR_PREV_FORCED_T], 4);
    std::string log = cap.text();
    // The prev_forced values are nan until a frame has been forced, so an expression using them
    // has to cope with nan on the first frame.
    EXPECT_NE(log.find("force_key_frame: n:0.000000 n_forced:0.000000 prev_forced_n:nan t:0.000000 "
                       "prev_forced_t:nan -> res:1.000000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("force_key_frame: n:3.000000 n_forced:2.000000 prev_forced_n:2.000000 t:3.000000 "
                       "prev_forced_t:2.000000 -> res:0.000000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Forced keyframe at time 4.000000\n"), std::string::npos) << log;
}

TEST(EncoderEncodeFrame, RecordingTimeEndsBeforeCounting)
{
    EncFixture fx(TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    fx.of->recording_time = 1000000;
    // The limit is in microseconds and exclusive: 48000 samples at 48000 Hz is 1 s, so a frame
    // starting right on the limit is already outside.
    TQFrame *f = enc_audio_frame(48000, 1024, 48000, 1);  // exactly at 1 s
    ASSERT_EQ(encoder_open(fx.ost, f), 0);
    TQPacket *pkt = tq_packet_alloc();
    // End of file comes back before the counters are touched; counting first would report a frame
    // that was never encoded.
    EXPECT_EQ(encoder_encode_frame(fx.ost, f, pkt), ERRTAG_EOF);
    EXPECT_EQ(fx.enc()->frames_encoded, 0u);
    EXPECT_EQ(fx.enc()->samples_encoded, 0u);
    tq_packet_free(&pkt);
    tq_frame_free(&f);
}

TEST(EncoderEncodeFrame, ChannelCountChangeIsDropped)
{
    EncFixture fx(TQMEDIA_TYPE_AUDIO, "enctest_audio");
    TQFrame *first = enc_audio_frame(0, 160, 8000, 1);
    TQFrame *stereo = enc_audio_frame(160, 160, 8000, 2);
    ASSERT_EQ(encoder_open(fx.ost, first), 0);
    TQPacket *pkt = tq_packet_alloc();
    MuxLogCapture cap;
    // The encoder was opened for mono, so the stereo frame is dropped. The return value is 0
    // because a drop is no error; only the log and the unchanged counter reveal it.
    EXPECT_EQ(encoder_encode_frame(fx.ost, stereo, pkt), 0);
    EXPECT_NE(cap.str().find("Audio channel count changed and encoder does not support parameter changes\n"),
              std::string::npos);
    EXPECT_EQ(fx.enc()->frames_encoded, 0u);
    tq_packet_free(&pkt);
    tq_frame_free(&stereo);
    tq_frame_free(&first);
}

TEST(EncoderEncodeFrame, SubtitleWithoutTimestamp)
{
    for (int xerror : {0, 1}) {
        EncFixture fx(TQMEDIA_TYPE_SUBTITLE, "subrip");
        ASSERT_EQ(encoder_open(fx.ost, nullptr), 0);
        TQFrame *f = enc_subtitle_frame(NO_TIMESTAMP, 0, 1000, {"hello"});
        // runtime_settings is shared by the whole program, so the old value is put back below.
        // Between the change and the restore there are only EXPECT checks, since a failing ASSERT
        // would return early and leave xerror set for later tests.
        int saved = runtime_settings.xerror;
        runtime_settings.xerror = xerror;
        TQPacket *pkt = tq_packet_alloc();
        MuxLogCapture cap;
        // The same missing timestamp is logged in both passes, but it becomes an error only when
        // xerror is set; otherwise the frame is skipped.
        EXPECT_EQ(encoder_encode_frame(fx.ost, f, pkt), xerror ? TQERROR(EINVAL) : 0);
        EXPECT_NE(cap.str().find("Subtitle packets must have a pts\n"), std::string::npos);
        EXPECT_EQ(encoder_encode_frame(fx.ost, nullptr, pkt), 0) << "flushing a subtitle encoder does nothing";
        runtime_settings.xerror = saved;
        tq_packet_free(&pkt);
        tq_frame_free(&f);
    }
}

} // namespace
