// Decoders on the real scheduler: real packets of the library's codecs pass a scripted
// demuxer, the decoder thread, and recording encoders (one per decoder output).
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/korvex.h"
#include "korvex/korvex_dec.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_mux.h"
#include "korvex/thread_queue.h"
#include "korvex_test_support.h"
#include "sched_fakes.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/buffer.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

using namespace std::chrono_literals;

namespace {

// A copy of what a recording encoder got in one frame, so that the frame can be released at once.
// record() fills it by position, so the order of the fields matters.
struct Seen {
    unsigned out;
    int64_t pts;
    TQRational tb;
    int64_t duration;
    int64_t opaque;
    int nb_samples;
    // False for frames that only carry a signal, such as the end frame and subtitle heartbeats.
    bool has_data;
    int64_t frame_index;  // from the private data, -2 when there is none
    // subtitles
    int64_t sub_pts;
    // In milliseconds after the subtitle's own start, while sub_pts is an absolute time in
    // microseconds.
    uint32_t sub_end;
    std::string text;
};

// A packet for the script: payload bytes, pts = dts, duration, time base.
struct ScriptPkt {
    // Empty for entries that only carry a signal; run_demux() then sends a packet without a
    // buffer.
    std::string payload;
    int64_t pts;
    int64_t duration;
    TQRational tb;
    int64_t opaque = 0;
    bool flush = false;  // a loop flush request (stream -1)
    int flags = 0;       // TQ_PKT_FLAG_*
};

// Fixture for a complete graph. A test sets the codec parameters and the script, calls open() and
// then run(). The threads read par and script while the graph runs, so neither may change between
// start and stop.
struct DecGraph : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    // The scheduler and the task bodies keep pointers to the elements of tasks and recs. A deque
    // leaves those valid when it grows at the end, where a vector would move them.
    std::deque<FakeTask> tasks;
    std::deque<MuxRecord> recs;
    Decoder *dec = nullptr;
    // Guards seen while the encoder threads append to it. frames_of() and eof_frame() read without
    // it, so call them after the scheduler has stopped.
    std::mutex seen_lock;
    std::vector<Seen> seen;
    LogRecorder logs{LOG_LEVEL_VERBOSE};
    std::vector<ScriptPkt> script;
    std::vector<int64_t> flush_answers;  // end timestamps the demuxer got back
    // Atomic because the last reference to a payload may be dropped on a different thread than the
    // one that reads the count.
    std::atomic<int> payloads_freed{0};  // payload buffers of the script released so far
    std::atomic<bool> encoders_wait{false};  // the recording encoders take nothing while set
    TQCodecParameters *par = tqcodec_parameters_alloc();
    TQFrame *params = tq_frame_alloc();
    TQDictionary *opts = nullptr;
    // The settings are global to the process, so TearDown() puts these values back to keep one
    // test from changing the next.
    int saved_xerror = runtime_settings.xerror;
    float saved_max_rate = runtime_settings.max_error_rate;

    void SetUp() override
    {
        logs.install();
    }
    void TearDown() override
    {
        // The scheduler goes first, because its tasks work with the decoder and the other objects
        // freed below.
        scheduler_free(&sch);
        decoder_free(&dec);
        tqcodec_parameters_free(&par);
        tq_frame_free(&params);
        tq_dict_free(&opts);
        runtime_settings.xerror = saved_xerror;
        runtime_settings.max_error_rate = saved_max_rate;
        logs.restore();
    }
    // A fresh graph for the next case of a table.
    void reset()
    {
        // The old scheduler must be gone before tasks and recs are cleared, since it points into
        // them. This also restores the global settings, so a test has to set xerror or the error
        // rate after reset(). The script is kept; each case supplies its own.
        TearDown();
        sch = scheduler_alloc();
        par = tqcodec_parameters_alloc();
        params = tq_frame_alloc();
        tasks.clear();
        recs.clear();
        seen.clear();
        logs.clear();
        flush_answers.clear();
        // TearDown() detached the log recorder, so it has to be installed again.
        SetUp();
    }

    // Mono 16-bit samples take 2 bytes each, which is the size pcm() counts with.
    void audio(int rate)
    {
        par->codec_type = TQMEDIA_TYPE_AUDIO;
        par->codec_id = TQ_CODEC_ID_PCM_S16LE;
        par->sample_rate = rate;
        par->format = TQ_SAMPLE_FMT_S16;
        tq_channel_layout_default(&par->ch_layout, 1);
    }
    // GRAY8 takes one byte per pixel, so a 4x2 picture is a payload of 8 bytes.
    void video(TQCodecID id, int w, int h)
    {
        par->codec_type = TQMEDIA_TYPE_VIDEO;
        par->codec_id = id;
        par->width = w;
        par->height = h;
        par->format = TQ_PIX_FMT_GRAY8;
    }
    void subtitles()
    {
        par->codec_type = TQMEDIA_TYPE_SUBTITLE;
        par->codec_id = TQ_CODEC_ID_TQTESTSUB;
    }

    // Opens the decoder of par and builds demuxer -> decoder -> n recording encoders.
    int open(int flags, TQRational tb, unsigned outputs = 1, const std::vector<ViewSelector> &views = {},
             TQRational framerate = {0, 1})
    {
        DecoderOptions o = {};
        o.flags = flags;
        o.name = "0:0";
        o.codec = tqcodec_find_decoder(par->codec_id);
        o.par = par;
        o.hwaccel_output_format = -1;
        o.time_base = tb;
        o.framerate = framerate;
        // On success the result is the decoder's index in the scheduler, which the connections
        // below need. A negative result goes back to the test as it is.
        int idx = decoder_open_for_stream(&dec, sch, &opts, &o, params);
        if (idx < 0)
            return idx;
        std::vector<SchNodeRef> outs;
        // One output is bound per selector, in the order given, so the first selector feeds the
        // first encoder.
        for (const ViewSelector &vs : views) {
            SchNodeRef src;
            int ret = decoder_bind_view_output(dec, &vs, &src);
            if (ret < 0)
                return ret;
            outs.push_back(src);
        }
        if (views.empty())
            outs.push_back(SCH_DEC_OUT((unsigned)idx, 0));
        // Only checks that the caller's count agrees with the selectors; it does not create any
        // outputs.
        EXPECT_EQ(outs.size(), outputs);

        tasks.emplace_back();
        FakeTask *mt = &tasks.back();
        int mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, mt, 0, 0);
        MuxRecord *rec = &recs.emplace_back();
        // The body captures the record's address and the muxer's index by value, because the
        // locals are gone by the time the scheduler runs it.
        mt->body = [this, mux, rec] { return fake_mux_record(sch, (unsigned)mux, rec); };
        tasks.emplace_back();
        FakeTask *dt = &tasks.back();
        int dmx = scheduler_add_demuxer(sch, FakeTask::run, dt);
        scheduler_add_demux_stream(sch, (unsigned)dmx);
        dt->body = [this, dmx] { return run_demux((unsigned)dmx); };
        int ret = scheduler_connect(sch, SCH_DSTREAM((unsigned)dmx, 0), SCH_DEC_IN((unsigned)idx));
        // Stops at the first failed connection and leaves the error in ret for the caller.
        for (size_t i = 0; ret >= 0 && i < outs.size(); i++) {
            // The decoder's own output number labels the recorded frames, so frames_of(n) means
            // decoder output n.
            const unsigned out = outs[i].idx_stream;
            tasks.emplace_back();
            FakeTask *et = &tasks.back();
            int enc = scheduler_add_encoder(sch, FakeTask::run, et, FakeTask::run_open);
            et->body = [this, enc, out] { return record((unsigned)enc, out); };
            scheduler_add_mux_stream(sch, (unsigned)mux);
            ret = scheduler_connect(sch, outs[i], SCH_ENC((unsigned)enc));
            if (ret >= 0)
                ret = scheduler_connect(sch, SCH_ENC((unsigned)enc), SCH_MSTREAM((unsigned)mux, (unsigned)i));
            if (ret >= 0)
                ret = scheduler_mux_stream_ready(sch, (unsigned)mux, (unsigned)i);
        }
        return ret;
    }

    // Plays the script from the demuxer's thread, in order, reusing one packet. Stops early when a
    // send reports an error or the end.
    int run_demux(unsigned dmx)
    {
        TQPacket *pkt = tq_packet_alloc();
        int ret = 0;
        for (const ScriptPkt &sp : script) {
            if (!sp.payload.empty()) {
                tq_new_packet(pkt, (int)sp.payload.size());
                memcpy(pkt->data, sp.payload.data(), sp.payload.size());
                watch_payload(pkt);
            }
            pkt->stream_index = sp.flush ? -1 : 0;
            pkt->pts = pkt->dts = sp.pts;
            pkt->duration = sp.duration;
            pkt->time_base = sp.tb;
            pkt->opaque = sp.opaque;
            pkt->flags = sp.flags;
            ret = scheduler_demux_send(sch, dmx, pkt, 0);
            // The answer to a flush comes back in the pts of the same packet, so it must be read
            // before the unref below.
            if (sp.flush && ret >= 0)
                flush_answers.push_back(pkt->pts);
            tq_packet_unref(pkt);
            if (ret < 0)
                break;
        }
        tq_packet_free(&pkt);
        // An end or exit status from a send means that the receiving side has finished, for
        // instance after a decode error. The demuxer reports success then, so its own status does
        // not compete with the decoder's.
        return ret == ERRTAG_EOF || ret == ERRTAG_EXIT ? 0 : ret;
    }

    // The payload moves into a buffer that counts its release in payloads_freed.
    void watch_payload(TQPacket *pkt)
    {
        // Decoders may read a little past the payload, so the copy keeps the padding, zeroed by
        // the allocation.
        size_t size = (size_t)pkt->size + TQ_INPUT_BUFFER_PADDING_SIZE;
        uint8_t *copy = (uint8_t *)tq_mallocz(size);
        memcpy(copy, pkt->data, (size_t)pkt->size);
        // The callback runs when the last reference goes, so the count rises only after the packet
        // and every other holder, the codec included, have let go of the payload.
        TQBufferRef *buf = tq_buffer_create(
            copy, size,
            [](void *freed, uint8_t *data) {
                tq_free(data);
                (*(std::atomic<int> *)freed)++;
            },
            &payloads_freed, 0);
        // The old buffer can go now that its bytes are copied. The data pointer must follow to the
        // new buffer, while the size stays as it was.
        tq_buffer_unref(&pkt->buf);
        pkt->buf = buf;
        pkt->data = buf->data;
    }

    // Body of a recording encoder: it notes every frame it receives and sends nothing on to the
    // muxer. The end frame is noted too, as it arrives like any other frame before the queue
    // reports its end.
    int record(unsigned enc, unsigned out)
    {
        // Holding back before the first receive leaves the queue to fill up, which makes the
        // decoder's send block.
        while (encoders_wait.load())
            std::this_thread::sleep_for(1ms);
        TQFrame *f = tq_frame_alloc();
        TQPacket *pkt = tq_packet_alloc();
        int ret;
        while ((ret = scheduler_enc_receive(sch, enc, f)) == 0) {
            // The last values are defaults: -2 for a frame without private data, and no timestamp,
            // zero and empty text for anything but a subtitle.
            Seen s{out, f->pts, f->time_base, f->duration, f->opaque, f->nb_samples, f->buf[0] != nullptr, -2,
                   NO_TIMESTAMP, 0, ""};
            if (f->opaque_ref)
                s.frame_index = frame_private_data(f)->decoder_frame_index;
            // A subtitle travels as a TQSubtitle structure in the frame's first buffer. Heartbeats
            // and end frames have no such buffer and must not be read this way.
            if (par->codec_type == TQMEDIA_TYPE_SUBTITLE && f->buf[0]) {
                const auto *sub = reinterpret_cast<const TQSubtitle *>(f->buf[0]->data);
                s.sub_pts = sub->pts;
                s.sub_end = sub->end_display_time;
                if (sub->num_rects && sub->rects[0]->text)
                    s.text = sub->rects[0]->text;
            }
            {
                // A decoder with two outputs has two recording threads appending here.
                std::lock_guard<std::mutex> guard(seen_lock);
                seen.push_back(s);
            }
            tq_frame_unref(f);
        }
        tq_frame_free(&f);
        tq_packet_free(&pkt);
        return ret == ERRTAG_EOF ? 0 : ret;
    }

    // Runs the graph to its end and returns the status of the stop, which is where a decoder's
    // failure reaches the test. The watchdog bounds a graph that hangs to 30 seconds.
    int run()
    {
        Watchdog dog(30s);
        int ret = scheduler_start(sch);
        if (ret < 0)
            return ret;
        while (!scheduler_wait(sch, 100000, nullptr)) {
        }
        return scheduler_stop(sch, nullptr);
    }

    // Frames of one decoder output in the order they arrived. Heartbeats are included, while end
    // frames are left out unless asked for.
    std::vector<Seen> frames_of(unsigned out, bool with_eof = false)
    {
        std::vector<Seen> r;
        for (const Seen &s : seen)
            if (s.out == out && (with_eof || s.opaque != FRAME_OPAQUE_EOF))
                r.push_back(s);
        return r;
    }
    // The first end frame of any output, or null. The pointer leads into seen and is valid until
    // that changes.
    const Seen *eof_frame()
    {
        for (const Seen &s : seen)
            if (s.opaque == FRAME_OPAQUE_EOF)
                return &s;
        return nullptr;
    }
};

std::string pcm(int samples) { return std::string((size_t)samples * 2, '\x01'); }

TEST_F(DecGraph, PcmFramesLeaveInSampleTimeAndTheEndFrameCarriesTheEndTimestamp)
{
    audio(8000);
    // 10 ms packets in a millisecond base; the second has no timestamp and is predicted.
    script = {{pcm(80), 0, 10, {1, 1000}}, {pcm(80), NO_TIMESTAMP, 10, {1, 1000}}, {pcm(160), 20, 20, {1, 1000}}};
    ASSERT_EQ(open(0, {1, 1000}), 0);
    EXPECT_EQ(params->sample_rate, 8000) << "the decoded parameters come from the opened codec";
    EXPECT_EQ(params->format, TQ_SAMPLE_FMT_S16);
    ASSERT_EQ(run(), 0);

    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 3u);
    // At 8000 Hz one millisecond is 8 samples. The second frame follows the first at 0 + 80, and
    // the third has its own time, 20 ms * 8 = 160.
    const int64_t want_pts[] = {0, 80, 160};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts, want_pts[i]) << i;
        EXPECT_EQ(tq_cmp_q(got[i].tb, {1, 8000}), 0) << i;
        EXPECT_EQ(got[i].duration, got[i].nb_samples) << i;
        EXPECT_EQ(got[i].frame_index, (int64_t)i) << "the codec's frame counter minus one";
    }
    const Seen *eof = eof_frame();
    ASSERT_NE(eof, nullptr);
    EXPECT_FALSE(eof->has_data);
    EXPECT_EQ(eof->pts, 320) << "last pts plus last duration, in the last time base (1/8000)";
    EXPECT_EQ(tq_cmp_q(eof->tb, {1, 8000}), 0);
    EXPECT_EQ(dec->frames_decoded, 3u);
    // 80 + 80 + 160 samples. The end timestamp above is the same number because the stream starts
    // at 0 and has no gaps.
    EXPECT_EQ(dec->samples_decoded, 320u);
}

TEST_F(DecGraph, VideoWithoutTimestampsIsExtrapolatedFromTheFrameRate)
{
    video(TQ_CODEC_ID_RAWVIDEO, 4, 2);
    std::string picture(8, 'x');
    // Neither timestamps nor durations are given, which leaves the frame rate passed to open() as
    // the source of the times.
    script = {{picture, NO_TIMESTAMP, 0, {1, 90000}}, {picture, NO_TIMESTAMP, 0, {1, 90000}},
              {picture, NO_TIMESTAMP, 0, {1, 90000}}};
    ASSERT_EQ(open(0, {1, 90000}, 1, {}, {25, 1}), 0);
    ASSERT_EQ(run(), 0);
    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].pts, (int64_t)i * 3600) << "one tick of 25 fps in 1/90000 per frame";
    ASSERT_NE(eof_frame(), nullptr);
    // The end lies one frame duration after the last frame: 2 * 3600 + 3600 = 10800.
    EXPECT_EQ(eof_frame()->pts, 3 * 3600);
}

// A decoder whose send waits for room downstream holds the picture it made, not also the
// packet it made it from: the codec keeps its own reference for as long as it needs one.
TEST_F(DecGraph, WaitingSendHoldsThePictureButNotItsPacket)
{
    video(TQ_CODEC_ID_RAWVIDEO, 4, 2);  // 4-byte lines: each picture is copied out of its packet
    for (int i = 0; i < 6; i++)
        script.push_back({std::string(8, (char)('a' + i)), i, 1, {1, 25}});
    // Must be set before the scheduler starts, or an encoder could take a picture and the counts
    // below would no longer hold.
    encoders_wait = true;
    ASSERT_EQ(open(0, {1, 25}), 0);
    // This test starts and stops the scheduler itself instead of calling run(), so it needs its
    // own watchdog.
    Watchdog dog(30s);
    ASSERT_EQ(scheduler_start(sch), 0);
    // Two pictures fill the encoder's queue; the decoder then waits to send the third.
    bool blocked = wait_until([&] { return thread_queue_waiters(sch->enc[0].queue) >= 1; });
    EXPECT_TRUE(blocked);
    EXPECT_EQ(payloads_freed.load(), 3) << "the packets of the two queued pictures and of the one waiting";
    // The encoders must be let go before the wait below, because the graph cannot finish while its
    // decoder is blocked.
    encoders_wait = false;
    while (!scheduler_wait(sch, 100000, nullptr)) {
    }
    ASSERT_EQ(scheduler_stop(sch, nullptr), 0);
    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].pts, (int64_t)i);
    EXPECT_EQ(payloads_freed.load(), 6);
}

TEST_F(DecGraph, ForcedFrameRateNumbersFramesInTheRate)
{
    video(TQ_CODEC_ID_RAWVIDEO, 4, 2);
    std::string picture(8, 'x');
    // The packets are 5 seconds apart. Rescaled to the forced rate of 10 fps the second would be
    // number 50, but counting frames gives 1.
    script = {{picture, 0, 1000, {1, 1000}}, {picture, 5000, 1000, {1, 1000}}};
    ASSERT_EQ(open(DECODER_FLAG_FRAMERATE_FORCED, {1, 1000}, 1, {}, {10, 1}), 0);
    ASSERT_EQ(run(), 0);
    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pts, 0);
    EXPECT_EQ(got[1].pts, 1) << "the container's timestamps are ignored";
    EXPECT_EQ(tq_cmp_q(got[1].tb, {1, 10}), 0);
}

TEST_F(DecGraph, DecodeErrorsAboveTheMaximumRateFailWithTheErrorRateStatus)
{
    // The rate is the share of failed packets: 5 bad of 10 is 0.5, which is above 0.4 but not
    // above 0.5. Without errors even a maximum of 0 passes.
    struct Case {
        int good, bad;
        float max_rate;
        int want;
    };
    const Case cases[] = {
        {5, 5, 0.4f, ERRTAG_ERROR_RATE},
        {5, 5, 0.5f, 0},  // exactly at the maximum is tolerated
        {6, 0, 0.0f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.good << " good, " << c.bad << " bad, max " << c.max_rate);
        reset();
        audio(8000);
        script.clear();
        // One byte is less than a 16-bit sample, so the PCM decoder rejects that packet. The bad
        // packets come first.
        for (int i = 0; i < c.good + c.bad; i++)
            script.push_back({i < c.bad ? std::string(1, '\x01') : pcm(8), i, 1, {1, 1000}});
        // Has to follow reset(), which puts the saved rate back.
        runtime_settings.max_error_rate = c.max_rate;
        ASSERT_EQ(open(0, {1, 1000}), 0);
        EXPECT_EQ(run(), c.want);
        EXPECT_EQ(dec->decode_errors, (uint64_t)c.bad);
        EXPECT_EQ(dec->frames_decoded, (uint64_t)c.good);
        EXPECT_EQ(logs.contains("exceeds maximum"), c.want != 0);
        EXPECT_NE(eof_frame(), nullptr) << "the end frame goes out before the rate is checked";
    }
}

TEST_F(DecGraph, DecodeErrorEndsTheDecoderUnderXerror)
{
    audio(8000);
    runtime_settings.xerror = 1;
    // The middle packet is half a sample and fails. Under xerror the decoder stops there, so the
    // good packet after it yields no frame.
    script = {{pcm(8), 0, 1, {1, 1000}}, {std::string(1, '\x01'), 1, 1, {1, 1000}}, {pcm(8), 2, 1, {1, 1000}}};
    ASSERT_EQ(open(0, {1, 1000}), 0);
    EXPECT_EQ(run(), ERRTAG_INVALID_DATA);
    EXPECT_TRUE(logs.contains("Error submitting packet to decoder"));
    EXPECT_EQ(frames_of(0).size(), 1u);
    EXPECT_EQ(eof_frame(), nullptr) << "a failed decoder does not report an end";
}

TEST_F(DecGraph, CorruptFramesAreWarnedAboutOrEndTheDecoderUnderXerror)
{
    for (int xerror : {0, 1}) {
        SCOPED_TRACE(xerror);
        reset();
        runtime_settings.xerror = xerror;
        audio(8000);
        // The first packet has intact samples and only its flag marks it as corrupt, so it decodes
        // and the check falls on the resulting frame.
        script = {{pcm(8), 0, 1, {1, 1000}, 0, false, TQ_PKT_FLAG_CORRUPT}, {pcm(8), 1, 1, {1, 1000}}};
        ASSERT_EQ(open(0, {1, 1000}), 0);
        EXPECT_EQ(run(), xerror ? ERRTAG_INVALID_DATA : 0);
        EXPECT_TRUE(logs.contains("corrupt decoded frame"));
        // Under xerror the marked frame is held back and the decoder ends before the second
        // packet, which leaves nothing recorded.
        EXPECT_EQ(frames_of(0).size(), xerror ? 0u : 2u);
    }
}

TEST_F(DecGraph, LoopFlushReturnsTheAudioEndTimestampAndDecodingGoesOn)
{
    audio(8000);
    // The empty entry in the middle is the flush request. It asks the decoder to drain and report
    // its end time, after which the last packet must still decode.
    script = {{pcm(80), 0, 10, {1, 1000}},
              {"", NO_TIMESTAMP, 0, {1, 1000}, 0, true},
              {pcm(80), 10, 10, {1, 1000}}};
    ASSERT_EQ(open(DECODER_FLAG_SEND_END_TS, {1, 1000}), 0);
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(flush_answers.size(), 1u);
    EXPECT_EQ(flush_answers[0], 80) << "the end of the first frame, in 1/8000";
    EXPECT_EQ(frames_of(0).size(), 2u);
    EXPECT_TRUE(logs.contains("Decoder returned EOF, resetting"));
}

TEST_F(DecGraph, FixSubDurationShortensToTheNextStartDropsSameStartAndKeepsTheLast)
{
    subtitles();
    // Starts at 0, 1 and 1 s (a same-start pair), each lasting 5 s.
    script = {{"a", 0, 5000, {1, 1000}}, {"b", 1000, 5000, {1, 1000}}, {"c", 1000, 5000, {1, 1000}},
              {"d", 3000, 5000, {1, 1000}}};
    ASSERT_EQ(open(DECODER_FLAG_FIX_SUB_DURATION, {1, 1000}), 0);
    ASSERT_EQ(run(), 0);
    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 3u);
    struct Want {
        const char *text;
        int64_t pts;
        uint32_t end;
    };
    // "a" is cut from 5000 to 1000 ms by the start at 1 s. "b" would last no time before "c" and
    // is dropped. "c" runs from 1 s to 3 s, so 2000 ms, and "d" keeps its 5000 because nothing
    // follows.
    const Want want[] = {{"a", 0, 1000}, {"c", 1000000, 2000}, {"d", 3000000, 5000}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].text, want[i].text) << i;
        EXPECT_EQ(got[i].sub_pts, want[i].pts) << i;
        EXPECT_EQ(got[i].sub_end, want[i].end) << i;
    }
}

TEST_F(DecGraph, SubtitlesWithoutRepairLeaveAtOnceAndHeartbeatsBecomeMarkedFrames)
{
    subtitles();
    // "b" starts while "a" is still showing. Without the repair flag "a" keeps its full 5000 ms,
    // and the heartbeat between them passes through in its place.
    script = {{"a", 0, 5000, {1, 1000}}, {"", 400, 0, {1, 1000}, PKT_OPAQUE_SUB_HEARTBEAT},
              {"b", 1000, 5000, {1, 1000}}};
    ASSERT_EQ(open(0, {1, 1000}), 0);
    ASSERT_EQ(run(), 0);
    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "a");
    EXPECT_EQ(got[0].sub_end, 5000u);
    EXPECT_EQ(got[1].opaque, FRAME_OPAQUE_SUB_HEARTBEAT);
    EXPECT_FALSE(got[1].has_data);
    EXPECT_EQ(got[1].pts, 400);
    EXPECT_EQ(got[2].text, "b");
    EXPECT_EQ(dec->frames_decoded, 2u) << "heartbeats are not decoded subtitles";
}

TEST_F(DecGraph, RepairSignalClosesTheHeldSubtitleAtTheSignal)
{
    subtitles();
    // The signal at 2 s splits "a" in two: 0 to 2 s, then a repeat from 2 s that "b" ends at 4 s.
    // Both parts therefore last 2000 ms.
    script = {{"a", 0, 5000, {1, 1000}}, {"", 2000, 0, {1, 1000}, PKT_OPAQUE_FIX_SUB_DURATION},
              {"b", 4000, 1000, {1, 1000}}};
    ASSERT_EQ(open(DECODER_FLAG_FIX_SUB_DURATION, {1, 1000}), 0);
    ASSERT_EQ(run(), 0);
    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "a");
    EXPECT_EQ(got[0].sub_end, 2000u) << "cut at the signal";
    EXPECT_EQ(got[1].text, "a") << "and repeated from the signal";
    EXPECT_EQ(got[1].sub_pts, 2000000);
    EXPECT_EQ(got[1].sub_end, 2000u) << "until the next subtitle";
    EXPECT_EQ(got[2].text, "b");
}

TEST_F(DecGraph, TwoViewStreamSendsEachViewToTheOutputThatAskedForIt)
{
    video(TQ_CODEC_ID_TQTESTMULTIVIEW, 2, 2);
    // Each packet holds the left picture (4 bytes) then the right one.
    script = {{"LLLLRRRR", 0, 40, {1, 1000}}, {"llllrrrr", 40, 40, {1, 1000}}};
    // The selectors are listed in reverse, position 2 first, so output 0 is the right view and
    // output 1 the left.
    ASSERT_EQ(open(0, {1, 1000}, 2, {{VIEW_SELECT_POSITION, 2}, {VIEW_SELECT_POSITION, 1}}), 0);
    ASSERT_EQ(run(), 0);
    auto right = frames_of(0), left = frames_of(1);
    ASSERT_EQ(right.size(), 2u);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(right[1].pts, 40);
    EXPECT_EQ(left[1].pts, 40);
    // Looks at all recorded frames, end frames included, for any other value left in opaque.
    for (const Seen &s : seen)
        EXPECT_TRUE(s.opaque == 0 || s.opaque == FRAME_OPAQUE_EOF) << "the output mask never leaves the decoder";
}

TEST_F(DecGraph, MissingViewIsSkippedWithAWarningOrFailsUnderXerror)
{
    for (int xerror : {0, 1}) {
        SCOPED_TRACE(xerror);
        reset();
        runtime_settings.xerror = xerror;
        video(TQ_CODEC_ID_TQTESTMULTIVIEW, 2, 2);
        script = {{"LLLLRRRR", 0, 40, {1, 1000}}};
        // Index 0 exists and index 5 does not, so one output can be served and the other cannot.
        ASSERT_EQ(open(0, {1, 1000}, 2, {{VIEW_SELECT_INDEX, 0}, {VIEW_SELECT_INDEX, 5}}), 0);
        const int ret = run();
        EXPECT_TRUE(logs.contains("View with index 5 requested, but only 2 views available"));
        if (xerror) {
            EXPECT_LT(ret, 0);
            EXPECT_TRUE(logs.contains("Error setting up multiview decoding"));
        } else {
            EXPECT_EQ(ret, 0);
            // Without xerror the view that exists is still delivered, and the other output stays
            // without pictures.
            EXPECT_EQ(frames_of(0).size(), 1u);
            EXPECT_EQ(frames_of(1).size(), 0u);
        }
    }
}

// The encoded output 0:0 of a scripted encoder, looped back into a decoder by "-dec 0:0".
struct Loopback : DecGraph {
    OutputFile *of = new OutputFile{};
    OutputStream *ost = new OutputStream{};
    Encoder *enc = new Encoder{};
    // Becomes the global output_files. It is initialised from of, so it has to be declared after
    // it.
    OutputFile *files[1] = {of};

    void TearDown() override
    {
        // The base goes first: it frees the scheduler, whose tasks use enc and the standalone
        // decoders released after it.
        DecGraph::TearDown();
        for (int i = 0; i < nb_standalone_decoders; i++)
            decoder_free(&standalone_decoders[i]);
        tq_freep(&standalone_decoders);
        nb_standalone_decoders = 0;
        // The globals point at members of this fixture and must be cleared before the next test
        // looks at them.
        output_files = nullptr;
        nb_output_files = 0;
        delete enc;
        delete ost;
        delete of;
    }

    // The scripted encoder turns each frame into an 8-sample PCM packet; the first one
    // carries the codec parameters, as a real encoder does once loopback is enabled.
    int encode(unsigned e, int packets)
    {
        TQFrame *f = tq_frame_alloc();
        TQPacket *p = tq_packet_alloc();
        int ret, sent = 0;
        while ((ret = scheduler_enc_receive(sch, e, f)) == 0) {
            // Frames beyond the limit are still received and dropped, so the sender is not blocked
            // by a full queue. With a limit of 0 no packet is ever sent.
            if (sent++ >= packets) {
                tq_frame_unref(f);
                continue;
            }
            // 8 mono samples of 2 bytes each. The duration of 8 below is right because the frames'
            // time base is 1/8000.
            tq_new_packet(p, 16);
            memset(p->data, 1, 16);
            p->pts = p->dts = f->pts;
            p->duration = 8;
            p->time_base = f->time_base;
            tq_frame_unref(f);
            // attach_par is set when the loopback decoder is created. sent has already been
            // counted up, so 1 means the first packet.
            if (enc->attach_par && sent == 1) {
                FramePrivateData *fd = packet_private_data_writable(p);
                // The copy is handed to the packet's private data, and this function does not free
                // it.
                fd->encoder_parameters = tqcodec_parameters_alloc();
                tqcodec_parameters_copy(fd->encoder_parameters, par);
            }
            ret = scheduler_enc_send(sch, e, p);
            tq_packet_unref(p);
            if (ret < 0)
                break;
        }
        tq_frame_free(&f);
        tq_packet_free(&p);
        return ret == ERRTAG_EOF ? 0 : ret;
    }

    // demuxer -> passthrough decoder -> scripted encoder -> muxer stream 0 and the loopback
    // decoder -> recording encoder -> muxer stream 1.
    int build(int packets)
    {
        audio(8000);
        for (int i = 0; i < 3; i++)
            script.push_back({pcm(8), i * 8, 8, {1, 8000}});
        tasks.emplace_back();
        FakeTask *mt = &tasks.back();
        int mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, mt, 0, 0);
        MuxRecord *rec = &recs.emplace_back();
        mt->body = [this, mux, rec] { return fake_mux_record(sch, (unsigned)mux, rec); };
        // Stream 0 takes the scripted encoder's packets and stream 1 belongs to the recording
        // encoder.
        scheduler_add_mux_stream(sch, (unsigned)mux);
        scheduler_add_mux_stream(sch, (unsigned)mux);

        tasks.emplace_back();
        FakeTask *dt = &tasks.back();
        int dmx = scheduler_add_demuxer(sch, FakeTask::run, dt);
        scheduler_add_demux_stream(sch, (unsigned)dmx);
        dt->body = [this, dmx] { return run_demux((unsigned)dmx); };
        tasks.emplace_back();
        FakeTask *pt = &tasks.back();
        int pass = scheduler_add_decoder(sch, FakeTask::run, pt, 0);
        pt->body = [this, pass] { return fake_dec_passthrough(sch, (unsigned)pass); };
        tasks.emplace_back();
        FakeTask *et = &tasks.back();
        int e = scheduler_add_encoder(sch, FakeTask::run, et, FakeTask::run_open);
        et->body = [this, e, packets] { return encode((unsigned)e, packets); };
        tasks.emplace_back();
        FakeTask *rt = &tasks.back();
        int r = scheduler_add_encoder(sch, FakeTask::run, rt, FakeTask::run_open);
        // There is one decoder output to watch here, so its frames are recorded under number 0.
        rt->body = [this, r] { return record((unsigned)r, 0); };

        // The output file, its stream and the encoder's index must be in place before the loopback
        // decoder is created, because "0:0" is looked up through them.
        enc->sch_idx = (unsigned)e;
        ost->enc = enc;
        ost->type = TQMEDIA_TYPE_AUDIO;
        of->streams = &ost;
        of->nb_streams = 1;
        output_files = files;
        nb_output_files = 1;
        int ret = loopback_decoder_create(nullptr, "pcm_s16le", "0:0", sch);
        if (ret < 0)
            return ret;
        Decoder *ld = standalone_decoders[0];
        SchNodeRef out{};
        // The link from the scripted encoder to the loopback decoder is not in this table; the
        // library makes it.
        const SchNodeRef links[][2] = {
            {SCH_DSTREAM((unsigned)dmx, 0), SCH_DEC_IN((unsigned)pass)},
            {SCH_DEC_OUT((unsigned)pass, 0), SCH_ENC((unsigned)e)},
            {SCH_ENC((unsigned)e), SCH_MSTREAM((unsigned)mux, 0)},
            {SCH_ENC((unsigned)r), SCH_MSTREAM((unsigned)mux, 1)},
        };
        for (const auto &l : links)
            if ((ret = scheduler_connect(sch, l[0], l[1])) < 0)
                return ret;
        // Binding yields the decoder output to connect and also fills fopts, so it must come
        // before the connection to the recording encoder.
        if ((ret = decoder_bind_filter_input(ld, nullptr, &fopts, nullptr, &out)) < 0 ||
            (ret = scheduler_connect(sch, out, SCH_ENC((unsigned)r))) < 0)
            return ret;
        for (unsigned i = 0; i < 2; i++)
            if ((ret = scheduler_mux_stream_ready(sch, (unsigned)mux, i)) < 0)
                return ret;
        return 0;
    }
    // The name in it is allocated by the binding in build(); the tests free it.
    InputFilterOptions fopts{};
};

TEST_F(Loopback, DecodesTheEncodedPacketsOfTheOutputStream)
{
    ASSERT_EQ(build(3), 0);
    Decoder *ld = standalone_decoders[0];
    EXPECT_EQ(ld->index, 0);
    EXPECT_EQ(ld->type, TQMEDIA_TYPE_AUDIO);
    EXPECT_EQ(enc->attach_par, 1) << "the encoder was asked for its parameters";
    ASSERT_NE(fopts.name, nullptr);
    EXPECT_STREQ(fopts.name, "dec0");
    tq_freep(&fopts.name);
    ASSERT_EQ(run(), 0);
    auto got = frames_of(0);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); i++) {
        // The three frames keep the times of the script, 0, 8 and 16, through both the encoder and
        // the loopback decoder.
        EXPECT_EQ(got[i].pts, (int64_t)i * 8);
        EXPECT_EQ(got[i].nb_samples, 8);
    }
    // Checked after the run, as the decoder is opened only when the first packet brings the codec
    // parameters.
    EXPECT_STREQ(ld->log_name, "dec:pcm_s16le");
    EXPECT_STREQ(ld->parent_name, "dec0");
}

TEST_F(Loopback, EncoderThatNeverSendsLeavesTheDecoderUnopened)
{
    // With a limit of 0 the encoder swallows all three frames, so no packet ever brings the
    // parameters the decoder needs to open.
    ASSERT_EQ(build(0), 0);
    tq_freep(&fopts.name);
    run();
    EXPECT_TRUE(logs.contains("Cannot initialize a standalone decoder"));
    // End frames are counted as well here: a decoder that was not opened sends nothing at all.
    EXPECT_TRUE(frames_of(0, true).empty());
}

TEST_F(Loopback, UnknownForcedDecoderIsRefused)
{
    audio(8000);
    // The task gets no body, which is fine because this graph is never started. The encoder only
    // has to exist for "0:0" to resolve.
    enc->sch_idx = (unsigned)scheduler_add_encoder(sch, FakeTask::run, &tasks.emplace_back(), FakeTask::run_open);
    ost->enc = enc;
    of->streams = &ost;
    of->nb_streams = 1;
    output_files = files;
    nb_output_files = 1;
    EXPECT_EQ(loopback_decoder_create(nullptr, "no_such_codec", "0:0", sch), ERRTAG_DECODER_NOT_FOUND);
    EXPECT_TRUE(logs.contains("No such decoder: no_such_codec"));
}

}  // namespace
