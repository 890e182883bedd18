// The progress report: the console line and -progress block for given counters, the
// pacing of periodic reports, the -progress output's blocks and the benchmark lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_mux.h"
#include "korvex_mux_fixture.h"
#include "korvex/korvex_progress.h"

#include "tqformat/tqio.h"
#include "tqutil/bprint.h"
#include "tqutil/common.h"

namespace {

// Checks the progress report at two levels. The compose tests build a throwaway output file
// through ReportFile, hand fixed counters to progress_report_compose and compare both texts
// character by character. The run tests put such a file into the process-wide output list, call
// print_progress_report with invented clock values and read what reached the log, standard error
// or the -progress file. Those globals and the report's pacing state outlive a test, so the
// fixture saves, resets and restores them. The benchmark test matches its log line by pattern,
// since measured times vary.
constexpr int64_t S = 1000000;  // one second in microseconds

// Describes a video stream by the fields the report reads: whether an encoder is attached, the
// quality of the last packet and the number of muxed packets, which becomes the frame count.
struct VideoStreamSetup {
    int encoded;
    int quality;  // last_packet_quality
    int64_t packets;
};

// One output file with the given video streams (and an audio stream first, which the
// report must skip); the encoder records are placeholders the report only tests for.
class ReportFile {
public:
    // The audio stream takes index 0, so the first video stream is index 1, which is why the
    // expected blocks name stream_0_1_q. A size of -1 stands for unknown and is printed as N/A.
    explicit ReportFile(const std::vector<VideoStreamSetup> &videos, int64_t size = -1)
    {
        of_ = output_file_new(0);
        output_stream_new(of_, TQMEDIA_TYPE_AUDIO);
        for (const auto &v : videos) {
            OutputStream *ost = output_stream_new(of_, TQMEDIA_TYPE_VIDEO);
            ost->enc = v.encoded ? &encoder_ : nullptr;
            ost->last_packet_quality = v.quality;
            ost->packets_muxed = v.packets;
        }
        of_->bytes_written = size;
    }
    // The encoder pointers lead to a member of this object and the filter pointers to locals of a
    // test, so both are cleared before output_file_free can reach records the file does not own.
    ~ReportFile()
    {
        for (int i = 0; i < of_->nb_streams; i++) {
            of_->streams[i]->enc = nullptr;
            of_->streams[i]->output_filter = nullptr;
        }
        output_file_free(&of_);
    }
    OutputFile *file() { return of_; }
    OutputStream *stream(int i) { return of_->streams[i]; }

private:
    OutputFile *of_;
    Encoder encoder_{};
};

struct Composed {
    std::string console, progress;
};

// Turns one set of counters into the two texts. The input takes the address of the parameter as a
// one-element file list, which is valid because the report is composed before this function
// returns.
Composed compose(OutputFile *of, int is_last, int64_t elapsed, int64_t pts, int64_t size)
{
    ProgressReportInput in = {is_last, elapsed, pts, size, &of, of ? 1 : 0};
    if (!of)
        in.files = nullptr;
    TQBPrint console, progress;
    tq_bprint_init(&console, 0, TQ_BPRINT_SIZE_UNLIMITED);
    tq_bprint_init(&progress, 0, TQ_BPRINT_SIZE_UNLIMITED);
    progress_report_compose(&in, &console, &progress);
    // Copies both texts into strings before the buffers behind them are released by the finalize
    // calls.
    Composed c{console.str, progress.str};
    tq_bprint_finalize(&console, nullptr);
    tq_bprint_finalize(&progress, nullptr);
    return c;
}

struct ComposeCase {
    const char *what;
    std::vector<VideoStreamSetup> videos;
    int is_last;
    int64_t elapsed, pts, size;
    const char *console;
    const char *progress;
};

// The end of a progress block when neither time nor size is known: bitrate and speed depend on
// them and so become N/A too, while the duplicate and drop counts are still printed as 0.
const char *const NA_TAIL = "bitrate=N/A\ntotal_size=N/A\nout_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n"
                            "dup_frames=0\ndrop_frames=0\nspeed=N/A\n";

TEST(ProgressReportCompose, FormatsEveryField)
{
    // Quality is divided by 118, so 28 * 118 prints as 28.0 and -1 with an encoder as -0.0, while
    // a copied stream shows -1.0 whatever its stored value. In the real-time case 100 frames in 4
    // s give 25 fps, and 102400 bytes * 8 over 4 s give 204.8 kbits/s. Hundredths are cut, not
    // rounded: 3723.456789 s elapsed prints as 1:02:03.45. Speed is output time over elapsed time,
    // here 7261.99 / 3723.46 = 1.95x. A negative time leaves bitrate and speed at N/A.
    const ComposeCase cases[] = {
        {"nothing known, no video", {}, 0, 0, NO_TIMESTAMP, -1,
         "size=N/A time=N/A bitrate=N/A speed=N/A elapsed=0:00:00.00", NA_TAIL},
        {"copied video in the first second: fps 0, q -1", {{0, 7, 5}}, 0, S / 2, NO_TIMESTAMP, -1,
         "frame=    5 fps=0.0 q=-1.0 size=N/A time=N/A bitrate=N/A speed=N/A elapsed=0:00:00.50",
         "frame=5\nfps=0.00\nstream_0_1_q=-1.0\nbitrate=N/A\ntotal_size=N/A\nout_time_us=N/A\nout_time_ms=N/A\n"
         "out_time=N/A\ndup_frames=0\ndrop_frames=0\nspeed=N/A\n"},
        {"encoded video at real time", {{1, 28 * 118, 100}}, 0, 4 * S, 4 * S, 102400,
         "frame=  100 fps= 25 q=28.0 size=     100KiB time=00:00:04.00 bitrate= 204.8kbits/s speed=   1x "
         "elapsed=0:00:04.00",
         "frame=100\nfps=25.00\nstream_0_1_q=28.0\nbitrate= 204.8kbits/s\ntotal_size=102400\nout_time_us=4000000\n"
         "out_time_ms=4000000\nout_time=00:00:04.000000\ndup_frames=0\ndrop_frames=0\nspeed=   1x\n"},
        {"fps just below 9.95 keeps a decimal", {{0, 0, 99}}, 0, 10 * S, 5 * S, 0,
         "frame=   99 fps=9.9 q=-1.0 size=       0KiB time=00:00:05.00 bitrate=   0.0kbits/s speed= 0.5x "
         "elapsed=0:00:10.00",
         nullptr},
        {"fps of 10 loses it", {{0, 0, 200}}, 0, 20 * S, 20 * S, -1,
         "frame=  200 fps= 10 q=-1.0 size=N/A time=00:00:20.00 bitrate=N/A speed=   1x elapsed=0:00:20.00", nullptr},
        {"negative time", {}, 0, S, -3 * S / 2, 1000,
         "size=       1KiB time=-00:00:01.50 bitrate=N/A speed=N/A elapsed=0:00:01.00",
         "bitrate=N/A\ntotal_size=1000\nout_time_us=-1500000\nout_time_ms=-1500000\nout_time=-00:00:01.500000\n"
         "dup_frames=0\ndrop_frames=0\nspeed=N/A\n"},
        {"hours, minutes and a long elapsed time", {}, 0, 3723 * S + 456789, 2 * 3600 * S + 61 * S + 990000, -1,
         "size=N/A time=02:01:01.99 bitrate=N/A speed=1.95x elapsed=1:02:03.45", nullptr},
        {"the last report marks its frame count", {{1, -1, 3}}, 1, 2 * S, S, 2048,
         "frame=    3 fps=1.5 q=-0.0 Lsize=       2KiB time=00:00:01.00 bitrate=  16.4kbits/s speed= 0.5x "
         "elapsed=0:00:02.00",
         nullptr},
        {"further video streams add their quality only", {{1, 118, 10}, {1, 2 * 118, 4}, {0, 0, 1}}, 0, 2 * S, S, -1,
         "frame=   10 fps=5.0 q=1.0 q=2.0 q=-1.0 size=N/A time=00:00:01.00 bitrate=N/A speed= 0.5x "
         "elapsed=0:00:02.00",
         "frame=10\nfps=5.00\nstream_0_1_q=1.0\nstream_0_2_q=2.0\nstream_0_3_q=-1.0\nbitrate=N/A\ntotal_size=N/A\n"
         "out_time_us=1000000\nout_time_ms=1000000\nout_time=00:00:01.000000\ndup_frames=0\ndrop_frames=0\n"
         "speed= 0.5x\n"},
    };
    // A new file per case keeps streams of one case out of the next. A null progress text means
    // that the case checks the console line alone.
    for (const auto &c : cases) {
        ReportFile rf(c.videos);
        Composed got = compose(rf.file(), c.is_last, c.elapsed, c.pts, c.size);
        EXPECT_EQ(got.console, c.console) << c.what;
        if (c.progress) {
            EXPECT_EQ(got.progress, c.progress) << c.what;
        }
    }
}

TEST(ProgressReportCompose, ShowsDuplicatesAndDropsOfTheFirstVideoStream)
{
    // With audio at index 0 the two video streams are 1 and 2. The filters are declared after the
    // file and so die first; the file's destructor merely overwrites the pointers to them.
    ReportFile rf({{1, 0, 10}, {1, 0, 10}});
    OutputFilter first{}, second{};
    first.fps.nb_frames_dup = 3;
    second.fps.nb_frames_drop = 50;  // a further stream's totals are not reported
    rf.stream(1)->output_filter = &first;
    rf.stream(2)->output_filter = &second;
    // A single nonzero count brings out both fields, hence drop=0 next to dup=3. The 50 drops of
    // the second stream must not show up in either text.
    Composed got = compose(rf.file(), 0, 2 * S, S, -1);
    EXPECT_NE(got.console.find("bitrate=N/A dup=3 drop=0 speed= 0.5x"), std::string::npos) << got.console;
    EXPECT_NE(got.progress.find("dup_frames=3\ndrop_frames=0\n"), std::string::npos) << got.progress;

    // Without counts the console line leaves them out.
    first.fps.nb_frames_dup = 0;
    // The second filter still holds its 50 drops, so the missing field also shows that a further
    // stream's count cannot bring it back.
    got = compose(rf.file(), 0, 2 * S, S, -1);
    EXPECT_EQ(got.console.find("dup="), std::string::npos) << got.console;
}

// Drives print_progress_report through the process-wide lists and settings, restoring
// them afterwards.
class ProgressReportRun : public ::testing::Test {
protected:
    // Installs one file with a copied video stream of 25 frames and 4096 bytes written. The pacing
    // state is reset first, because a report time left by an earlier test would hold back the
    // first line of this one.
    void SetUp() override
    {
        saved_ = transcode_settings;
        saved_headers_ = nb_output_headers_written.load();
        progress_report_reset();
        file_ = std::make_unique<ReportFile>(std::vector<VideoStreamSetup>{{0, 0, 25}}, 4096);
        files_[0] = file_->file();
        output_files = files_;
        nb_output_files = 1;
    }
    // Order matters here. The progress output is closed while the settings still hold its pointer,
    // since restoring them would overwrite it, and the global list is emptied before the file it
    // points to is destroyed.
    void TearDown() override
    {
        tqio_closep(&transcode_settings.progress_output);
        output_files = nullptr;
        nb_output_files = 0;
        file_.reset();
        transcode_settings = saved_;
        nb_output_headers_written = saved_headers_;
        progress_report_reset();
        if (!progress_path_.empty())
            std::remove(progress_path_.c_str());
    }
    // The path is stored in the fixture so that TearDown can delete the file even when an
    // assertion ends the test early.
    void open_progress_file()
    {
        progress_path_ = temp_path("korvex_progress");
        ASSERT_EQ(tqio_open2(&transcode_settings.progress_output, progress_path_.c_str(), TQIO_FLAG_WRITE, nullptr,
                             nullptr),
                  0);
    }
    // Resumes the search one character after each match, so overlapping occurrences count as well.
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    TranscodeSettings saved_;
    int saved_headers_ = 0;
    std::unique_ptr<ReportFile> file_;
    OutputFile *files_[1] = {};
    std::string progress_path_;
};

// The clock is the third argument and the output time the fourth, so pacing is tested without
// waiting. One header written equals the one installed output file, which is what opens the way
// for periodic lines.
TEST_F(ProgressReportRun, WaitsForHeadersThenPacesByThePeriod)
{
    MuxLogCapture log;
    transcode_settings.stats_period = 2 * S;
    nb_output_headers_written = 0;
    print_progress_report(0, 0, 1 * S, S);
    EXPECT_EQ(log.str(), "") << "no periodic line before every header is written";

    nb_output_headers_written = 1;
    // The call held back at 1 s must not start the period, or the one a microsecond later would be
    // dropped. From there 3 s + 1 µs is exactly 2 s later, which is enough for a line, and 5 s + 2
    // µs is more than enough; 2 s and 4 s come too early.
    const int64_t times[] = {1 * S + 1, 2 * S, 3 * S + 1, 4 * S, 5 * S + 2};
    for (int64_t now : times)
        print_progress_report(0, 0, now, now);
    // The first line once the header exists, then one per two seconds: at 1, 3 and 5 s.
    EXPECT_EQ(count(log.str(), "    \r"), 3) << log.str();
    EXPECT_NE(log.str().find("time=00:00:03.00"), std::string::npos);
    EXPECT_EQ(log.str().find("time=00:00:04.00"), std::string::npos);

    // Just one microsecond after the previous line, far inside the period. The last report ends in
    // a newline where periodic ones end in a carriage return, so the two kinds can be counted
    // apart.
    print_progress_report(1, 0, 5 * S + 3, 5 * S);
    EXPECT_EQ(count(log.str(), "    \n"), 1) << "the last report is never held back";
}

TEST_F(ProgressReportRun, FinalReportComesEvenBeforeAnyHeader)
{
    MuxLogCapture log;
    nb_output_headers_written = 0;
    // No size is passed in: the 4 KiB come from the 4096 bytes recorded in the installed file, and
    // the L marks the last report.
    print_progress_report(1, 0, S, NO_TIMESTAMP);
    EXPECT_NE(log.str().find("Lsize=       4KiB time=N/A "), std::string::npos) << log.str();
}

// Without stats the periodic console line disappears, but an open progress output still has to
// receive its blocks at the same pace.
TEST_F(ProgressReportRun, NostatsKeepsOnlyTheLastLineAndTheProgressBlocks)
{
    MuxLogCapture log;
    open_progress_file();
    transcode_settings.stats = 0;
    transcode_settings.stats_period = S;
    nb_output_headers_written = 1;
    print_progress_report(0, 0, S, S);
    // Exactly one period after the first call, so a second block is due.
    print_progress_report(0, 0, 2 * S, 2 * S);
    EXPECT_EQ(log.str(), "");
    print_progress_report(1, 0, 3 * S, 3 * S);
    EXPECT_EQ(count(log.str(), "frame="), 1);
    EXPECT_EQ(transcode_settings.progress_output, nullptr) << "closed after the last block";

    // The file is read after the last report has closed the output, so buffered blocks have
    // reached it. Three reports ran: two end in progress=continue and the third in progress=end.
    std::string blocks = read_whole_file(progress_path_);
    EXPECT_EQ(count(blocks, "progress=continue\n"), 2) << blocks;
    EXPECT_EQ(count(blocks, "frame=25\n"), 3);
    // The final marker is 13 characters long. Without this check a shorter text would make the
    // unsigned subtraction below wrap around.
    ASSERT_GE(blocks.size(), 13u);
    EXPECT_EQ(blocks.substr(blocks.size() - 13), "progress=end\n");
    EXPECT_NE(blocks.find("out_time_us=2000000\n"), std::string::npos);
}

TEST_F(ProgressReportRun, CopytsCountsFromTheFirstTimestamp)
{
    MuxLogCapture log;
    transcode_settings.copyts = 1;
    // A period of one microsecond lets each of the three calls through, as they are a second
    // apart.
    transcode_settings.stats_period = 1;
    nb_output_headers_written = 1;
    // A report without a timestamp must not fix the origin. The next one, at 10 s, does and prints
    // as zero; 12.5 s then prints as 12.5 - 10 = 2.50.
    print_progress_report(0, 0, S, NO_TIMESTAMP);
    print_progress_report(0, 0, 2 * S, 10 * S);
    print_progress_report(0, 0, 3 * S, 12 * S + 500000);
    const std::string text = log.str();
    EXPECT_NE(text.find("time=N/A "), std::string::npos) << text;
    EXPECT_NE(text.find("time=00:00:00.00 "), std::string::npos) << text;
    EXPECT_NE(text.find("time=00:00:02.50 "), std::string::npos) << text;
}

// With the log level below info the line would be filtered out, so stats set to 1 makes it bypass
// the log: the log capture stays empty and the text appears on standard error.
TEST_F(ProgressReportRun, ExplicitStatsBelowInfoGoesStraightToStandardError)
{
    MuxLogCapture log;
    int level = tq_log_get_level();
    tq_log_set_level(LOG_LEVEL_WARNING);
    transcode_settings.stats = 1;
    nb_output_headers_written = 1;
    testing::internal::CaptureStderr();
    print_progress_report(0, 0, S, S);
    std::string err = testing::internal::GetCapturedStderr();
    // The level is process-wide and is put back before the checks, so later tests log as before.
    tq_log_set_level(level);
    EXPECT_EQ(log.str(), "");
    EXPECT_NE(err.find("frame=   25 "), std::string::npos) << err;
    // Four spaces and the carriage return make up the five characters compared.
    EXPECT_EQ(err.substr(err.size() - 5), "    \r");
}

// Saves and restores the single setting that the benchmark test changes.
class BenchmarkCheckpoint : public ::testing::Test {
protected:
    void SetUp() override { saved_ = transcode_settings.benchmark_all; }
    void TearDown() override { transcode_settings.benchmark_all = saved_; }
    int saved_ = 0;
};

// A null format sets the start of an interval and logs nothing; a call with a format logs the time
// since then under the formatted label. With the setting off, neither call may log.
TEST_F(BenchmarkCheckpoint, LogsTheIntervalOnlyWithBenchmarkAll)
{
    MuxLogCapture log;
    transcode_settings.benchmark_all = 0;
    benchmark_checkpoint(nullptr);
    benchmark_checkpoint("decode_%s %s", "video", "dec0");
    EXPECT_EQ(log.str(), "");

    transcode_settings.benchmark_all = 1;
    benchmark_checkpoint(nullptr);
    benchmark_checkpoint("%s_%s %d.%d", "encode", "video", 0, 1);
    static const std::regex line(R"(bench: +\d+ user +\d+ sys +\d+ real encode_video 0\.1 \n)");
    // The pattern must match the whole log, so a line from the null call would fail the test too.
    EXPECT_TRUE(std::regex_match(log.str(), line)) << log.str();
}

}  // namespace
