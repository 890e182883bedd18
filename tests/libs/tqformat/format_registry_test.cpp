/*
 * Checks how the library picks a container format and what it reports about it: lookup by name,
 * file name, MIME type or content, default and supported codecs, numbered file names, and options
 * found through the classes. Most tests are tables of inputs and expected results run through one
 * loop, with a null expectation meaning that nothing may match. The tests need no files on disk
 * and can run in any order. The one lasting effect is the output format that the registration test
 * adds to the shared tables and leaves there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format_test_support.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"

TEST(FormatRegistry, FindsFormatsByNameFileAndMime)
{
    struct Find {
        const char *name;
        bool exists;
    };
    // The last row passes a comma-separated list, which must be accepted as a name; the loop
    // checks only that something is found, not which of the two.
    const Find demuxers[] = {{"wav", true}, {"yuv4mpegpipe", true}, {"rawvideo", true}, {"s16le", true},
                             {"mulaw", true}, {"srt", true},          {"tqtest", true},   {"nosuch", false},
                             {"wav,tqtest", true}};
    for (const Find &f : demuxers)
        EXPECT_EQ(tq_find_input_format(f.name) != nullptr, f.exists) << f.name;

    struct Guess {
        const char *name, *file, *mime;
        const char *expect;
    };
    // The rows also fix the order of precedence. A name beats the file extension (framemd5 with
    // out.wav), and an unknown name gives nothing instead of falling back to the extension (nosuch
    // with out.wav). Extensions match in either case, as b.Y4M shows.
    const Guess guesses[] = {
        {"wav", nullptr, nullptr, "wav"},        {nullptr, "out.wav", nullptr, "wav"},
        {nullptr, "a/b.Y4M", nullptr, "yuv4mpegpipe"}, {nullptr, "x.srt", nullptr, "srt"},
        {nullptr, "x.tqt", nullptr, "tqtest"},   {nullptr, "x.unknown", nullptr, nullptr},
        {"nosuch", "out.wav", nullptr, nullptr}, {nullptr, nullptr, "audio/x-wav", "wav"},
        {"framemd5", "out.wav", nullptr, "framemd5"},
    };
    for (const Guess &g : guesses) {
        const TQOutputFormat *f = tq_guess_format(g.name, g.file, g.mime);
        if (g.expect) {
            ASSERT_NE(f, nullptr) << (g.file ? g.file : g.name);
            EXPECT_STREQ(f->name, g.expect);
        } else {
            EXPECT_EQ(f, nullptr) << (g.file ? g.file : g.name);
        }
    }
}

TEST(FormatRegistry, DefaultCodecsAndCodecQueries)
{
    const TQOutputFormat *wav = tq_guess_format("wav", nullptr, nullptr);
    const TQOutputFormat *y4m = tq_guess_format("yuv4mpegpipe", nullptr, nullptr);
    const TQOutputFormat *null = tq_guess_format("null", nullptr, nullptr);
    EXPECT_EQ(tq_guess_codec(wav, nullptr, "x.wav", nullptr, TQMEDIA_TYPE_AUDIO), TQ_CODEC_ID_PCM_S16LE);
    // WAV has no default video codec, so the answer is NONE and not the audio default.
    EXPECT_EQ(tq_guess_codec(wav, nullptr, "x.wav", nullptr, TQMEDIA_TYPE_VIDEO), TQ_CODEC_ID_NONE);
    EXPECT_EQ(tq_guess_codec(y4m, nullptr, nullptr, nullptr, TQMEDIA_TYPE_VIDEO), TQ_CODEC_ID_RAWVIDEO);
    struct Query {
        const TQOutputFormat *fmt;
        TQCodecID id;
        int expect;  // 1, 0, or -1 for "unknown" (any negative)
    };
    // The same kind of mismatch gives two answers: WAV firmly refuses raw video with 0, while
    // yuv4mpegpipe answers H.264 with a negative value, meaning it cannot tell. The null muxer
    // takes H.264.
    const Query queries[] = {
        {wav, TQ_CODEC_ID_PCM_S24LE, 1}, {wav, TQ_CODEC_ID_PCM_ALAW, 1}, {wav, TQ_CODEC_ID_RAWVIDEO, 0},
        {y4m, TQ_CODEC_ID_RAWVIDEO, 1},  {y4m, TQ_CODEC_ID_H264, -1},    {null, TQ_CODEC_ID_H264, 1},
    };
    for (const Query &q : queries) {
        int r = tqformat_query_codec(q.fmt, q.id, 0);
        if (q.expect < 0)
            EXPECT_LT(r, 0) << q.fmt->name << " " << q.id;
        else
            EXPECT_EQ(r, q.expect) << q.fmt->name << " " << q.id;
    }
    unsigned tag = 0;
    // WAV's tag table is used in both directions: codec to tag, where 32-bit float gives 3, and
    // tag to codec, where 7 gives mu-law.
    EXPECT_EQ(tq_codec_get_tag2(wav->codec_tag, TQ_CODEC_ID_PCM_F32LE, &tag), 1);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(tq_codec_get_id(wav->codec_tag, 7), TQ_CODEC_ID_PCM_MULAW);
}

TEST(FormatRegistry, ProbesByContentThenExtension)
{
    struct Probe {
        const char *file;
        std::string content;
        const char *expect;
        int min_score;
    };
    // The names a.txt and a.bin give no hint, so the content must decide. The last two rows hold
    // the same 64 bytes: with the .yuv extension they are raw video at the lower extension score,
    // and with .bin they match nothing. The RIFF row gives its length, 16, because the text
    // contains zero bytes.
    const Probe probes[] = {
        {"a.txt", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "wav", TQPROBE_SCORE_MAX},
        {"a.bin", "YUV4MPEG2 W2 H2 F25:1\n", "yuv4mpegpipe", TQPROBE_SCORE_MAX},
        {"a.bin", "tqtest 1\nstream codec=tqtestvideo\n", "tqtest", TQPROBE_SCORE_MAX},
        {"a.bin", "1\n00:00:01,000 --> 00:00:02,000\nhi\n", "srt", TQPROBE_SCORE_MAX},
        {"frames.yuv", std::string(64, '\x10'), "rawvideo", TQPROBE_SCORE_EXTENSION},
        {"a.bin", std::string(64, '\x10'), nullptr, 0},
    };
    for (const Probe &p : probes) {
        // Zero padding follows the content so that a probe may read a little past the end; the
        // size passed below leaves it out.
        std::string buf = p.content + std::string(TQPROBE_PADDING_SIZE, '\0');
        TQProbeData pd = {p.file, reinterpret_cast<uint8_t *>(buf.data()), (int)p.content.size(), nullptr};
        int score = 0;
        const TQInputFormat *f = tq_probe_input_format3(&pd, 1, &score);
        if (!p.expect) {
            EXPECT_EQ(f, nullptr) << p.file;
            continue;
        }
        ASSERT_NE(f, nullptr) << p.expect;
        EXPECT_STREQ(f->name, p.expect);
        EXPECT_GE(score, p.min_score) << p.expect;
    }
}

TEST(FormatRegistry, RegisteredFormatsJoinTheTables)
{
    // Static because the registry is given its address, and the entry can still be reached after
    // this test returns.
    static const TQOutputFormat extra = {
        "tqformat_test_extra", "extra", nullptr, "xtr", TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE,
        TQ_CODEC_ID_NONE, TQFMT_NOFILE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    EXPECT_EQ(tqformat_register_output_format(&extra), 0);
    EXPECT_EQ(tqformat_register_output_format(&extra), TQERROR(EEXIST));
    EXPECT_EQ(tq_guess_format(nullptr, "a.xtr", nullptr), &extra);
    // Walking the whole table shows that the refused second registration did not add a duplicate.
    int seen = 0;
    void *it = nullptr;
    for (const TQOutputFormat *f; (f = tq_muxer_iterate(&it));)
        seen += f == &extra;
    EXPECT_EQ(seen, 1);
}

TEST(FormatRegistry, FilenameNumberPatterns)
{
    struct Case {
        const char *name;
        int valid;
        const char *frame7;
    };
    // A valid pattern has exactly one %d, optionally with a width. %% stands for a literal percent
    // sign, so 100%%-%d.bmp with frame 7 becomes 100%-7.bmp; no number, two numbers or %s are
    // refused.
    const Case cases[] = {
        {"img%03d.png", 1, "img007.png"}, {"img%d", 1, "img7"},      {"plain.png", 0, nullptr},
        {"100%%-%d.bmp", 1, "100%-7.bmp"}, {"a%d%d", 0, nullptr},    {"a%s", 0, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tq_filename_number_test(c.name), c.valid) << c.name;
        char buf[64];
        int r = tq_get_frame_filename(buf, sizeof(buf), c.name, 7);
        if (c.frame7) {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(buf, c.frame7);
        } else {
            EXPECT_LT(r, 0) << c.name;
        }
    }
}

TEST(FormatRegistry, GenericClassReachesEveryFormatsPrivateOptions)
{
    // Option routing looks names up in the container class and its child classes.
    const TQClass *cls = tqformat_get_class();
    // No context exists here: the address of the class pointer stands in for an object, which the
    // FAKE_OBJ flag permits. SEARCH_CHILDREN extends the search to the classes of the single
    // formats.
    for (const char *name : {"fflags", "probesize", "use_wallclock_as_timestamps", "scan_all_pmts", "video_size",
                             "pixel_format", "framerate", "sample_rate", "ch_layout", "eagain", "hash"})
        EXPECT_NE(tq_opt_find(&cls, name, nullptr, 0, TQ_OPT_SEARCH_CHILDREN | TQ_OPT_SEARCH_FAKE_OBJ), nullptr)
            << name;
    // Guards against a search that finds every name, which would make the loop above pass for
    // nothing.
    EXPECT_EQ(tq_opt_find(&cls, "no_such_option", nullptr, 0, TQ_OPT_SEARCH_CHILDREN | TQ_OPT_SEARCH_FAKE_OBJ),
              nullptr);
    const TQClass *st = tq_stream_get_class();
    const TQOption *disp = tq_opt_find(&st, "disposition", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ);
    ASSERT_NE(disp, nullptr);
    int flags = 0;
    EXPECT_EQ(tq_opt_eval_flags(&st, disp, "default+attached_pic", &flags), 0);
    // The two named flags are joined by +, giving 0x400 | 0x1.
    EXPECT_EQ(flags, 0x401);
}
