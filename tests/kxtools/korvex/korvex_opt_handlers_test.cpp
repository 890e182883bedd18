// Handlers with state or files of their own: -target, preset files, -stats_period,
// -abort_on, -progress, the hardware options and the global collectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "korvex/korvex_opt.h"
#include "korvex_opt_fixture.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/hwcontext.h"
#include "tqutil/mem.h"
#include "support/test_files.h"

namespace {

struct HandlerFixture : ::testing::Test {
    void TearDown() override { reset_transcode_settings(); }
};

std::string temp_path(const char *name)
{
    // The process id keeps test programs that run at the same time from using each other's files.
    return std::string(::testing::TempDir()) + "korvex_opt_" + std::to_string(getpid()) + "_" + name;
}

} // namespace

TEST_F(HandlerFixture, TargetsSetTheirFormatSizeRateAndLibraryOptions)
{
    struct Case {
        const char *target;
        const char *size, *rate, *pix_fmt, *format, *gop;
        float muxpreload;
    } cases[] = {
        {"ntsc-dvd", "=720x480", "=30000/1001", "=yuv420p", "dvd", "18", 0},
        {"pal-dvd", "=720x576", "=25", "=yuv420p", "dvd", "15", 0},
        {"film-dv", "=720x480", "=24000/1001", "=yuv411p", "dv", "<none>", 0},
        {"pal-dv", "=720x576", "=25", "=yuv420p", "dv", "<none>", 0},
        {"pal-dv50", "=720x576", "=25", "=yuv422p", "dv", "<none>", 0},
        {"ntsc-svcd", "=480x480", "=30000/1001", "=yuv420p", "svcd", "18", 0},
        {"pal-vcd", "=352x288", "=25", "", "vcd", "15", 0.44f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        LogCapture log;
        // A new group for each row, so that a value in the lists can only come from the target
        // under test.
        StandaloneGroup g;
        ASSERT_EQ(handle_option_target(&g.o, "target", c.target), 0) << log.all();
        EXPECT_EQ(list_text(g.o.frame_size), c.size);
        EXPECT_EQ(list_text(g.o.frame_rate), c.rate);
        EXPECT_EQ(list_text(g.o.pix_fmt), c.pix_fmt);
        EXPECT_STREQ(g.o.format_name, c.format);
        EXPECT_EQ(dict_value(g.group.codec_opts, "g"), c.gop);
        EXPECT_FLOAT_EQ(g.o.muxpreload, c.muxpreload);
    }
}

TEST_F(HandlerFixture, DvdTargetKeepsTheUsersOwnLibraryOptions)
{
    StandaloneGroup g;
    // This stands for a bitrate the user typed before -target. The target brings defaults of its
    // own, and they may fill gaps but not replace this value.
    tq_dict_set(&g.group.codec_opts, "b:v", "4000000", 0);
    // The pointers themselves are compared later, so the test demands the same dictionary objects
    // back and not just equal contents.
    TQDictionary *before_codec = codec_option_dict, *before_format = format_option_dict;
    ASSERT_EQ(handle_option_target(&g.o, "target", "pal-dvd"), 0);
    EXPECT_EQ(dict_value(g.group.codec_opts, "b:v"), "4000000");
    EXPECT_EQ(dict_value(g.group.codec_opts, "maxrate:v"), "9000000");
    EXPECT_EQ(dict_value(g.group.codec_opts, "b:a"), "448000");
    EXPECT_EQ(dict_value(g.group.format_opts, "packetsize"), "2048");
    // Video and audio codec are two entries of the same list, told apart by their specifiers, in
    // the order in which the target sets them.
    EXPECT_EQ(list_text(g.o.codec), "v=mpeg2video a=ac3");
    EXPECT_EQ(list_text(g.o.sample_rate), "=48000");
    // The process-wide dictionaries are back as they were.
    EXPECT_EQ(codec_option_dict, before_codec);
    EXPECT_EQ(format_option_dict, before_format);
}

TEST_F(HandlerFixture, ASecondTargetDoesNotInheritTheFirstOnesSettings)
{
    // The DVD target comes first because it sets a packet size and a bitrate, which the DV target
    // does not. Anything left in shared state would therefore show up in the second group.
    StandaloneGroup dvd, dv;
    ASSERT_EQ(handle_option_target(&dvd.o, "target", "pal-dvd"), 0);
    ASSERT_EQ(handle_option_target(&dv.o, "target", "pal-dv"), 0);
    EXPECT_EQ(dict_value(dv.group.format_opts, "packetsize"), "<none>");
    EXPECT_EQ(dict_value(dv.group.codec_opts, "b:v"), "<none>");
    // Both dictionaries start out null in this test, so null here means that neither target left
    // an entry behind.
    EXPECT_EQ(codec_option_dict, nullptr);
    EXPECT_EQ(format_option_dict, nullptr);
}

TEST_F(HandlerFixture, TargetWithoutPrefixTakesTheNormFromTheInputs)
{
    // The norm follows from the frame rate, the inverse of the time base: 1/25 gives 25 and PAL,
    // 1001/30000 gives about 29.97 and NTSC. 1001/24000 gives about 23.98, which is also reported
    // as NTSC and leads to the same 352x240. An audio stream with a matching time base must not
    // decide the norm.
    struct Case {
        int tb_num, tb_den, media_type;
        int ret;
        const char *size;
        const char *message;
    } cases[] = {
        {1, 25, TQMEDIA_TYPE_VIDEO, 0, "=352x288", "Assuming PAL for target.\n"},
        {1001, 30000, TQMEDIA_TYPE_VIDEO, 0, "=352x240", "Assuming NTSC for target.\n"},
        {1001, 24000, TQMEDIA_TYPE_VIDEO, 0, "=352x240", "Assuming NTSC for target.\n"},
        // A huge denominator must not wrap into a matching value.
        {1, 2147483647, TQMEDIA_TYPE_VIDEO, TQERROR(EINVAL), "", "Could not determine norm (PAL/NTSC/NTSC-Film)"},
        {1, 25, TQMEDIA_TYPE_AUDIO, TQERROR(EINVAL), "", "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        FakeInput in;
        in.streams = {{c.media_type, c.tb_num, c.tb_den}};
        FakeInputs inputs({in});
        LogCapture log;
        StandaloneGroup g;
        // The target has no "pal-", "ntsc-" or "film-" prefix, which is what sends the handler to
        // the inputs.
        EXPECT_EQ(handle_option_target(&g.o, "target", "vcd"), c.ret);
        // On failure the list must still be empty: the norm is settled before a size is stored.
        EXPECT_EQ(list_text(g.o.frame_size), c.size);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        if (c.ret) {
            EXPECT_TRUE(log.contains("Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n", LOG_LEVEL_FATAL));
            EXPECT_TRUE(log.contains("or set a framerate with \"-r xxx\".\n", LOG_LEVEL_FATAL));
        }
    }
}

TEST_F(HandlerFixture, UnknownTargetIsRefused)
{
    LogCapture log;
    StandaloneGroup g;
    EXPECT_EQ(handle_option_target(&g.o, "target", "pal-laserdisc"), TQERROR(EINVAL));
    // The message names the target without its prefix, since "pal-" was recognised and removed
    // before the name was looked up.
    EXPECT_TRUE(log.contains("Unknown target: laserdisc\n", LOG_LEVEL_ERROR));
}

TEST_F(HandlerFixture, PresetFilesApplyTheirLinesAndStopAtThreeLevels)
{
    const std::string self = temp_path("self.kxpreset");
    // The file names itself as a preset, so without a limit on the depth it would be read over and
    // over.
    write_file(self, "fpre=" + self + "\n");
    const std::string good = temp_path("good.kxpreset");
    // Covers the forms a valid file may have: a comment, a blank line, a line with a carriage
    // return, a stream specifier and a library option. The \r must not end up in the value, or the
    // codec name would not match "rawvideo".
    write_file(good, "# comment\n\nvcodec=rawvideo\r\nframes:v=12\ng=5\n");
    const std::string bad_syntax = temp_path("syntax.kxpreset");
    write_file(bad_syntax, "frames:v\n");
    const std::string unknown = temp_path("unknown.kxpreset");
    write_file(unknown, "nosuchoption=1\n");
    const std::string long_line = temp_path("long.kxpreset");
    // The line is well formed apart from its length of more than 1200 characters, so the refusal
    // comes from the length and not from a missing "=".
    write_file(long_line, "metadata=title=" + std::string(1200, 'x') + "\n");

    struct Case {
        std::string path;
        int ret;
        std::string message;
    } cases[] = {
        {self, TQERROR(EINVAL), "too deep recursion\n"},
        {good, 0, "kxpreset[" + good + "]: set 'vcodec' = 'rawvideo'\n"},
        {bad_syntax, TQERROR(EINVAL), bad_syntax + ": Invalid syntax: 'frames:v'\n"},
        {unknown, TQERROR(EINVAL),
         unknown + ": Invalid option or argument: 'nosuchoption=1', parsed as 'nosuchoption' = '1'\n"},
        // Read in pieces, the tail of the line would become a line of its own.
        {long_line, TQERROR(EINVAL), "Invalid syntax"},
        {temp_path("missing.kxpreset"), TQERROR(ENOENT), "File for preset '" + temp_path("missing.kxpreset") +
                                                              "' not found\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        StandaloneGroup g;
        EXPECT_EQ(handle_option_preset(&g.o, "fpre", c.path.c_str()), c.ret);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        // The depth counter has to be back at 0 after a failure as well; otherwise earlier errors
        // would use up the levels left for a later preset.
        EXPECT_EQ(g.o.preset_depth, 0);
        if (c.ret == 0) {
            EXPECT_EQ(list_text(g.o.codec), "v=rawvideo");
            EXPECT_EQ(list_text(g.o.frames), "v=12");
            // A library option lands in this file's group, not in the process-wide dictionary.
            EXPECT_EQ(dict_value(g.group.codec_opts, "g"), "5");
            EXPECT_EQ(codec_option_dict, nullptr);
        }
        // The error passes back through each nested level, but only the level that hits the limit
        // may log it, so one line is expected and not one per level.
        if (c.path == self) {
            EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                    [](const LoggedLine &l) { return l.text == "too deep recursion\n"; }),
                      1);
        }
    }
    for (const std::string &p : {self, good, bad_syntax, unknown, long_line})
        unlink(p.c_str());
}

TEST_F(HandlerFixture, StatsPeriodMustBePositive)
{
    struct Case {
        const char *arg;
        int ret;
        int64_t period;
    } cases[] = {{"0.5", 0, 500000}, {"2", 0, 2000000}, {"0", TQERROR(EINVAL), 500000}, {"-1", TQERROR(EINVAL), 500000}};
    for (const Case &c : cases) {
        // Without this reset the 2000000 of the second row would still be there when the refused
        // values are checked.
        reset_transcode_settings();
        LogCapture log;
        EXPECT_EQ(handle_option_stats_period(nullptr, "stats_period", c.arg), c.ret) << c.arg;
        EXPECT_EQ(transcode_settings.stats_period, c.period) << c.arg;
        if (c.ret)
            EXPECT_TRUE(log.contains(std::string("stats_period ") + c.arg + " must be positive.\n", LOG_LEVEL_ERROR));
        else
            EXPECT_TRUE(log.contains(std::string("korvex stats and -progress period set to ") + c.arg + ".\n"));
    }
}

TEST_F(HandlerFixture, AbortOnEvaluatesItsFlags)
{
    struct Case {
        const char *arg;
        int ret, flags;
    } cases[] = {
        {"empty_output", 0, ABORT_ON_EMPTY_OUTPUT},
        {"empty_output+empty_output_stream", 0, ABORT_ON_EMPTY_OUTPUT | ABORT_ON_EMPTY_OUTPUT_STREAM},
        {"empty_output_stream", 0, ABORT_ON_EMPTY_OUTPUT_STREAM},
    };
    for (const Case &c : cases) {
        // Cleared before each row, so that flags of the previous one can't pass for the result of
        // this one.
        transcode_settings.abort_on = 0;
        EXPECT_EQ(handle_option_abort_on(nullptr, "abort_on", c.arg), c.ret) << c.arg;
        EXPECT_EQ(transcode_settings.abort_on, c.flags) << c.arg;
    }
    LogCapture log;
    // The capture keeps the expected complaint about the bad flag out of the test's output.
    EXPECT_LT(handle_option_abort_on(nullptr, "abort_on", "nonsense"), 0);
}

TEST_F(HandlerFixture, ProgressOpensItsUrlAndClosesAnEarlierOne)
{
    const std::string first = temp_path("progress1.txt"), second = temp_path("progress2.txt");
    ASSERT_EQ(handle_option_progress(nullptr, "progress", first.c_str()), 0);
    // This pointer is good only until the next call of the handler, which closes the output it
    // refers to.
    TQIOContext *earlier = transcode_settings.progress_output;
    ASSERT_NE(earlier, nullptr);
    tqio_write(earlier, (const uint8_t *)"a", 1);
    // The single byte written above may still sit in the output's buffer at this point, so finding
    // it in the file later depends on the handler closing the old output properly.
    ASSERT_EQ(handle_option_progress(nullptr, "progress", second.c_str()), 0);
    EXPECT_NE(transcode_settings.progress_output, nullptr);
    // The first file was flushed and closed when replaced (and no leak shows under ASan).
    FILE *f = fopen(first.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 'a');
    fclose(f);

    LogCapture log;
    EXPECT_LT(handle_option_progress(nullptr, "progress", "/nonexistent-dir/x/progress.txt"), 0);
    EXPECT_TRUE(log.contains("Failed to open progress URL \"/nonexistent-dir/x/progress.txt\": ", LOG_LEVEL_ERROR));
    unlink(first.c_str());
    unlink(second.c_str());
}

TEST_F(HandlerFixture, HardwareOptionsListTypesAndRefuseUnknownDevices)
{
    // The shipped build has no backend; list one type through an emulated one.
    static const TQHWBackend emulated = [] {
        TQHWBackend b{};
        b.name = "emulated";
        return b;
    }();
    ASSERT_EQ(tq_hwdevice_set_backend(TQ_HWDEVICE_TYPE_VAAPI, &emulated), 0);
    ::testing::internal::CaptureStdout();
    // Asking for the list is a complete request, so the handler returns the tag that ends the
    // program without an error. The -hwaccels handler below prints its list and returns 0.
    EXPECT_EQ(handle_option_init_hw_device(nullptr, "init_hw_device", "list"), ERRTAG_EXIT);
    std::string listed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(listed.rfind("Supported hardware device types:\n", 0), 0u) << listed;
    // The whole text is compared, which also shows that device types without a backend are left
    // out.
    EXPECT_EQ(listed, "Supported hardware device types:\nvaapi\n\n");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(handle_option_hwaccels(nullptr, "hwaccels", nullptr), 0);
    std::string methods = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(methods, "Hardware acceleration methods:\nvaapi\n\n");
    // The emulated backend is taken out again, both for later tests and for the last check here,
    // which expects that creating a vaapi device fails.
    tq_hwdevice_set_backend(TQ_HWDEVICE_TYPE_VAAPI, nullptr);

    LogCapture log;
    EXPECT_EQ(handle_option_filter_hw_device(nullptr, "filter_hw_device", "gpu0"), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid filter device gpu0.\n", LOG_LEVEL_ERROR));
    EXPECT_LT(handle_option_init_hw_device(nullptr, "init_hw_device", "vaapi"), 0);
}

TEST_F(HandlerFixture, GlobalCollectorsAndSettersKeepTheirValues)
{
    // Both option names append to the same collector, and the order on the command line is kept.
    GlobalOptions go = {nullptr, nullptr, 0};
    EXPECT_EQ(handle_option_filter_complex(&go, "filter_complex", "[0:v]null[out]"), 0);
    EXPECT_EQ(handle_option_filter_complex(&go, "ltqfi", "color"), 0);
    ASSERT_EQ(go.nb_filtergraph_descriptions, 2);
    EXPECT_STREQ(go.filtergraph_descriptions[0], "[0:v]null[out]");
    EXPECT_STREQ(go.filtergraph_descriptions[1], "color");
    // The collector holds allocated strings in an allocated array. No parser cleans up after these
    // direct calls, so the test frees each string and then the array.
    for (int i = 0; i < go.nb_filtergraph_descriptions; i++)
        tq_freep(&go.filtergraph_descriptions[i]);
    tq_freep(&go.filtergraph_descriptions);

    EXPECT_EQ(handle_option_filter_threads(nullptr, "filter_threads", "4"), 0);
    // Given twice, the later value replaces the earlier one, unlike the filtergraphs above, which
    // add up.
    EXPECT_EQ(handle_option_filter_threads(nullptr, "filter_threads", "2"), 0);
    EXPECT_STREQ(transcode_settings.filter_threads, "2");
    EXPECT_EQ(handle_option_vstats_file(nullptr, "vstats_file", "v.log"), 0);
    EXPECT_STREQ(transcode_settings.vstats_path, "v.log");
    EXPECT_EQ(handle_option_vstats(nullptr, "vstats", nullptr), 0);
    // The generated name contains the time of day, so only its length is compared: six digits take
    // the place of HHMMSS. It also replaces the "v.log" set before.
    EXPECT_EQ(std::string(transcode_settings.vstats_path).size(), strlen("vstats_HHMMSS.log"));

    LogCapture log;
    // The option is accepted with a warning and returns 0, so a command line that uses it still
    // runs.
    EXPECT_EQ(handle_option_timelimit(nullptr, "timelimit", "10"), 0);
    EXPECT_TRUE(log.contains("-timelimit not implemented on this OS\n", LOG_LEVEL_WARNING));
}
