// Option checks and per-stream option parsers of input opening.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "korvex_demux_fixture.h"
#include "korvex/korvex_input.h"

#include "korvex/korvex_opt.h"

#include "tqcodec/codec_par.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/mastering_display.h"
#include "tqutil/pixdesc.h"
#include "tqutil/side_data.h"

namespace {

// Table-driven checks of the small functions behind opening an input: they resolve times and read
// rates, parse option text, judge attachment names and compute crops, canvas sizes and trim
// points. They are called directly, without opening a container; where a record is needed,
// InputFileFixture supplies one and the test fills in its fields. Each table row gives the inputs,
// the expected result and, where messages matter, a piece of log text. Tests that lend stack-based
// codec parameters to a stream must take them back before the fixture is destroyed.
constexpr int64_t NOPTS = NO_TIMESTAMP;
// Means "not given" for a duration or stop time, and "unlimited" as a resulting recording time.
constexpr int64_t UNSET = INT64_MAX;

// A stop time is turned into a duration by subtracting the start: 7 s - 2 s = 5 s. A result of
// zero or less is an error. The saturating row has a difference too large for 64 bits, which must
// become INT64_MAX instead of wrapping to a negative value.
TEST(DemuxOpenOptions, RecordingTimeFromDurationAndStopTime)
{
    struct Case {
        const char *name;
        int64_t ss, t, to;
        int ret;
        int64_t recording;
        const char *log;
    } cases[] = {
        {"nothing given is unlimited", NOPTS, UNSET, UNSET, 0, UNSET, nullptr},
        {"-to alone", NOPTS, UNSET, 7000000, 0, 7000000, nullptr},
        {"-to counts from -ss", 2000000, UNSET, 7000000, 0, 5000000, nullptr},
        {"-to before -ss", 10000000, UNSET, 5000000, TQERROR(EINVAL), 0, "-to value smaller than -ss; aborting."},
        {"-to equal to -ss", 5000000, UNSET, 5000000, TQERROR(EINVAL), 0, "-to value smaller than -ss"},
        {"-to 0 without -ss", NOPTS, UNSET, 0, TQERROR(EINVAL), 0, "-to value must be positive; aborting."},
        {"-to before a negative -ss saturates", INT64_MIN + 1, UNSET, INT64_MAX - 1, 0, INT64_MAX, nullptr},
        {"-t wins over -to", NOPTS, 3000000, 7000000, 0, 3000000, "-t and -to cannot be used together; using -t."},
        {"negative -t", NOPTS, -1, UNSET, TQERROR(EINVAL), 0, "-t value must be non-negative; aborting."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DemuxLogCapture log;
        int64_t rec = 0;
        EXPECT_EQ(input_resolve_recording_time(nullptr, c.ss, c.t, c.to, &rec), c.ret);
        // On failure only the return code and the message are checked; the output value is left
        // open.
        if (c.ret == 0) {
            EXPECT_EQ(rec, c.recording);
        }
        // With an expected text exactly one line must contain it; without one nothing at all may
        // have been logged, so an unexpected warning fails the case too.
        EXPECT_EQ(c.log ? log.count(c.log) : (int)log.lines.size(), c.log ? 1 : 0) << log.all();
    }
}

// The start is the duration plus the negative -sseof value: 60 s - 10 s = 50 s. A sum below zero
// or an unknown duration only warns and leaves the start unset, while a positive value is an
// error.
TEST(DemuxOpenOptions, StartFromEndOfFile)
{
    struct Case {
        const char *name;
        int64_t ss, sseof, duration;
        int ret;
        int64_t start;
        const char *log;
    } cases[] = {
        {"-sseof -10 on 60 s", NOPTS, -10000000, 60000000, 0, 50000000, nullptr},
        {"unknown duration is ignored", NOPTS, -10000000, NOPTS, 0, NOPTS, "Cannot use -sseof, file duration not known"},
        {"before the start is ignored", NOPTS, -90000000, 60000000, 0, NOPTS,
         "-sseof value seeks to before start of file; ignored"},
        {"positive value fails", NOPTS, 5000000, 60000000, TQERROR(EINVAL), NOPTS, "-sseof value must be negative"},
        {"-ss wins", 1000000, -10000000, 60000000, 0, 1000000, "Cannot use -ss and -sseof both, using -ss"},
        {"sum below the range does not wrap", NOPTS, INT64_MIN + 1, -2, 0, NOPTS, "seeks to before start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DemuxLogCapture log;
        // The start is both input and output: it goes in as the -ss value and must come back
        // unchanged when -sseof is ignored or refused.
        int64_t start = c.ss;
        EXPECT_EQ(input_resolve_sseof(nullptr, c.sseof, c.duration, &start), c.ret);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(c.log ? log.count(c.log) : (int)log.lines.size(), c.log ? 1 : 0) << log.all();
    }
}

// The target moves back, by 130434 microseconds, only when both flags are set; with either one at
// 0 it is returned as given.
TEST(DemuxOpenOptions, SeekTargetBacksOffOnlyForDtsSeekingWithReorderDelay)
{
    EXPECT_EQ(input_seek_target(10000000, 1, 1), 10000000 - 130434);
    EXPECT_EQ(input_seek_target(10000000, 1, 0), 10000000);
    EXPECT_EQ(input_seek_target(10000000, 0, 1), 10000000);
    // Subtracting here would pass below INT64_MIN, so the target stays as it is.
    EXPECT_EQ(input_seek_target(INT64_MIN + 5, 1, 1), INT64_MIN + 5);
}

// A zero burst or catch-up means "not given". The defaults are then a burst of 0.5 and a catch-up
// of 1.05 times the rate, so rate 2 gives 2.1. Without any rate both options only warn and the
// result stays zero.
TEST(DemuxOpenOptions, ReadRateTable)
{
    struct Case {
        const char *name;
        float rate;
        int re;
        double burst;
        float catchup;
        int ret;
        ReadRate out;
        const char *log;
    } cases[] = {
        {"-re alone is real time with the defaults", 0, 1, 0, 0, 0, {1.0f, 0.5, 1.05f}, nullptr},
        {"-re with -readrate 2 uses 2", 2, 1, 0, 0, 0, {2.0f, 0.5, 2.1f}, "Both -readrate and -re set. Using -readrate 2.000."},
        {"given burst and catch-up", 1, 0, 2.0, 1.5f, 0, {1.0f, 2.0, 1.5f}, nullptr},
        {"catch-up below the rate", 1, 0, 0, 0.5f, TQERROR(EINVAL), {}, "Option -readrate_catchup is 0.500; it must be at least equal to 1.000."},
        {"negative burst", 1, 0, -1, 0, TQERROR(EINVAL), {}, "Option -readrate_initial_burst is -1.000; it must be non-negative."},
        {"negative rate", -1, 0, 0, 0, TQERROR(EINVAL), {}, "Option -readrate is -1.000; it must be non-negative."},
        {"burst without a rate only warns", 0, 0, 3, 0, 0, {0, 0, 0}, "Option -readrate_initial_burst ignored since neither -readrate nor -re were given"},
        {"catch-up without a rate only warns", 0, 0, 0, 2, 0, {0, 0, 0}, "Option -readrate_catchup ignored since neither -readrate nor -re were given"},
        // values that are no rate at all, or whose products leave the timestamp range
        {"rate nan", NAN, 0, 0, 0, TQERROR(EINVAL), {}, "Option -readrate is nan; it must be a number from 0 to 1000000."},
        {"rate inf", INFINITY, 0, 0, 0, TQERROR(EINVAL), {}, "Option -readrate is inf; it must be a number from 0 to 1000000."},
        {"rate -inf", -INFINITY, 0, 0, 0, TQERROR(EINVAL), {}, "Option -readrate is -inf; it must be non-negative."},
        {"rate 1e308 (inf as a float)", (float)1e308, 0, 0, 0, TQERROR(EINVAL), {}, "Option -readrate is inf; it must be a number from 0 to 1000000."},
        {"rate INT64_MAX", (float)INT64_MAX, 0, 0, 0, TQERROR(EINVAL), {}, "Option -readrate is 9223372036854775808.000; it must be a number from 0 to 1000000."},
        {"rate at its limit", 1e6f, 0, 0, 0, 0, {1e6f, 0.5, 1.05e6f}, nullptr},
        {"burst nan", 1, 0, NAN, 0, TQERROR(EINVAL), {}, "Option -readrate_initial_burst is nan; it must be a number from 0 to 1000000000."},
        {"burst 1e308", 1, 0, 1e308, 0, TQERROR(EINVAL), {}, "must be a number from 0 to 1000000000."},
        {"burst -1e308", 1, 0, -1e308, 0, TQERROR(EINVAL), {}, "it must be non-negative."},
        {"catch-up inf", 1, 0, 0, INFINITY, TQERROR(EINVAL), {}, "Option -readrate_catchup is inf; it must be a number from 0 to 1000000."},
        {"catch-up nan with -re", 0, 1, 0, NAN, TQERROR(EINVAL), {}, "Option -readrate_catchup is nan; it must be a number from 0 to 1000000."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DemuxLogCapture log;
        ReadRate out{};
        EXPECT_EQ(input_resolve_readrate(nullptr, c.rate, c.re, c.burst, c.catchup, &out), c.ret);
        if (c.ret == 0) {
            EXPECT_FLOAT_EQ(out.rate, c.out.rate);
            EXPECT_DOUBLE_EQ(out.burst, c.out.burst);
            EXPECT_FLOAT_EQ(out.catchup, c.out.catchup);
        }
        EXPECT_EQ(c.log ? log.count(c.log) : (int)log.lines.size(), c.log ? 1 : 0) << log.all();
    }
}

// Text that is a number as a whole is read with C prefixes, so 017 is octal 15. Anything else
// gives its first four characters, lowest byte first; 12ab is therefore four characters and not
// the number 12.
TEST(DemuxStreamOptions, CodecTagFromNumberOrCharacters)
{
    struct Case {
        const char *text;
        uint32_t tag;
    } cases[] = {
        {"0x31637661", 0x31637661}, {"017", 15}, {"42", 42},
        {"avc1", 'a' | 'v' << 8 | 'c' << 16 | '1' << 24},
        {"avc1extra", 'a' | 'v' << 8 | 'c' << 16 | '1' << 24},
        {"ab", 'a' | 'b' << 8},  // short text: missing characters are zero, nothing read past the end
        {"12ab", '1' | '2' << 8 | 'a' << 16 | 'b' << 24},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(input_parse_codec_tag(c.text), c.tag);
    }
}

// One return value carries both the choice, 0 to 3, and a negative error code. Numbers outside 0
// to 3 are refused just like unknown names.
TEST(DemuxStreamOptions, ApplyCroppingNamesAndNumbers)
{
    struct Case {
        const char *text;
        int value;
    } cases[] = {{"none", 0}, {"all", 1}, {"codec", 2}, {"container", 3}, {"0", 0}, {"3", 3},
                 {"4", TQERROR(EINVAL)}, {"-1", TQERROR(EINVAL)}, {"box", TQERROR(EINVAL)}, {"", TQERROR(EINVAL)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(input_parse_apply_cropping(c.text), c.value);
    }
}

// The text lists green, blue, red, but the record is indexed red, green, blue, so the values
// change places. Chromaticities are stored over 50000 and luminances over 10000: 34000 becomes
// 0.68 and 10000000 becomes 1000.
TEST(DemuxStreamOptions, MasteringDisplayParsing)
{
    TQMasteringDisplayMetadata md{};
    ASSERT_EQ(input_parse_mastering_display("G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)", &md), 0);
    EXPECT_EQ(md.display_primaries[0][0].num, 34000);  // red first in the record
    EXPECT_EQ(md.display_primaries[1][1].num, 34500);
    EXPECT_EQ(md.display_primaries[2][0].num, 7500);
    EXPECT_EQ(md.display_primaries[2][0].den, 50000);
    EXPECT_EQ(md.white_point[1].num, 16450);
    EXPECT_EQ(md.max_luminance.num, 10000000);
    EXPECT_EQ(md.max_luminance.den, 10000);
    EXPECT_EQ(md.min_luminance.num, 50);
    EXPECT_TRUE(md.has_primaries && md.has_luminance);

    // Each text breaks one rule and must be refused as a whole; partly valid input is not
    // accepted.
    const char *bad[] = {
        "G(65536,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)",  // chromaticity over 16 bits
        "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(50,10000000)",  // max below min
        "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000)",     // missing field
        "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(3000000000,1)", // luminance over 2^31
        "",
    };
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(input_parse_mastering_display(b, &md), TQERROR(EINVAL));
    }
}

// Both values must be present, fit in 16 bits and end the text, so 65535 is the highest level
// accepted and trailing characters are an error.
TEST(DemuxStreamOptions, ContentLightParsing)
{
    TQContentLightMetadata cl{};
    ASSERT_EQ(input_parse_content_light("1000,400", &cl), 0);
    EXPECT_EQ(cl.MaxCLL, 1000u);
    EXPECT_EQ(cl.MaxFALL, 400u);
    for (const char *b : {"65536,1", "1,65536", "1000", "1000,400x", ""}) {
        SCOPED_TRACE(b);
        EXPECT_EQ(input_parse_content_light(b, &cl), TQERROR(EINVAL));
    }
}

// nvdec and cuvid both select the CUDA device type, but only cuvid also fills in the output
// format, with a message if none was given. An unknown method is an error; an unknown output
// format only logs and leaves the format at -1.
TEST(DemuxStreamOptions, HwaccelParsingTable)
{
    // The format number is looked up by name at run time, so the table does not depend on its
    // value.
    const int cuda_fmt = tq_get_pix_fmt("cuda");
    ASSERT_GE(cuda_fmt, 0);
    struct Case {
        const char *hwaccel, *output_format;
        int ret;
        HwaccelMethod method;
        int device_type;
        int pix_fmt;
        const char *log;
    } cases[] = {
        {"nvdec", nullptr, 0, HWACCEL_GENERIC, TQ_HWDEVICE_TYPE_CUDA, -1, nullptr},
        {"cuvid", nullptr, 0, HWACCEL_GENERIC, TQ_HWDEVICE_TYPE_CUDA, cuda_fmt,
         "defaulting hwaccel_output_format to cuda for compatibility"},
        {"cuvid", "cuda", 0, HWACCEL_GENERIC, TQ_HWDEVICE_TYPE_CUDA, cuda_fmt, nullptr},
        {"auto", nullptr, 0, HWACCEL_AUTO, TQ_HWDEVICE_TYPE_NONE, -1, nullptr},
        {"none", nullptr, 0, HWACCEL_NONE, TQ_HWDEVICE_TYPE_NONE, -1, nullptr},
        {"nosuch", nullptr, TQERROR(EINVAL), HWACCEL_NONE, TQ_HWDEVICE_TYPE_NONE, -1, "Unrecognized hwaccel: nosuch."},
        {nullptr, "nosuchfmt", 0, HWACCEL_NONE, TQ_HWDEVICE_TYPE_NONE, -1, "Unrecognised hwaccel output format: nosuchfmt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hwaccel ? c.hwaccel : "-") + "/" + (c.output_format ? c.output_format : "-"));
        DemuxLogCapture log;
        // Left without start values: the checks below also run for the failing row, so
        // input_parse_hwaccel has to set all three outputs before it returns an error.
        HwaccelMethod method;
        int type, fmt;
        EXPECT_EQ(input_parse_hwaccel(nullptr, c.hwaccel, c.output_format, &method, &type, &fmt), c.ret);
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(type, c.device_type);
        EXPECT_EQ(fmt, c.pix_fmt);
        EXPECT_EQ(c.log ? log.count(c.log) : (int)log.lines.size(), c.log ? 1 : 0) << log.all();
        if (c.ret < 0) {
            EXPECT_EQ(log.count("Supported hwaccels: "), 1);
        }
    }
}

// Reserved device names are compared without regard to case and only up to the dot, so COM1.ttf is
// refused while console.ttf passes. Separators, a leading dot, spaces, an empty name and null are
// refused as well.
TEST(DemuxStreamOptions, AttachmentNameSafety)
{
    struct Case {
        const char *name;
        bool safe;
    } cases[] = {
        {"font-1.ttf", true}, {"_cover.jpg", true}, {"A.b.c", true}, {"console.ttf", true},
        {"con.ttf", false}, {"CON", false}, {"COM1.ttf", false}, {"com7.ttf", false}, {"Lpt3", false},
        {"aux", false}, {"nul.txt", false}, {"prn", false},
        {"../x", false}, {"a/b", false}, {"a\\b", false}, {".hidden", false}, {"", false},
        {"sp ace", false}, {"-", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attachment_name_is_safe(c.name), c.safe);
    }
    EXPECT_FALSE(attachment_name_is_safe(nullptr));
}

// Top and left are the offsets themselves; bottom and right are what remains: 768 - 700 - 20 = 48
// and 1024 - 1000 - 10 = 14. In the tall case 512 - 500 - 20 = -8, so the geometry is refused.
TEST(DemuxStreamGroups, TileGridCropRefusesGeometryOutsideTheCodedSize)
{
    struct Case {
        const char *name;
        int cw, ch, w, h, hoff, voff;
        int ret;
        TileGridCrop crop;
    } cases[] = {
        {"centred grid", 1024, 768, 1000, 700, 10, 20, 0, {20, 48, 10, 14}},
        {"exact size", 512, 512, 512, 512, 0, 0, 0, {0, 0, 0, 0}},
        {"too tall with offset", 512, 512, 512, 500, 0, 20, ERRTAG_INVALID_DATA, {}},
        {"too wide", 512, 512, 600, 512, 0, 0, ERRTAG_INVALID_DATA, {}},
        {"negative offset", 512, 512, 256, 256, -1, 0, ERRTAG_INVALID_DATA, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TileGridCrop crop{};
        EXPECT_EQ(tile_grid_crop(c.cw, c.ch, c.w, c.h, c.hoff, c.voff, &crop), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(crop.top, c.crop.top);
            EXPECT_EQ(crop.bottom, c.crop.bottom);
            EXPECT_EQ(crop.left, c.crop.left);
            EXPECT_EQ(crop.right, c.crop.right);
        }
    }
}

// Checks names and default values on records made with file index 3 and two streams, before any
// input has been opened.
TEST(DemuxRecords, LogNamesAndStartValues)
{
    InputFileFixture fx(2, 3);
    EXPECT_STREQ(input_file_log_name(fx.f), "in#3");
    input_file_append_format_name(fx.f, "a_rather_long_container_name_here");
    // The prefix in#3/ and the 33-character name would need 38 characters. The name is cut at 31
    // rather than refused, and its beginning with the file index survives.
    EXPECT_EQ(strlen(fx.f->log_name), 31u);
    EXPECT_EQ(strncmp(fx.f->log_name, "in#3/a_rather", 13), 0);
    input_stream_set_log_name(fx.ist(1), TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    EXPECT_STREQ(input_stream_log_name(fx.ist(1)), "aist#3:1/pcm_s16le");
    // An unknown media type and a missing codec name each show as a question mark.
    input_stream_set_log_name(fx.ist(0), TQMEDIA_TYPE_UNKNOWN, nullptr);
    EXPECT_STREQ(fx.ist(0)->log_name, "?ist#3:0/?");
    // The start values mean "nothing set": no time limit, no sync reference, no timestamp seen
    // yet. A new stream is also marked as discarded until something uses it.
    EXPECT_EQ(fx.f->recording_time, INT64_MAX);
    EXPECT_EQ(fx.f->input_sync_ref, -1);
    EXPECT_EQ(fx.f->max_pts.ts, NOPTS);
    EXPECT_EQ(fx.ist(1)->index, 1);
    EXPECT_EQ(fx.ist(1)->discard, 1);
    EXPECT_EQ(fx.ist(1)->next_dts, NOPTS);
    EXPECT_DOUBLE_EQ(fx.ist(1)->ts_scale, 1.0);
}

}  // namespace

namespace {

// The stream's own size counts only if both sides are set. Otherwise the largest width and the
// largest height of the video streams are taken separately, so 1920x800 and 1440x1080 give
// 1920x1080, a size neither has. Without video the result is 720x576.
TEST(DemuxFilterInput, SubtitleCanvasFromOwnSizeLargestVideoOrDefault)
{
    struct Case {
        const char *name;
        int sub_w, sub_h;
        int videos[2][2];  // width, height of two other streams; 0x0: audio
        int w, h;
    } cases[] = {
        {"own size", 640, 360, {{1920, 1080}, {0, 0}}, 640, 360},
        {"largest video", 0, 0, {{1280, 720}, {1920, 1080}}, 1920, 1080},
        {"largest of each side", 0, 0, {{1920, 800}, {1440, 1080}}, 1920, 1080},
        {"no video", 0, 0, {{0, 0}, {0, 0}}, 720, 576},
        {"width only", 300, 0, {{0, 0}, {0, 0}}, 720, 576},
        {"half a size takes the video's", 300, 0, {{320, 240}, {0, 0}}, 320, 240},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputFileFixture fx(3);
        // These parameters are local to the loop body and declared after the fixture, so they are
        // gone before the fixture releases its streams. That is why the pointers are cleared at
        // the end of each turn.
        TQCodecParameters pars[3] = {};
        pars[0].codec_type = TQMEDIA_TYPE_SUBTITLE;
        pars[0].width = c.sub_w;
        pars[0].height = c.sub_h;
        for (int i = 0; i < 2; i++) {
            // A zero width in the table turns the stream into audio, which has no part in the
            // canvas size.
            pars[i + 1].codec_type = c.videos[i][0] ? TQMEDIA_TYPE_VIDEO : TQMEDIA_TYPE_AUDIO;
            pars[i + 1].width = c.videos[i][0];
            pars[i + 1].height = c.videos[i][1];
        }
        for (int i = 0; i < 3; i++)
            fx.ist(i)->par = &pars[i];
        int w = 0, h = 0;
        input_stream_subtitle_canvas(fx.ist(0), &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        for (int i = 0; i < 3; i++)
            fx.ist(i)->par = nullptr;  // the parameters live on this stack
    }
}

// The return value says whether the crop is to be applied, and the crop itself is filled in either
// way. Choices 1 and 3 apply it, 0 and 2 do not, and data shorter than 16 bytes gives a zero crop.
TEST(DemuxFilterInput, ContainerCropIsReadLittleEndianAndAppliedByChoice)
{
    // Four 32-bit numbers in the order top, bottom, left, right. The third shows the byte order:
    // 0, 1, 0, 0 is 256 when read lowest byte first and would be 65536 the other way round.
    const uint8_t le[16] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 4, 0, 0, 0};
    struct Case {
        const char *name;
        size_t size;
        int apply_cropping;
        bool applied;
        InputCrop crop;
    } cases[] = {
        {"all", 16, 1, true, {1, 2, 256, 4}},
        {"container", 16, 3, true, {1, 2, 256, 4}},
        {"codec only", 16, 2, false, {1, 2, 256, 4}},
        {"none", 16, 0, false, {1, 2, 256, 4}},
        {"too short", 12, 1, false, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputFileFixture fx;
        TQCodecParameters par{};
        TQPacketSideData *sd = tq_packet_side_data_new(&par.coded_side_data, &par.nb_coded_side_data,
                                                       TQ_PKT_DATA_FRAME_CROPPING, c.size, 0);
        ASSERT_NE(sd, nullptr);
        memcpy(sd->data, le, c.size);
        // Set only after the ASSERT above, so an early return cannot leave the fixture pointing at
        // parameters on this stack.
        fx.ist()->par = &par;
        fx.ist()->apply_cropping = c.apply_cropping;
        InputCrop crop;
        EXPECT_EQ(input_stream_container_crop(fx.ist(), &crop), c.applied);
        EXPECT_EQ(crop.top, c.crop.top);
        EXPECT_EQ(crop.bottom, c.crop.bottom);
        EXPECT_EQ(crop.left, c.crop.left);
        EXPECT_EQ(crop.right, c.crop.right);
        // The pointer is taken back first, then the side data is freed here, because it belongs to
        // the local parameters and not to the fixture.
        fx.ist()->par = nullptr;
        tq_packet_side_data_free(&par.coded_side_data, &par.nb_coded_side_data);
    }
}

// A trim point exists only with a start time and accurate seeking. It is normally 0, as the
// timestamps have been shifted so that the start lies at zero; with copyts there is no such shift
// and the point stays at 2000000.
TEST(DemuxFilterInput, TrimStartOnlyWithAccurateSeekAndAStart)
{
    struct Case {
        const char *name;
        int64_t start_time;
        int accurate_seek, copyts;
        int64_t expect;
    } cases[] = {
        {"no -ss", NO_TIMESTAMP, 1, 0, NO_TIMESTAMP},
        {"-ss without accurate seek", 2000000, 0, 0, NO_TIMESTAMP},
        {"-ss: output starts at zero", 2000000, 1, 0, 0},
        {"-ss with copyts keeps the position", 2000000, 1, 1, 2000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputFileFixture fx;
        fx.f->start_time = c.start_time;
        fx.f->accurate_seek = c.accurate_seek;
        TranscodeSettings s;
        s.copyts = c.copyts;
        EXPECT_EQ(input_stream_trim_start(fx.ist(), s), c.expect);
    }
}

}  // namespace
