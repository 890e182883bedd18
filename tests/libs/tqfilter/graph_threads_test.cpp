// Graphs are used from one thread each, several at once, while kinds may be registered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filter_test_support.h"
#include "tqutil/error.h"

namespace {

// Builds, runs and frees a whole graph inside one call, so threads that call it share no graph,
// only the kinds looked up by name. The result is the number of frames delivered, -1 when a build
// step fails, or -2 when draining ends in something other than end of file. The test calls it from
// four threads while a fifth registers sixteen kinds, then once more with the last of those kinds
// in the chain.
int run_graph(const char *desc)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterInOut *in = nullptr, *out = nullptr;
    TQFilterContext *sink = nullptr;
    int frames = -1;
    if (tqfilter_graph_parse2(g, desc, &in, &out) == 0 && out &&
        tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("buffersink"), "sink", nullptr, nullptr, g) == 0 &&
        tqfilter_link(out->filter_ctx, out->pad_idx, sink, 0) == 0 && tqfilter_graph_config(g, nullptr) == 0) {
        Delivered d;
        drain_sink(sink, &d);
        frames = d.end == ERRTAG_EOF ? (int)d.pts.size() : -2;
    }
    tqfilter_inout_free(&in);
    tqfilter_inout_free(&out);
    tqfilter_graph_free(&g);
    return frames;
}

const TQFilterPad pass_in[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
const TQFilterPad pass_out[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};

TEST(FilterThreads, GraphsRunSideBySideWhileKindsAreRegistered)
{
    // Static storage keeps the descriptors, and the names they point into, alive after the test
    // returns. Both vectors get their full size here, so no element moves later.
    static std::vector<TQFilter> extra(16);
    static std::vector<std::string> names(16);
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&] {
            // testsrc gives 25 * 0.4 = 10 frames and select keeps those with odd n, which leaves
            // 5.
            for (int i = 0; i < 10; i++)
                if (run_graph("testsrc=s=16x16:r=25:d=0.4,select='mod(n,2)',setpts=N") != 5)
                    bad++;
        });
    workers.emplace_back([&] {
        for (int i = 0; i < 16; i++) {
            names[i] = "threads_test_pass_" + std::to_string(i);
            extra[i] = TQFilter{names[i].c_str(), "pass", pass_in, pass_out, 1, 1, nullptr, 0, 0,
                                nullptr, nullptr, nullptr, nullptr, nullptr};
            if (tqfilter_register(&extra[i]) != 0)
                bad++;
        }
    });
    // Joining first makes sure threads_test_pass_15 is registered before the last graph asks for
    // it.
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(run_graph("testsrc=s=8x8:d=0.2,threads_test_pass_15"), 5);
}

}  // namespace
