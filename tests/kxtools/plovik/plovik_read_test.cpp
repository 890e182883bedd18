// Decisions of the read thread: read-ahead, play range, seek bounds, seek mode,
// real-time inputs, stream cycling and chapter jumps.
#include <gtest/gtest.h>

#include <climits>

#include "plovik/plovik_read.h"

// A stream that can still be read needs more than 25 packets and, where the duration is known,
// more than one second of them.
TEST(ReadAhead, AKindHasEnoughWhenItNeedsNoMore)
{
    TQStream st{};
    // One tick is a millisecond, so a duration of 1000 is exactly one second.
    st.time_base = {1, 1000};
    TQStream picture{};
    picture.disposition = TQ_DISPOSITION_ATTACHED_PIC;
    struct Case {
        const TQStream *st;
        int index;
        bool aborted;
        int count;
        int64_t duration;
        bool expect;
    } cases[] = {
        {&st, -1, false, 0, 0, true},        // no stream of the kind
        {&st, 0, true, 0, 0, true},          // aborted queue
        {&picture, 0, false, 0, 0, true},    // attached picture
        {&st, 0, false, 25, 5000, false},    // not more than 25 packets
        {&st, 0, false, 26, 0, true},        // durations unknown
        {&st, 0, false, 26, 1000, false},    // exactly one second is not above it
        {&st, 0, false, 26, 1001, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stream_has_enough_packets(c.st, c.index, c.aborted, c.count, c.duration), c.expect)
            << c.index << " " << c.count << " " << c.duration;
}

// The position is pts minus the stream's start, in seconds, less the start position; it may equal
// the play duration but not pass it. For 17000 with a stream start of 2000 that is 15 s - 10 s = 5
// s, which is kept. Without a play duration every packet is kept.
TEST(PlayRange, PacketsBeyondStartPlusDurationAreDropped)
{
    // Start position and duration are in microseconds, while the packet times are in ticks of the
    // millisecond time base below.
    const int64_t S = 1000000;
    TQRational ms{1, 1000};
    struct Case {
        int64_t pts, dts, stream_start, start_position, play_duration;
        bool expect;
    } cases[] = {
        {99999, 0, NO_TIMESTAMP, NO_TIMESTAMP, NO_TIMESTAMP, true},
        {5000, 0, NO_TIMESTAMP, NO_TIMESTAMP, 5 * S, true},
        {5001, 0, NO_TIMESTAMP, NO_TIMESTAMP, 5 * S, false},
        {15000, 0, NO_TIMESTAMP, 10 * S, 5 * S, true},
        {15001, 0, NO_TIMESTAMP, 10 * S, 5 * S, false},
        {17000, 0, 2000, 10 * S, 5 * S, true},          // the stream's start time counts as 0
        {NO_TIMESTAMP, 6000, NO_TIMESTAMP, 0, 5 * S, false}, // no pts: the dts decides
    };
    for (const Case &c : cases)
        EXPECT_EQ(packet_in_play_range(c.pts, c.dts, c.stream_start, ms, c.start_position, c.play_duration), c.expect)
            << c.pts << " " << c.dts;
}

// The bound on the side the seek comes from lies two units short of the old position. Going
// forward 300 to 1000 gives 1000 - 300 + 2 = 702, and going back gives 1000 + 300 - 2 = 1298. A
// step of zero leaves both sides open.
TEST(SeekRequest, BoundsFollowTheDirection)
{
    int64_t lo, hi;
    seek_bounds(1000, 300, &lo, &hi);
    EXPECT_EQ(lo, 702);
    EXPECT_EQ(hi, INT64_MAX);
    seek_bounds(1000, -300, &lo, &hi);
    EXPECT_EQ(lo, INT64_MIN);
    EXPECT_EQ(hi, 1298);
    seek_bounds(1000, 0, &lo, &hi);
    EXPECT_EQ(lo, INT64_MIN);
    EXPECT_EQ(hi, INT64_MAX);
}

// Byte seeking is chosen for formats whose timestamps may jump, except ogg and formats that forbid
// byte seeks.
TEST(SeekRequest, ByteModeAndRealTimeInputs)
{
    TQInputFormat fmt{};
    struct Mode {
        const char *name;
        int flags;
        int expect;
    } modes[] = {{"mpegts", TQFMT_TS_DISCONT, 1},
                 {"ogg", TQFMT_TS_DISCONT, 0},
                 {"x", TQFMT_TS_DISCONT | TQFMT_NO_BYTE_SEEK, 0},
                 {"wav", 0, 0}};
    for (const Mode &m : modes) {
        fmt.name = m.name;
        fmt.flags = m.flags;
        EXPECT_EQ(resolve_seek_by_bytes(&fmt), m.expect) << m.name;
    }

    // These are zeroed objects on the stack with only a few fields filled in; no input is opened.
    TQFormatContext ic{};
    TQIOContext pb{};
    struct Realtime {
        const char *format, *url;
        // The names rtsp, rtp and sdp are enough by themselves. For other formats the udp: or rtp:
        // address counts only when the context has a reader, which is why the same udp address
        // appears with both results.
        bool with_reader, expect;
    } inputs[] = {{"rtsp", "x", false, true},      {"sdp", "x", false, true},      {"rtp", "x", false, true},
                  {"mpegts", "udp://h:1", true, true}, {"mpegts", "rtp://h:1", true, true},
                  {"mpegts", "udp://h:1", false, false}, {"wav", "file.wav", true, false}};
    for (const Realtime &r : inputs) {
        fmt.name = r.format;
        ic.iformat = &fmt;
        // The field is not const, so the cast is needed; the literal behind it must only be read.
        ic.url = (char *)r.url;
        ic.pb = r.with_reader ? &pb : nullptr;
        EXPECT_EQ(input_is_realtime(&ic), r.expect) << r.format << " " << r.url;
    }
}

namespace {

// Builds a list of streams without opening a file. A stream's index is the order of the add calls.
struct StreamListFixture : ::testing::Test {
    TQFormatContext *ic = tqformat_alloc_context();
    // The defaults describe audio that can play; a test passes a rate of 0 to make a stream
    // unusable. The audio values are set for other types too.
    void add(TQMediaType type, int sample_rate = 48000, int channels = 2)
    {
        TQStream *st = tqformat_new_stream(ic, nullptr);
        st->codecpar->codec_type = type;
        st->codecpar->sample_rate = sample_rate;
        st->codecpar->ch_layout.nb_channels = channels;
    }
    void TearDown() override { tqformat_free_context(ic); }
};

} // namespace

// The search starts after the current stream and wraps around. A result of -1 turns the kind off,
// which happens for subtitles only, and -2 means no other stream was found.
TEST_F(StreamListFixture, CyclingSkipsUnusableStreamsAndTurnsSubtitlesOff)
{
    add(TQMEDIA_TYPE_VIDEO);                // 0
    add(TQMEDIA_TYPE_AUDIO);                // 1
    add(TQMEDIA_TYPE_SUBTITLE);             // 2
    add(TQMEDIA_TYPE_AUDIO, 0, 2);          // 3: no sample rate
    add(TQMEDIA_TYPE_SUBTITLE);             // 4
    add(TQMEDIA_TYPE_AUDIO, 44100, 1);      // 5
    // The candidates are passed as a list of stream indices, so the same function serves a whole
    // file or a single program.
    int all[] = {0, 1, 2, 3, 4, 5};
    struct Case {
        int start, type, expect;
    } cases[] = {
        {1, TQMEDIA_TYPE_AUDIO, 5},     // skips 3
        {5, TQMEDIA_TYPE_AUDIO, 1},     // wraps around
        {2, TQMEDIA_TYPE_SUBTITLE, 4},
        {4, TQMEDIA_TYPE_SUBTITLE, -1}, // past the last: off
        {-1, TQMEDIA_TYPE_SUBTITLE, 2}, // off: starts again from the first
        {0, TQMEDIA_TYPE_VIDEO, -2},    // the only video stream: nothing changes
        {-1, TQMEDIA_TYPE_VIDEO, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(next_cycle_candidate(ic, all, 6, c.start, c.type), c.expect) << c.start << " " << c.type;
    // Within a program only its own streams are candidates.
    int program[] = {0, 1, 3};
    // From 1 the search meets 3, which has no sample rate, then 0, which is video, and is back
    // where it began. Stream 5 could play but is not in the list.
    EXPECT_EQ(next_cycle_candidate(ic, program, 3, 1, TQMEDIA_TYPE_AUDIO), -2) << "stream 3 cannot play";
}

// The chapter holding the position is found first and the step added to it: 25 s lies in chapter
// 1, so a step of 1 gives 2. Before the first chapter either direction gives 0, a step back from
// chapter 0 stays there, and a step past the last gives -1.
TEST_F(StreamListFixture, ChapterJumpFromBeforeInsideAndPastTheChapters)
{
    EXPECT_EQ(chapter_jump_target(ic, 0, 1), -1) << "no chapters";
    // Chapter times are in milliseconds and positions in microseconds, so the two must be compared
    // across time bases: 15 * S equals 15000 ticks, inside the first chapter.
    TQRational tb{1, 1000};
    tq_new_chapter(ic, 1, tb, 10000, 20000, "one");
    tq_new_chapter(ic, 2, tb, 20000, 30000, "two");
    tq_new_chapter(ic, 3, tb, 30000, 40000, "three");
    const int64_t S = 1000000;
    struct Case {
        int64_t position;
        int step, expect;
    } cases[] = {
        {5 * S, 1, 0},  {5 * S, -1, 0}, {15 * S, 1, 1}, {15 * S, -1, 0},
        {25 * S, 1, 2}, {35 * S, 1, -1}, {35 * S, -1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chapter_jump_target(ic, c.position, c.step), c.expect) << c.position << " " << c.step;
}
