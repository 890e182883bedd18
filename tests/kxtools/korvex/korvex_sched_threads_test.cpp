// The scheduler with real threads and scripted fake nodes: data flow, end of stream,
// pre-start muxer queues, choking, flushes, errors, heartbeats and SDP start-up.
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "korvex_test_support.h"
#include "sched_fakes.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"

using namespace std::chrono_literals;

namespace {

// Builds small graphs of scripted nodes on a real scheduler, runs them on its threads and checks
// what arrives at the muxers and what each send returned. The fixture owns the scheduler and the
// tasks; its add helpers register a node and then give its task a body that calls back into the
// scheduler with the index it got. A test adds nodes, connects them, marks muxer streams ready
// (before the start, on encoder open or later on purpose), starts, and lets run_to_end wait and
// stop. Results are mostly read after the stop, while tests that need a certain moment poll for
// it. Tasks are addressed by creation order, so the order of the add calls matters.
constexpr TQRational MS = {1, 1000};

struct Graph : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    // The scheduler keeps pointers to these tasks, so they must not move when another is added: a
    // deque leaves its elements in place on emplace_back, where a vector could reallocate.
    std::deque<FakeTask> tasks;
    LogRecorder errors{LOG_LEVEL_ERROR};

    void SetUp() override
    {
        errors.install();
    }
    // The scheduler goes first, while the tasks it points to still exist and the recorder still
    // catches what it logs. It is passed by address and must come back null.
    void TearDown() override
    {
        scheduler_free(&sch);
        EXPECT_EQ(sch, nullptr);
        errors.restore();
    }
    // Gives back a pointer that stays valid until tasks is cleared. The body may be left empty and
    // set later, which the add helpers need because their bodies use an index that exists only
    // after registration.
    FakeTask *task(std::function<int()> body = nullptr)
    {
        tasks.emplace_back();
        tasks.back().body = std::move(body);
        return &tasks.back();
    }
    // Tells a hang apart: a choked demuxer is being held back, and a task that entered but did not
    // return is the one still running or blocked.
    void dump()
    {
        fprintf(stderr, "scheduler state: terminate=%d muxers done=%u/%u failed=%d\n", sch->terminate.load(),
                sch->nb_mux_done, sch->nb_mux, sch->task_failed);
        for (unsigned i = 0; i < sch->nb_demux; i++)
            fprintf(stderr, "  demux %u choked=%d exited=%d\n", i, sch->demux[i].waiter.choked.load(),
                    sch->demux[i].task_exited);
        for (size_t i = 0; i < tasks.size(); i++)
            fprintf(stderr, "  task %zu entered=%d returned=%d\n", i, (int)tasks[i].entered, (int)tasks[i].returned);
    }
    // Runs until every muxer is done or a task failed; the merged result of stop.
    int run_to_end()
    {
        // Zero means the run is still going, so the wait is repeated. Stopping before it reports
        // the end would cut off nodes that still have data to pass on.
        while (!scheduler_wait(sch, 100000, nullptr)) {
        }
        return scheduler_stop(sch, nullptr);
    }
    // The script is copied into the body, but results is only a pointer and is filled from the
    // demuxer's thread, so it must outlive the run. Stream numbers in the script count from 0 and
    // must stay below nb_streams.
    int add_demux(const std::vector<ScriptPacket> &script, unsigned nb_streams, std::vector<int> *results = nullptr)
    {
        auto *t = task();
        // The scheduler gets the task before its body is known; this works because the body is
        // looked up through the task pointer when the thread runs, which is after the start.
        int idx = scheduler_add_demuxer(sch, FakeTask::run, t);
        for (unsigned i = 0; i < nb_streams; i++)
            scheduler_add_demux_stream(sch, idx);
        t->body = [this, idx, script, results] { return fake_demux_run(sch, idx, script, results); };
        return idx;
    }
    // With the default stop_after of -1 the muxer records until its input ends, while a positive
    // value makes it end by itself after that many packets. The record is written from the muxer's
    // thread and must outlive the run.
    int add_mux(unsigned nb_streams, MuxRecord *rec, int stop_after = -1, unsigned queue_size = 0)
    {
        auto *t = task();
        int idx = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, t, 0, queue_size);
        for (unsigned i = 0; i < nb_streams; i++)
            scheduler_add_mux_stream(sch, idx);
        t->body = [this, idx, rec, stop_after] { return fake_mux_record(sch, idx, rec, stop_after); };
        return idx;
    }
    // send_end_ts is set by the flush tests, where the demuxer asks its decoders for the timestamp
    // at which they ended.
    int add_dec(int send_end_ts = 0)
    {
        auto *t = task();
        int idx = scheduler_add_decoder(sch, FakeTask::run, t, send_end_ts);
        t->body = [this, idx] { return fake_dec_passthrough(sch, idx); };
        return idx;
    }
    // The task is handed out through out for tests that set its open callback. Without such a
    // callback nothing marks the muxer stream ready when the encoder opens, so the test must call
    // ready_all itself.
    int add_enc(FakeTask **out = nullptr)
    {
        auto *t = task();
        int idx = scheduler_add_encoder(sch, FakeTask::run, t, FakeTask::run_open);
        t->body = [this, idx] { return fake_enc_passthrough(sch, idx); };
        if (out)
            *out = t;
        return idx;
    }
    int add_filter()
    {
        auto *t = task();
        int idx = scheduler_add_filtergraph(sch, 1, 1, FakeTask::run, t);
        t->body = [this, idx] { return fake_filter_passthrough(sch, idx); };
        return idx;
    }
    // A demuxer, decoder, filter graph, encoder and muxer in a row, connected; opening the
    // encoder marks the muxer stream ready. Their tasks are tasks[0] (the muxer) to
    // tasks[4] (the encoder), in the order of the fields.
    struct Chain {
        int mux, dmx, dec, fg, enc;
        FakeTask *enc_task;
    };
    Chain add_chain(MuxRecord *rec, const std::vector<ScriptPacket> &script)
    {
        Chain c;
        c.mux = add_mux(1, rec);
        c.dmx = add_demux(script, 1);
        c.dec = add_dec();
        c.fg = add_filter();
        c.enc = add_enc(&c.enc_task);
        // The muxer index is copied into the callback, since c is a local that is gone by the time
        // the encoder opens. Until this runs the muxer stream is not ready, so its packets have to
        // wait for the first frame to reach the encoder.
        c.enc_task->open = [this, mux = c.mux](const TQFrame *) { return scheduler_mux_stream_ready(sch, mux, 0); };
        // These checks are EXPECT and not ASSERT because a failing ASSERT returns without a value,
        // which a function returning Chain cannot do.
        EXPECT_EQ(scheduler_connect(sch, SCH_DSTREAM(c.dmx, 0), SCH_DEC_IN(c.dec)), 0);
        EXPECT_EQ(scheduler_connect(sch, SCH_DEC_OUT(c.dec, 0), SCH_FILTER_IN(c.fg, 0)), 0);
        EXPECT_EQ(scheduler_connect(sch, SCH_FILTER_OUT(c.fg, 0), SCH_ENC(c.enc)), 0);
        EXPECT_EQ(scheduler_connect(sch, SCH_ENC(c.enc), SCH_MSTREAM(c.mux, 0)), 0);
        return c;
    }
    // Takes the stream count from the scheduler, so every stream must have been added before the
    // call. A failing ASSERT leaves only this helper; the test that called it goes on.
    void ready_all(unsigned mux)
    {
        for (unsigned i = 0; i < sch->mux[mux].nb_streams; i++)
            ASSERT_EQ(scheduler_mux_stream_ready(sch, mux, i), 0);
    }
};

// Timestamps start at 0 and grow by step in units of tb: packets(0, 50, 40) gives 0, 40, 80 and so
// on up to 1960 ms.
std::vector<ScriptPacket> packets(int stream, int n, int64_t step, TQRational tb = MS, int size = 8)
{
    std::vector<ScriptPacket> s;
    for (int i = 0; i < n; i++)
        s.push_back({stream, i * step, step, tb, size});
    return s;
}

// Looks at one stream and ignores how it is interleaved with others. Comparing the count and then
// each timestamp with i * step catches lost, doubled and swapped packets alike.
void expect_per_stream_order(const std::vector<std::pair<int, int64_t>> &got, int stream, int n, int64_t step)
{
    std::vector<int64_t> dts;
    for (const auto &p : got)
        if (p.first == stream)
            dts.push_back(p.second);
    // Must be an ASSERT: with fewer than n entries the loop below would index past the end of dts.
    ASSERT_EQ((int)dts.size(), n) << "stream " << stream;
    for (int i = 0; i < n; i++)
        EXPECT_EQ(dts[i], i * step) << "stream " << stream << " packet " << i;
}

TEST_F(Graph, StreamCopyOfTwoDemuxersDeliversEveryPacketOnceInOrder)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(2, &rec);
    // Both inputs cover the same time, 200 packets of 40 ms and 100 of 80 ms making 8 s each, so
    // the muxer needs both until the end.
    int d0 = add_demux(packets(0, 200, 40), 1);
    int d1 = add_demux(packets(0, 100, 80), 1);
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(d0, 0), SCH_MSTREAM(mux, 0)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(d1, 0), SCH_MSTREAM(mux, 1)), 0);
    // All streams are ready before the start, so the header is written within scheduler_start
    // itself, which is the case the header callback below checks.
    ready_all(mux);
    bool header_before_threads = false;
    tasks[0].header = [&] {
        // Task 0 is the muxer, so 1 and 2 are the two demuxers. Looking at them from inside the
        // header call shows whether a thread was already running at that moment.
        header_before_threads = !tasks[1].entered && !tasks[2].entered;
        return 0;
    };
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_TRUE(header_before_threads) << "a muxer ready at start writes its header before any thread runs";
    auto got = rec.snapshot();
    expect_per_stream_order(got, 0, 200, 40);
    expect_per_stream_order(got, 1, 100, 80);
}

TEST_F(Graph, FullChainOpensTheEncoderLazilyAndStartsTheMuxerThen)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    Chain c = add_chain(&rec, packets(0, 50, 40));
    std::atomic<int> opens{0};
    // Replaces the callback set by add_chain, so it has to mark the stream ready itself; otherwise
    // the muxer would never start and the run would not end. The counter is atomic because it is
    // raised on the encoder's thread.
    c.enc_task->open = [&](const TQFrame *) {
        opens++;
        EXPECT_FALSE(tasks[0].entered) << "the muxer thread waits for its header";
        return scheduler_mux_stream_ready(sch, c.mux, 0);
    };
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_EQ(opens.load(), 1);
    expect_per_stream_order(rec.snapshot(), 0, 50, 40);
}

// A node that feeds one queue takes its next item only once that queue has room for it,
// so that no item waits inside a node while the queue after it is full. Once full, the
// queue must drain before the node goes on, so a queue of two that the held node took one
// item from may still show one free place: the node then has taken one item less.
TEST_F(Graph, NodesTakeTheirNextItemOnlyOnceTheQueueAfterThemHasRoom)
{
    enum Held { DECODER, FILTER, ENCODER, MUXER };
    struct Case {
        const char *why;
        Held held;  // the node that stops taking items (after its first; the decoder and the
                    // muxer take none)
        int taken_min, taken_max;  // what the node before it has taken by then
    };
    const Case cases[] = {
        {"the demuxer before a full decoder queue: eight queued", DECODER, 8, 8},
        {"the decoder before a full filter graph input: one held, one or two queued", FILTER, 2, 3},
        {"the filter graph before a full encoder queue: one held, one or two queued", ENCODER, 2, 3},
        {"the encoder before a full muxer queue: eight queued", MUXER, 8, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Comparing addresses singles out the first case, which uses the graph the fixture already
        // made. For the later ones the old scheduler is freed before the tasks are cleared, as it
        // points to them, and a new one is allocated by hand because the member initializer runs
        // only once per test.
        if (&c != cases) {  // a fresh graph for every case
            TearDown();
            sch = scheduler_alloc();
            tasks.clear();
            SetUp();
        }
        Watchdog dog(30s, [this] { dump(); });
        MuxRecord rec;
        // The probes belong to this round of the loop and the node bodies refer to them, so the
        // threads must have been stopped before the round ends.
        FakeProbe dmx_probe, dec_probe, fg_probe, enc_probe;
        std::atomic<bool> late_start{false};  // lets the held muxer or decoder start
        const std::vector<ScriptPacket> script = packets(0, 50, 40);
        Chain ch = add_chain(&rec, script);
        Scheduler *s = sch;
        int mux = ch.mux, dmx = ch.dmx, dec = ch.dec, fg = ch.fg, enc = ch.enc;
        // The bodies from add_chain are replaced by ones that do the same work but report to a
        // probe. The scheduler and the indices are captured by value, the probes by reference.
        tasks[1].body = [s, dmx, script, &dmx_probe] { return fake_demux_run(s, dmx, script, nullptr, &dmx_probe); };
        tasks[2].body = [s, dec, &dec_probe] { return fake_dec_passthrough(s, dec, &dec_probe); };
        tasks[3].body = [s, fg, &fg_probe] { return fake_filter_passthrough(s, fg, &fg_probe); };
        ch.enc_task->body = [s, enc, &enc_probe] { return fake_enc_passthrough(s, enc, &enc_probe); };
        // The muxer and the decoder are held by delaying their whole body, so they take nothing at
        // all. The filter graph and the encoder are held by their probe's gate instead, after
        // their first item.
        if (c.held == MUXER || c.held == DECODER) {
            FakeTask *t = c.held == MUXER ? &tasks[0] : &tasks[2];
            // The old body is copied out before it is replaced; a wrapper that called t->body
            // would call itself.
            std::function<int()> body = t->body;
            t->body = [body, &late_start] {
                while (!late_start.load())
                    std::this_thread::sleep_for(1ms);
                return body();
            };
        }
        // Stays null when the muxer or decoder is held, since those wait on late_start and have no
        // gate. The code below tests for null for that reason.
        FakeProbe *held = c.held == FILTER ? &fg_probe : c.held == ENCODER ? &enc_probe : nullptr;
        if (held)
            held->gated = true;
        // Whatever fails below, the held node is let go so that the graph can stop.
        struct LetGo {
            FakeProbe *probe;
            std::atomic<bool> *start;
            // Runs on every way out of the round, including a failed ASSERT. It is declared after
            // the probes and the flag, so it is destroyed before them and still finds them alive.
            ~LetGo()
            {
                if (probe)
                    probe->go = true;
                *start = true;
            }
        } let_go{held, &late_start};
        ASSERT_EQ(scheduler_start(sch), 0);
        // The queue that feeds the held node, which is the one that must fill up.
        InterThreadQueue *after = c.held == DECODER   ? sch->dec[dec].queue
                                  : c.held == FILTER  ? sch->filters[fg].queue
                                  : c.held == ENCODER ? sch->enc[enc].queue
                                                      : sch->mux[mux].queue;
        // The node that sends into that queue; its received count is compared with the limits of
        // the case.
        FakeProbe &before = c.held == DECODER  ? dmx_probe
                            : c.held == FILTER ? dec_probe
                            : c.held == ENCODER ? fg_probe
                                                : enc_probe;
        // Once the held node holds its item, whoever waits on the queue after it is a sender.
        EXPECT_TRUE(wait_until([&] { return (!held || held->received.load() == 1) && thread_queue_waiters(after) >= 1; }))
            << "nobody waits for room";
        // Both limits are read while the held node is still held. Letting it go first would drain
        // the queue and allow the count to rise past the maximum.
        EXPECT_LE(before.received.load(), c.taken_max) << "one more would wait inside the node";
        EXPECT_GE(before.received.load(), c.taken_min) << "the node stopped before the queue was full";
        if (held)
            held->go = true;
        late_start = true;
        // Holding a node must only delay the data, so after the release all 50 packets are still
        // expected at the muxer in order.
        EXPECT_EQ(run_to_end(), 0);
        expect_per_stream_order(rec.snapshot(), 0, 50, 40);
    }
}

// Encoders leave a sleeping muxer asleep for their first packets, so that it takes them in
// one go; but an encoder that waits for its next frame must not keep the packets it made
// from the muxer meanwhile, however few they are.
TEST_F(Graph, PacketsReachTheMuxerWhileTheirEncoderWaitsForInput)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    std::atomic<bool> rest{false};
    const std::vector<ScriptPacket> script = packets(0, 50, 40);
    // The script is cut into 3 and 47 packets so that the demuxer can pause in between with the
    // encoder out of input.
    const std::vector<ScriptPacket> first(script.begin(), script.begin() + 3), later(script.begin() + 3, script.end());
    Chain ch = add_chain(&rec, script);
    Scheduler *s = sch;
    // Sends the first part, idles without ending its stream and then sends the rest. Returning
    // during the pause would end the stream, and the end itself could push the packets to the
    // muxer and hide the effect being tested.
    tasks[1].body = [s, dmx = ch.dmx, first, later, &rest] {
        int ret = fake_demux_run(s, dmx, first);
        while (ret == 0 && !rest.load())
            std::this_thread::sleep_for(1ms);
        return ret ? ret : fake_demux_run(s, dmx, later);
    };
    // Sets the flag on every way out of the test; without it the demuxer would poll for ever after
    // a failed ASSERT and could not be joined.
    struct LetGo {
        std::atomic<bool> *flag;
        ~LetGo() { *flag = true; }
    } let_go{&rest};
    ASSERT_EQ(scheduler_start(sch), 0);
    // The three packets must arrive while the demuxer still pauses, so the flag is set only after
    // this check.
    EXPECT_TRUE(wait_until([&] { return rec.snapshot().size() == first.size(); }))
        << "the muxer got " << rec.snapshot().size() << " of the " << first.size() << " packets made";
    rest = true;
    EXPECT_EQ(run_to_end(), 0);
    expect_per_stream_order(rec.snapshot(), 0, 50, 40);
}

// The demuxers end while the muxer has not started; their end markers must still mark
// the streams finished, or the later one would stay choked behind the earlier for ever.
TEST_F(Graph, PreStartQueuesDrainInTimestampOrderAcrossTimeBases)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(2, &rec);
    constexpr TQRational tb90k = {1, 90000};
    // The packets are chosen so that raw numbers mislead: 18000 in 1/90000 is 200 ms and comes
    // before 500 in 1/1000, although 18000 is the larger number.
    int a = add_demux({{0, 500, 10, MS, 8}}, 1);
    int b = add_demux({{0, NO_TIMESTAMP, 0, tb90k, 8}, {0, 18000, 900, tb90k, 8}}, 1);
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(a, 0), SCH_MSTREAM(mux, 0)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(b, 0), SCH_MSTREAM(mux, 1)), 0);
    ASSERT_EQ(scheduler_start(sch), 0);
    // Both demuxers have to be gone before the streams are made ready, so that everything the
    // muxer gets, end markers included, comes out of the pre-start queues.
    ASSERT_TRUE(wait_until([&] { return tasks[1].returned && tasks[2].returned; }));
    EXPECT_FALSE(tasks[0].entered);
    // Called after the start here, and this is what lets the muxer write its header and run.
    ready_all(mux);
    EXPECT_EQ(run_to_end(), 0);
    // The packet without a timestamp comes first, then 200 ms from the second demuxer, then 500 ms
    // from the first. The first number of each pair is the muxer stream, so 1 stands for demuxer
    // b.
    std::vector<std::pair<int, int64_t>> want = {{1, NO_TIMESTAMP}, {1, 18000}, {0, 500}};
    EXPECT_EQ(rec.snapshot(), want);
}

struct BufferingCase {
    const char *name;
    size_t threshold;
    // Applies only once the queued bytes are past the threshold; below that the queue may hold
    // more packets than this.
    int max_packets;
    int packet_size;
    int nb_packets;
    // Counted over sends, so a value of 13 means that 12 packets were accepted and the next one
    // was refused.
    int fails_at;  // 1-based index of the refused packet, 0: none
};

// Works without the fixture, so it allocates and frees its own scheduler and tasks for each case.
TEST(PreStartBuffering, GrowthStopsAtTheLimitOncePastTheThreshold)
{
    // The queue starts with 8 places. In the first case 100 packets of 10 bytes stay far below the
    // threshold, so the limit of 10 has no effect. In the second 8 would double to 16 but is held
    // to 12, and packet 13 fails. In the third 8 packets make 80 bytes, over 50, and the limit of
    // 8 allows no growth. In the last the limit is 4, yet 8 still fit, as only growth is refused.
    const BufferingCase cases[] = {
        {"below the threshold the queue keeps doubling", 1 << 20, 10, 10, 100, 0},
        {"past the threshold it grows to the packet limit only", 0, 12, 10, 20, 13},
        {"the threshold counts bytes", 50, 8, 10, 20, 9},
        {"a limit below the first size refuses the first growth", 0, 4, 10, 20, 9},
    };
    for (const auto &c : cases) {
        Watchdog dog(30s);
        Scheduler *sch = scheduler_alloc();
        std::deque<FakeTask> tasks(2);
        std::vector<int> results;
        int mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, &tasks[0], 0, 0);
        scheduler_add_mux_stream(sch, mux);
        // Set for stream 0 right after it is added and before the start, so the limits hold from
        // the first packet on.
        scheduler_mux_stream_buffering(sch, mux, 0, c.threshold, c.max_packets);
        int dmx = scheduler_add_demuxer(sch, FakeTask::run, &tasks[1]);
        scheduler_add_demux_stream(sch, dmx);
        tasks[1].body = [&] { return fake_demux_run(sch, dmx, packets(0, c.nb_packets, 10, MS, c.packet_size), &results); };
        scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_MSTREAM(mux, 0));
        // The muxer stream is never marked ready, so the muxer does not start and every packet has
        // to stay in the pre-start queue. That is what makes the queue grow.
        ASSERT_EQ(scheduler_start(sch), 0);
        // The muxer never finishes here, so waiting on the scheduler alone would not end when all
        // packets fit. The demuxer having returned is therefore the second way out.
        while (!scheduler_wait(sch, 100000, nullptr) && !tasks[1].returned) {
        }
        // A failed task can end the loop above before the demuxer is seen to have returned;
        // results may be read only after it has.
        ASSERT_TRUE(wait_until([&] { return tasks[1].returned.load(); }));
        int ret = scheduler_stop(sch, nullptr);
        if (c.fails_at) {
            EXPECT_EQ(ret, ERRTAG_BUFFERS) << c.name;
            ASSERT_EQ((int)results.size(), c.fails_at) << c.name;
            EXPECT_EQ(results.back(), ERRTAG_BUFFERS) << c.name;
        } else {
            EXPECT_EQ(ret, 0) << c.name;
            EXPECT_EQ((int)results.size(), c.nb_packets) << c.name;
        }
        scheduler_free(&sch);
    }
}

TEST_F(Graph, DemuxerStreamFeedingMuxerAndDecoderEndsOnlyWhenBothFinished)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec, rec2;
    // This muxer ends after a single packet, while the decoder fed by the same demuxer stream
    // wants up to 20. For a while only one of the two destinations is finished.
    int mux = add_mux(1, &rec, 1);
    int mux2 = add_mux(1, &rec2);
    std::vector<int> results;
    int dmx = add_demux(packets(0, 300, 10), 1, &results);
    std::atomic<bool> dec_done{false};
    std::vector<bool> dec_done_at_send;
    auto *dt = task();
    int dec = scheduler_add_decoder(sch, FakeTask::run, dt, 0);
    dt->body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        // Takes at most 20 packets and sends no frames, so the encoder and the second muxer get no
        // data. That is why mux2 has to be made ready by hand.
        for (int i = 0; i < 20 && scheduler_dec_receive(sch, dec, pkt) == 0; i++)
            tq_packet_unref(pkt);
        tq_packet_free(&pkt);
        // Set before the body returns, and so before the scheduler can learn that the decoder has
        // ended.
        dec_done = true;
        return 0;
    };
    int enc = add_enc();
    tasks[0].body = [&] { return fake_mux_record(sch, mux, &rec, 1); };
    // Written out by hand instead of using the scripted demuxer, because the state of the decoder
    // has to be noted right after each send.
    tasks[2].body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        int ret = 0;
        for (int i = 0; i < 300; i++) {
            pkt->stream_index = 0;
            pkt->dts = pkt->pts = i * 10;
            pkt->duration = 10;
            pkt->time_base = MS;
            ret = scheduler_demux_send(sch, dmx, pkt, 0);
            tq_packet_unref(pkt);
            results.push_back(ret);
            // Read after the send has returned. If that send reported the end of the stream, the
            // decoder must already have set the flag.
            dec_done_at_send.push_back(dec_done);
            if (ret < 0)
                break;
        }
        tq_packet_free(&pkt);
        return 0;
    };
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_MSTREAM(mux, 0)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_DEC_IN(dec)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_ENC(enc)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux2, 0)), 0);
    ready_all(mux);
    ready_all(mux2);
    ASSERT_EQ(scheduler_start(sch), 0);
    // Stopping would make the demuxer's next send report termination instead.
    ASSERT_TRUE(wait_until([&] { return tasks[2].returned.load(); }));
    EXPECT_EQ(run_to_end(), 0);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), ERRTAG_EOF);
    EXPECT_EQ(rec.snapshot().size(), 1u);
    // Every send but the last must succeed, which shows that the early end of the muxer alone was
    // not reported to the demuxer.
    for (size_t i = 0; i + 1 < results.size(); i++)
        ASSERT_EQ(results[i], 0) << "send " << i;
    EXPECT_TRUE(dec_done_at_send.back()) << "end of stream reported while the decoder still wanted packets";
}

TEST_F(Graph, DatalessFrameOnlyOpensTheEncoder)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(1, &rec);
    auto *ft = task();
    // A graph without inputs acts as a source: its body only sends frames.
    int fg = scheduler_add_filtergraph(sch, 0, 1, FakeTask::run, ft);
    ft->body = [&] {
        TQFrame *f = tq_frame_alloc();
        f->pts = 0;
        f->time_base = MS;
        // The frame carries a timestamp and a time base but no buffers. It should open the encoder
        // without being encoded, so five packets are expected for six frames sent.
        int ret = scheduler_filter_send(sch, fg, 0, f);  // parameters only
        for (int i = 0; ret >= 0 && i < 5; i++) {
            TQFrame *a = fake_audio_frame(i * 1000, 1000, 1000);
            ret = scheduler_filter_send(sch, fg, 0, a);
            tq_frame_free(&a);
        }
        tq_frame_free(&f);
        return ret;
    };
    FakeTask *et;
    int enc = add_enc(&et);
    std::vector<bool> open_frame_had_data;
    et->open = [&](const TQFrame *f) {
        open_frame_had_data.push_back(f->buf[0] != nullptr);
        return scheduler_mux_stream_ready(sch, mux, 0);
    };
    ASSERT_EQ(scheduler_connect(sch, SCH_FILTER_OUT(fg, 0), SCH_ENC(enc)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0)), 0);
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    // One entry means the encoder was opened once, and false means by the frame without data, not
    // by the first audio frame.
    EXPECT_EQ(open_frame_had_data, std::vector<bool>{false});
    expect_per_stream_order(rec.snapshot(), 0, 5, 1000);
}

// -shortest through an encoder sync queue: when one encoded stream ends at 3 s, the other
// encoder gets nothing past 3 s and both end.
TEST_F(Graph, ShortestEndsEveryEncoderOfTheSyncQueue)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(2, &rec);
    // Made ready before the start because these encoders have no open callback that would do it.
    ready_all(mux);
    auto *ft = task();
    int fg = scheduler_add_filtergraph(sch, 0, 2, FakeTask::run, ft);
    std::vector<int> long_results;
    ft->body = [&] {
        int ret = 0;
        for (int i = 0; i < 10; i++) {
            // Each frame lasts one second. Output 0 could go on for ten of them, while output 1
            // sends those at 0, 1 and 2 s and then ends, which puts the common end at 3 s.
            TQFrame *a = fake_audio_frame(i * 1000, 1000, 1000);
            ret = scheduler_filter_send(sch, fg, 0, a);
            long_results.push_back(ret);
            tq_frame_free(&a);
            if (ret < 0)
                break;
            if (i < 3) {
                TQFrame *b = fake_audio_frame(i * 1000, 1000, 1000);
                EXPECT_EQ(scheduler_filter_send(sch, fg, 1, b), 0);
                tq_frame_free(&b);
            } else if (i == 3) {
                // A null frame ends output 1. By now output 0 has already sent its frame at 3 s,
                // which must still not come out of its encoder.
                EXPECT_EQ(scheduler_filter_send(sch, fg, 1, nullptr), 0);
            }
        }
        // End of stream is the expected result for output 0 here, so it is turned into success for
        // the task.
        return ret == ERRTAG_EOF ? 0 : ret;
    };
    int e0 = add_enc(), e1 = add_enc();
    int sq = scheduler_add_sync_queue(sch, 10 * 1000000, nullptr);
    // Both encoders have to join the same queue, or the end of one would not limit the other.
    ASSERT_EQ(scheduler_sync_queue_add_encoder(sch, sq, e0, 1, INT64_MAX), 0);
    ASSERT_EQ(scheduler_sync_queue_add_encoder(sch, sq, e1, 1, INT64_MAX), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_FILTER_OUT(fg, 0), SCH_ENC(e0)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_FILTER_OUT(fg, 1), SCH_ENC(e1)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_ENC(e0), SCH_MSTREAM(mux, 0)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_ENC(e1), SCH_MSTREAM(mux, 1)), 0);
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    auto got = rec.snapshot();
    expect_per_stream_order(got, 0, 3, 1000);
    expect_per_stream_order(got, 1, 3, 1000);
    ASSERT_FALSE(long_results.empty());
    EXPECT_EQ(long_results.back(), ERRTAG_EOF);
}

TEST_F(Graph, TerminateReleasesAChokedDemuxerWithExit)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(2, &rec);
    ready_all(mux);
    int slow = add_demux({}, 1);
    std::vector<int> results;
    int fast = add_demux(packets(0, 1000, 100), 1, &results);
    // Sends one packet that covers 0 to 10 ms and then stays alive without sending. If it
    // returned, its stream would end and no longer hold the fast demuxer back.
    tasks[1].body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        pkt->stream_index = 0;
        pkt->dts = 0;
        pkt->duration = 10;
        pkt->time_base = MS;
        int ret = scheduler_demux_send(sch, slow, pkt, 0);
        tq_packet_free(&pkt);
        while (!sch->terminate.load())
            std::this_thread::sleep_for(1ms);
        return ret;
    };
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(slow, 0), SCH_MSTREAM(mux, 0)), 0);
    ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(fast, 0), SCH_MSTREAM(mux, 1)), 0);
    ASSERT_EQ(scheduler_start(sch), 0);
    // Choked shows that the scheduler is holding the fast demuxer back, and entered that its body,
    // which fills results, has begun.
    ASSERT_TRUE(wait_until([&] { return sch->demux[fast].waiter.choked.load() == 1 && tasks[2].entered; }));
    EXPECT_FALSE(tasks[2].returned) << "the fast demuxer must be held back";
    // Stops the scheduler directly, since run_to_end would first wait for muxers that cannot
    // finish while the slow demuxer idles.
    scheduler_stop(sch, nullptr);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), ERRTAG_EXIT);
    // The fast script steps by 100 ms against 10 ms on the slow stream, so it must be held back
    // after very few of its 1000 packets.
    EXPECT_LT(results.size(), 5u);
}

struct FlushCase {
    const char *name;
    bool second_decoder_answers;
    int expect_ret;
};

// A looping demuxer asks its audio decoders for their end timestamps; the latest one
// across time bases comes back, and a decoder that ends instead makes the flush fail.
TEST_F(Graph, LoopFlushReturnsTheLatestEndTimestamp)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(2, &rec);
    ready_all(mux);
    int dmx = add_demux({}, 2);
    // Starts at a value that neither success nor an error would give, so a demuxer that never got
    // to the flush fails the check.
    int flush_ret = 1;
    TQPacket *answer = tq_packet_alloc();
    tasks[1].body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        for (int s = 0; s < 2; s++) {
            pkt->stream_index = s;
            pkt->dts = pkt->pts = 0;
            pkt->duration = 10;
            pkt->time_base = MS;
            // The payload matters: the decoders below tell a normal packet from a flush request by
            // whether data is set.
            tq_new_packet(pkt, 4);
            scheduler_demux_send(sch, dmx, pkt, 0);
            tq_packet_unref(pkt);
        }
        // Stream index -1 turns the send into a flush request. The answer comes back in the same
        // packet, which is why it is moved out before the packet is freed.
        pkt->stream_index = -1;
        flush_ret = scheduler_demux_send(sch, dmx, pkt, 0);
        tq_packet_move_ref(answer, pkt);
        tq_packet_free(&pkt);
        return 0;
    };
    // Decoder 0 ends at 2 s in 1/1000, decoder 1 at 3 s in 1/90000.
    const std::pair<int64_t, TQRational> ends[] = {{2000, MS}, {270000, {1, 90000}}};
    int decs[2];
    for (int d = 0; d < 2; d++) {
        auto *t = task();
        decs[d] = scheduler_add_decoder(sch, FakeTask::run, t, 1);
        // The loop variable is captured by value because it has changed by the time the thread
        // runs. decs is captured by reference and is complete before the start.
        t->body = [&, d] {
            TQPacket *pkt = tq_packet_alloc();
            while (scheduler_dec_receive(sch, decs[d], pkt) == 0) {
                bool flush = !pkt->data;
                tq_packet_unref(pkt);
                if (flush) {
                    // The answer is left in the packet and picked up by the next
                    // scheduler_dec_receive. It has to be written after the unref, which would
                    // clear it.
                    pkt->pts = ends[d].first;
                    pkt->time_base = ends[d].second;
                }
            }
            tq_packet_free(&pkt);
            return 0;
        };
        int enc = add_enc();
        scheduler_connect(sch, SCH_DSTREAM(dmx, d), SCH_DEC_IN(decs[d]));
        scheduler_connect(sch, SCH_DEC_OUT(decs[d], 0), SCH_ENC(enc));
        scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, d));
    }
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_EQ(flush_ret, 0);
    EXPECT_EQ(answer->pts, 270000);
    EXPECT_EQ(answer->time_base.den, 90000);
    tq_packet_free(&answer);
}

TEST_F(Graph, LoopFlushFailsWhenADecoderEndsInstead)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(1, &rec);
    ready_all(mux);
    int dmx = add_demux({}, 1);
    int flush_ret = 1;
    tasks[1].body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        pkt->stream_index = -1;
        flush_ret = scheduler_demux_send(sch, dmx, pkt, 0);
        tq_packet_free(&pkt);
        return 0;
    };
    auto *t = task();
    // The decoder is set to report its end timestamp, so the demuxer's flush waits for it. Its
    // ending has to release that wait with an error instead of leaving the demuxer blocked.
    int dec = scheduler_add_decoder(sch, FakeTask::run, t, 1);
    t->body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        scheduler_dec_receive(sch, dec, pkt);  // the flush request; end without answering
        tq_packet_free(&pkt);
        return 0;
    };
    int enc = add_enc();
    scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_DEC_IN(dec));
    scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_ENC(enc));
    scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0));
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_EQ(flush_ret, ERRTAG_EOF);
}

struct FailCase {
    const char *name;
    // Relies on the order of the add calls in the test below; adding a node earlier or moving a
    // call would make another node fail than the name says.
    int failing_task;  // index in creation order: 0 mux, 1 demux, 2 dec, 3 filter, 4 enc
};

TEST_F(Graph, AnyNodeErrorEndsTheRunWithThatError)
{
    const FailCase cases[] = {{"muxer", 0}, {"demuxer", 1}, {"decoder", 2}, {"filtergraph", 3}, {"encoder", 4}};
    for (const auto &c : cases) {
        Watchdog dog(30s, [this] { dump(); });
        // The scheduler is freed before the tasks are cleared because it holds pointers to them.
        // The first round also drops the graph that the fixture made.
        scheduler_free(&sch);
        tasks.clear();
        sch = scheduler_alloc();
        MuxRecord rec;
        int mux = add_mux(1, &rec);
        ready_all(mux);
        int dmx = add_demux(packets(0, 1000, 10), 1);
        int dec = add_dec();
        int fg = add_filter();
        int enc = add_enc();
        scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_DEC_IN(dec));
        scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_FILTER_IN(fg, 0));
        scheduler_connect(sch, SCH_FILTER_OUT(fg, 0), SCH_ENC(enc));
        scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0));
        auto inner = tasks[c.failing_task].body;
        // The node fails at once without taking or sending anything, so its neighbours may be
        // waiting on it and have to be released by the error.
        tasks[c.failing_task].body = [] { return TQERROR(EIO); };
        ASSERT_EQ(scheduler_start(sch), 0) << c.name;
        EXPECT_EQ(run_to_end(), TQERROR(EIO)) << c.name;
        EXPECT_TRUE(sch->task_failed) << c.name;
        // After the stop, no thread may still be inside a body. A node whose thread never started
        // also counts as finished.
        for (const auto &t : tasks)
            EXPECT_TRUE(t.returned || !t.entered) << c.name;
        EXPECT_TRUE(errors.contains("Terminating thread with return code")) << c.name;
    }
}

TEST_F(Graph, TaskResultsMapToThreadResults)
{
    // Pairs of what a task returns and what the run should return: end of stream counts as a
    // normal end, while any other error is passed on unchanged.
    const std::pair<int, int> cases[] = {{0, 0}, {ERRTAG_EOF, 0}, {TQERROR(EIO), TQERROR(EIO)}};
    for (const auto &c : cases) {
        scheduler_free(&sch);
        tasks.clear();
        sch = scheduler_alloc();
        MuxRecord rec;
        int mux = add_mux(1, &rec);
        ready_all(mux);
        int dmx = add_demux({}, 1);
        int result = c.first;
        tasks[1].body = [result] { return result; };
        scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_MSTREAM(mux, 0));
        ASSERT_EQ(scheduler_start(sch), 0);
        EXPECT_EQ(run_to_end(), c.second) << c.first;
        EXPECT_EQ(sch->task_failed, c.second < 0) << c.first;
    }
}

TEST_F(Graph, MuxerEndingEarlyEndsUpstreamCleanly)
{
    Watchdog dog(30s, [this] { dump(); });
    // Stops after the first packet, after a few and after more than one queue of eight, always far
    // below the 2000 packets on offer, so the nodes before the muxer are still busy when it ends.
    for (int k : {1, 3, 17}) {
        scheduler_free(&sch);
        tasks.clear();
        sch = scheduler_alloc();
        MuxRecord rec;
        int mux = add_mux(1, &rec, k);
        ready_all(mux);
        int dmx = add_demux(packets(0, 2000, 10), 1);
        int dec = add_dec();
        int enc = add_enc();
        scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_DEC_IN(dec));
        scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_ENC(enc));
        scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0));
        ASSERT_EQ(scheduler_start(sch), 0);
        // The early end must travel back through encoder and decoder to the demuxer as end of
        // stream and not as an error, or the run would not return 0.
        EXPECT_EQ(run_to_end(), 0) << k;
        EXPECT_EQ((int)rec.snapshot().size(), k);
    }
}

// Muxer → subtitle decoder (heartbeats) → subtitle encoder → the same muxer, with a
// one-packet muxer queue: a heartbeat that waited for room would close a wait cycle.
TEST_F(Graph, HeartbeatsNeverBlockTheMuxer)
{
    Watchdog dog(60s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(2, &rec, -1, 1);
    ready_all(mux);
    std::vector<ScriptPacket> script;
    for (int i = 0; i < 400; i++) {
        script.push_back({0, i * 10, 10, MS, 8});
        // Every 50th packet is joined by one for stream 1, which gives 8 of them at 0, 500 and so
        // on up to 3500 ms, each lasting until the next.
        if (i % 50 == 0)
            script.push_back({1, i * 10, 500, MS, 8});
    }
    int dmx = add_demux(script, 2);
    int dec = add_dec();
    int enc = add_enc();
    scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_MSTREAM(mux, 0));
    scheduler_connect(sch, SCH_DSTREAM(dmx, 1), SCH_DEC_IN(dec));
    scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_ENC(enc));
    scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 1));
    ASSERT_EQ(scheduler_mux_add_heartbeat(sch, mux, 0, dec), 0);
    // The muxer sends a heartbeat for every packet of stream 0; the decoder answers each
    // with a frame, which its encoder sends back to this muxer.
    tasks[0].body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        int ret;
        for (;;) {
            ret = scheduler_mux_receive(sch, mux, pkt);
            // End of stream with a negative index means that all inputs are done. With an index of
            // 0 or more only that stream has ended, and the loop goes on.
            if (ret == ERRTAG_EOF && pkt->stream_index < 0)
                break;
            if (ret < 0)
                continue;
            rec.add(pkt->stream_index, pkt->dts);
            if (pkt->stream_index == 0) {
                pkt->opaque = 1;  // the heartbeat marker
                scheduler_mux_send_heartbeat(sch, mux, 0, pkt);
            }
            tq_packet_unref(pkt);
        }
        tq_packet_free(&pkt);
        return 0;
    };
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    // Only stream 0 is checked, since what arrives on stream 1 is a mix of subtitles and answers
    // to heartbeats.
    expect_per_stream_order(rec.snapshot(), 0, 400, 10);
}

TEST_F(Graph, SdpWaitsForEveryHeaderBeforeAnyMuxerRuns)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord r0, r1;
    // Headers, the SDP writer and the muxer bodies can run on different threads, so the list of
    // events is guarded.
    std::mutex ev_lock;
    std::vector<std::string> events;
    auto event = [&](const std::string &e) {
        std::lock_guard<std::mutex> guard(ev_lock);
        events.push_back(e);
    };
    int m0 = add_mux(1, &r0), m1 = add_mux(1, &r1);
    tasks[0].header = [&] { event("header0"); return 0; };
    tasks[1].header = [&] { event("header1"); return 0; };
    // The recording bodies are copied before they are replaced, so that the new ones can note the
    // event and then do the normal work.
    auto b0 = tasks[0].body, b1 = tasks[1].body;
    tasks[0].body = [&, b0] { event("mux0"); return b0(); };
    tasks[1].body = [&, b1] { event("mux1"); return b1(); };
    ASSERT_EQ(scheduler_set_sdp_filename(sch, "out.sdp"), 0);
    // The writer captures nothing, so it can be passed as a plain function pointer. The event
    // function reaches it through the opaque pointer as a heap copy, which the test deletes after
    // the run.
    scheduler_set_sdp_writer(sch, [](void *opaque, const char *name) {
        (*(std::function<void(const std::string &)> *)opaque)(std::string("sdp ") + name);
        return 0;
    }, new std::function<void(const std::string &)>(event));
    int d0 = add_demux(packets(0, 20, 10), 1);
    int d1 = add_demux(packets(0, 20, 10), 1);
    scheduler_connect(sch, SCH_DSTREAM(d0, 0), SCH_MSTREAM(m0, 0));
    scheduler_connect(sch, SCH_DSTREAM(d1, 0), SCH_MSTREAM(m1, 0));
    // Only the first muxer is made ready, so at the start one header is still outstanding and the
    // SDP cannot be written.
    ready_all(m0);
    ASSERT_EQ(scheduler_start(sch), 0);
    // Gives a muxer that wrongly starts early the time to be seen. A slow machine can only make
    // this check miss something, not fail without cause.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(tasks[0].entered) << "a muxer ran before every header and the SDP were written";
    ready_all(m1);
    EXPECT_EQ(run_to_end(), 0);
    delete (std::function<void(const std::string &)> *)sch->sdp_opaque;
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], "header0");
    EXPECT_EQ(events[1], "header1");
    EXPECT_EQ(events[2], "sdp out.sdp");
    // The first three events have a fixed order, but the two muxer threads may start in either
    // order, so the rest is compared as a set.
    EXPECT_EQ(std::set<std::string>(events.begin() + 3, events.end()), (std::set<std::string>{"mux0", "mux1"}));
    EXPECT_EQ(r0.snapshot().size(), 20u);
    EXPECT_EQ(r1.snapshot().size(), 20u);
}

// One graph feeding two that join again in a fourth is no cycle.
TEST_F(Graph, DiamondOfGraphsIsAcceptedAndRuns)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(1, &rec);
    ready_all(mux);
    int dmx = add_demux(packets(0, 30, 10), 1);
    int dec = add_dec();
    auto *split_task = task();
    int split = scheduler_add_filtergraph(sch, 1, 2, FakeTask::run, split_task);
    split_task->body = [&] {
        TQFrame *frame = tq_frame_alloc(), *copy = tq_frame_alloc();
        int ret;
        for (;;) {
            unsigned in = 0;
            if ((ret = scheduler_filter_receive(sch, split, &in, frame)) < 0)
                break;
            // The frame goes to two outputs, so the second one gets a reference of its own.
            tq_frame_ref(copy, frame);
            scheduler_filter_send(sch, split, 1, copy);
            // Only the result of output 0 decides whether the loop goes on; that of output 1 is
            // ignored.
            ret = scheduler_filter_send(sch, split, 0, frame);
            tq_frame_unref(copy);
            tq_frame_unref(frame);
            if (ret < 0)
                break;
        }
        tq_frame_free(&frame);
        tq_frame_free(&copy);
        return ret == ERRTAG_EOF ? 0 : ret;
    };
    int left = add_filter(), right = add_filter();
    auto *join_task = task();
    int join = scheduler_add_filtergraph(sch, 2, 1, FakeTask::run, join_task);
    join_task->body = [&] { return fake_filter_passthrough(sch, join); };
    int enc = add_enc();
    scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_DEC_IN(dec));
    scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_FILTER_IN(split, 0));
    scheduler_connect(sch, SCH_FILTER_OUT(split, 0), SCH_FILTER_IN(left, 0));
    scheduler_connect(sch, SCH_FILTER_OUT(split, 1), SCH_FILTER_IN(right, 0));
    scheduler_connect(sch, SCH_FILTER_OUT(left, 0), SCH_FILTER_IN(join, 0));
    scheduler_connect(sch, SCH_FILTER_OUT(right, 0), SCH_FILTER_IN(join, 1));
    scheduler_connect(sch, SCH_FILTER_OUT(join, 0), SCH_ENC(enc));
    scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0));
    // A check for loops that took any graph reached twice for a cycle would already refuse this
    // start.
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(), 0);
    // 30 frames through 2 branches make 60. Only the number is checked, because the order in which
    // the branches meet in the last graph is not fixed.
    EXPECT_EQ(rec.snapshot().size(), 60u) << "every frame arrives through both branches";
}

// Once every muxer stream is finished the first demuxer still running must be let go; a
// demuxer without streams never runs and must not be the one picked.
TEST_F(Graph, StreamlessDemuxerDoesNotHoldTheFallback)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(1, &rec);
    ready_all(mux);
    // Becomes task 1 and has no streams. It is added first, so a search for the first running
    // demuxer meets it before the real one.
    add_demux({}, 0);
    std::vector<int> results;
    int dmx = add_demux(packets(0, 500, 10), 1, &results);
    tasks[0].body = [&] {
        TQPacket *pkt = tq_packet_alloc();
        int ret;
        bool finished = false;
        // Goes on after its stream is finished, until a failing receive comes with a negative
        // index, so that the muxer is still there while the demuxer is being let go.
        while ((ret = scheduler_mux_receive(sch, mux, pkt)) == 0 || pkt->stream_index >= 0) {
            tq_packet_unref(pkt);
            if (!finished) {
                // Finishes the only stream after the first packet, though the demuxer has hundreds
                // left. From then on no stream of the muxer can decide which demuxer should run.
                scheduler_mux_receive_finish(sch, mux, 0);
                finished = true;
            }
        }
        tq_packet_free(&pkt);
        return 0;
    };
    scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_MSTREAM(mux, 0));
    ASSERT_EQ(scheduler_start(sch), 0);
    // The demuxer must come to its end by itself. Stopping first would make its last send report
    // termination and not end of stream.
    ASSERT_TRUE(wait_until([&] { return tasks[2].returned.load(); }));
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_FALSE(tasks[1].entered);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), ERRTAG_EOF);
}

TEST_F(Graph, StopWithoutStartJoinsNothing)
{
    MuxRecord rec;
    add_mux(1, &rec);
    EXPECT_EQ(scheduler_stop(sch, nullptr), 0);
    EXPECT_FALSE(tasks[0].entered);
}

TEST_F(Graph, FailingHeaderAtStartStopsAndReturnsItsError)
{
    Watchdog dog(30s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(1, &rec);
    tasks[0].header = [] { return TQERROR(EIO); };
    int dmx = add_demux(packets(0, 10, 10), 1);
    scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_MSTREAM(mux, 0));
    // With the stream ready beforehand the header is written during scheduler_start, so its error
    // must come out of that call and no demuxer thread may start.
    ready_all(mux);
    EXPECT_EQ(scheduler_start(sch), TQERROR(EIO));
    EXPECT_FALSE(tasks[1].entered);
}

}  // namespace

// Two demuxers feed one two-input graph; the graph keeps asking for the second input after
// that input has ended (as a graph does whose output for it is done), and waits for frames
// of the first. The first demuxer starts only once the second input has ended, so its
// choke is decided while the graph's asked-for input is finished: it must be let run.
TEST_F(Graph, GraphAskingForAnEndedInputStillGetsItsOtherSource)
{
    Watchdog dog(60s, [this] { dump(); });
    MuxRecord rec;
    int mux = add_mux(1, &rec);
    ready_all(mux);
    std::atomic<bool> second_done{false};
    constexpr int kFirst = 20, kSecond = 5;
    auto *first_task = task();
    int first = scheduler_add_demuxer(sch, FakeTask::run, first_task);
    scheduler_add_demux_stream(sch, first);
    first_task->body = [&] {
        // The wait has a time limit so that this thread still ends when the second input never
        // finishes; the run then reports a timeout.
        if (!wait_until([&] { return second_done.load(); }, 30s))
            return TQERROR(ETIMEDOUT);
        return fake_demux_run(sch, first, packets(0, kFirst, 40));
    };
    int second = add_demux(packets(0, kSecond, 20), 1);
    int dec_first = add_dec(), dec_second = add_dec();
    auto *graph_task = task();
    int graph = scheduler_add_filtergraph(sch, 2, 1, FakeTask::run, graph_task);
    graph_task->body = [&] {
        TQFrame *frame = tq_frame_alloc();
        int ret, second_frames = 0;
        for (;;) {
            // The index is both request and answer: it names the wanted input on the way in and
            // the input the frame came from on the way out, so it must be set again each time.
            unsigned in = 1;  // asked for even after it ended
            ret = scheduler_filter_receive(sch, graph, &in, frame);
            // No frame for now, while other inputs may still deliver, so the graph asks again.
            if (ret == TQERROR(EAGAIN))
                continue;
            if (ret < 0)
                break;
            if (in == 1) {
                tq_frame_unref(frame);
                if (++second_frames == kSecond) {
                    // The input is closed before the flag is raised. The first demuxer waits for
                    // the flag, so it cannot start while the asked-for input is still open.
                    scheduler_filter_receive_finish(sch, graph, 1);
                    second_done = true;
                }
                continue;
            }
            ret = scheduler_filter_send(sch, graph, 0, frame);
            tq_frame_unref(frame);
            if (ret < 0)
                break;
        }
        // Ends the only output explicitly, so that the encoder sees the end of its stream.
        scheduler_filter_send(sch, graph, 0, nullptr);
        tq_frame_free(&frame);
        return ret == ERRTAG_EOF ? 0 : ret;
    };
    int enc = add_enc();
    scheduler_connect(sch, SCH_DSTREAM(first, 0), SCH_DEC_IN(dec_first));
    scheduler_connect(sch, SCH_DSTREAM(second, 0), SCH_DEC_IN(dec_second));
    scheduler_connect(sch, SCH_DEC_OUT(dec_first, 0), SCH_FILTER_IN(graph, 0));
    scheduler_connect(sch, SCH_DEC_OUT(dec_second, 0), SCH_FILTER_IN(graph, 1));
    scheduler_connect(sch, SCH_FILTER_OUT(graph, 0), SCH_ENC(enc));
    scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0));
    ASSERT_EQ(scheduler_start(sch), 0);
    // Once the second input has ended, every frame of the first must come through; before
    // the mend the first demuxer stayed choked and nothing did.
    bool all = wait_until([&] { return rec.snapshot().size() == (size_t)kFirst; }, 30s);
    // The state is printed before the stop, which would change it. The test then returns, since
    // run_to_end would wait for a muxer that may never finish.
    if (!all) {
        dump();
        ADD_FAILURE() << rec.snapshot().size() << " of " << kFirst << " frames came through";
        scheduler_stop(sch, nullptr);
        return;
    }
    EXPECT_EQ(run_to_end(), 0);
}
