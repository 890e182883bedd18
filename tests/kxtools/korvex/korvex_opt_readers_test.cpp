// Per-stream value lookup, view selectors, frame-rate modes and codec lookup by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex/korvex_opt.h"
#include "korvex_opt_fixture.h"
#include "tqformat/tqformat.h"

namespace {

// One input: video, audio, video.
struct ReaderFixture : ::testing::Test {
    // The two video streams have indexes 0 and 2, so "v:1", the second video stream, means stream
    // 2 and not stream 1.
    FakeInputs inputs{{FakeInput{{{TQMEDIA_TYPE_VIDEO}, {TQMEDIA_TYPE_AUDIO}, {TQMEDIA_TYPE_VIDEO}}}}};
    const TQFormatContext *ctx() { return inputs.file(0)->ctx; }
    const TQStream *stream(int i) { return ctx()->streams[i]; }
    // Runs after each test of this fixture and puts the global settings back, since the next test
    // in the process would see any change.
    void TearDown() override { reset_transcode_settings(); }
};

} // namespace

// Position on the command line decides, not how precise a specifier is: "-c:v vid -c any" gives
// "any" for stream 0, and the reverse order gives "vid" for stream 2. The warning uses the
// canonical name -codec even when -c was typed.
TEST_F(ReaderFixture, TheLastMatchingValueWinsWithOneWarningPerStream)
{
    struct Case {
        std::vector<std::string> words;
        int stream;
        // The position of the winning entry counted from 1, which leaves 0 free for "no match".
        // For "-c:a aud -c:v:1 second" on stream 2 only the second entry matches, so the result is
        // 2 and no warning is logged.
        int expect_index; // 0: no match
        const char *expect_value;
        const char *warning; // null: none expected
    } cases[] = {
        {{"-c:v", "x", "-c:v", "y"}, 0, 2, "y",
         "Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for stream 0, only the last option "
         "'-codec:v y' will be used.\n"},
        {{"-c", "any", "-c:v", "vid"}, 2, 2, "vid",
         "Multiple -codec/-c/-acodec/-vcodec/-scodec/-dcodec options specified for stream 2, only the last option "
         "'-codec:v vid' will be used.\n"},
        {{"-c:v", "vid", "-c", "any"}, 0, 2, "any", "only the last option '-codec any' will be used.\n"},
        {{"-c:a", "aud"}, 0, 0, "preset", nullptr},
        {{"-c:a", "aud", "-c:v:1", "second"}, 2, 2, "second", nullptr},
        {{"-vcodec", "a", "-acodec", "b"}, 1, 2, "b", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1] + " ...");
        LogCapture log;
        ParsedOutput p(c.words);
        ASSERT_EQ(p.apply_result, 0) << log.all();
        // Messages from parsing are dropped, so the checks below see only what the lookup logs.
        // The rows without a warning require an empty log.
        log.lines.clear();
        // A lookup without a match must leave the caller's default alone. "-c:a aud" on video
        // stream 0 returns 0 and the value is still "preset".
        const char *value = "preset";
        EXPECT_EQ(stream_option_get_string(nullptr, &p.o.codec, ctx(), stream(c.stream), &value), c.expect_index);
        EXPECT_STREQ(value, c.expect_value);
        if (c.warning)
            EXPECT_TRUE(log.contains(c.warning, LOG_LEVEL_WARNING)) << log.all();
        else
            EXPECT_TRUE(log.lines.empty()) << log.all();
    }
}

TEST_F(ReaderFixture, NumericReadersFormatTheirValuesInTheWarning)
{
    LogCapture log;
    // Each option appears once without a specifier and once for audio, so both entries match audio
    // stream 1 and each reader has to choose the second and warn.
    ParsedOutput p({"-ar", "44100", "-ar:a", "48000", "-frames", "5", "-frames:a", "9", "-q", "2", "-q:a", "3.5"});
    ASSERT_EQ(p.apply_result, 0);
    int rate = 0;
    int64_t frames = 0;
    double q = 0;
    // The result 2 is the position of the entry, while the value itself arrives through the last
    // argument.
    EXPECT_EQ(stream_option_get_int(nullptr, &p.o.sample_rate, ctx(), stream(1), &rate), 2);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(stream_option_get_int64(nullptr, &p.o.frames, ctx(), stream(1), &frames), 2);
    EXPECT_EQ(frames, 9);
    EXPECT_EQ(stream_option_get_double(nullptr, &p.o.qscale, ctx(), stream(1), &q), 2);
    EXPECT_DOUBLE_EQ(q, 3.5);
    EXPECT_TRUE(log.contains("only the last option '-ar:a 48000' will be used."));
    EXPECT_TRUE(log.contains("Multiple -frames/-aframes/-vframes/-dframes options specified for stream 1, only the "
                             "last option '-frames:a 9' will be used."));
    // The warning prints the stored double, so the typed 3.5 appears as 3.500000. It also names
    // -qscale, the canonical row, although -q was typed.
    EXPECT_TRUE(log.contains("Multiple -qscale/-q options specified for stream 1, only the last option '-qscale:a "
                             "3.500000' will be used."));
}

// Each list remembers the type of its values, and a reader for another type must stop the program
// before it reads the wrong kind of data. EXPECT_DEATH runs the call in a child process, so the
// test itself goes on.
TEST_F(ReaderFixture, ReaderOfTheWrongTypeAborts)
{
    ParsedOutput p({"-ar", "44100"});
    const char *s = nullptr;
    EXPECT_DEATH(stream_option_get_string(nullptr, &p.o.sample_rate, ctx(), stream(1), &s),
                 "failed at kxtools/korvex/korvex_opt");
    // A list whose specifiers stay text has nothing to match a stream with.
    ParsedOutput m({"-metadata:s:v", "a=b"});
    EXPECT_DEATH(stream_option_get_string(nullptr, &m.o.metadata, ctx(), stream(0), &s), "failed at kxtools/korvex/korvex_opt");
    // An empty list of another type simply has no value.
    int i = 7;
    // The codec list holds strings and is read here as int, but it is empty. The call returns 0
    // and does not abort, and the caller's 7 stays in place.
    EXPECT_EQ(stream_option_get_int(nullptr, &p.o.codec, ctx(), stream(0), &i), 0);
    EXPECT_EQ(i, 7);
}

// This lookup differs from the per-stream readers in two ways. It takes the first entry instead of
// the last, so "first" beats "second", and it compares the specifier text as a whole, so "v:0"
// does not count as "v".
TEST(KorvexOptionReaders, PerTypeStringTakesTheFirstValueOfExactlyThatLetter)
{
    ParsedOutput p({"-c:v", "first", "-c:a", "aud", "-c:v", "second", "-c:v:0", "indexed"});
    EXPECT_STREQ(per_type_option_string(&p.o.codec, "v"), "first");
    EXPECT_STREQ(per_type_option_string(&p.o.codec, "a"), "aud");
    // A missing letter gives null, so callers have to test the result before using it.
    EXPECT_EQ(per_type_option_string(&p.o.codec, "s"), nullptr);
}

// Numbers follow the C prefixes: "0x10" is 16 and "010" is octal 8. A keyword must be complete, so
// "lefty" is refused, but a trailing "?" is left in place for the caller.
TEST(KorvexOptionReaders, ParsesViewSelectors)
{
    struct Case {
        const char *text;
        int ret;
        int kind, value;
        // Text that is not a view selector is not an error: "other" returns 0 with kind NONE and
        // the cursor unmoved. Null marks the failing rows, where the cursor is not checked.
        const char *rest;    // what the cursor points at afterwards
        const char *message; // logged on failure
    } cases[] = {
        {"vidx:1", 0, VIEW_SELECT_INDEX, 1, "", nullptr},
        {"view:all?", 0, VIEW_SELECT_ALL, 0, "?", nullptr},
        {"view:0x10", 0, VIEW_SELECT_ID, 16, "", nullptr},
        {"view:010", 0, VIEW_SELECT_ID, 8, "", nullptr},
        {"vpos:left", 0, VIEW_SELECT_POSITION, 1, "", nullptr},
        {"vpos:right?", 0, VIEW_SELECT_POSITION, 2, "?", nullptr},
        {"vpos:lefty", TQERROR(EINVAL), 0, 0, nullptr, "Invalid view position: lefty\n"},
        {"vpos:middle", TQERROR(EINVAL), 0, 0, nullptr, "Invalid view position: middle\n"},
        {"view:", TQERROR(EINVAL), 0, 0, nullptr, "Invalid view ID: \n"},
        {"vidx:x", TQERROR(EINVAL), 0, 0, nullptr, "Invalid view index: x\n"},
        // Larger than an int32 would wrap when stored.
        {"view:4294967297", TQERROR(EINVAL), 0, 0, nullptr, "Invalid view ID: 4294967297\n"},
        {"vidx:-1", TQERROR(EINVAL), 0, 0, nullptr, "Invalid view index: -1\n"},
        {"other", 0, VIEW_SELECT_NONE, 0, "other", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // Filled with 9, which no row expects as a value, so a successful parse must write the
        // value even when the answer is 0.
        ViewSelector vs = {9, 9};
        // A separate pointer, because the parser moves it past what it has consumed.
        const char *cursor = c.text;
        EXPECT_EQ(parse_view_selector(&cursor, &vs), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(vs.kind, c.kind);
            EXPECT_EQ(vs.value, c.value);
            EXPECT_STREQ(cursor, c.rest);
        } else {
            EXPECT_TRUE(log.contains(c.message, LOG_LEVEL_ERROR)) << log.all();
        }
    }
}

// Only the mode names are accepted, in any letter case. The number "1" and the empty string are
// refused.
TEST(KorvexOptionReaders, ParsesFrameRateModesIgnoringCase)
{
    struct Case {
        const char *text;
        int ret, mode;
    } cases[] = {
        {"cfr", 0, FRAME_RATE_MODE_CFR},         {"CFR", 0, FRAME_RATE_MODE_CFR},
        {"vfr", 0, FRAME_RATE_MODE_VFR},         {"Passthrough", 0, FRAME_RATE_MODE_PASSTHROUGH},
        {"auto", 0, FRAME_RATE_MODE_AUTO},       {"1", TQERROR(EINVAL), 42},
        {"", TQERROR(EINVAL), 42},
    };
    for (const Case &c : cases) {
        LogCapture log;
        // No row that succeeds may leave this 42, and each refused row must: the output is written
        // only on success.
        int mode = 42;
        // The last two arguments only identify the stream in the message, where 1 and 2 appear as
        // "#1:2".
        EXPECT_EQ(fps_mode_parse(c.text, &mode, 1, 2), c.ret) << c.text;
        EXPECT_EQ(mode, c.mode) << c.text;
        if (c.ret < 0) {
            EXPECT_TRUE(log.contains(std::string("Invalid value ") + c.text + " specified for fps_mode of #1:2.\n",
                                     LOG_LEVEL_FATAL));
        }
    }
}

// A codec that exists but has the wrong media type gives EINVAL, while an unknown name gives a
// code of its own for encoders and for decoders. With recast on, the "rawvideo" decoder is
// accepted for audio.
TEST(KorvexOptionReaders, FindsCodersByNameOrCodecAndChecksTheMediaType)
{
    struct Case {
        const char *name;
        int type, encoder, recast;
        int ret;
        const char *message;
    } cases[] = {
        {"rawvideo", TQMEDIA_TYPE_VIDEO, 1, 0, 0, nullptr},
        {"rawvideo", TQMEDIA_TYPE_VIDEO, 0, 0, 0, nullptr},
        {"subrip", TQMEDIA_TYPE_SUBTITLE, 0, 0, 0, nullptr},
        {"nosuchcodec", TQMEDIA_TYPE_VIDEO, 1, 0, ERRTAG_ENCODER_NOT_FOUND, "Unknown encoder 'nosuchcodec'\n"},
        {"nosuchcodec", TQMEDIA_TYPE_AUDIO, 0, 0, ERRTAG_DECODER_NOT_FOUND, "Unknown decoder 'nosuchcodec'\n"},
        {"rawvideo", TQMEDIA_TYPE_AUDIO, 1, 0, TQERROR(EINVAL), "Invalid encoder type 'rawvideo'\n"},
        {"rawvideo", TQMEDIA_TYPE_AUDIO, 0, 1, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The lookup reads this global and not an argument, so it has to be set for each row
        // before the call.
        transcode_settings.recast_media = c.recast;
        const TQCodec *codec = nullptr;
        EXPECT_EQ(codec_find_by_name(nullptr, c.name, c.type, c.encoder, &codec), c.ret);
        if (c.ret == 0)
            ASSERT_NE(codec, nullptr);
        else
            EXPECT_TRUE(log.contains(c.message, LOG_LEVEL_FATAL)) << log.all();
    }
    // A plain TEST has no fixture to restore the global, so it is put back here for the tests that
    // follow.
    transcode_settings.recast_media = 0;
}
