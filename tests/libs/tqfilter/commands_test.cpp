// Commands: sent now or queued, by instance, kind or "all", with replies.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "filter_test_support.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

int constant_1000(int64_t, int) { return 1000; }

struct VolumeGraph {
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *src = nullptr, *sink = nullptr;
    explicit VolumeGraph(const char *chain)
    {
        tqfilter_graph_create_filter(&src, tqfilter_get_by_name("abuffer"), "in",
                                     "time_base=1/1000:sample_rate=1000:sample_fmt=s16:channel_layout=mono", nullptr,
                                     g);
        tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, g);
        TQFilterInOut *outputs = tqfilter_inout_alloc(), *inputs = tqfilter_inout_alloc();
        outputs->name = tq_strdup("in");
        outputs->filter_ctx = src;
        inputs->name = tq_strdup("out");
        inputs->filter_ctx = sink;
        EXPECT_EQ(tqfilter_graph_parse_ptr(g, chain, &inputs, &outputs, nullptr), 0);
        tqfilter_inout_free(&inputs);
        tqfilter_inout_free(&outputs);
        EXPECT_EQ(tqfilter_graph_config(g, nullptr), 0);
    }
    ~VolumeGraph() { tqfilter_graph_free(&g); }

    // Pushes 10 samples of 1000 at pts and returns the first output sample.
    int run_frame(int64_t pts)
    {
        TQFrame *f = make_s16_frame(10, 1, pts, constant_1000);
        EXPECT_EQ(tq_buffersrc_add_frame_flags(src, f, TQ_BUFFERSRC_FLAG_PUSH), 0);
        tq_frame_free(&f);
        TQFrame *out = tq_frame_alloc();
        EXPECT_EQ(tq_buffersink_get_frame(sink, out), 0);
        int v = out->data[0] ? reinterpret_cast<int16_t *>(out->data[0])[0] : -1;
        tq_frame_free(&out);
        return v;
    }
};

TEST(FilterCommands, VolumeChangesFromTheNextFrameAndReplies)
{
    VolumeGraph t("volume@gain=2");
    EXPECT_EQ(t.run_frame(0), 2000);
    char res[64] = "unset";
    EXPECT_EQ(tqfilter_graph_send_command(t.g, "gain", "volume", "0.5", res, sizeof(res), TQFILTER_CMD_FLAG_ONE), 0);
    EXPECT_STREQ(res, "volume:0.500000");
    EXPECT_EQ(t.run_frame(10), 500);
    // By kind name and by "all"; a bad expression keeps the gain it had.
    EXPECT_EQ(tqfilter_graph_send_command(t.g, "volume", "volume", "3", res, sizeof(res), 0), 0);
    EXPECT_EQ(t.run_frame(20), 3000);
    EXPECT_EQ(tqfilter_graph_send_command(t.g, "all", "volume", "1", res, sizeof(res), 0), 0);
    EXPECT_EQ(t.run_frame(30), 1000);
    EXPECT_LT(tqfilter_graph_send_command(t.g, "gain", "volume", "2*(", res, sizeof(res), 0), 0);
    EXPECT_EQ(t.run_frame(40), 1000);
}

TEST(FilterCommands, UnknownTargetsAndCommandsAreNotSupported)
{
    VolumeGraph t("volume@gain=2");
    char res[64];
    EXPECT_EQ(tqfilter_graph_send_command(t.g, "nobody", "volume", "1", res, sizeof(res), 0), TQERROR(ENOSYS));
    EXPECT_EQ(tqfilter_graph_send_command(t.g, "gain", "nosuchcommand", "1", res, sizeof(res), 0), TQERROR(ENOSYS));
    // "precision" is an option but not one that may change while running.
    EXPECT_EQ(tqfilter_graph_send_command(t.g, "gain", "precision", "double", res, sizeof(res), 0), TQERROR(ENOSYS));
    EXPECT_EQ(t.run_frame(0), 2000);
}

TEST(FilterCommands, QueuedCommandRunsWhenItsTimeComes)
{
    VolumeGraph t("volume@gain=2");
    ASSERT_EQ(tqfilter_graph_queue_command(t.g, "gain", "volume", "4", 0, 0.025), 0);
    EXPECT_EQ(t.run_frame(0), 2000);   // t = 0.000
    EXPECT_EQ(t.run_frame(10), 2000);  // t = 0.010
    EXPECT_EQ(t.run_frame(30), 4000);  // t = 0.030
}

// A command queued for several filters warns once, and only when none of them took it: the
// buffers around a volume filter lack the command but say nothing while the volume takes it.
TEST(FilterCommands, QueuedCommandWarnsOnlyWhenNoFilterTookIt)
{
    struct Case {
        const char *chain, *target, *cmd, *arg;
        int after;     // the first sample once the command's time has come
        int warnings;  // "Queued command ... failed" lines
    } cases[] = {
        {"volume@gain=2", "all", "volume", "4", 4000, 0},
        {"volume@gain=2,volume@other=1", "all", "volume", "3", 9000, 0},
        {"volume@gain=2", "all", "nosuchcommand", "1", 2000, 1},
        {"anull", "all", "volume", "4", 1000, 1},
        {"volume@gain=2", "gain", "volume", "2*(", 2000, 1},  // taken, and its failure said by the filter
        {"volume@gain=2", "nobody", "volume", "4", 2000, 0},  // queued for no filter at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.chain) + " " + c.target + " " + c.cmd + " " + c.arg);
        VolumeGraph t(c.chain);
        LogCapture log(24);
        ASSERT_EQ(tqfilter_graph_queue_command(t.g, c.target, c.cmd, c.arg, 0, 0.015), 0);
        t.run_frame(0);
        EXPECT_EQ(t.run_frame(20), c.after);
        t.run_frame(30);
        const std::string text = log.text();
        int n = 0;
        for (size_t at = text.find("Queued command '"); at != std::string::npos; at = text.find("Queued command '", at + 1))
            n++;
        EXPECT_EQ(n, c.warnings) << text;
    }
}

TEST(FilterCommands, TimelineEnableBypassesTheFilter)
{
    VolumeGraph t("volume=volume=2:enable='gte(t,0.02)'");
    EXPECT_EQ(t.run_frame(0), 1000);
    EXPECT_EQ(t.run_frame(10), 1000);
    EXPECT_EQ(t.run_frame(20), 2000);
    // The expression itself can be replaced by a command.
    char res[16];
    EXPECT_EQ(tqfilter_graph_send_command(t.g, "volume", "enable", "0", res, sizeof(res), 0), 0);
    EXPECT_EQ(t.run_frame(30), 1000);
}

TEST(FilterCommands, PerFrameExpressionSeesTime)
{
    VolumeGraph t("volume=volume='t*100':eval=frame");
    EXPECT_EQ(t.run_frame(0), 0);
    EXPECT_EQ(t.run_frame(10), 1000);  // gain 1 at t = 0.01
    EXPECT_EQ(t.run_frame(20), 2000);
}

}  // namespace
