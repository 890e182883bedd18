// Subtitle heartbeats of an output: a stream with -fix_sub_duration_heartbeat wakes the
// decoders of the file's encoded subtitle streams.
#include "korvex_demux_fixture.h"

#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "korvex_opt_fixture.h"
#include "korvex/korvex_sched_internal.h"

#include "tqutil/mem.h"

namespace {

// Checks which decoders a video stream will wake, by opening real files and reading the
// scheduler's mux records. The text below is written to disk and opened once as the input; each
// case then parses its own option words and opens another output on it. Outputs pile up in the
// global output_files array, so a case finds its own as the last entry, and TearDown frees them
// all.
const char *video_and_subtitles =
    "tqtest 1\n"
    "stream type=video codec=tqtestvideo tb=1/1000 avg_rate=25/1 width=2 height=2 format=gray\n"
    "stream type=subtitle codec=tqtestsub tb=1/1000\n"
    "packet stream=0 pts=0 dts=0 duration=40 flags=K data=00112233\n"
    "packet stream=1 pts=0 dts=0 duration=40 flags=K text=hi\n";

struct Heartbeats : DemuxFileTest {
    void TearDown() override
    {
        // The outputs go before the base class tears down what it set up. Resetting the count with
        // the array keeps the next test from indexing freed entries.
        for (int i = 0; i < nb_output_files; i++)
            output_file_free(&output_files[i]);
        tq_freep(&output_files);
        nb_output_files = 0;
        DemuxFileTest::TearDown();
    }
};

TEST_F(Heartbeats, OnlyEncodedDecodedSubtitlesAreWoken)
{
    struct Case {
        const char *name;
        std::vector<std::string> words;
        unsigned expect;  // heartbeat destinations of the video stream
    };
    const Case cases[] = {
        {"encoded subtitles", {"-c:s", "tqtestsub", "-fix_sub_duration_heartbeat:v"}, 1},
        {"copied subtitles have no decoder", {"-c:s", "copy", "-fix_sub_duration_heartbeat:v"}, 0},
        {"no heartbeat stream", {"-c:s", "tqtestsub"}, 0},
    };
    std::string in = write("vs.tqt", video_and_subtitles);
    ASSERT_EQ(ifile_open(&o, in.c_str(), sch), 0) << log.all();
    for (const Case &c : cases) {
        // The order of the -map options fixes the stream order: video is stream 0 and subtitles
        // are stream 1, as the lookups below assume.
        std::vector<std::string> words = {"-map", "0:v", "-map", "0:s", "-c:v", "copy", "-y"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // The running count gives each case its own file name.
        std::string out = (dir / (std::to_string(nb_output_files) + ".tqt")).string();
        ParsedOutput p(words, out.c_str());
        ASSERT_NE(p.group, nullptr) << c.name;
        ASSERT_EQ(p.apply_result, 0) << c.name;
        ASSERT_EQ(output_file_open(&p.o, out.c_str(), sch), 0) << c.name << ": " << log.all();
        OutputFile *of = output_files[nb_output_files - 1];
        const SchMux &mux = sch->mux[of->scheduler_index];
        const OutputStream *video = of->streams[0];
        const OutputStream *sub = of->streams[1];
        ASSERT_EQ(mux.streams[video->scheduler_stream_index].nb_sub_heartbeat_dst, c.expect) << c.name;
        EXPECT_EQ(mux.streams[sub->scheduler_stream_index].nb_sub_heartbeat_dst, 0u) << c.name;
        if (c.expect) {
            // The destination is a decoder's index. An encoded subtitle stream is fed by a
            // decoder, so its source index must be the same number.
            EXPECT_EQ(mux.streams[video->scheduler_stream_index].sub_heartbeat_dst[0],
                      (unsigned)sub->scheduler_source_index)
                << c.name << ": the subtitle stream's decoder";
        }
    }
}

}  // namespace
