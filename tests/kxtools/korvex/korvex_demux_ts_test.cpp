// Timestamp repair of demuxed packets, and read-rate pacing with an injected clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "korvex_demux_fixture.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"

#include "tqcodec/packet.h"
#include "tqutil/common.h"

namespace {

constexpr int64_t NOPTS = NO_TIMESTAMP;
constexpr TQRational tb90k = {1, 90000};
constexpr TQRational tb_ms = {1, 1000};
constexpr TQRational tb_us = {1, 1000000};

// Facts for a plain video stream. Fields not set here are zero, so a test adds only the rates,
// delays or sizes it is about. The id shows up as "stream id=7" in the expected messages, and the
// default of 64 bits means a counter that does not wrap.
DemuxStreamFacts video_facts(TQRational tb, int wrap_bits = 64)
{
    DemuxStreamFacts f{};
    f.media_type = TQMEDIA_TYPE_VIDEO;
    f.id = 7;
    f.time_base = tb;
    f.wrap_bits = wrap_bits;
    f.fields_per_frame = 2;
    return f;
}

// Packets carry timing only, no data. The time base has to match the one in the facts, except
// where a test checks that the repair sets it.
TQPacket make_packet(int64_t pts, int64_t dts, TQRational tb, int64_t duration = 0)
{
    TQPacket p{};
    p.pts = pts;
    p.dts = dts;
    p.duration = duration;
    p.time_base = tb;
    p.pos = -1;
    return p;
}

// The correction subtracts 2^wrap_bits from both timestamps when dts lies far above the start of
// the file. In the first case 2^33 - 9000 becomes -9000, and the done flag stays 0 so that the
// next packet is tested too. An ordinary dts sets the flag, which ends the testing for that
// stream.
TEST(DemuxTimestampRepair, WrapCorrectionOncePerStreamAndRetestedAfterAWrap)
{
    const int64_t w33 = INT64_C(1) << 33;
    struct Case {
        const char *name;
        int wrap_bits;
        int64_t start_us;
        int64_t dts_in;
        int64_t dts_out;
        int done_after;
    } cases[] = {
        {"wrapped 33-bit dts comes back below start", 33, 0, w33 - 9000, -9000, 0},
        {"ordinary dts is tested once", 33, 0, 3000, 3000, 1},
        {"no effective start time: nothing tested", 33, NOPTS, w33 - 9000, w33 - 9000, 0},
        {"64-bit counter never wraps", 64, 0, INT64_MAX - 1, INT64_MAX - 1, 0},
        {"63-bit counter is left alone", 63, 0, INT64_MAX - 5, INT64_MAX - 5, 0},
        {"start plus the wrap overflows: no correction", 62, INT64_C(1) << 62, INT64_MAX, INT64_MAX, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputFileFixture fx;
        fx.f->start_time_effective = c.start_us;
        // The overflow case needs a start of 2^62 ticks, so it uses microseconds, where the start
        // time converts one to one. Start plus wrap is then 2^63, one more than int64_t holds. In
        // 1/90000 the start would shrink and nothing would overflow.
        const TQRational tb = c.wrap_bits == 62 ? tb_us : tb90k;
        DemuxStreamFacts facts = video_facts(tb, c.wrap_bits);
        TQPacket p = make_packet(c.dts_in, c.dts_in, tb);
        ts_wrap_correct(fx.f, fx.ist(), facts, &p);
        EXPECT_EQ(p.dts, c.dts_out);
        // pts and dts go in equal, so one expected value serves for both.
        EXPECT_EQ(p.pts, c.dts_out);
        EXPECT_EQ(fx.ist()->wrap_correction_done, c.done_after);
    }
}

TEST(DemuxTimestampRepair, WrapCorrectionTestsTheNextPacketAgainAfterCorrecting)
{
    const int64_t w33 = INT64_C(1) << 33;
    InputFileFixture fx;
    fx.f->start_time_effective = 0;
    DemuxStreamFacts facts = video_facts(tb90k, 33);
    // pts is 3000 ticks ahead of dts here, and the distance must survive: both lose 2^33 and come
    // out as -6000 and -9000.
    TQPacket a = make_packet(w33 - 6000, w33 - 9000, tb90k);
    ts_wrap_correct(fx.f, fx.ist(), facts, &a);
    EXPECT_EQ(a.dts, -9000);
    EXPECT_EQ(a.pts, -6000);
    // Corrected as well, because the first correction left the done flag at 0.
    TQPacket b = make_packet(w33 - 3000, w33 - 3000, tb90k);
    ts_wrap_correct(fx.f, fx.ist(), facts, &b);
    EXPECT_EQ(b.dts, -3000);
    // Same value as the packet before, but with the flag set it passes through unchanged.
    TQPacket c = make_packet(w33 - 3000, w33 - 3000, tb90k);
    fx.ist()->wrap_correction_done = 1;  // once it held, later packets are not touched
    ts_wrap_correct(fx.f, fx.ist(), facts, &c);
    EXPECT_EQ(c.dts, w33 - 3000);
}

// In the first case 1000000 us is 1000 ticks, so pts is (500 + 1000) * 2 = 3000 and dts (400 +
// 1000) * 2 = 2800; scaling first would give 2000 and 1800. Halving 3 and -3 gives 1 and -1, not
// -2. Each timestamp is checked by itself: one that leaves the range becomes absent with one
// warning, while the other is still shifted.
TEST(DemuxTimestampRepair, OffsetIsAddedBeforeScalingAndOverflowDropsTheTimestamp)
{
    struct Case {
        const char *name;
        int64_t ts_offset_us;
        double scale;
        int64_t pts_in, dts_in, pts_out, dts_out;
        int warnings;
    } cases[] = {
        {"offset then scale", 1000000, 2.0, 500, 400, 3000, 2800, 0},
        {"absent pts stays absent", 0, 1.0, NOPTS, 400, NOPTS, 400, 0},
        {"scaled result truncates toward zero", 0, 0.5, 3, -3, 1, -1, 0},
        {"offset overflow drops only that timestamp", 1000000, 1.0, INT64_MAX - 10, 5, NOPTS, 1005, 1},
        {"negative offset below the range", -1000000, 1.0, 0, INT64_MIN + 10, -1000, NOPTS, 1},
        {"scale out of range drops both", 0, 1e300, 10, -10, NOPTS, NOPTS, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DemuxLogCapture log;
        InputFileFixture fx;
        fx.f->ts_offset = c.ts_offset_us;
        fx.ist()->ts_scale = c.scale;
        TQPacket p = make_packet(c.pts_in, c.dts_in, tb_ms);
        ts_apply_offset_and_scale(fx.f, fx.ist(), &p);
        EXPECT_EQ(p.pts, c.pts_out);
        EXPECT_EQ(p.dts, c.dts_out);
        EXPECT_EQ(log.count("out of range"), c.warnings);
    }
}

TEST(DemuxTimestampRepair, LoopShiftMovesTimestampsAndTracksThePassRange)
{
    for (int have_audio_dec : {0, 1}) {
        SCOPED_TRACE(have_audio_dec);
        InputFileFixture fx;
        // Five seconds in a time base of one second, as if one pass had already been read. The
        // shift has to convert this to the packet's milliseconds: 100 becomes 5100.
        fx.f->duration = {5, {1, 1}};
        fx.f->have_audio_dec = have_audio_dec;
        TQPacket a = make_packet(100, 90, tb_ms, 40);
        ts_apply_loop_shift(fx.f, &a);
        EXPECT_EQ(a.pts, 5100);
        EXPECT_EQ(a.dts, 5090);
        // An absent dts stays absent instead of turning into a number near the shift.
        TQPacket b = make_packet(50, NOPTS, tb_ms, 40);
        ts_apply_loop_shift(fx.f, &b);
        EXPECT_EQ(b.dts, NOPTS);
        // audio decoders report the pass end themselves, so packet durations do not count
        EXPECT_EQ(fx.f->max_pts.ts, have_audio_dec ? 5100 : 5140);
        EXPECT_EQ(fx.f->max_pts.tb.den, 1000);
        EXPECT_EQ(fx.f->min_pts.ts, 5050);
    }
}

// One packet checked against what is known of its stream and file. Times ending in _us are
// microseconds, the dts and pts fields are ticks of 1/90000.
struct DiscontCase {
    const char *name;
    int format_discont;
    int copyts;
    int wrap_bits;
    int64_t next_dts_us;  // stream prediction before the packet
    // Latest timestamp of the file from whichever stream; it serves as the reference when the
    // stream has no prediction of its own yet.
    int64_t last_ts_us;
    int64_t dts_in;       // 1/90000; pts = dts + 3600
    int64_t dts_out;
    int64_t pts_out;
    // The correction the file carries afterwards; it is added to later packets too. 0 means no
    // jump was removed.
    int64_t offset_after_us;
    const char *log;      // expected message part, or null
};

// In the first case 1800000 ticks are 20 s against a prediction of 1 s. The difference of 19 s is
// taken off, dts becomes 90000 and pts stays 3600 ticks ahead. 180000 ticks are 2 s, only 1 s
// ahead, and are kept. In a continuous format nothing is shifted: a dts is either plausible and
// kept, or dropped together with its pts.
TEST(DemuxTimestampRepair, DiscontinuityHandlingTable)
{
    const int64_t before_wrap_us = 95443700000;  // just below 2^33 ticks of 1/90000
    // The packet after the wrap has dts 900, which is 10000 us. Lifting it to the prediction takes
    // the prediction less those 10000 us.
    const int64_t unwrap = before_wrap_us - 10000;
    // Microseconds to 1/90000 ticks is a factor of 9/100, and it divides evenly here: 95443690000
    // us are 8589932100 ticks.
    const int64_t unwrap_ticks = unwrap * 9 / 100;
    // 31 hours in ticks, 10044000000, the number that also appears in the expected message.
    const int64_t h31 = INT64_C(31) * 3600 * 90000;
    DiscontCase cases[] = {
        {"jump over 10 s is removed in a discontinuous format", 1, 0, 33, 1000000, NOPTS, 1800000, 90000, 93600,
         -19000000, "timestamp discontinuity (stream id=7): 19000000, new offset= -19000000"},
        {"small jump is kept", 1, 0, 33, 1000000, NOPTS, 180000, 180000, 183600, 0, nullptr},
        {"backwards step of more than 0.1 s is removed", 1, 0, 33, 1000000, NOPTS, 45000, 90000, 93600, 500000,
         "timestamp discontinuity"},
        {"copyts keeps a plain jump", 1, 1, 33, 1000000, NOPTS, 1800000, 1800000, 1803600, 0, nullptr},
        {"copyts still removes a wrap of a short counter", 1, 1, 33, before_wrap_us, NOPTS, 900,
         900 + unwrap_ticks, 4500 + unwrap_ticks, unwrap, "timestamp discontinuity"},
        {"20 s jump is fine in a continuous format", 0, 0, 64, 1000000, NOPTS, 1800000, 1800000, 1803600, 0,
         nullptr},
        {"31 h off the prediction drops dts and pts", 0, 0, 64, 1000000, NOPTS, h31, NOPTS, NOPTS, 0,
         "DTS 10044000000, next:1000000 st:0 invalid dropping"},
        {"first packet of a stream against the other streams", 1, 0, 33, NOPTS, 1000000, 1800000, 90000, 93600,
         -19000000, "Inter stream timestamp discontinuity 19000000"},
        {"copyts skips the inter-stream check", 1, 1, 33, NOPTS, 1000000, 1800000, 1800000, 1803600, 0, nullptr},
    };
    for (const DiscontCase &c : cases) {
        SCOPED_TRACE(c.name);
        DemuxLogCapture log;
        InputFileFixture fx;
        TranscodeSettings s;
        s.copyts = c.copyts;
        fx.f->last_ts = c.last_ts_us;
        fx.ist()->next_dts = c.next_dts_us;
        // The current dts is set 40 ms before the prediction, one frame at 25 fps. A stream
        // without a prediction gets 0, since subtracting from the absent marker would give a
        // meaningless time.
        fx.ist()->dts = c.next_dts_us == NOPTS ? 0 : c.next_dts_us - 40000;
        DemuxStreamFacts facts = video_facts(tb90k, c.wrap_bits);
        TQPacket p = make_packet(c.dts_in + 3600, c.dts_in, tb90k);
        ts_fix_discontinuity(fx.f, fx.ist(), facts, c.format_discont, s, &p);
        EXPECT_EQ(p.dts, c.dts_out);
        EXPECT_EQ(p.pts, c.pts_out);
        EXPECT_EQ(fx.f->ts_offset_discont, c.offset_after_us);
        const int expected = c.log ? 1 : 0;
        // A case with a message wants it exactly once; a case without one wants the log to be
        // empty.
        EXPECT_EQ(c.log ? log.count(c.log) : (int)log.lines.size(), expected) << log.all();
    }
}

// The correction belongs to the file, not to the stream. Once stream 0 has removed 19 s, the
// packet of stream 1 at 1803600 ticks, or 20.04 s, comes out at 1.04 s. That meets its prediction
// exactly, so the offset does not change again.
TEST(DemuxTimestampRepair, RemovedJumpStaysRemovedForLaterPacketsOfTheFile)
{
    DemuxLogCapture log;
    InputFileFixture fx(2);
    TranscodeSettings s;
    DemuxStreamFacts facts = video_facts(tb90k, 33);
    fx.ist(0)->next_dts = 1000000;
    TQPacket a = make_packet(1800000, 1800000, tb90k);
    ts_fix_discontinuity(fx.f, fx.ist(0), facts, 1, s, &a);
    ASSERT_EQ(a.dts, 90000);
    // The file's reference holds the repaired time, 1 s, and not the 20 s that were read.
    EXPECT_EQ(fx.f->last_ts, 1000000);
    // another stream of the same file gets the same correction without a new jump
    fx.ist(1)->next_dts = 1040000;
    TQPacket b = make_packet(1803600, 1803600, tb90k);
    ts_fix_discontinuity(fx.f, fx.ist(1), facts, 1, s, &b);
    EXPECT_EQ(b.dts, 93600);
    EXPECT_EQ(fx.f->ts_offset_discont, -19000000);
}

TEST(DemuxTimestampRepair, DiscontinuityCheckIgnoresOtherMediaTypes)
{
    InputFileFixture fx;
    TranscodeSettings s;
    DemuxStreamFacts facts = video_facts(tb90k, 33);
    // The same 19 s jump would be removed from a video stream. For subtitles the packet keeps its
    // time and the file's last timestamp stays unset, so it does not become a reference for other
    // streams.
    facts.media_type = TQMEDIA_TYPE_SUBTITLE;
    fx.ist()->next_dts = 1000000;
    TQPacket p = make_packet(1800000, 1800000, tb90k);
    ts_fix_discontinuity(fx.f, fx.ist(), facts, 1, s, &p);
    EXPECT_EQ(p.dts, 1800000);
    EXPECT_EQ(fx.f->last_ts, NOPTS);
}

// first_dts comes from the first pts less the reorder delay, not from the packet's dts: at 25 fps
// a delay of 2 frames is 80 ms, so pts 80 gives 0. With dts 1000 and no pts it stays 0 while dts
// itself becomes 1000000. The step to next_dts depends on the media type and on which rates are
// known.
TEST(DemuxTimestampRepair, DtsPredictionTable)
{
    struct Case {
        const char *name;
        int media_type;
        int64_t pts, dts, duration;  // 1/1000
        int video_delay;
        TQRational avg_rate, codec_rate, forced_rate;
        int frame_size, sample_rate, fields;
        int64_t first_dts, dts_out, next_dts;
    } cases[] = {
        {"first video dts backs off by the reorder delay", TQMEDIA_TYPE_VIDEO, 80, NOPTS, 40, 2, {25, 1}, {0, 1},
         {0, 0}, 0, 0, 2, 0, 0, 40000},
        {"reorder delay at 29.97 truncates", TQMEDIA_TYPE_VIDEO, NOPTS, NOPTS, 0, 1, {30000, 1001}, {0, 1},
         {0, 0}, 0, 0, 2, -33366, -33366, -33366},
        {"video without duration advances by two fields", TQMEDIA_TYPE_VIDEO, NOPTS, 1000, 0, 0, {0, 1}, {25, 1},
         {0, 0}, 0, 0, 2, 0, 1000000, 1040000},
        {"field-coded frame with a repeated field", TQMEDIA_TYPE_VIDEO, NOPTS, 1000, 0, 0, {0, 1}, {25, 1},
         {0, 0}, 0, 0, 3, 0, 1000000, 1060000},
        {"forced rate goes to the next tick", TQMEDIA_TYPE_VIDEO, NOPTS, 10, 40, 0, {0, 1}, {0, 1}, {25, 1}, 0, 0,
         2, 0, 10000, 40000},
        {"forced rate from past a tick", TQMEDIA_TYPE_VIDEO, NOPTS, 50, 40, 0, {0, 1}, {0, 1}, {25, 1}, 0, 0, 2, 0,
         50000, 80000},
        {"audio advances by its frame size", TQMEDIA_TYPE_AUDIO, 0, 0, 20, 0, {0, 1}, {0, 1}, {0, 0}, 1024, 48000,
         2, 0, 0, 21333},
        {"audio without a rate uses the duration", TQMEDIA_TYPE_AUDIO, 0, 0, 20, 0, {0, 1}, {0, 1}, {0, 0}, 1024,
         0, 2, 0, 0, 20000},
        {"subtitles do not advance", TQMEDIA_TYPE_SUBTITLE, 500, 500, 2000, 0, {0, 1}, {0, 1}, {0, 0}, 0, 0, 2,
         500000, 500000, 500000},
    };
    // Two fields at 25 fps advance 40000 us and three advance 60000. A forced rate moves to the
    // next point of its own 40000 us grid, so 10000 leads to 40000 and 50000 to 80000. Audio
    // prefers its frame size, 1024 / 48000 s or 21333 us, to the 20 ms packet duration, and falls
    // back to the duration when the sample rate is 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputFileFixture fx;
        InputStream *ist = fx.ist();
        ist->framerate = c.forced_rate;
        DemuxStreamFacts facts = video_facts(tb_ms);
        facts.media_type = c.media_type;
        facts.video_delay = c.video_delay;
        facts.avg_frame_rate = c.avg_rate;
        facts.codec_framerate = c.codec_rate;
        facts.frame_size = c.frame_size;
        facts.sample_rate = c.sample_rate;
        facts.fields_per_frame = c.fields;
        TQPacket p = make_packet(c.pts, c.dts, tb_ms, c.duration);
        ts_predict_dts(ist, facts, &p);
        EXPECT_EQ(ist->first_dts, c.first_dts);
        EXPECT_EQ(ist->dts, c.dts_out);
        EXPECT_EQ(ist->next_dts, c.next_dts);
        EXPECT_EQ(ist->saw_first_ts, 1);
    }
}

// A packet without timestamps takes over the prediction as its dts, 21333, and moves it on by
// another 21333 to 42666. first_dts is set by the first packet alone and stays 0.
TEST(DemuxTimestampRepair, PredictionCarriesOverPacketsWithoutDts)
{
    InputFileFixture fx;
    DemuxStreamFacts facts = video_facts(tb_ms);
    facts.media_type = TQMEDIA_TYPE_AUDIO;
    facts.frame_size = 1024;
    facts.sample_rate = 48000;
    TQPacket a = make_packet(0, 0, tb_ms, 21);
    ts_predict_dts(fx.ist(), facts, &a);
    TQPacket b = make_packet(NOPTS, NOPTS, tb_ms, 21);
    ts_predict_dts(fx.ist(), facts, &b);
    EXPECT_EQ(fx.ist()->dts, 21333);
    EXPECT_EQ(fx.ist()->next_dts, 42666);
    EXPECT_EQ(fx.ist()->first_dts, 0);
}

TEST(DemuxTimestampRepair, FullFixupSetsTheStreamTimeBaseAndChainsTheSteps)
{
    InputFileFixture fx;
    TranscodeSettings s;
    fx.f->ts_offset = 2000000;  // -itsoffset 2
    fx.f->duration = {1, {1, 1}};  // second pass of a one-second file
    DemuxStreamFacts facts = video_facts(tb_ms);
    // The packet arrives with an unset time base of 0/1. It has to be replaced by the stream's
    // before the offsets are converted to ticks.
    TQPacket p = make_packet(40, 40, {0, 1}, 40);
    ts_fixup_packet(fx.f, fx.ist(), facts, 0, s, &p);
    EXPECT_EQ(p.time_base.den, 1000);
    // 40 from the file, 2000 from the input offset and 1000 from the finished pass. The prediction
    // runs on the repaired value, so next_dts is 3040 + 40 ms.
    EXPECT_EQ(p.pts, 3040);
    EXPECT_EQ(fx.ist()->dts, 3040000);
    EXPECT_EQ(fx.ist()->next_dts, 3080000);
}

// The end is inclusive: a dts equal to the limit counts as reached. Without copyts the limit is
// the recording time alone, 1 s. With copyts timestamps are not rebased, so -ss and the file start
// are added: 1 + 2 + 0.5 = 3.5 s. start_at_zero leaves the 0.5 out, giving 3 s.
TEST(DemuxRecordingTime, StreamCopyEndComparesWithTheReferenceStart)
{
    struct Case {
        const char *name;
        int copyts, start_at_zero;
        int64_t dts, expect_reached;
    } cases[] = {
        {"before the end", 0, 0, 999999, 0},
        {"at the end", 0, 0, 1000000, 1},
        {"copyts shifts by -ss and the file start", 1, 0, 3499999, 0},
        {"copyts end reached", 1, 0, 3500000, 1},
        {"start_at_zero leaves the file start out", 1, 1, 3000000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputFileFixture fx;
        TranscodeSettings s;
        s.copyts = c.copyts;
        s.start_at_zero = c.start_at_zero;
        fx.f->recording_time = 1000000;
        fx.f->start_time = 2000000;
        fx.f->start_time_effective = 500000;
        fx.ist()->dts = c.dts;
        EXPECT_EQ(demux_reached_recording_time(fx.f, fx.ist(), s), (bool)c.expect_reached);
    }
    // With no recording time set, even the largest dts does not end the copy.
    InputFileFixture unlimited;
    unlimited.ist()->dts = INT64_MAX;
    EXPECT_FALSE(demux_reached_recording_time(unlimited.f, unlimited.ist(), TranscodeSettings{}));
}

// Two streams in use, read at real-time speed after a free burst of 0.5 s. The clock starts at 0,
// so the time passed to wait() is also the elapsed time, and the limit for the read position is
// 0.5 s plus that time.
struct PacingFixture : InputFileFixture {
    TranscodeSettings s;
    PacingFixture() : InputFileFixture(2)
    {
        f->readrate = 1.0f;
        f->readrate_initial_burst = 0.5;
        f->readrate_catchup = 1.05f;
        f->wallclock_start = 0;
        for (int i = 0; i < 2; i++) {
            // A stream counts for pacing only if it is not discarded and has a first dts, so both
            // are set here; tests undo one of them to take a stream out.
            ist(i)->discard = 0;
            ist(i)->first_dts = 0;
        }
    }
    // Sets how far each stream has been read and returns the microseconds to wait at that clock
    // time.
    int64_t wait(int64_t now_us, int64_t dts0, int64_t dts1)
    {
        ist(0)->dts = dts0;
        ist(1)->dts = dts1;
        return readrate_wait_us(f, now_us, s);
    }
};

TEST(DemuxReadRate, BurstIsReadAtOnceThenRealTimeByTheSlowestStream)
{
    PacingFixture fx;
    EXPECT_EQ(fx.wait(0, 500000, 900000), 0);       // the slowest is still inside the burst
    EXPECT_EQ(fx.wait(0, 1500000, 1400000), 900000); // 1.4 s read at 0 s, 0.5 s of it free
    // 0.5 + 0.9 s is exactly the 1.4 s read, so the wait asked for above was just long enough.
    EXPECT_EQ(fx.wait(900000, 1500000, 1400000), 0);
    fx.ist(1)->finished = 1;  // a finished stream no longer holds the file back
    // Stream 0 at 1.5 s is now the slowest that counts, 0.1 s past the limit of 1.4 s. The 0 of
    // the finished stream is ignored.
    EXPECT_EQ(fx.wait(900000, 1500000, 0), 100000);
    EXPECT_EQ(fx.f->lag, 0);
}

TEST(DemuxReadRate, StallIsMadeUpAtTheCatchUpRateThenStateResets)
{
    DemuxLogCapture log;
    PacingFixture fx;
    fx.ist(1)->discard = 1;
    // reading stalled: at 3 s only 1.6 s is read, 1.9 s behind
    EXPECT_EQ(fx.wait(3000000, 1600000, 0), 0);
    // The limit at 3 s is 3.5 s, less the 1.6 s read. The clock and the position at this moment
    // become the base for the catch-up limit.
    EXPECT_EQ(fx.f->lag, 1900000);
    EXPECT_EQ(fx.f->resume_wc, 3000000);
    EXPECT_EQ(fx.f->resume_pts, 1600000);
    EXPECT_EQ(log.count("Resumed reading at pts 1.600 with rate 1.050 after a lag of 1.900s"), 1) << log.all();
    // from then on the limit grows at 1.05 times the clock
    EXPECT_EQ(fx.wait(3000000, 1700000, 0), 100000);
    // One second later the limit is 1.6 + 1.05 = 2.65 s, which leaves 0.05 s for a position of 2.7
    // s.
    EXPECT_EQ(fx.wait(4000000, 2700000, 0), 50000);
    // The lag keeps the value measured at the resume and is not reduced as the gap closes; it also
    // marks that catching up is still going on.
    EXPECT_EQ(fx.f->lag, 1900000);
    // once the real-time limit is passed again the catch-up ends
    EXPECT_EQ(fx.wait(4000000, 4600000, 0), 100000);
    EXPECT_EQ(fx.f->lag, 0);
    EXPECT_EQ(fx.f->resume_wc, 0);
    EXPECT_EQ(fx.f->resume_pts, 0);
    // The message belongs to the start of a catch-up and is not repeated by the calls that follow.
    EXPECT_EQ(log.count("Resumed reading"), 1);
}

TEST(DemuxReadRate, ExtremeRatesAndClocksStayInRange)
{
    // Rates the option parser refuses can still reach the pacing through the structure; the
    // arithmetic saturates instead of overflowing (UBSan checks the conversions).
    struct Case {
        const char *name;
        float rate;
        double burst;
        int64_t now;
        int64_t dts;
        int64_t wait;
    } cases[] = {
        {"nan rate allows only the burst", NAN, 0.5, 1000000, 2500000, 2000000},
        {"infinite rate never waits", INFINITY, 0.5, 1000000, 2500000, 0},
        {"huge rate never waits", 1e30f, 0.5, 1000000, INT64_MAX - 1, 0},
        {"huge burst never waits", 1.0f, 1e308, 0, INT64_MAX - 1, 0},
        {"nan burst is no burst", 1.0f, NAN, 0, 2000000, 2000000},
        {"clock at the end of its range", 1.0f, 0.5, INT64_MAX, 2000000, 0},
        {"clock before the start", 1.0f, 0.5, INT64_MIN, 2000000, INT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PacingFixture fx;
        fx.ist(1)->discard = 1;
        fx.f->readrate = c.rate;
        fx.f->readrate_initial_burst = c.burst;
        // The catch-up rate gets the same value, because a position behind the limit is paced by
        // this rate and not by the normal one.
        fx.f->readrate_catchup = c.rate;
        EXPECT_EQ(fx.wait(c.now, c.dts, 0), c.wait);
    }
}

TEST(DemuxReadRate, NoStreamInUseMeansNoWait)
{
    PacingFixture fx;
    // One stream is discarded and the other has no first timestamp, so neither gives a position.
    // If either counted, 9 s read at time 0 would mean a wait of 8.5 s.
    fx.ist(0)->discard = 1;
    fx.ist(1)->first_dts = NOPTS;
    EXPECT_EQ(fx.wait(0, 9000000, 9000000), 0);
}

}  // namespace
