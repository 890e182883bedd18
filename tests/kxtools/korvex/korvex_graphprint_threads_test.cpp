// Filter graph threads describe their graphs at the same time: every description gets its own
// print index, and the diagram resources are inflated once for all of them.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_graphprint.h"
#include "korvex/korvex_resources.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/mem.h"

namespace {

// Together these give 4 * 8 = 32 descriptions in the print index test.
constexpr int nb_threads = 4;
constexpr int renders_per_thread = 8;

// Plain owning pointers without a destructor: copies share the same graphs, so free_graph must run
// once per graph, as TearDown does.
struct GraphUnderTest {
    FilterGraph *fg = nullptr;
    TQFilterGraph *graph = nullptr;
};

GraphUnderTest make_graph(int index)
{
    GraphUnderTest g;
    g.fg = new FilterGraph{};
    g.fg->index = index;
    g.fg->graph_desc = tq_strdup("anull,volume=0.5");
    g.graph = tqfilter_graph_alloc();
    TQFilterInOut *in = nullptr, *out = nullptr;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(tqfilter_graph_parse2(g.graph, g.fg->graph_desc, &in, &out), 0);
    tqfilter_inout_free(&in);
    tqfilter_inout_free(&out);
    return g;
}

void free_graph(GraphUnderTest *g)
{
    tqfilter_graph_free(&g->graph);
    filtergraph_free(&g->fg);
}

// Renders every graph from its own thread, `renders` times each; returns every text.
std::vector<std::string> render_concurrently(std::vector<GraphUnderTest> &graphs, int renders)
{
    // One slot per thread, sized before any thread starts. Each thread appends only to its own
    // slot, so the results need no lock and the outer vector never reallocates under them.
    std::vector<std::vector<std::string>> texts(graphs.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < graphs.size(); t++) {
        // `t` is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < renders; i++) {
                graph_print_filtergraph(graphs[t].fg, graphs[t].graph);
                // Copied at once, before this thread's next render can replace the text in the
                // same filter graph.
                texts[t].push_back(graphs[t].fg->graph_print_text ? graphs[t].fg->graph_print_text : "");
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    std::vector<std::string> all;
    for (auto &v : texts)
        all.insert(all.end(), v.begin(), v.end());
    return all;
}

class GraphPrintThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < nb_threads; i++)
            graphs.push_back(make_graph(i));
    }
    void TearDown() override
    {
        for (GraphUnderTest &g : graphs)
            free_graph(&g);
        tq_freep(&runtime_settings.print_graphs_format);
        resource_manager_release();
    }
    std::vector<GraphUnderTest> graphs;
};

} // namespace

TEST_F(GraphPrintThreads, ConcurrentDescriptionsGetDistinctPrintIndexes)
{
    // No format is set here, so this covers the default one, whose output the JSON-style patterns
    // below match.
    const std::vector<std::string> texts = render_concurrently(graphs, renders_per_thread);
    // The first number is the print index and the one checked; "Graph 7.2" yields 7. The second
    // only has to be present.
    static const std::regex name(R"re("name": "Graph (\d+)\.(\d+)")re");
    std::set<int> indexes;
    for (const std::string &text : texts) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, name)) << text;
        // Inserting a number already in the set returns false in `second`, which exposes two
        // renders that drew the same index.
        EXPECT_TRUE(indexes.insert(std::stoi(m[1])).second) << "print index " << m[1] << " used twice";
        EXPECT_NE(text.find("\"filter_name\": \"volume\""), std::string::npos) << text;
    }
    EXPECT_EQ(indexes.size(), (size_t)(nb_threads * renders_per_thread));
}

TEST_F(GraphPrintThreads, DiagramResourcesAreInflatedOnceForAllThreads)
{
    // Set once before the threads start, so they only read the shared setting.
    runtime_settings.print_graphs_format = tq_strdup("mermaid");
    // Drops texts cached by earlier work, so the first render has to inflate again. The counter is
    // compared as a difference because it survives a release.
    resource_manager_release();
    const int before = resource_manager_inflate_count();
    const std::vector<std::string> texts = render_concurrently(graphs, 2);
    EXPECT_EQ(resource_manager_inflate_count(), before + 1) << "only the style sheet, and only once";
    for (const std::string &text : texts)
        EXPECT_NE(text.find("subgraph Graph_"), std::string::npos) << text;

    // Direct requests from many threads share one cached text.
    resource_manager_release();
    // Eight threads: even slots ask for the style sheet, odd ones for the HTML.
    std::vector<const char *> seen(nb_threads * 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&, i] { seen[i] = resource_manager_get(i % 2 ? RESOURCE_GRAPH_HTML : RESOURCE_GRAPH_CSS); });
    for (std::thread &th : threads)
        th.join();
    // Compares addresses, not contents: slots 2, 4 and 6 must hold the pointer of slot 0, and 3, 5
    // and 7 that of slot 1.
    for (size_t i = 2; i < seen.size(); i++)
        EXPECT_EQ(seen[i], seen[i % 2]);
    // One inflation from the renders plus one for each of the two resources after the second
    // release: 1 + 2 = 3.
    EXPECT_EQ(resource_manager_inflate_count(), before + 3);
}
