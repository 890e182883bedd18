// Option values past what an outside encoder library can hold: each wrapper clamps them with
// a warning naming the option and the value used, and the context keeps the value used, so
// that nothing wraps into another rate. Every failure path of a wrapper frees what it made
// (the sanitizer build checks for leaks).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec_fixture.h"
#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

struct LimitCase {
    const char *encoder;
    int64_t bit_rate;
    int64_t used;       // the context's bit rate once open
    const char *log;    // the warning, or null for none
};

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kHuge = 100000000000000; // wrapped to another rate by a plain int of kbit/s

const LimitCase limit_cases[] = {
    {"libx264", kMax, 2147483647000, "Option -b 9223372036854775807 is more than this encoder takes; using 2147483647000"},
    {"libx264", kHuge, 2147483647000, "Option -b 100000000000000 is more than this encoder takes; using 2147483647000"},
    {"libx264", 800000, 800000, nullptr},
    {"libx265", kMax, 2147483647000, "Option -b 9223372036854775807 is more than this encoder takes; using 2147483647000"},
    {"libx265", kHuge, 2147483647000, "using 2147483647000"},
    {"libvpx", kMax, 2147483000, "Option -b 9223372036854775807 is more than this encoder takes; using 2147483000"},
    {"libvpx-vp9", kHuge, 2147483000, "Option -b 100000000000000 is more than this encoder takes; using 2147483000"},
    {"libvpx-vp9", 800000, 800000, nullptr},
    {"libaom-av1", kMax, 2147483000, "Option -b 9223372036854775807 is more than this encoder takes; using 2147483000"},
    {"libtheora", kMax, 2147483647, "Option -b 9223372036854775807 is more than this encoder takes; using 2147483647"},
    {"libtheora", kHuge, 2147483647, "using 2147483647"},
    {"libtheora", 800000, 800000, nullptr},
    {"libopus", kMax, 1024000, "Option -b 9223372036854775807 is more than this encoder takes; using 1024000"},
    {"libopus", kHuge, 1024000, "using 1024000"},
    {"libopus", 96000, 96000, nullptr},
    {"libmp3lame", kMax, 320000, "Option -b 9223372036854775807 is not a bit rate this encoder has; using 320000"},
    {"libmp3lame", kHuge, 320000, "Option -b 100000000000000 is not a bit rate this encoder has; using 320000"},
    {"libmp3lame", 128000, 128000, nullptr},
};

void set_up_for(TQCodecContext *c, const TQCodec *codec)
{
    if (codec->type == TQMEDIA_TYPE_VIDEO) {
        c->width = 128; // the smallest picture of one 64-pixel coding unit per encoder
        c->height = 64;
        c->pix_fmt = TQ_PIX_FMT_YUV420P;
        c->time_base = TQRational{1, 25};
        c->framerate = TQRational{25, 1};
        c->thread_count = 1;
        return;
    }
    c->sample_rate = 48000;
    if (codec->supported_samplerates && codec->supported_samplerates[0])
        c->sample_rate = codec->supported_samplerates[0];
    for (const int *r = codec->supported_samplerates; r && *r; r++)
        if (*r == 44100 || *r == 48000)
            c->sample_rate = *r;
    c->sample_fmt = codec->sample_fmts[0];
    c->time_base = TQRational{1, c->sample_rate};
    tq_channel_layout_default(&c->ch_layout, 2);
}

// Opens `encoder` with the given options on a small picture or a stereo stream; returns the
// open context or null, with the log in *log.
TQCodecContext *open_with(const char *encoder, const char *options, std::string *log, int *ret)
{
    const TQCodec *codec = tqcodec_find_encoder_by_name(encoder);
    if (!codec)
        return nullptr;
    TQCodecContext *c = tqcodec_alloc_context3(codec);
    set_up_for(c, codec);
    TQDictionary *opts = nullptr;
    tq_dict_parse_string(&opts, options, "=", ",", 0); // "," so that library parameters keep their ":"
    LogCapture capture;
    *ret = tqcodec_open2(c, codec, &opts);
    *log = capture.text();
    tq_dict_free(&opts);
    if (*ret < 0)
        tqcodec_free_context(&c);
    return c;
}

TEST(EncoderLimits, BitRatesPastTheLibraryFieldAreClampedNeverWrapped)
{
    for (const LimitCase &c : limit_cases) {
        const std::string options = "b=" + std::to_string(c.bit_rate);
        SCOPED_TRACE(std::string(c.encoder) + " " + options);
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            ADD_FAILURE() << "encoder missing";
            continue;
        }
        std::string log;
        int ret = 0;
        TQCodecContext *ctx = open_with(c.encoder, options.c_str(), &log, &ret);
        ASSERT_EQ(ret, 0) << log;
        EXPECT_EQ(ctx->bit_rate, c.used);
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("Option -b"), std::string::npos) << log;
        tqcodec_free_context(&ctx);
    }
}

TEST(EncoderLimits, OtherNarrowedOptionsAreClampedWithAWarning)
{
    struct Case {
        const char *encoder;
        const char *options;
        const char *log;
    } cases[] = {
        {"libx264", "b=1000000,maxrate=9223372036854775807",
         "Option -maxrate 9223372036854775807 is more than this encoder takes; using 2147483647000"},
        {"libvpx", "b=100,bufsize=2147483647", "Option -bufsize 2147483647 is more than 4294967295 ms at this bit rate"},
        {"flac", "compression_level=12", "Option -compression_level 12 is outside 0 - 8; using 8"},
        {"flac", "compression_level=-5", "Option -compression_level -5 is outside 0 - 8; using 0"},
        {"libopus", "compression_level=2147483647", "Option -compression_level 2147483647 is outside 0 - 10; using 10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + c.options);
        std::string log;
        int ret = 0;
        TQCodecContext *ctx = open_with(c.encoder, c.options, &log, &ret);
        ASSERT_EQ(ret, 0) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        tqcodec_free_context(&ctx);
    }
}

TEST(EncoderLimits, FailedOpensReportTheirCauseAndFreeWhatTheyMade)
{
    // Each of these fails inside the wrapper after the library state exists; the sanitizer
    // build's leak checker fails the test if a failure path forgets some of it.
    struct Case {
        const char *encoder;
        const char *options;
        const char *log;
    } cases[] = {
        {"libx264", "x264-params=ref=3:nosuchkey=1", "Error parsing option 'nosuchkey = 1'."},
        {"libx264", "x264-params=stats=/tmp/a.log:nosuchkey=1", "Error parsing option 'nosuchkey = 1'."},
        {"libx264", "profile=nosuchprofile,x264-params=stats=/tmp/b.log", "Error setting profile nosuchprofile."},
        {"libx265", "x265-params=bframes=many", "Invalid value \"many\" for param \"bframes\"."},
        {"libx265", "profile=nosuchprofile", "Invalid or incompatible profile set: nosuchprofile."},
        {"libvpx", "flags=+pass2", "No stats file for second pass"},
        {"libopus", "frame_duration=7", "Invalid frame duration: 7."},
        {"libvorbis", "b=1", "libvorbis refused 2 channels at 48000 Hz and 1 bit/s"},
        {"flac", "frame_size=100000", "libFLAC refused the parameters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + c.options);
        std::string log;
        int ret = 0;
        TQCodecContext *ctx = open_with(c.encoder, c.options, &log, &ret);
        EXPECT_LT(ret, 0);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

} // namespace
