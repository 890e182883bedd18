// The encoder thread in a real scheduler graph: a scripted decoder sends frames, the
// encoder opens on the first one, and a recording muxer keeps every packet it gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "korvex_enc_support.h"
#include "korvex/korvex_stats.h"
#include "sched_fakes.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

namespace {

// A newline at the end of the text adds no empty entry, so a file of three lines equals a vector
// of three strings.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// demuxer → decoder (sends `frames`) → encoder under test → muxer (records packets).
struct EncGraph {
    EncFixture fx;
    Scheduler *sch = scheduler_alloc();
    // A deque because emplace_back leaves pointers to earlier elements valid. The scheduler is
    // given FakeTask pointers while more tasks are still being added; a vector could move them.
    std::deque<FakeTask> tasks;
    std::vector<TQFrame *> frames;  // handed to the decoder's sends, freed here
    // Taken in run_muxer around each append. Tests read packets without it, once run() has
    // returned.
    std::mutex lock;
    std::vector<TQPacket *> packets;

    EncGraph(int type, const char *codec) : fx(type, codec)
    {
        // Ends at once without sending a packet, so the decoder's input is just the end of the
        // stream and the frames come from the script alone.
        FakeTask *demux_task = add_task([] { return 0; });
        int dmx = scheduler_add_demuxer(sch, FakeTask::run, demux_task);
        scheduler_add_demux_stream(sch, dmx);
        // The body needs the index that scheduler_add_decoder returns, so the task is added empty
        // and filled in afterwards. The muxer task below works the same way; both bodies must be
        // set before run() starts the scheduler.
        FakeTask *dec_task = add_task(nullptr);
        int dec = scheduler_add_decoder(sch, FakeTask::run, dec_task, 0);
        dec_task->body = [this, dec] { return run_decoder((unsigned)dec); };
        // As for real streams: subtitle encoders open on their own thread, the others when
        // the scheduler hands them their first frame. Both at once would open twice.
        int enc = scheduler_add_encoder(sch, encoder_thread_main, fx.ost,
                                        type == TQMEDIA_TYPE_SUBTITLE ? nullptr : encoder_open);
        FakeTask *mux_task = add_task(nullptr);
        int mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, mux_task, 0, 0);
        scheduler_add_mux_stream(sch, mux);
        mux_task->body = [this, mux] { return run_muxer((unsigned)mux); };
        EXPECT_EQ(scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_DEC_IN(dec)), 0);
        EXPECT_EQ(scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_ENC(enc)), 0);
        EXPECT_EQ(scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0)), 0);
        // encoder_thread_main is handed only the output stream, so the scheduler and the indices
        // must be reachable from the stream, its encoder and its file before the run.
        fx.enc()->sch = sch;
        fx.enc()->sch_idx = (unsigned)enc;
        fx.of->scheduler = sch;
        fx.of->index = mux;
        // Must match the stream number in SCH_MSTREAM(mux, 0) above.
        fx.ost->scheduler_stream_index = 0;
    }
    ~EncGraph()
    {
        // The scheduler goes first, since the tasks it drives work on the frames and packets
        // released below.
        scheduler_free(&sch);
        for (TQFrame *&f : frames)
            tq_frame_free(&f);
        for (TQPacket *&p : packets)
            tq_packet_free(&p);
    }
    FakeTask *add_task(std::function<int()> body)
    {
        tasks.emplace_back();
        tasks.back().body = std::move(body);
        return &tasks.back();
    }
    int run_decoder(unsigned dec)
    {
        TQPacket *pkt = tq_packet_alloc();
        // The input is drained to its end before the first scripted frame is sent.
        while (scheduler_dec_receive(sch, dec, pkt) == 0)
            tq_packet_unref(pkt);
        tq_packet_free(&pkt);
        for (TQFrame *f : frames) {
            int ret = scheduler_dec_send(sch, dec, 0, f);
            // EOF from the send means that the receiving side wants no more frames, as when a
            // recording time cuts the stream. That is a normal end and must not turn into a failed
            // run.
            if (ret < 0)
                return ret == ERRTAG_EOF ? 0 : ret;
        }
        return 0;
    }
    int run_muxer(unsigned mux)
    {
        TQPacket *pkt = tq_packet_alloc();
        int ret;
        for (;;) {
            ret = scheduler_mux_receive(sch, mux, pkt);
            // EOF comes in two forms: with a stream index of 0 or more it ends one stream and the
            // loop goes on, with a negative index it ends the whole muxer.
            if (ret == ERRTAG_EOF && pkt->stream_index < 0)
                break;
            if (ret == ERRTAG_EOF)
                continue;
            if (ret < 0)
                break;
            std::lock_guard<std::mutex> hold(lock);
            // The clone stays in packets until the destructor, while pkt itself is emptied for the
            // next receive.
            packets.push_back(tq_packet_clone(pkt));
            tq_packet_unref(pkt);
        }
        tq_packet_free(&pkt);
        return ret == ERRTAG_EOF ? 0 : ret;
    }
    int run()
    {
        if (int ret = scheduler_start(sch); ret < 0)
            return ret;
        // Each wait is bounded, so it is repeated until it reports the end. Task errors come out
        // of scheduler_stop, which is how a test sees EINVAL from an encoder that was not opened.
        while (!scheduler_wait(sch, 100000, nullptr)) {
        }
        return scheduler_stop(sch, nullptr);
    }
};

TEST(EncoderThread, PcmPacketsTimestampsAndStatsLines)
{
    EncGraph g(TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    std::string pre = temp_path("enc_pre.txt"), post = temp_path("enc_post.txt");
    OutputStream *ost = g.fx.ost;
    ASSERT_EQ(stats_format_parse(ost, &ost->stats_enc_pre, 1, pre.c_str(), "{fidx} {sidx} {n} {pts} {samp} {sn}"), 0);
    ASSERT_EQ(stats_format_parse(ost, &ost->stats_enc_post, 0, post.c_str(), "{n} {pts} {dts} {size} {key} {ni}"),
              0);
    for (int i = 0; i < 3; i++) {
        TQFrame *f = enc_audio_frame(i * 1024, 1024, 48000, 1);
        // Counting from 10 keeps this index distinct from the encoder's own frame count: the {ni}
        // column must read 10, 11, 12 beside {n} 0, 1, 2.
        enc_private(f)->decoder_frame_index = 10 + i;
        g.frames.push_back(f);
    }
    // Samples are copied before the run, because a sent frame may no longer hold its data
    // afterwards. 1024 mono samples of 2 bytes make 2048 bytes.
    std::vector<std::vector<uint8_t>> sent;
    for (TQFrame *f : g.frames)
        sent.emplace_back(f->data[0], f->data[0] + 2048);

    ASSERT_EQ(g.run(), 0);
    ASSERT_EQ(g.packets.size(), 3u);
    for (int i = 0; i < 3; i++) {
        const TQPacket *p = g.packets[i];
        EXPECT_EQ(p->pts, i * 1024) << i;
        EXPECT_EQ(p->dts, i * 1024) << i;
        EXPECT_EQ(p->duration, 1024) << i;
        EXPECT_EQ(p->time_base.num, 1);
        EXPECT_EQ(p->time_base.den, 48000);
        EXPECT_TRUE(p->flags & TQ_PKT_FLAG_TRUSTED) << i;
        ASSERT_EQ(p->size, 2048) << i;
        EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->size), sent[i]) << "samples of frame " << i;
        const FramePrivateData *fd = packet_private_data((TQPacket *)p);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->decoder_frame_index, 10 + i) << "the frame's private data reached the packet";
        EXPECT_NE(fd->wallclock[LATENCY_ENC_IN], NO_TIMESTAMP);
        EXPECT_NE(fd->wallclock[LATENCY_ENC_OUT], NO_TIMESTAMP);
        EXPECT_EQ(fd->encoder_parameters, nullptr) << "no loopback decoder reads this encoder";
    }
    const Encoder *e = g.fx.enc();
    // Three frames of 1024 samples make 3072 samples, and at 2 bytes each 6144 bytes.
    EXPECT_EQ(e->frames_encoded, 3u);
    EXPECT_EQ(e->samples_encoded, 3072u);
    EXPECT_EQ(e->packets_encoded, 3u);
    EXPECT_EQ(e->bytes_encoded, 6144u);

    // The files are closed before they are read back, so that no line is still buffered. In the
    // lines written before encoding, the last column counts the samples ahead of the frame: 0,
    // 1024, 2048.
    stats_files_close();
    EXPECT_EQ(split_lines(read_whole_file(pre)),
              (std::vector<std::string>{"0 0 0 0 1024 0", "0 0 1 1024 1024 1024", "0 0 2 2048 1024 2048"}));
    EXPECT_EQ(split_lines(read_whole_file(post)),
              (std::vector<std::string>{"0 0 0 2048 K 10", "1 1024 1024 2048 K 11", "2 2048 2048 2048 K 12"}));
    unlink(pre.c_str());
    unlink(post.c_str());
}

TEST(EncoderThread, FixedFrameSizeReachesTheSyncQueue)
{
    // This codec gives no packets, so the sizes are checked in the statistics written before each
    // frame is encoded.
    EncGraph g(TQMEDIA_TYPE_AUDIO, "enctest_codec2");
    int sq = scheduler_add_sync_queue(g.sch, 10 * 1000000, nullptr);
    ASSERT_EQ(scheduler_sync_queue_add_encoder(g.sch, sq, g.fx.enc()->sch_idx, 1, INT64_MAX), 0);
    std::string pre = temp_path("enc_pre_sizes.txt");
    OutputStream *ost = g.fx.ost;
    ASSERT_EQ(stats_format_parse(ost, &ost->stats_enc_pre, 1, pre.c_str(), "{pts} {samp}"), 0);
    int64_t pts = 0;
    // The sizes add up to 480 samples, which is three frames of 160 with nothing left over, at pts
    // 0, 160 and 320.
    for (int n : {160, 300, 20}) {
        g.frames.push_back(enc_audio_frame(pts, n, 8000, 1));
        pts += n;
    }
    ASSERT_EQ(g.run(), 0);
    stats_files_close();
    // The first frame's size became the codec's, and every frame after it was cut to it.
    EXPECT_EQ(split_lines(read_whole_file(pre)), (std::vector<std::string>{"0 160", "160 160", "320 160"}));
    unlink(pre.c_str());
}

TEST(EncoderThread, LoopbackGetsParametersOnTheFirstPacket)
{
    EncGraph g(TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    // Must come before the run. Without it the packets carry no encoder parameters, as the PCM
    // test above checks.
    EXPECT_EQ(encoder_enable_loopback(g.fx.enc()), g.fx.enc()->sch_idx);
    for (int i = 0; i < 2; i++)
        g.frames.push_back(enc_audio_frame(i * 256, 256, 8000, 1));
    ASSERT_EQ(g.run(), 0);
    ASSERT_EQ(g.packets.size(), 2u);
    const FramePrivateData *first = packet_private_data(g.packets[0]);
    const FramePrivateData *second = packet_private_data(g.packets[1]);
    ASSERT_NE(first->encoder_parameters, nullptr);
    EXPECT_EQ(first->encoder_parameters->codec_id, TQ_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(first->encoder_parameters->sample_rate, 8000);
    EXPECT_EQ(second->encoder_parameters, nullptr);
}

TEST(EncoderThread, RecordingTimeCutsVideoAndVstatsLines)
{
    EncGraph g(TQMEDIA_TYPE_VIDEO, "rawvideo");
    // Frame i starts at i × 40000 µs, so the frame at pts 2 lies exactly on the limit and is
    // already cut.
    g.fx.of->recording_time = 80000;  // two frames at 25 fps
    std::string vstats = temp_path("enc_vstats.txt");
    // The path is a process-wide setting, so the old pointer is kept and put back after the run.
    // The new one is a heap copy because tq_freep releases it.
    char *saved_path = runtime_settings.vstats_path;
    runtime_settings.vstats_path = tq_strdup(vstats.c_str());
    for (int i = 0; i < 4; i++)
        g.frames.push_back(enc_video_frame(i, 4, 2, {1, 25}));
    MuxLogCapture cap;
    ASSERT_EQ(g.run(), 0);
    tq_freep(&runtime_settings.vstats_path);
    runtime_settings.vstats_path = saved_path;
    if (vstats_file) {
        fclose(vstats_file);
        vstats_file = nullptr;
    }

    ASSERT_EQ(g.packets.size(), 2u);
    EXPECT_EQ(g.packets[0]->pts, 0);
    EXPECT_EQ(g.packets[1]->pts, 1);
    // A 4×2 picture with one byte per pixel.
    EXPECT_EQ(g.packets[1]->size, 8);
    EXPECT_EQ(g.fx.enc()->frames_encoded, 2u);
    EXPECT_EQ(g.fx.ost->last_packet_quality, -1) << "rawvideo packets carry no quality statistics";
    EXPECT_NE(cap.str().find("Encoder returned EOF, finishing\n"), std::string::npos) << cap.str();
    std::vector<std::string> lines = split_lines(read_whole_file(vstats));
    ASSERT_EQ(lines.size(), 2u);
    // A pts of 0 is printed as 0.010 rather than zero. The bit rate is that of a single frame: 8
    // bytes are 64 bits, times 25 frames per second gives 1600 bits/s.
    EXPECT_EQ(lines[0], "out=  0 st=  0 frame=     0 q= -1.0 f_size=      8 s_size=        0KiB time= 0.010 "
                        "br=     1.6kbits/s avg_br=     0.0kbits/s type= ?");
    // rfind with position 0 matches only at the start of the line, so the rates after the time are
    // left unchecked.
    EXPECT_EQ(lines[1].rfind("out=  0 st=  0 frame=     1 q= -1.0 f_size=      8 s_size=        0KiB time= 0.040 ",
                             0),
              0u)
        << lines[1];
    unlink(vstats.c_str());
}

TEST(EncoderThread, NoFrameBeforeTheEndFails)
{
    // frames stays empty, so the first frame that would open the encoder does not come. The end of
    // input must then fail the run instead of giving an empty output.
    EncGraph g(TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    MuxLogCapture cap;
    EXPECT_EQ(g.run(), TQERROR(EINVAL));
    EXPECT_NE(cap.str().find("Could not open encoder before EOF\n"), std::string::npos) << cap.str();
    EXPECT_TRUE(g.packets.empty());
}

TEST(EncoderThread, SubtitlesOnePacketPerAssEvent)
{
    EncGraph g(TQMEDIA_TYPE_SUBTITLE, "ass");
    g.fx.of->start_time = 500000;
    // At 100000 µs this lies before the start time of 500000 and must give no packet. Both packets
    // come from the next subtitle, one for each rectangle.
    g.frames.push_back(enc_subtitle_frame(100000, 0, 1000, {"before the start"}));
    g.frames.push_back(enc_subtitle_frame(2000000, 100, 1100, {"first line", "second line"}));
    ASSERT_EQ(g.run(), 0);
    ASSERT_EQ(g.packets.size(), 2u);
    const char *texts[] = {"first line", "second line"};
    for (int i = 0; i < 2; i++) {
        const TQPacket *p = g.packets[i];
        // The packet keeps the input's pts, moved neither by the start time nor by the 100 ms
        // display delay. Its duration is the full end time of 1100 ms, not the 1000 ms between
        // start and end.
        EXPECT_EQ(p->pts, 2000000) << i;
        EXPECT_EQ(p->dts, 2000000) << i;
        EXPECT_EQ(p->duration, 1100000) << i;
        EXPECT_EQ(p->time_base.den, 1000000);
        std::string data((const char *)p->data, (size_t)p->size);
        EXPECT_NE(data.find(texts[i]), std::string::npos) << data;
        EXPECT_EQ(data.find(texts[1 - i]), std::string::npos) << data;
    }
    EXPECT_EQ(g.fx.enc()->frames_encoded, 2u);
}

TEST(EncoderThread, BroadcastSubtitlesGetAClearingPacket)
{
    EncGraph g(TQMEDIA_TYPE_SUBTITLE, "enctest_dvbsub");
    g.fx.of->start_time = 400000;
    g.fx.of->recording_time = 3000000;
    // The codec must see pts 1000000 - 400000 + 100 × 1000 = 700000, with the 100 ms delay moved
    // into the pts and the end reduced from 1100 to 1000. The second packet encodes the same
    // subtitle with no rectangles, which clears the screen.
    g.frames.push_back(enc_subtitle_frame(1000000, 100, 1100, {"shown"}));
    // This equals the recording time, and the limit itself is already outside, so the subtitle
    // gives no packet and the encoder finishes.
    g.frames.push_back(enc_subtitle_frame(3400000, 0, 500, {"after -t"}));  // 3.0 s after the start
    MuxLogCapture cap;
    ASSERT_EQ(g.run(), 0);
    ASSERT_EQ(g.packets.size(), 2u);
    // The codec sees the subtitle shifted by -ss and starting at once; the packets keep the
    // input's time and mark when it is shown and when it is cleared.
    const char *expect_data[] = {"rects=1 pts=700000 start=0 end=1000", "rects=0 pts=700000 start=0 end=1000"};
    // Input pts plus the display times: 1000000 + 100 ms when shown, 1000000 + 1100 ms when
    // cleared.
    const int64_t expect_pts[] = {1100000, 2100000};
    for (int i = 0; i < 2; i++) {
        const TQPacket *p = g.packets[i];
        EXPECT_EQ(std::string((const char *)p->data, (size_t)p->size), expect_data[i]) << i;
        EXPECT_EQ(p->pts, expect_pts[i]) << i;
        EXPECT_EQ(p->dts, expect_pts[i]) << i;
        EXPECT_EQ(p->duration, 1100000) << i;
    }
    EXPECT_EQ(g.fx.enc()->frames_encoded, 2u);
    EXPECT_NE(cap.str().find("Encoder returned EOF, finishing\n"), std::string::npos) << cap.str();
}

} // namespace
