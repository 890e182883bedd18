// The muxer thread under the real scheduler: a scripted demuxer feeds stream copies into a
// real tqtest file, through bitstream filters, the -t cut and the muxer sync queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "korvex/korvex_input.h"
#include "korvex_mux_fixture.h"
#include "korvex_test_support.h"
#include "sched_fakes.h"
#include "korvex/sync_queue.h"
#include "tqcodec/bsf.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

using namespace std::chrono_literals;

namespace {

// Feeds scripted packets through a real scheduler and muxer thread, then checks what reached the
// output file. In three of the tests CopyRun does the wiring: it connects a fake demuxer to the
// fixture's output streams, plays the script on the demuxer's thread, waits for the end, and
// writes the trailer. written_dts then reads the timestamps back from the file's text. The
// heartbeat test builds its own graph, because it also needs a decoder and an encoder. Script
// timestamps are in milliseconds, while their estimates are in microseconds.
constexpr TQRational MS = {1, 1000};

// The estimate is given separately from dts_ms because it travels in the packet's private data;
// the scripts keep the two in step, as in 100 ms and 100000 us.
struct SentPacket {
    int stream;
    int64_t dts_ms;
    int64_t estimate_us;
    int key;
};

// Runs one demuxer with `script` into fx's file through its real muxer thread; the
// merged scheduler result, then the trailer's.
struct CopyRun {
    MuxFixture &fx;
    // Owned here and freed by the destructor. A CopyRun declared after its MuxFixture is destroyed
    // first, so the scheduler goes before the output file that points to it.
    Scheduler *sch = scheduler_alloc();
    FakeTask demux;
    int stop_result = 0;
    int trailer_result = 0;

    explicit CopyRun(MuxFixture &f) : fx(f) {}
    ~CopyRun() { scheduler_free(&sch); }

    // Returns void because the ASSERT macros need that; the outcome is left in stop_result and
    // trailer_result. The graph, the open file and the stream parameters must all be in place
    // before scheduler_start, since the threads use them from then on.
    void run(const std::vector<SentPacket> &script)
    {
        OutputFile *of = fx.of;
        of->scheduler = sch;
        int mux = scheduler_add_muxer(sch, muxer_thread_main, muxer_write_header, of, 0, 8);
        ASSERT_GE(mux, 0);
        of->index = mux;
        // The script is captured by value, so the body kept in demux does not depend on the
        // caller's vector.
        demux.body = [this, script] { return send_script(script); };
        int dmx = scheduler_add_demuxer(sch, FakeTask::run, &demux);
        ASSERT_GE(dmx, 0);
        // Maps a scheduler stream index back to the output stream's index; it needs room for every
        // stream before the loop fills it.
        ASSERT_EQ(tq_realloc_array(&of->scheduler_stream_map, of->nb_streams, sizeof(int)), 0);
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            ost->scheduler_stream_index = scheduler_add_mux_stream(sch, mux);
            of->scheduler_stream_map[ost->scheduler_stream_index] = i;
            of->nb_scheduler_streams++;
            // One demuxer stream is added per output stream in the same order, so
            // SentPacket::stream also names the output stream.
            int ds = scheduler_add_demux_stream(sch, dmx);
            ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(dmx, ds), SCH_MSTREAM(mux, ost->scheduler_stream_index)), 0);
        }
        ASSERT_EQ(tqio_open(&of->muxer_context->pb, fx.path.c_str(), TQIO_FLAG_WRITE), 0);
        for (int i = 0; i < of->nb_streams; i++)
            ASSERT_EQ(output_stream_init_params(of, of->streams[i], nullptr), 0);
        ASSERT_EQ(scheduler_start(sch), 0);
        int64_t ts;
        // The wait returns zero while the run is still going, so the loop has no work of its own;
        // ts is not used.
        while (!scheduler_wait(sch, 100000, &ts)) {
        }
        stop_result = scheduler_stop(sch, nullptr);
        // Written from this thread, and so only after the scheduler has been stopped.
        trailer_result = output_file_write_trailer(of);
    }

    // Runs as the demuxer's body. ERRTAG_EOF for one stream does not end the script, because
    // another stream may still take packets: with a 1 s limit, stream 0 is finished at 1000 ms
    // while stream 1 has just reached 500 ms. Other errors stop the loop, and an EOF or exit as
    // the last result counts as success.
    int send_script(const std::vector<SentPacket> &script)
    {
        TQPacket *pkt = tq_packet_alloc();
        int ret = 0;
        for (const SentPacket &sp : script) {
            tq_new_packet(pkt, 4);
            pkt->stream_index = sp.stream;
            pkt->pts = pkt->dts = sp.dts_ms;
            pkt->duration = 10;
            pkt->time_base = MS;
            pkt->flags = sp.key ? TQ_PKT_FLAG_KEY : 0;
            packet_private_data_writable(pkt)->dts_estimate = sp.estimate_us;
            // The first 0 is the demuxer's index; run() registers a single one.
            ret = scheduler_demux_send(sch, 0, pkt, 0);
            // One packet object serves the whole script, so it is emptied after each send, whether
            // or not that succeeded.
            tq_packet_unref(pkt);
            if (ret == ERRTAG_EOF)
                continue;
            if (ret < 0)
                break;
        }
        tq_packet_free(&pkt);
        return ret == ERRTAG_EOF || ret == ERRTAG_EXIT ? 0 : ret;
    }
};

// dts values per stream in the tqtest file.
std::vector<std::vector<int64_t>> written_dts(const std::string &path, int nb_streams)
{
    std::vector<std::vector<int64_t>> out(nb_streams);
    std::istringstream in(read_whole_file(path));
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start of the line; any nonzero result, npos
        // included, means this is not a packet line.
        if (line.rfind("packet ", 0))
            continue;
        int stream = std::stoi(line.substr(line.find("stream=") + 7));
        // The space in " dts=" keeps the search from matching the end of a longer field name. at()
        // throws if the file names a stream beyond nb_streams.
        out.at(stream).push_back(std::stoll(line.substr(line.find(" dts=") + 5)));
    }
    return out;
}

TEST(MuxCopyThreads, RecordingTimeEndsEachStreamAtItsOwnPoint)
{
    Watchdog dog(30s);
    std::string path = temp_path("mux_copy_t.tqt");
    MuxFixture fx("tqtest", path,
                  {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, MS},
                   {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_TQTESTAUDIO, MS, 48000, 1}});
    fx.of->recording_time = 1000000;  // -t 1
    // Stream 1 runs through the null bitstream filter: it must pass and flush unchanged.
    ASSERT_EQ(tq_bsf_get_null_filter(&fx.ost(1)->bsf), 0);
    std::vector<SentPacket> script;
    script.push_back({0, 0, 0, 0});  // no key: the copy starts later
    // Both streams run past the limit, but in different rounds: stream 0 reaches 1000 ms at i = 10
    // and stream 1 at i = 20.
    for (int i = 1; i < 30; i++) {
        script.push_back({0, i * 100, i * 100000, 1});
        script.push_back({1, i * 50, i * 50000, 1});
    }
    CopyRun run(fx);
    run.run(script);
    EXPECT_EQ(run.stop_result, 0);
    EXPECT_EQ(run.trailer_result, 0);
    auto dts = written_dts(path, 2);
    std::vector<int64_t> want0, want1;
    // A packet exactly at the limit is left out, so stream 0 keeps 100 to 900 ms, nine packets,
    // and stream 1 keeps 50 to 950 ms, nineteen. The packet at 0 ms is missing because it was not
    // a key packet.
    for (int i = 1; i < 10; i++)
        want0.push_back(i * 100);
    for (int i = 1; i < 20; i++)
        want1.push_back(i * 50);
    EXPECT_EQ(dts[0], want0);
    EXPECT_EQ(dts[1], want1);
    EXPECT_EQ(fx.ost(0)->packets_muxed.load(), 9);
    unlink(path.c_str());
}

TEST(MuxCopyThreads, ShortestThroughTheMuxerSyncQueue)
{
    Watchdog dog(30s);
    std::string path = temp_path("mux_copy_sq.tqt");
    MuxFixture fx("tqtest", path,
                  {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, MS},
                   {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_TQTESTAUDIO, MS, 48000, 1}});
    OutputFile *of = fx.of;
    of->sync_queue = sync_queue_alloc(SYNC_QUEUE_PACKETS, 10000000, of);
    of->sync_packet = tq_packet_alloc();
    ASSERT_NE(of->sync_queue, nullptr);
    for (int i = 0; i < 2; i++)
        fx.ost(i)->sync_queue_index = sync_queue_add_stream(of->sync_queue, 1);
    // Stream 1 ends at 500 ms; stream 0 goes on to 2 s but is cut where stream 1 ended.
    std::vector<SentPacket> script;
    // Stream 1 gets five packets, at 0 to 400 ms, while stream 0 gets twenty, up to 1900 ms.
    for (int i = 0; i < 20; i++) {
        script.push_back({0, i * 100, i * 100000, 1});
        if (i < 5)
            script.push_back({1, i * 100, i * 100000, 1});
    }
    CopyRun run(fx);
    run.run(script);
    EXPECT_EQ(run.stop_result, 0);
    EXPECT_EQ(run.trailer_result, 0);
    auto dts = written_dts(path, 2);
    ASSERT_EQ(dts[1].size(), 5u);
    // back() on an empty vector is undefined, so the test has to stop here if nothing was written.
    ASSERT_FALSE(dts[0].empty());
    EXPECT_LE(dts[0].back(), 500) << "stream 0 must not run past the end of stream 1";
    // Stream 0 is checked by bounds rather than an exact list: it must hold at least as many
    // packets as stream 1 and none later than 500 ms.
    EXPECT_GE(dts[0].size(), 5u);
    unlink(path.c_str());
}

TEST(MuxCopyThreads, SizeLimitEndsTheMuxerWithoutError)
{
    Watchdog dog(30s);
    std::string path = temp_path("mux_copy_fs.tqt");
    MuxFixture fx("tqtest", path, {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, MS}});
    fx.of->size_limit = 1000;  // -fs 1000: room for the header and a few packet lines
    std::vector<SentPacket> script;
    for (int i = 0; i < 200; i++)
        script.push_back({0, i * 10, i * 10000, 1});
    MuxLogCapture cap;
    CopyRun run(fx);
    run.run(script);
    EXPECT_EQ(run.stop_result, 0);
    EXPECT_EQ(run.trailer_result, 0);
    // Reaching the limit travels through the muxer as EOF, which is why both results above are 0;
    // the log line shows that the run ended this way and not because the script ran out.
    EXPECT_NE(cap.str().find("Muxer returned EOF"), std::string::npos);
    auto dts = written_dts(path, 1);
    EXPECT_GT(dts[0].size(), 0u);
    // Far fewer than the 200 packets sent; the exact number depends on the size of the header and
    // the packet lines.
    EXPECT_LT(dts[0].size(), 50u);
    unlink(path.c_str());
}

// Every key packet of a copied stream sends a heartbeat, marked as the decoders expect,
// to the subtitle decoders registered for that stream.
TEST(MuxCopyThreads, KeyPacketsSendMarkedHeartbeats)
{
    Watchdog dog(30s);
    std::string path = temp_path("mux_copy_hb.tqt");
    MuxFixture fx("tqtest", path,
                  {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, MS},
                   {TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_TQTESTSUB, MS}});
    OutputFile *of = fx.of;
    Scheduler *sch = scheduler_alloc();
    of->scheduler = sch;
    int mux = scheduler_add_muxer(sch, muxer_thread_main, muxer_write_header, of, 0, 8);
    of->index = mux;
    ASSERT_EQ(tq_realloc_array(&of->scheduler_stream_map, 2, sizeof(int)), 0);
    for (int i = 0; i < 2; i++) {
        fx.ost(i)->scheduler_stream_index = scheduler_add_mux_stream(sch, mux);
        of->scheduler_stream_map[i] = i;
    }
    of->nb_scheduler_streams = 2;

    // The scheduler is given the addresses of these tasks, so their bodies can be filled in later,
    // as long as that happens before scheduler_start.
    FakeTask demux, dec, enc;
    int dmx = scheduler_add_demuxer(sch, FakeTask::run, &demux);
    scheduler_add_demux_stream(sch, dmx);
    scheduler_add_demux_stream(sch, dmx);
    int d = scheduler_add_decoder(sch, FakeTask::run, &dec, 0);
    int e = scheduler_add_encoder(sch, FakeTask::run, &enc, FakeTask::run_open);
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_MSTREAM(mux, 0)), 0);
    // Stream 1 reaches the file by way of the decoder and encoder, which gives the heartbeats of
    // stream 0 a decoder to go to.
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(dmx, 1), SCH_DEC_IN(d)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_DEC_OUT(d, 0), SCH_ENC(e)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_ENC(e), SCH_MSTREAM(mux, 1)), 0);
    ASSERT_EQ(scheduler_mux_add_heartbeat(sch, mux, 0, d), 0);

    // Stream 0: key packets at 0, 200 and 400 ms among plain ones; stream 1 sends nothing.
    std::vector<SentPacket> script;
    for (int i = 0; i < 5; i++)
        script.push_back({0, i * 100, i * 100000, i % 2 == 0});
    // Counted on the decoder's thread and polled on the demuxer's, hence atomic.
    std::atomic<int> received{0};
    demux.body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        for (const SentPacket &sp : script) {
            tq_new_packet(pkt, 4);
            pkt->stream_index = sp.stream;
            pkt->pts = pkt->dts = sp.dts_ms;
            pkt->time_base = MS;
            pkt->flags = sp.key ? TQ_PKT_FLAG_KEY : 0;
            packet_private_data_writable(pkt)->dts_estimate = sp.estimate_us;
            scheduler_demux_send(sch, dmx, pkt, 0);
            tq_packet_unref(pkt);
        }
        tq_packet_free(&pkt);
        // The subtitle stream stays open (as a real one would) until the heartbeats are in;
        // its end would end the decoder.
        wait_until([&] { return received.load() >= 3; });
        return 0;
    };
    std::vector<std::pair<int64_t, int64_t>> heartbeats;  // (opaque, pts), decoder thread only
    dec.body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        while (scheduler_dec_receive(sch, d, pkt) == 0) {
            // A heartbeat carries no data, so a size of zero tells it from a real subtitle packet.
            if (!pkt->size) {
                heartbeats.push_back({pkt->opaque, pkt->pts});
                received++;
            }
            tq_packet_unref(pkt);
        }
        tq_packet_free(&pkt);
        return 0;
    };
    enc.body = [&] { return fake_enc_passthrough(sch, e); };

    ASSERT_EQ(tqio_open(&of->muxer_context->pb, path.c_str(), TQIO_FLAG_WRITE), 0);
    // This points at a FakeTask, not a real Encoder, so it has to be cleared again before the
    // fixture frees the output file.
    fx.ost(1)->enc = reinterpret_cast<Encoder *>(&enc);  // an encoded stream: no copy rules
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(output_stream_init_params(of, fx.ost(i), nullptr), 0);
    ASSERT_EQ(scheduler_start(sch), 0);
    int64_t ts;
    while (!scheduler_wait(sch, 100000, &ts)) {
    }
    EXPECT_EQ(scheduler_stop(sch, nullptr), 0);
    fx.ost(1)->enc = nullptr;
    scheduler_free(&sch);
    const std::vector<std::pair<int64_t, int64_t>> want = {
        {PKT_OPAQUE_FIX_SUB_DURATION, 0}, {PKT_OPAQUE_FIX_SUB_DURATION, 200}, {PKT_OPAQUE_FIX_SUB_DURATION, 400}};
    // Read here without a lock because the scheduler, and with it the decoder's thread, has
    // already been stopped.
    EXPECT_EQ(heartbeats, want);
    unlink(path.c_str());
}

} // namespace
