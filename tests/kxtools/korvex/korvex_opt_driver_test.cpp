// The command-line driver: overwrite decisions (switches, prompt on a pseudo-terminal,
// the output being an input), start-time correction and -isync, the help texts and the
// stage named in the final error message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "korvex/korvex_opt.h"
#include "korvex_opt_fixture.h"
#include "tqformat/tqformat.h"

namespace {

// A directory that lives as long as the object and is removed with its contents afterwards. As a
// fixture member it is new for each test, because googletest builds a fresh fixture object every
// time.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/korvex_opt_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // With create false this only builds the path, which lets a test name an output that does not
    // exist yet; with true the file holds one byte.
    std::string file(const char *name, bool create)
    {
        std::string p = path + "/" + name;
        if (create) {
            FILE *f = fopen(p.c_str(), "w");
            fputs("x", f);
            fclose(f);
        }
        return p;
    }
};

struct DriverFixture : ::testing::Test {
    TempDir dir;
    // The settings are process-wide, so switches set by one test would otherwise decide the
    // outcome of the next.
    void TearDown() override { reset_transcode_settings(); }
};

// Runs the check with standard input on a pseudo-terminal that answers `answer`.
int check_with_terminal_answer(const std::string &path, const char *answer)
{
    int master, slave;
    // INT32_MIN reports that the terminal could not be set up, as opposed to a result of the check
    // itself.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
        return INT32_MIN;
    // Descriptor 0 is duplicated before the terminal replaces it; the copy is the way back to the
    // real standard input after the check.
    int saved = dup(0);
    dup2(slave, 0);
    // The stdio stream keeps its end-of-file and error flags when the descriptor below it changes.
    // They are cleared after the swap and once more after the swap back, so neither side sees the
    // other's state.
    clearerr(stdin);
    // The answer is queued before the check runs, because the check reads in this same thread and
    // would otherwise block. A terminal in its default line mode hands input over at a newline, so
    // each answer has to end with one.
    if (write(master, answer, strlen(answer)) < 0)
        return INT32_MIN;
    int ret = output_file_check_overwrite(path.c_str());
    dup2(saved, 0);
    close(saved);
    close(slave);
    close(master);
    clearerr(stdin);
    return ret;
}

} // namespace

TEST_F(DriverFixture, DecidesWhetherAnOutputMayBeOverwritten)
{
    const std::string existing = dir.file("old.wav", true), fresh = dir.file("new.wav", false);
    // The first two rows show that the clash of -y and -n is reported whatever the path is, even
    // for a URL or a file that does not exist. Rows three and four refuse an existing file without
    // asking: once because of -n, once because standard input is not interactive. The last three
    // pass despite -n, as no existing local file is at stake.
    struct Case {
        int yes, no, interactive;
        std::string path;
        int ret;
        std::string message; // logged or written to stderr; empty: nothing is
    } cases[] = {
        {1, 1, 1, "tcp://example.invalid:1", TQERROR(EINVAL), "Error, both -y and -n supplied. Exiting.\n"},
        {1, 1, 1, fresh, TQERROR(EINVAL), "Error, both -y and -n supplied. Exiting.\n"},
        {0, 1, 1, existing, OVERWRITE_REFUSED, "File '" + existing + "' already exists. Exiting.\n"},
        {0, 0, 0, existing, OVERWRITE_REFUSED, "File '" + existing + "' already exists. Exiting.\n"},
        {1, 0, 0, existing, 0, ""},
        {0, 1, 0, fresh, 0, ""},
        {0, 1, 0, "-", 0, ""},
        {0, 1, 0, "nosuchscheme://x", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        transcode_settings.overwrite_yes = c.yes;
        transcode_settings.overwrite_no = c.no;
        transcode_settings.interactive_stdin = c.interactive;
        LogCapture log;
        ::testing::internal::CaptureStderr();
        // Messages may go through the log or straight to standard error, so both are captured
        // around the call and either one may hold the expected text.
        int ret = output_file_check_overwrite(c.path.c_str());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message) || err.find(c.message) != std::string::npos) << log.all() << err;
        } else {
            // Joining both channels proves silence on each of them: a permitted overwrite must not
            // print even a notice.
            EXPECT_EQ(log.all() + err, "");
        }
    }
}

TEST_F(DriverFixture, AsksOnATerminalAndFollowsTheAnswer)
{
    const std::string existing = dir.file("old.wav", true);
    // The bare newline counts as a refusal, in line with the capital N in the prompt. No switch is
    // set in this test, so it relies on the default settings letting the prompt appear.
    struct Case {
        const char *answer;
        int ret;
    } cases[] = {{"y\n", 0}, {"Yes\n", 0}, {"n\n", OVERWRITE_REFUSED}, {"\n", OVERWRITE_REFUSED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        LogCapture log;
        ::testing::internal::CaptureStderr();
        int ret = check_with_terminal_answer(existing, c.answer);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret);
        EXPECT_NE(err.find("File '" + existing + "' already exists. Overwrite? [y/N] "), std::string::npos) << err;
        // Comparing the two truth values checks both directions: the fatal line must appear on a
        // refusal and must be absent when the answer was yes.
        EXPECT_EQ(log.contains("Not overwriting - exiting\n", LOG_LEVEL_FATAL), c.ret != 0);
    }
}

TEST_F(DriverFixture, RefusesToWriteOverAnInputEvenWithYes)
{
    const std::string in = dir.file("in.wav", true);
    const std::string link = dir.file("link.wav", false);
    ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
    FakeInput input;
    input.url = in.c_str();
    // Same URL, but a format flagged as not using a file. Its URL does not name a file that could
    // be destroyed, so the matching output is allowed.
    FakeInput nofile = input;
    nofile.nofile = true;
    // With -y the existence check lets in.wav through, so a refusal in this table can only come
    // from the comparison with the inputs.
    transcode_settings.overwrite_yes = 1;
    struct Case {
        std::vector<FakeInput> inputs;
        std::string output;
        int ret;
    } cases[] = {
        {{input}, in, TQERROR(EINVAL)},
        // The same file under another name would be destroyed just the same.
        {{input}, dir.path + "/./in.wav", TQERROR(EINVAL)},
        {{input}, link, TQERROR(EINVAL)},
        {{input}, "file:" + in, TQERROR(EINVAL)},
        {{input}, dir.file("other.wav", false), 0},
        {{nofile}, in, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        FakeInputs inputs(c.inputs);
        LogCapture log;
        EXPECT_EQ(output_file_check_overwrite(c.output.c_str()), c.ret);
        if (c.ret) {
            // The message quotes the output as it was typed, for example with the /./ or the file:
            // prefix, and not a resolved path.
            EXPECT_TRUE(log.contains("Output " + c.output + " same as Input #0 - exiting\n", LOG_LEVEL_FATAL));
            EXPECT_TRUE(log.contains("Korvex cannot edit existing files in-place.\n", LOG_LEVEL_WARNING));
        }
    }
}

TEST_F(DriverFixture, CorrectsStartTimesOfInputsWithDiscontinuousTimestamps)
{
    // Reported start 1 s; streams start at 1.5 s and 2 s (time base 1/1000).
    FakeInput in;
    in.ts_discont = true;
    in.start_time = 1000000;
    // In time base 1/1000, 1500 ticks are 1500000 us and 2000 ticks are 2000000 us. The earlier
    // one becomes the effective start, and its distance from the reported 1000000 us is the 500000
    // us in the log message.
    in.streams = {{TQMEDIA_TYPE_VIDEO, 1, 1000, 1500}, {TQMEDIA_TYPE_AUDIO, 1, 1000, 2000}};
    FakeInput discarded = in;
    // The fifth value is the container's discard level. With its single stream discarded, this
    // input has no stream left to take a start time from.
    discarded.streams = {{TQMEDIA_TYPE_VIDEO, 1, 1000, 1500, TQDISCARD_ALL}};
    FakeInput steady = in;
    steady.ts_discont = false;
    struct Case {
        FakeInput input;
        int copyts, start_at_zero;
        // A corrected input gets its offset from input_ts_offset minus the effective start: 100 -
        // 1500000 = -1400000. With copyts alone the start is not subtracted and 100 remains;
        // start_at_zero brings the subtraction back.
        int64_t effective, ts_offset;
    } cases[] = {
        {in, 0, 0, 1500000, 100 - 1500000},
        {in, 1, 0, 1500000, 100},
        {in, 1, 1, 1500000, 100 - 1500000},
        // No stream to take a start from: no correction, rather than an offset of -INT64_MAX.
        {discarded, 0, 0, 1000000, 7},
        {steady, 0, 0, 1000000, 7},
    };
    for (const Case &c : cases) {
        FakeInputs inputs({c.input});
        InputFile *f = inputs.file(0);
        // Two different seeds tell the outcomes apart: results built on 100 were recomputed, while
        // a remaining 7 shows that the function left ts_offset alone.
        f->input_ts_offset = 100;
        f->ts_offset = 7;
        transcode_settings.copyts = c.copyts;
        transcode_settings.start_at_zero = c.start_at_zero;
        LogCapture log;
        EXPECT_EQ(inputs_correct_start_times(), 0);
        EXPECT_EQ(f->start_time_effective, c.effective);
        EXPECT_EQ(f->ts_offset, c.ts_offset) << c.copyts << c.start_at_zero;
        // The message is tied to a changed start, so the rows that keep 1000000 also check that no
        // correction is announced.
        EXPECT_EQ(log.contains("Correcting start time of Input #0 by 500000 us.\n", LOG_LEVEL_VERBOSE),
                  c.effective != 1000000);
    }
}

TEST_F(DriverFixture, AppliesInputSyncReferences)
{
    // First row: the effective starts differ by 3000000 - 1000000 = 2000000; adding input 0's
    // offset of 50 and subtracting its start time of 10 gives the logged 2000040, and input 1's
    // own offset of 30 makes it 2000070. In that row input 0 refers to itself, which does not
    // count as being resynced. In the last row it refers to input 1, so input 1 may not build on
    // it; that is a message and not an error.
    struct Case {
        int sync0, sync1, copyts, start_at_zero;
        int64_t realtime1; // of input 1; NO_TIMESTAMP: use the effective start times
        int ret;
        int64_t ts_offset1;
        const char *message;
    } cases[] = {
        {0, 0, 0, 0, NO_TIMESTAMP, 0, 2000000 + 50 + 30 - 10,
         "Adjusted ts offset for Input #1 by 2000040 us to sync with Input #0.\n"},
        {-1, -1, 0, 0, NO_TIMESTAMP, 0, 30, nullptr},
        {-1, 5, 0, 0, NO_TIMESTAMP, TQERROR(EINVAL), 30, "-isync for input 1 references non-existent input 5.\n"},
        {-1, 0, 1, 0, NO_TIMESTAMP, TQERROR(EINVAL), 30,
         "Use of -isync requires that start_at_zero be set if copyts is set.\n"},
        // With copyts the -ss difference does not count.
        {-1, 0, 1, 1, NO_TIMESTAMP, 0, 2000000 + 50 + 30, nullptr},
        // Wall-clock starts win when both inputs have one.
        {-1, 0, 0, 0, 5000000, 0, 5000000 - 4000000 + 50 + 30 - 10, nullptr},
        {1, 0, 0, 0, NO_TIMESTAMP, 0, 30, "-isync for input 1 references a resynced input 0. Sync not set.\n"},
    };
    for (const Case &c : cases) {
        FakeInput a, b;
        // Input 0 has a wall-clock start in every row. Where input 1 has none, the expected
        // offsets show that a single one is not used.
        a.start_time_realtime = 4000000;
        b.start_time_realtime = c.realtime1;
        FakeInputs inputs({a, b});
        InputFile *f0 = inputs.file(0), *f1 = inputs.file(1);
        f0->input_sync_ref = c.sync0;
        f1->input_sync_ref = c.sync1;
        f0->start_time_effective = 1000000;
        f1->start_time_effective = 3000000;
        f0->input_ts_offset = 50;
        f0->start_time = 10;
        // An input without a -ss start counts as starting at 0 here, so the start difference is
        // just input 0's 10.
        f1->start_time = NO_TIMESTAMP;
        f1->ts_offset = 30;
        transcode_settings.copyts = c.copyts;
        transcode_settings.start_at_zero = c.start_at_zero;
        LogCapture log;
        EXPECT_EQ(inputs_apply_sync_refs(), c.ret) << log.all();
        EXPECT_EQ(f1->ts_offset, c.ts_offset1) << log.all();
        // Rows with a null message check the numbers only.
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.all();
        }
    }
}

TEST_F(DriverFixture, SyncWithoutStartTimesMakesNoAdjustment)
{
    // Default fake inputs have neither an effective nor a wall-clock start, so there is nothing to
    // compare. The call still succeeds and the offset of 30 survives.
    FakeInputs inputs({FakeInput{}, FakeInput{}});
    inputs.file(1)->input_sync_ref = 0;
    inputs.file(1)->ts_offset = 30;
    LogCapture log;
    EXPECT_EQ(inputs_apply_sync_refs(), 0);
    EXPECT_EQ(inputs.file(1)->ts_offset, 30);
    EXPECT_TRUE(log.contains("Unable to identify start times for Inputs #1 and 0 both. No sync adjustment made.\n",
                             LOG_LEVEL_INFO));
}

namespace {

// Returns the lines of the help text that end in a colon and start with neither a space nor a
// dash: "Getting help:" is kept, the indented "-h" line below it is not. Taking the capture as a
// parameter makes the caller hold one during the call, so log messages can be checked afterwards.
std::vector<std::string> help_headings(const char *topic, LogCapture &log)
{
    ::testing::internal::CaptureStdout();
    korvex_print_help(topic, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    (void)log;
    std::vector<std::string> headings;
    size_t pos = 0;
    while (pos < out.size()) {
        // For a last line without a newline, end is npos; substr then takes the rest and the step
        // below ends the loop.
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        if (!line.empty() && line.back() == ':' && line[0] != ' ' && line[0] != '-')
            headings.push_back(line);
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return headings;
}

} // namespace

TEST(KorvexHelp, LongHelpPrintsEverySectionWithRowsInOrder)
{
    LogCapture log;
    std::vector<std::string> got = help_headings("long", log);
    // The non-expert input-only section has no rows, so it prints nothing.
    std::vector<std::string> expected = {
        "Getting help:",
        "Print help / information / capabilities:",
        "Advanced information / capabilities:",
        "Global options (affect whole program instead of just one file):",
        "Advanced global options:",
        "Per-file options (input and output):",
        "Advanced per-file options (input and output):",
        "Advanced per-file options (input-only):",
        "Per-file options (output-only):",
        "Advanced per-file options (output-only):",
        "Per-stream options:",
        "Advanced per-stream options:",
        "Video options:",
        "Advanced Video options:",
        "Audio options:",
        "Advanced Audio options:",
        "Subtitle options:",
        "Advanced Subtitle options:",
        "Data stream options:",
    };
    // Comparing whole vectors catches a missing, an extra and a misplaced heading alike.
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(log.contains("usage: korvex [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
                             LOG_LEVEL_INFO));
}

TEST(KorvexHelp, UnknownTopicReportsItAndPrintsTheBasicHelp)
{
    LogCapture log;
    std::vector<std::string> basic = help_headings("", log);
    // An empty topic is a plain request for the basic help and must not be reported as unknown.
    EXPECT_FALSE(log.contains("Unknown help option"));
    std::vector<std::string> unknown = help_headings("bogus", log);
    EXPECT_TRUE(log.contains("Unknown help option 'bogus'.\n", LOG_LEVEL_ERROR));
    EXPECT_EQ(unknown, basic);
    std::vector<std::string> expected = {
        "Getting help:",
        "Print help / information / capabilities:",
        "Global options (affect whole program instead of just one file):",
        "Per-file options (input and output):",
        "Per-file options (output-only):",
        "Per-stream options:",
        "Video options:",
        "Audio options:",
        "Subtitle options:",
    };
    EXPECT_EQ(basic, expected);
}

TEST(KorvexHelp, SectionsHoldOnlyRowsWithTheirFlags)
{
    ::testing::internal::CaptureStdout();
    // A null topic, as opposed to the empty one, must lead to the basic help too.
    korvex_print_help(nullptr, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    size_t video = out.find("Video options:\n"), audio = out.find("Audio options:\n");
    ASSERT_NE(video, std::string::npos);
    ASSERT_NE(audio, std::string::npos);
    // The slice runs from one heading to the next one of interest. This works on the basic help,
    // where no advanced video section lies between the two.
    std::string video_section = out.substr(video, audio - video);
    // The leading newline ties the match to the start of a row, so the option's name inside
    // another row's description does not count.
    EXPECT_NE(video_section.find("\n-vn "), std::string::npos) << video_section;
    EXPECT_EQ(video_section.find("\n-pix_fmt"), std::string::npos) << "expert row in the basic help";
    EXPECT_EQ(video_section.find("\n-an "), std::string::npos);
    EXPECT_NE(out.find("-y                  overwrite output files\n"), std::string::npos);
}

TEST(KorvexHelp, FullHelpAddsTheLibraryOptions)
{
    LogCapture log;
    ::testing::internal::CaptureStdout();
    korvex_print_help("long", nullptr);
    std::string longer = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(log.contains("TQOptions:"));
    ::testing::internal::CaptureStdout();
    korvex_print_help("full", nullptr);
    std::string full = ::testing::internal::GetCapturedStdout();
    // The full help has to begin with the long help byte for byte; additions may only follow it.
    EXPECT_EQ(full.compare(0, longer.size(), longer), 0);
    // The classes' options come through the log (the help callback sends it to stdout),
    // codec class first, then the container class.
    std::string logged = log.all();
    size_t codec = logged.find("TQCodecContext TQOptions:"), format = logged.find("TQFormatContext TQOptions:");
    ASSERT_NE(codec, std::string::npos);
    ASSERT_NE(format, std::string::npos);
    EXPECT_LT(codec, format);
}

TEST_F(DriverFixture, NamesTheFailingStageInTheFinalMessage)
{
    struct Case {
        std::vector<std::string> words;
        const char *message;
        bool exit; // ERRTAG_EXIT: no final message
    } cases[] = {
        {{"-nosuchoption", "out.nut"}, "Error splitting the argument list: ", false},
        {{"-i"}, "Error splitting the argument list: Invalid argument\n", false},
        {{"-stats_period", "0", "out.nut"}, "Error parsing global options: Invalid argument\n", false},
        {{"-map", "3", "out.nut"}, "Error opening output files: Invalid argument\n", false},
        {{"-init_hw_device", "list"}, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0]);
        // The strings own the writable bytes that argv points to. They must all be in place before
        // the pointers are taken, since a growing vector may move its strings.
        std::vector<std::string> storage = {"korvex"};
        storage.insert(storage.end(), c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (std::string &s : storage)
            argv.push_back(s.data());
        // As with the argv of main, a null pointer ends the array and is not part of the count
        // passed along.
        argv.push_back(nullptr);
        LogCapture log;
        ::testing::internal::CaptureStdout();
        int ret = parse_command_line((int)storage.size(), argv.data(), nullptr);
        ::testing::internal::GetCapturedStdout();
        if (c.exit) {
            EXPECT_EQ(ret, ERRTAG_EXIT);
            // A listing that ends the program on purpose is not a failure, so no stage may be
            // blamed in the log.
            EXPECT_FALSE(log.contains("Error ")) << log.all();
        } else {
            EXPECT_LT(ret, 0);
            EXPECT_TRUE(log.contains(c.message, LOG_LEVEL_FATAL)) << log.all();
        }
        // Options handled before a failure have already written to the process-wide settings;
        // resetting here keeps the rows independent of their order.
        reset_transcode_settings();
    }
}

TEST_F(DriverFixture, ReportsTheFileAGroupFailedFor)
{
    std::vector<std::string> storage = {"korvex", "-map", "3", "out.nut"};
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    LogCapture log;
    // The group's error code reaches the caller unchanged, while the log gains two lines: the
    // cause, reported with the index, and the output file whose options were being parsed.
    EXPECT_EQ(parse_command_line(4, argv.data(), nullptr), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid input file index: 3.\n"));
    EXPECT_TRUE(log.contains("Error parsing options for output file out.nut.\n", LOG_LEVEL_ERROR));
}
