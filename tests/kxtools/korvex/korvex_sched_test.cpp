// The scheduler without threads: start checks, the cycle check, and choke decisions as a
// function of the muxer streams' progress.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/korvex_sched_internal.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"

namespace {

// Tests the scheduler's decisions without starting a thread. Small graphs are built through the
// real calls, with a task function that would merely return an error. The start tests leave out a
// link or close a loop and expect scheduler_start to refuse the graph with a given message. The
// choke tests write progress straight into the scheduler's records, run the recomputation and read
// back which demuxers and filtergraphs may run. Log output is redirected to a list in the running
// test, so the fixture has to install and remove that redirection around each one.
const TQClass ctx_class = {"Ctx", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};
struct Ctx {
    const TQClass *cls = &ctx_class;
} ctx;

// Never runs: every case here fails before threads start or never starts.
int never_run(void *) { return TQERROR(ENOSYS); }

// The log callback has no argument for the test object, so this pointer leads it to the running
// test's error list. It is null between tests, and capture then drops what it gets.
std::vector<std::string> *lines;
void capture(void *, int level, const char *fmt, va_list vl)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    // Lower levels are more severe, so this keeps errors and worse and ignores warnings and
    // information.
    if (lines && level <= LOG_LEVEL_ERROR)
        lines->push_back(buf);
}

// Base of all scheduler tests. Its short helpers add nodes and return their indices, which the
// SCH_ macros then use to name the ends of a connection.
struct Sched : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    std::vector<std::string> errors;
    void SetUp() override
    {
        lines = &errors;
        tq_log_set_callback(capture);
    }
    void TearDown() override
    {
        // The scheduler is freed while the capture is still installed, so messages from the
        // release do not reach the console. The callback is replaced before the list pointer is
        // cleared.
        scheduler_free(&sch);
        tq_log_set_callback(tq_log_default_callback);
        lines = nullptr;
    }
    // Adds a demuxer with the given number of streams, which are addressed from 0 in the order
    // they were added.
    int demux(unsigned streams)
    {
        int d = scheduler_add_demuxer(sch, never_run, &ctx);
        for (unsigned i = 0; i < streams; i++)
            scheduler_add_demux_stream(sch, d);
        return d;
    }
    int mux(unsigned streams)
    {
        int m = scheduler_add_muxer(sch, never_run, nullptr, &ctx, 0, 0);
        for (unsigned i = 0; i < streams; i++)
            scheduler_add_mux_stream(sch, m);
        return m;
    }
    int dec() { return scheduler_add_decoder(sch, never_run, &ctx, 0); }
    int enc() { return scheduler_add_encoder(sch, never_run, &ctx, nullptr); }
    int fg(unsigned in, unsigned out) { return scheduler_add_filtergraph(sch, in, out, never_run, &ctx); }
};

// Pairs the expected message with a function that builds a graph lacking the matching link.
struct StartCheckCase {
    const char *message;
    std::function<void(Sched &)> build;
};

// A node with neither source nor sink is reported for its missing source, as the lone decoder and
// encoder show. To get the message about a missing sink, the source has to be connected first.
TEST_F(Sched, EveryUnconnectedNodeIsRefusedWithItsOwnMessage)
{
    const StartCheckCase cases[] = {
        {"Demuxer stream 1 not connected to any sink",
         [](Sched &s) {
             int d = s.demux(2), m = s.mux(1);
             scheduler_connect(s.sch, SCH_DSTREAM(d, 0), SCH_MSTREAM(m, 0));
         }},
        {"Decoder not connected to a source", [](Sched &s) { s.dec(); }},
        {"Decoder output 0 not connected to any sink",
         [](Sched &s) {
             int d = s.demux(1), dc = s.dec();
             scheduler_connect(s.sch, SCH_DSTREAM(d, 0), SCH_DEC_IN(dc));
         }},
        {"Encoder not connected to a source", [](Sched &s) { s.enc(); }},
        {"Encoder not connected to any sink",
         [](Sched &s) {
             int g = s.fg(0, 1), e = s.enc();
             scheduler_connect(s.sch, SCH_FILTER_OUT(g, 0), SCH_ENC(e));
         }},
        {"Muxer stream #0 not connected to a source", [](Sched &s) { s.mux(1); }},
        {"Filtergraph input 0 not connected to a source", [](Sched &s) { s.fg(1, 0); }},
        {"Filtergraph 0 output 0 not connected to a sink", [](Sched &s) { s.fg(0, 1); }},
    };
    for (const auto &c : cases) {
        // Nodes stay in a scheduler once added, so each case gets a new one. The builders reach it
        // through the fixture's member, which is why that member is replaced rather than a local
        // used.
        scheduler_free(&sch);
        sch = scheduler_alloc();
        errors.clear();
        c.build(*this);
        EXPECT_EQ(scheduler_start(sch), TQERROR(EINVAL)) << c.message;
        // Exactly one error is expected: the check stops at the first missing link and does not go
        // on to report others.
        ASSERT_EQ(errors.size(), 1u) << c.message;
        EXPECT_EQ(errors[0], std::string(c.message) + "\n");
    }
}

// fg_a's output → encoder → loopback decoder → fg_b's input.
void loop_through_encoder(Sched &s, int fg_a, unsigned out, int fg_b, unsigned in)
{
    // Each call adds its own encoder and decoder, so two loops never share a node and each of
    // these nodes has both a source and a sink.
    int e = s.enc(), d = s.dec();
    scheduler_connect(s.sch, SCH_FILTER_OUT(fg_a, out), SCH_ENC(e));
    scheduler_connect(s.sch, SCH_ENC(e), SCH_DEC_IN(d));
    scheduler_connect(s.sch, SCH_DEC_OUT(d, 0), SCH_FILTER_IN(fg_b, in));
}

TEST_F(Sched, GraphsFeedingEachOtherAreACycle)
{
    // All ends are connected, so the missing-link checks pass and only the cycle can be the reason
    // for the refusal. In the last case graph a comes first and lies on no cycle; b and c feed
    // each other behind it, so a search that stopped after a would miss them.
    const std::pair<const char *, std::function<void(Sched &)>> cases[] = {
        {"two graphs through encoders and loopback decoders",
         [](Sched &s) {
             int a = s.fg(1, 1), b = s.fg(1, 1);
             loop_through_encoder(s, a, 0, b, 0);
             loop_through_encoder(s, b, 0, a, 0);
         }},
        {"a graph feeding itself",
         [](Sched &s) {
             int a = s.fg(1, 1);
             loop_through_encoder(s, a, 0, a, 0);
         }},
        {"a cycle behind an acyclic start",
         [](Sched &s) {
             int a = s.fg(1, 1), b = s.fg(2, 1), c = s.fg(1, 1);
             scheduler_connect(s.sch, SCH_FILTER_OUT(a, 0), SCH_FILTER_IN(b, 0));
             loop_through_encoder(s, b, 0, c, 0);
             loop_through_encoder(s, c, 0, b, 1);
             int d = s.demux(1), dc = s.dec();
             scheduler_connect(s.sch, SCH_DSTREAM(d, 0), SCH_DEC_IN(dc));
             scheduler_connect(s.sch, SCH_DEC_OUT(dc, 0), SCH_FILTER_IN(a, 0));
         }},
    };
    for (const auto &c : cases) {
        scheduler_free(&sch);
        sch = scheduler_alloc();
        errors.clear();
        c.second(*this);
        EXPECT_EQ(scheduler_start(sch), TQERROR(EINVAL)) << c.first;
        ASSERT_FALSE(errors.empty()) << c.first;
        // Looks at the last message, so the test leaves open whether others come before it.
        EXPECT_EQ(errors.back(), "Transcoding graph has a cycle\n") << c.first;
    }
}

// Choke decisions: the graph is built with the real calls, the progress is set in the
// records, and the recomputation decides who may run.
struct Chokes : Sched {
    int d0 = -1, d1 = -1, m = -1;
    // Two independent paths into one muxer: stream i depends on demuxer i alone, so the running
    // demuxers show directly which streams were judged to be trailing.
    void two_demuxers_into_one_muxer()
    {
        d0 = demux(1);
        d1 = demux(1);
        m = mux(2);
        scheduler_connect(sch, SCH_DSTREAM(d0, 0), SCH_MSTREAM(m, 0));
        scheduler_connect(sch, SCH_DSTREAM(d1, 0), SCH_MSTREAM(m, 1));
    }
    // Recomputes the chokes under the schedule lock, as the function's name demands, and lists
    // what is not choked: demuxers first, then filtergraphs, each followed by a space, such as "d0
    // d1 ".
    std::string recompute()
    {
        pthread_mutex_lock(&sch->schedule_lock);
        schedule_update_locked(sch);
        pthread_mutex_unlock(&sch->schedule_lock);
        std::string running;
        for (unsigned i = 0; i < sch->nb_demux; i++)
            if (!sch->demux[i].waiter.choked.load())
                running += "d" + std::to_string(i) + " ";
        for (unsigned i = 0; i < sch->nb_filters; i++)
            if (!sch->filters[i].waiter.choked.load())
                running += "f" + std::to_string(i) + " ";
        return running;
    }
};

// One row of progress: the last timestamp of both muxer streams, whether their sources have
// finished and whether the first demuxer's task has exited.
struct ProgressCase {
    int64_t last0, last1;  // microseconds
    int finished0, finished1;
    int exited0;
    const char *running;
};

// A source may run while its stream is less than 100000 µs ahead of the one furthest behind: at
// 99999 both run, at 100000 only the first does. A stream without a timestamp counts as furthest
// behind. A finished stream no longer holds the other back. When both are finished, the first
// demuxer that has not exited is still let run, so the schedule does not end up with everything
// choked.
TEST_F(Chokes, OnlySourcesOfTrailingStreamsRun)
{
    const ProgressCase cases[] = {
        {0, 50000, 0, 0, 0, "d0 d1 "},
        {0, 99999, 0, 0, 0, "d0 d1 "},
        {0, 100000, 0, 0, 0, "d0 "},
        {0, 200000, 0, 0, 0, "d0 "},
        {300000, 0, 0, 0, 0, "d1 "},
        {NO_TIMESTAMP, 1000000, 0, 0, 0, "d0 "},
        {NO_TIMESTAMP, NO_TIMESTAMP, 0, 0, 0, "d0 d1 "},
        {0, 1000000, 1, 0, 0, "d1 "},
        {0, 1000000, 1, 1, 0, "d0 "},
        {0, 1000000, 1, 1, 1, "d1 "},
    };
    two_demuxers_into_one_muxer();
    // The graph is built once and shared by the rows, so each row sets all five fields and nothing
    // carries over from the row before.
    for (const auto &c : cases) {
        SchMuxStream *ms = sch->mux[m].streams;
        ms[0].last_dts = c.last0;
        ms[1].last_dts = c.last1;
        ms[0].source_finished = c.finished0;
        ms[1].source_finished = c.finished1;
        sch->demux[d0].task_exited = c.exited0;
        EXPECT_EQ(recompute(), c.running) << c.last0 << " " << c.last1 << " finished " << c.finished0
                                          << c.finished1 << " exited " << c.exited0;
    }
}

// The progress is swapped after terminate is set. By the rule above that would choose d1 alone, so
// an unchanged answer shows that the recomputation left the chokes as they were.
TEST_F(Chokes, TerminatingFreezesTheDecision)
{
    two_demuxers_into_one_muxer();
    sch->mux[m].streams[0].last_dts = 0;
    sch->mux[m].streams[1].last_dts = 500000;
    EXPECT_EQ(recompute(), "d0 ");
    sch->terminate = 1;
    sch->mux[m].streams[1].last_dts = 0;
    sch->mux[m].streams[0].last_dts = 500000;
    EXPECT_EQ(recompute(), "d0 ");
}

// demuxer i → decoder i → input i of a two-input graph → encoder → muxer.
struct GraphChokes : Chokes {
    int g = -1;
    int decs[2] = {-1, -1};
    // The base setup must run first to install the log capture. Demuxers are added in loop order,
    // so demuxer i has index i, which dec_queue_open relies on. The muxer has a single stream at
    // time 0, so the decision rests on the walk back from it through the encoder to the graph.
    void SetUp() override
    {
        Chokes::SetUp();
        g = fg(2, 1);
        m = mux(1);
        for (int i = 0; i < 2; i++) {
            int d = demux(1);
            decs[i] = dec();
            scheduler_connect(sch, SCH_DSTREAM(d, 0), SCH_DEC_IN(decs[i]));
            scheduler_connect(sch, SCH_DEC_OUT(decs[i], 0), SCH_FILTER_IN(g, i));
        }
        int e = enc();
        scheduler_connect(sch, SCH_FILTER_OUT(g, 0), SCH_ENC(e));
        scheduler_connect(sch, SCH_ENC(e), SCH_MSTREAM(m, 0));
        sch->mux[m].streams[0].last_dts = 0;
    }
    // Whether decoder i's queue lets its packets through.
    bool dec_queue_open(int i)
    {
        // Sends a packet and tries to take it out again; a choked queue does not hand it over. The
        // receive must not block, because no other thread exists here that could open the queue.
        InterThreadQueue *q = sch->dec[decs[i]].queue;
        TQPacket *pkt = tq_packet_alloc();
        EXPECT_EQ(thread_queue_send(q, 0, pkt), 0);
        int stream;
        int ret = thread_queue_receive(q, &stream, pkt, THREAD_QUEUE_RECV_NONBLOCK);
        // Opens the queue and receives once more, so that a packet held back by the choke does not
        // stay behind for the next probe. When the first receive already got it, this one finds
        // nothing and returns at once. The answer comes from the first result.
        thread_queue_choke(q, 0);
        thread_queue_receive(q, &stream, pkt, THREAD_QUEUE_RECV_NONBLOCK);
        tq_packet_free(&pkt);
        // Put back the choke the scheduler decided (it mirrors demuxer i's state).
        thread_queue_choke(q, sch->demux[i].waiter.choked.load());
        return ret == 0;
    }
};

// The graph's wish for a particular input decides which demuxer is released. An index equal to the
// number of inputs, here 2, means no wish. The row with receive_finished0 set shows that d0 stays
// released as well once input 0 takes no more, although input 1 is the one wanted. With both
// inputs ended there is no source left to wait for and the graph itself runs.
TEST_F(GraphChokes, TheBestInputSelectsWhichSourceRuns)
{
    struct Case {
        unsigned best;
        int receive_finished0;
        int send_finished0, send_finished1;
        const char *running;
    } cases[] = {
        {1, 0, 0, 0, "d1 "},
        {0, 0, 0, 0, "d0 "},
        {2, 0, 0, 0, "f0 "},  // no particular input: the graph runs on its own
        {1, 1, 0, 0, "d0 d1 "},
        // The input asked for has ended: the walk goes on from the input still fed, not to
        // the ended source (which left every source of the graph choked for good).
        {1, 0, 0, 1, "d0 "},
        {0, 0, 1, 0, "d1 "},
        {1, 0, 1, 1, "f0 "},
    };
    for (const auto &c : cases) {
        // The rows share one graph, so all the fields they vary are set again for each.
        sch->filters[g].best_input = c.best;
        sch->filters[g].inputs[0].receive_finished = c.receive_finished0;
        sch->filters[g].inputs[0].send_finished = c.send_finished0;
        sch->filters[g].inputs[1].send_finished = c.send_finished1;
        // Recomputed twice: the queue chokes follow a change of the demuxer's state only.
        recompute();
        EXPECT_EQ(recompute(), c.running) << "best input " << c.best;
        // True for the first two rows, where one input is wanted and nothing has ended. With best
        // input 1, decoder 1's queue must let packets through and decoder 0's must hold them, so
        // the choke reaches the queue as well as the demuxer.
        if (c.best < 2 && !c.receive_finished0 && !c.send_finished0 && !c.send_finished1) {
            EXPECT_TRUE(dec_queue_open((int)c.best)) << c.best;
            EXPECT_FALSE(dec_queue_open(1 - (int)c.best)) << c.best;
        }
    }
}

}  // namespace
