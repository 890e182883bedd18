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

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex_demux_fixture.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"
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
    // Header lines go in before the stream lines and extra packets after the last regular one, so
    // a case can set format options or append a late stream without rebuilding the file.
    std::string s = "tqtest 1\n" + extra_header +
                    "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 frame_size=100 ch_layout=mono "
                    "format=s16\n"
                    "stream type=video codec=tqtestvideo tb=1/1000 width=2 height=2 format=gray\n";
    // The streams are interleaved by time: both packets at 0, then both at 100, up to 400.
    // data=0011 is two bytes, so five packets give 10 bytes per stream and 20 per pass, the
    // numbers the counter tests rely on.
    for (int i = 0; i < 5; i++)
        for (int st = 0; st < 2; st++)
            s += "packet stream=" + std::to_string(st) + " pts=" + std::to_string(i * 100) +
                 " dts=" + std::to_string(i * 100) + " duration=100 flags=K data=0011\n";
    return s + extra_packets;
}

// Runs an opened input through the scheduler: open(), then copy_all_to_muxer(), then run(), after
// which dts_of() reads what arrived in rec. The tasks sit in a deque because the scheduler is
// handed pointers to them, and emplace_back on a deque does not move existing elements.
struct DemuxRun : DemuxFileTest {
    std::deque<FakeTask> tasks;
    MuxRecord rec;

    // A fresh graph and options for the next case of a table.
    void restart()
    {
        // The old case is torn down before the tasks are cleared, since its scheduler was given
        // pointers into that deque. On the first round of a loop this discards the setup gtest has
        // just made. Clearing the log and the record lets each case count messages and packets
        // from zero.
        TearDown();
        tasks.clear();
        rec.packets.clear();
        log.lines.clear();
        SetUp();
    }
    InputFile *open(const std::string &path)
    {
        // ASSERT macros need a void function, so a failed open is only recorded here and the
        // callers check the returned pointer themselves.
        EXPECT_EQ(ifile_open(&o, path.c_str(), sch), 0) << log.all();
        return last();
    }
    // Copies every stream of f into one recording muxer.
    void copy_all_to_muxer(InputFile *f)
    {
        // An ASSERT that fails in this helper leaves only the helper, not the test that called it.
        tasks.emplace_back();
        FakeTask *t = &tasks.back();
        const int mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, t, 0, 0);
        ASSERT_GE(mux, 0);
        // The body needs the muxer index, which exists only once the muxer is added, so it is
        // filled in after registration but before run() starts the scheduler.
        t->body = [this, mux] { return fake_mux_record(sch, mux, &rec); };
        // Output streams are added in input order, one for each stream known at opening. dts_of()
        // can therefore be called with the input stream's index. A stream that shows up later gets
        // no connection.
        for (int i = 0; i < f->nb_streams; i++) {
            SchNodeRef src;
            ASSERT_EQ(input_stream_use(f->streams[i], 0, nullptr, &src), 0);
            const int ms = scheduler_add_mux_stream(sch, mux);
            ASSERT_EQ(scheduler_connect(sch, src, SCH_MSTREAM(mux, ms)), 0);
            ASSERT_EQ(scheduler_mux_stream_ready(sch, mux, ms), 0);
        }
    }
    int run()
    {
        // The polling loop below has no limit of its own; the watchdog covers a scheduler that
        // never finishes.
        Watchdog dog(30s);
        int ret = scheduler_start(sch);
        if (ret < 0)
            return ret;
        while (!scheduler_wait(sch, 50000, nullptr)) {
        }
        // The result of the whole run comes from stopping, so an error met while demuxing, such as
        // the one for a corrupt packet under xerror, reaches the test through this value.
        return scheduler_stop(sch, nullptr);
    }
    // Keeps arrival order, so comparing with steps() checks the order as well as the values. A
    // stream that delivered nothing gives an empty vector.
    std::vector<int64_t> dts_of(int stream)
    {
        std::vector<int64_t> v;
        for (auto &p : rec.snapshot())
            if (p.first == stream)
                v.push_back(p.second);
        return v;
    }
};

// Builds the expected timestamps: steps(0, 100, 5) is 0, 100, 200, 300, 400.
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
    // Five packets of two bytes each.
    EXPECT_EQ(f->streams[1]->data_size, 10u);
    EXPECT_TRUE(f->read_started);
}

TEST_F(DemuxRun, StreamLoopTwoGivesThreePassesWithContinuousTimestamps)
{
    // The value counts the extra passes: 2 means three in total, 15 packets per stream. The last
    // packet of a pass starts at 400 and lasts 100, so the next pass has to begin at 500 to keep
    // the steps even.
    o.stream_loop = 2;
    InputFile *f = open(write("loop.tqt", two_stream_fixture()));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(dts_of(0), steps(0, 100, 15));
    EXPECT_EQ(dts_of(1), steps(0, 100, 15));
    // The counter is used up by the repeats and stands at 0 after the last pass.
    EXPECT_EQ(f->loop, 0);
    EXPECT_EQ(f->streams[0]->nb_packets, 15u);
}

TEST_F(DemuxRun, InputOffsetShiftsEveryTimestamp)
{
    // The offset is in microseconds: 2000000 is 2 s, or 2000 ticks of the 1/1000 time base.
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
    // -1 repeats without end. With no packet in the file the passes would spin forever, so the
    // first empty one has to end the run with an error.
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
    // This stream line stands behind the regular packets, so a reader that takes them in order
    // meets it only after opening. Two packets follow it to show that the second causes no further
    // message.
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
    // The packet continues stream 0 at 500, right after the one at 400, so its corrupt flag is the
    // only thing unusual about it.
    const std::string bad = "packet stream=0 pts=500 dts=500 duration=100 flags=C data=00\n";
    for (int xerror : {0, 1}) {
        SCOPED_TRACE(xerror);
        restart();
        transcode_settings.xerror = xerror;
        InputFile *f = open(write("corrupt.tqt", two_stream_fixture("", bad)));
        ASSERT_NE(f, nullptr);
        copy_all_to_muxer(f);
        const int ret = run();
        EXPECT_EQ(log.count("corrupt input packet in stream 0"), 1) << log.all();
        if (xerror) {
            // Under xerror the run fails, yet the five good packets read before the bad one still
            // reach the muxer. Without it the corrupt packet is passed on as the sixth.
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
    // The limit of 250 ms lies between the packets at 200 and 300, so 0, 100 and 200 get through
    // in both streams.
    EXPECT_EQ(dts_of(0), steps(0, 100, 3));
    EXPECT_EQ(dts_of(1), steps(0, 100, 3));
}

TEST_F(DemuxRun, BitstreamFiltersRunOnEveryPacketAndAreFlushedAtTheEnd)
{
    // The specifier picks video only, which is why the audio stream must end up without a filter
    // chain.
    ASSERT_GE(parse_one_option(&o, "bsf:v", "setts=ts=PTS+1000", korvex_option_table()), 0);
    o.stream_loop = 1;
    InputFile *f = open(write("bsf.tqt", two_stream_fixture()));
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->streams[1]->bsf, nullptr);
    EXPECT_EQ(f->streams[0]->bsf, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(dts_of(0), steps(0, 100, 10));
    // The loop shift is applied before the filter: the second pass enters it at 500 to 900 and
    // leaves at 1500 to 1900. The added 1000 does not lengthen the pass, as the audio steps above
    // show.
    EXPECT_EQ(dts_of(1), steps(1000, 100, 10));  // the chain is reused for the second pass
}

TEST_F(DemuxRun, LiveSourceAnsweringEagainIsWaitedFor)
{
    // The option makes the source answer "try again" at times; the packets must still arrive
    // complete, in order and without repeats.
    InputFile *f = open(write("live.tqt", two_stream_fixture("format eagain=2\n")));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_EQ(dts_of(0), steps(0, 100, 5));
    EXPECT_EQ(dts_of(1), steps(0, 100, 5));
}

TEST_F(DemuxRun, CloseReportsPerStreamAndTotalCountsOnlyAfterReading)
{
    // Opened first, so it becomes file #0 and the file that is read becomes #1 in the messages
    // below.
    InputFile *unread = open(write("unread.tqt", two_stream_fixture()));
    InputFile *f = open(write("read.tqt", two_stream_fixture()));
    ASSERT_NE(unread, nullptr);
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);  // nothing of the first file is used, so its thread never starts
    ASSERT_EQ(run(), 0) << log.all();
    EXPECT_FALSE(unread->read_started);
    // Drops what opening and running logged, so the counts see only what closing prints.
    log.lines.clear();
    input_file_close(&input_files[0]);
    input_file_close(&input_files[1]);
    EXPECT_EQ(input_files[0], nullptr);
    const std::string all = log.all();
    EXPECT_EQ(log.count("Input file #0"), 0) << all;
    EXPECT_EQ(log.count("Input file #1 ("), 1) << all;
    EXPECT_NE(all.find("  Input stream #1:0 (audio): 5 packets read (10 bytes); "), std::string::npos) << all;
    EXPECT_NE(all.find("  Input stream #1:1 (video): 5 packets read (10 bytes); "), std::string::npos) << all;
    EXPECT_NE(all.find("  Total: 10 packets (20 bytes) demuxed"), std::string::npos) << all;
}

TEST_F(DemuxRun, JumpInAFormatWithDiscontinuitiesIsRemoved)
{
    // the second half of the file jumps 60 s ahead
    std::string jumps = "tqtest 1\nformat flags=ts_discont\n"
                        "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 frame_size=100 ch_layout=mono "
                        "format=s16\n";
    for (int i = 0; i < 6; i++) {
        // Gives 0, 100, 200, 60300, 60400, 60500.
        const int ts = i * 100 + (i >= 3 ? 60000 : 0);
        jumps += "packet stream=0 pts=" + std::to_string(ts) + " dts=" + std::to_string(ts) +
                 " duration=100 flags=K data=00\n";
    }
    for (int discont : {1, 0}) {
        SCOPED_TRACE(discont);
        restart();
        std::string file = jumps;
        // 24 is the length of the flags line with its newline; without that line the same packets
        // belong to a format with continuous timestamps.
        if (!discont)
            file.replace(file.find("format flags=ts_discont\n"), 24, "");
        InputFile *f = open(write("jump.tqt", file));
        ASSERT_NE(f, nullptr);
        copy_all_to_muxer(f);
        ASSERT_EQ(run(), 0) << log.all();
        if (discont) {
            // After the packet at 200 the prediction is 300, so 60300 is pulled back by 60000. The
            // correction stays in force for 60400 and 60500, hence a single message.
            EXPECT_EQ(dts_of(0), steps(0, 100, 6));
            EXPECT_EQ(log.count("timestamp discontinuity"), 1) << log.all();
        } else {
            // a minute is far below the 30-hour error threshold: kept as it is
            EXPECT_EQ(dts_of(0), (std::vector<int64_t>{0, 100, 200, 60300, 60400, 60500}));
        }
    }
}

TEST_F(DemuxRun, DebugTimestampLinesShowEachStageOfTheRepair)
{
    transcode_settings.debug_ts = 1;
    o.itsoffset = 1000000;
    InputFile *f = open(write("dbg.tqt", two_stream_fixture()));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    // The same video packet is followed through two stages: 100 as read, then 1100 once the 1 s
    // offset is added. The last stage is checked on the first audio packet, where 0 has become
    // 1000.
    EXPECT_EQ(log.count("demuxer -> ist_index:0:1 type:video pkt_pts:100 pkt_pts_time:0.1 pkt_dts:100 "
                        "pkt_dts_time:0.1 duration:100 duration_time:0.1\n"), 1) << log.all();
    EXPECT_EQ(log.count("demuxer+tsfixup -> ist_index:0:1 type:video pkt_pts:1100 pkt_pts_time:1.1 pkt_dts:1100 "
                        "pkt_dts_time:1.1 duration:100 duration_time:0.1\n"), 1) << log.all();
    EXPECT_EQ(log.count("demuxer+korvex -> ist_index:0:0 type:audio pkt_pts:1000 pkt_pts_time:1 pkt_dts:1000 "
                        "pkt_dts_time:1 duration:100 duration_time:0.1 off:1000000 off_time:1\n"), 1) << log.all();
    // One line for each of the ten packets in the file.
    EXPECT_EQ(log.count("demuxer+korvex -> "), 10);
}

TEST_F(DemuxRun, DumpShowsEveryPacketReadIncludingDroppedOnes)
{
    transcode_settings.dump = 1;
    const std::string late = "stream type=subtitle codec=tqtestsub tb=1/1000\n"
                             "packet stream=2 pts=100 dts=100 duration=10 flags=K text=a\n";
    o.find_stream_info = 0;
    InputFile *f = open(write("dump.tqt", two_stream_fixture("", late)));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    ASSERT_EQ(run(), 0) << log.all();
    // The counts are five for each regular stream and one for the late subtitle packet, which is
    // dumped although no muxer stream takes it.
    EXPECT_EQ(log.count("stream #0:\n"), 5);
    EXPECT_EQ(log.count("stream #1:\n"), 5);
    EXPECT_EQ(log.count("stream #2:\n"), 1) << log.all();
}

TEST_F(DemuxRun, LongPacingWaitEndsWhenTheSchedulerStops)
{
    std::string file = "tqtest 1\nstream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 ch_layout=mono "
                       "format=s16\n";
    for (int i = 0; i < 10; i++)
        file += "packet stream=0 pts=" + std::to_string(i * 1000) + " dts=" + std::to_string(i * 1000) +
                " duration=1000 flags=K data=00\n";
    // At this rate one second of media takes 10000 s of clock time.
    o.readrate = 0.0001f;  // the second packet would wait for hours
    InputFile *f = open(write("slow.tqt", file));
    ASSERT_NE(f, nullptr);
    copy_all_to_muxer(f);
    // run() would wait for the end of the file, so this test starts and stops the scheduler itself
    // and needs its own watchdog.
    Watchdog dog(30s);
    ASSERT_EQ(scheduler_start(sch), 0);
    // Waits for the first packet so that the stop comes after reading has begun.
    ASSERT_TRUE(wait_until([&] { return rec.snapshot().size() >= 1; }));
    EXPECT_EQ(scheduler_stop(sch, nullptr), 0);
    // Fewer than ten packets shows that stopping did not wait for the rest of the file to be read.
    EXPECT_LT(rec.snapshot().size(), 10u);
}

}  // namespace
