// Statistics writers of several threads sharing one file: every line stays whole.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "korvex_mux_fixture.h"
#include "korvex/korvex_stats.h"

namespace {

// Two threads write numbered lines through different streams into one stats file, which is then
// read back and checked line by line. The threads may interleave in any way, but each line must be
// whole and each writer's numbers must rise from 0 without a gap. Both threads are joined before
// the streams are freed and the file is closed and read.
TEST(StatsFilesThreads, SharedFileGetsWholeLines)
{
    const std::string path = temp_path("stats_threads.txt");
    OutputFile *of = output_file_new(0);
    OutputStream *a = output_stream_new(of, TQMEDIA_TYPE_VIDEO);
    OutputStream *b = output_stream_new(of, TQMEDIA_TYPE_AUDIO);
    // Long literals make a torn line easy to see.
    const std::string pad(200, 'x');
    ASSERT_EQ(stats_format_parse(a, &a->stats_enc_post, 0, path.c_str(), ("A" + pad + " {sidx} {n}").c_str()), 0);
    ASSERT_EQ(stats_format_parse(b, &b->stats_mux_pre, 0, path.c_str(), ("B" + pad + " {sidx} {n}").c_str()), 0);

    constexpr int lines_per_writer = 2000;
    auto writer = [&](OutputStream *ost, StatsFormat *sf) {
        // Each thread has its own packet, so the packet is not shared between the writers.
        TQPacket *pkt = make_packet(0, 0, {1, 1000}, 1);
        for (int i = 0; i < lines_per_writer; i++)
            stats_line_write(ost, sf, nullptr, pkt, (uint64_t)i);
        tq_packet_free(&pkt);
    };
    std::thread ta(writer, a, &a->stats_enc_post);
    std::thread tb(writer, b, &b->stats_mux_pre);
    ta.join();
    tb.join();
    output_file_free(&of);
    stats_files_close();

    std::istringstream in(read_whole_file(path));
    std::string line;
    // The next number expected from each writer, indexed by its stream: the third line from A must
    // end in " 0 2".
    int next[2] = {0, 0};
    while (std::getline(in, line)) {
        ASSERT_TRUE(line[0] == 'A' || line[0] == 'B') << line;
        int w = line[0] == 'A' ? 0 : 1;
        ASSERT_EQ(line, std::string(1, line[0]) + pad + " " + std::to_string(w) + " " + std::to_string(next[w]));
        next[w]++;
    }
    // The totals catch lines lost at the end of a writer's run, which the loop cannot notice.
    EXPECT_EQ(next[0], lines_per_writer);
    EXPECT_EQ(next[1], lines_per_writer);
    unlink(path.c_str());
}

} // namespace
