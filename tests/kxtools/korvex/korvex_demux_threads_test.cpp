// The demuxer thread on real files, through the real scheduler into a recording muxer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvex.h"
#include "korvex_demux_fixture.h"
#include "korvex_input.h"
#include "korvex_opt.h"
#include "korvex_test_support.h"
#include "sched_fakes.h"

#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

using namespace std::chrono_literals;

// Two streams of five 100 ms packets each: one pass lasts 500 ms.
std::string two_stream_fixture(const std::string &extra_header = "", const std::string &extra_packets = "")
{
    std::string s = "tqtest 1\n" + extra_header +
                    "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 frame_size=100 ch_layout=mono "
                    "format=s16\n"
                    "stream type=video codec=tqtestvideo tb=1/1000 width=2 height=2 format=gray\n";
    for (int i = 0; i < 5; i++)
        for (int st = 0; st < 2; st++)
            s += "packet stream=" + std::to_string(st) + " pts=" + std::to_string(i * 100) +
                 " dts=" + std::to_string(i * 100) + " duration=100 flags=K data=0011\n";
    return s + extra_packets;
}

struct DemuxRun : ::testing::Test {
    std::filesystem::path dir;
    Scheduler *sch = scheduler_alloc();
    std::deque<FakeTask> tasks;
    MuxRecord rec;
    FileOptions o{};
    DemuxLogCapture log;

    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() / ("korvex_demux_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        file_options_reset(&o, nullptr);
    }
    void TearDown() override
    {
        scheduler_free(&sch);
        for (int i = 0; i < nb_input_files; i++)
            input_file_close(&input_files[i]);
        tq_freep(&input_files);
        nb_input_files = 0;
        options_free(&o);
        transcode_settings = TranscodeSettings{};
        std::filesystem::remove_all(dir);
    }
    std::string write(const std::string &name, const std::string &content)
    {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    InputFile *open(const std::string &path)
    {
        EXPECT_EQ(ifile_open(&o, path.c_str(), sch), 0) << log.all();
        return nb_input_files ? input_files[nb_input_files - 1] : nullptr;
    }
    // Copies every stream of f into one recording muxer.
    void copy_all_to_muxer(InputFile *f)
    {
        tasks.emplace_back();
        FakeTask *t = &tasks.back();
        const int mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, t, 0, 0);
        ASSERT_GE(mux, 0);
        t->body = [this, mux] { return fake_mux_record(sch, mux, &rec); };
        for (int i = 0; i < f->nb_streams; i++) {
            SchNodeRef src;
            ASSERT_EQ(input_stream_use(f->streams[i], 0, &src), 0);
            const int ms = scheduler_add_mux_stream(sch, mux);
            ASSERT_EQ(scheduler_connect(sch, src, SCH_MSTREAM(mux, ms)), 0);
            ASSERT_EQ(scheduler_mux_stream_ready(sch, mux, ms), 0);
        }
    }
    int run()
    {
        Watchdog dog(30s);
        int ret = scheduler_start(sch);
        if (ret < 0)
            return ret;
        while (!scheduler_wait(sch, 50000, nullptr)) {
        }
        return scheduler_stop(sch, nullptr);
    }
    std::vector<int64_t> dts_of(int stream)
    {
        std::vector<int64_t> v;
        for (auto &p : rec.snapshot())
            if (p.first == stream)
                v.push_back(p.second);
        return v;
    }
};

std::vector<int64_t> steps(int64_t first, int64_t step, int n)
{
    std::vector<int64_t> v;
    for (int i = 0; i < n; i++)
        v.push_back(first + i * step);
    return v;
}

TEST_F(DemuxRun, StreamCopyDeliversEveryPacketAndCountsThem)
{
    InputFile *f = open(write("a.tqt", two_stream_fixture()));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->nb_streams, 2);
    EXPECT_STREQ(f->log_name, "in#0/tqtest");
    EXPECT_STREQ(f->streams[0]->log_name, "aist#0:0/tqtestaudio");
    EXPECT_STREQ(f->streams[1]->log_name, "vist#0:1/tqtestvideo");
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(dts_of(0), steps(0, 100, 5));
    EXPECT_EQ(dts_of(1), steps(0, 100, 5));
    EXPECT_EQ(f->streams[0]->nb_packets, 5u);
    EXPECT_EQ(f->streams[1]->data_size, 10u);
    EXPECT_TRUE(f->read_started);
}

TEST_F(DemuxRun, StreamLoopTwoGivesThreePassesWithContinuousTimestamps)
{
    o.stream_loop = 2;
    InputFile *f = open(write("loop.tqt", two_stream_fixture()));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(dts_of(0), steps(0, 100, 15));
    EXPECT_EQ(dts_of(1), steps(0, 100, 15));
    EXPECT_EQ(f->loop, 0);
    EXPECT_EQ(f->streams[0]->nb_packets, 15u);
}

TEST_F(DemuxRun, InputOffsetShiftsEveryTimestamp)
{
    o.itsoffset = 2000000;
    InputFile *f = open(write("off.tqt", two_stream_fixture()));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(dts_of(0), steps(2000, 100, 5));
    EXPECT_EQ(dts_of(1), steps(2000, 100, 5));
}

TEST_F(DemuxRun, EndlessLoopOverAFileWithoutPacketsEndsWithAnError)
{
    o.stream_loop = -1;
    InputFile *f = open(write("empty.tqt", "tqtest 1\nstream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 "
                                           "ch_layout=mono format=s16\n"));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    EXPECT_LT(run(), 0);
    EXPECT_EQ(log.count("No packets read in a whole pass"), 1) << log.all();
}

TEST_F(DemuxRun, StreamAppearingMidFileIsReportedOnceAndDropped)
{
    const std::string late = "stream type=subtitle codec=tqtestsub tb=1/1000\n"
                             "packet stream=2 pts=100 dts=100 duration=10 flags=K text=a\n"
                             "packet stream=2 pts=200 dts=200 duration=10 flags=K text=b\n";
    o.find_stream_info = 0;  // probing would read ahead and find the stream at opening
    InputFile *f = open(write("late.tqt", two_stream_fixture("", late)));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->nb_streams, 2);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(log.count("New subtitle stream with index 2 at pos:"), 1) << log.all();
    EXPECT_EQ(dts_of(0).size(), 5u);
    EXPECT_EQ(dts_of(2).size(), 0u);
}

TEST_F(DemuxRun, CorruptPacketWarnsOrEndsTheFileWithXerror)
{
    const std::string bad = "packet stream=0 pts=500 dts=500 duration=100 flags=C data=00\n";
    for (int xerror : {0, 1}) {
        SCOPED_TRACE(xerror);
        TearDown();
        sch = scheduler_alloc();
        tasks.clear();
        rec.packets.clear();
        log.lines.clear();
        SetUp();
        transcode_settings.xerror = xerror;
        InputFile *f = open(write("corrupt.tqt", two_stream_fixture("", bad)));
        ASSERT_NE(f, nullptr);
        copy_all_to_muxer(f);
        const int ret = run();
        EXPECT_EQ(log.count("corrupt input packet in stream 0"), 1) << log.all();
        if (xerror) {
            EXPECT_EQ(ret, ERRTAG_INVALID_DATA);
            EXPECT_EQ(dts_of(0).size(), 5u);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(dts_of(0).size(), 6u);
        }
    }
}

TEST_F(DemuxRun, RecordingTimeEndsStreamCopy)
{
    o.duration = 250000;  // -t 0.25
    InputFile *f = open(write("t.tqt", two_stream_fixture()));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(dts_of(0), steps(0, 100, 3));
    EXPECT_EQ(dts_of(1), steps(0, 100, 3));
}

}  // namespace
