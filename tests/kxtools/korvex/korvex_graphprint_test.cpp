// The body of one graph description from a configured graph: link properties, colour
// properties that may be unnamed, and hardware devices and frames (emulated backend).
#include <gtest/gtest.h>

#include <string>

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_graphprint.h"
#include "korvex/korvex_resources.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/buffer.h"
#include "tqutil/colorspace.h"
#include "tqutil/hwcontext.h"
#include "tqutil/hwcontext_emulated.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// "null,null": one video link between two filters, with hardware frames on an emulated device.
class GraphBody : public ::testing::Test {
protected:
    // The graph is only parsed, never configured, so the values a configuration would normally
    // produce are written into the link by hand below.
    void SetUp() override
    {
        // Comes before the device is created, so that the VAAPI type is served by the emulation
        // and the test needs no graphics hardware.
        ASSERT_EQ(tq_hwdevice_install_emulated_backend("vaapi"), 0);
        ASSERT_EQ(tq_hwdevice_ctx_create(&device, TQ_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0), 0);
        TQBufferRef *frames = tq_hwframe_ctx_alloc(device);
        ASSERT_NE(frames, nullptr);
        TQHWFramesContext *fc = (TQHWFramesContext *)frames->data;
        // The frames context is described in full before its init call: surfaces are VAAPI, their
        // contents NV12.
        fc->format = TQ_PIX_FMT_VAAPI;
        fc->sw_format = TQ_PIX_FMT_NV12;
        fc->width = 64;
        fc->height = 32;
        fc->initial_pool_size = 4;
        ASSERT_EQ(tq_hwframe_ctx_init(frames), 0);

        fg = new FilterGraph{};
        fg->index = 3;
        fg->graph_desc = tq_strdup("null,null");
        graph = tqfilter_graph_alloc();
        // The outer pads of the chain have nothing to connect to, so the parser hands them back in
        // these two lists, which the caller has to free.
        TQFilterInOut *in = nullptr, *out = nullptr;
        ASSERT_EQ(tqfilter_graph_parse2(graph, fg->graph_desc, &in, &out), 0);
        tqfilter_inout_free(&in);
        tqfilter_inout_free(&out);
        ASSERT_EQ(graph->nb_filters, 2u);
        TQFilterContext *first = graph->filters[0];
        // With two chained filters, the first one's output is the only link between them.
        link = first->outputs[0];
        ASSERT_NE(link, nullptr);
        link->format = TQ_PIX_FMT_VAAPI;
        link->w = 64;
        link->h = 32;
        link->sample_aspect_ratio = {1, 1};
        link->time_base = {1, 25};
        // The link takes over this reference, which is why TearDown has no separate unref for the
        // frames.
        link->hw_frames_ctx = frames;
        // A second reference, because the fixture keeps its own in `device` and drops that one in
        // TearDown.
        first->hw_device_ctx = tq_buffer_ref(device);
        first->extra_hw_frames = 2;
    }
    void TearDown() override
    {
        tqfilter_graph_free(&graph);
        filtergraph_free(&fg);
        tq_buffer_unref(&device);
        tq_hwdevice_remove_all_backends();
        tq_freep(&runtime_settings.print_graphs_format);
        resource_manager_release();
    }
    // Replaces the global format setting, renders, and returns a copy of the text kept in the
    // filter graph, so one test can call it repeatedly. A missing text becomes an empty string,
    // which fails a search instead of building a string from null.
    std::string render(const char *format)
    {
        tq_freep(&runtime_settings.print_graphs_format);
        runtime_settings.print_graphs_format = tq_strdup(format);
        graph_print_filtergraph(fg, graph);
        return fg->graph_print_text ? fg->graph_print_text : "";
    }

    TQBufferRef *device = nullptr;
    FilterGraph *fg = nullptr;
    TQFilterGraph *graph = nullptr;
    TQFilterLink *link = nullptr;
};

} // namespace

TEST_F(GraphBody, HardwareDeviceAndFramesOfALink)
{
    const std::string text = render("json");
    // The format entry joins two sources: the link's own format and the software format of its
    // frames context, giving "vaapi | nv12".
    for (const char *entry : {
             "\"has_hw_device_context\": 1", "\"hw_device_type\": \"vaapi\"", "\"extra_hw_frames\": 2",
             "\"format\": \"vaapi | nv12\"", "\"width\": 64", "\"sar\": \"1:1\"", "\"time_base\": \"1/25\"",
             "\"hw_frames_context\": {", "\"has_hw_frames_context\": 1", "\"hw_pixel_format\": \"vaapi\"",
             "\"sw_pixel_format\": \"nv12\"", "\"initial_pool_size\": 4",
         })
        EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << text;
    // Both ends of the link describe it, so it appears twice.
    EXPECT_NE(text.find("\"hw_frames_context\": {"), text.rfind("\"hw_frames_context\": {"));
}

TEST_F(GraphBody, ColourPropertiesOnlyWhenKnownAndNamed)
{
    // A null `present` or `absent` skips that check for the case.
    struct ColourCase {
        TQColorRange range;
        TQColorSpace space;
        const char *present;
        const char *absent;
    };
    const ColourCase cases[] = {
        {TQCOL_RANGE_JPEG, TQCOL_SPC_BT709, "\"color_space\": \"bt709\"", nullptr},
        {TQCOL_RANGE_JPEG, TQCOL_SPC_BT709, "\"color_range\": \"pc\"", nullptr},
        {TQCOL_RANGE_UNSPECIFIED, TQCOL_SPC_UNSPECIFIED, nullptr, "color_"},
        // A value without a name is left out rather than printed as nothing.
        {TQCOL_RANGE_NB, TQCOL_SPC_NB, nullptr, "color_"},
    };
    // Each case overwrites the colours on the same link and renders again, so nothing carries over
    // from the case before. Searching for "color_" rules out both the space and the range key at
    // once.
    for (const ColourCase &c : cases) {
        link->color_range = c.range;
        link->colorspace = c.space;
        const std::string text = render("json");
        if (c.present) {
            EXPECT_NE(text.find(c.present), std::string::npos) << c.present << "\n" << text;
        }
        if (c.absent) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << c.absent << "\n" << text;
        }
    }
}

TEST_F(GraphBody, DiagramShowsSizesWithUnitsAndHidesDetails)
{
    // The time base 1/25 is set on the link and appears in the JSON text, but the diagram must
    // leave it out; the size is joined from width and height as 64x32.
    const std::string text = render("mermaid");
    EXPECT_NE(text.find("<span>64x32</span>"), std::string::npos) << text;
    EXPECT_NE(text.find("<span>vaapi | nv12</span>"), std::string::npos) << text;
    EXPECT_EQ(text.find("1/25"), std::string::npos) << text;
    EXPECT_NE(text.find("subgraph Graph_"), std::string::npos) << text;
}
