// The graph description context and the body of one filter graph, rendered by the graph's
// own thread when it ends.
#include "korvex/korvex_graphprint_internal.h"

#include <atomic>
#include <cstring>
#include <map>

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_internal.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_resources.h"

#include "tqfilter/tqfilter.h"
#include "tqutil/buffer.h"
#include "tqutil/channel_layout.h"
#include "tqutil/colorspace.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

// One-letter flags keep the table rows short; they are undefined right after it so that they
// cannot clash with other names.
#define W TQ_TEXTFORMAT_SECTION_WRAPPER
#define A TQ_TEXTFORMAT_SECTION_ARRAY
#define V TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS
#define S TQ_TEXTFORMAT_SECTION_DIAGRAM_SUBGRAPH
#define N TQ_TEXTFORMAT_SECTION_DIAGRAM_NODE
#define L TQ_TEXTFORMAT_SECTION_DIAGRAM_LINK
#define D TQ_TEXTFORMAT_SECTION_DIAGRAM_DIV

// Each row gives a section's id, name and flags, then the child sections it may hold, ended by -1.
// The strings towards the end of a row name printed fields: a filter_input link runs from
// "source_filter_id" to "filter_id", a filter_output link from "filter_id" to "dest_filter_id".
// They have to match the keys used by the printing functions below, so a key is renamed in both
// places or not at all.
static const TQTextSectionDef sections[SECTION_ID_NB] = {
    {SECTION_ID_ROOT, "root", W,
     {SECTION_ID_FILTERGRAPHS, SECTION_ID_INPUTFILES, SECTION_ID_OUTPUTFILES, SECTION_ID_DECODERS,
      SECTION_ID_ENCODERS, SECTION_ID_STREAMLINKS, -1},
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_FILTERGRAPHS, "graphs", A, {SECTION_ID_FILTERGRAPH, -1}, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {SECTION_ID_FILTERGRAPH, "graph", V, {SECTION_ID_GRAPH_INPUTS, SECTION_ID_GRAPH_OUTPUTS, SECTION_ID_FILTERS, -1},
     "graph_info", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_GRAPH_INPUTS, "graph_inputs", A, {SECTION_ID_GRAPH_INPUT, -1}, nullptr, nullptr, nullptr, "id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_GRAPH_INPUT, "graph_input", 0, {-1}, nullptr, nullptr, nullptr, "filter_id", nullptr, nullptr,
     nullptr},
    {SECTION_ID_GRAPH_OUTPUTS, "graph_outputs", A, {SECTION_ID_GRAPH_OUTPUT, -1}, nullptr, nullptr, nullptr, "id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_GRAPH_OUTPUT, "graph_output", 0, {-1}, nullptr, nullptr, nullptr, "filter_id", nullptr, nullptr,
     nullptr},
    {SECTION_ID_FILTERS, "filters", A | S, {SECTION_ID_FILTER, -1}, nullptr, nullptr, nullptr, "graph_id", nullptr,
     nullptr, nullptr},
    {SECTION_ID_FILTER, "filter", N | D, {SECTION_ID_FILTER_INPUTS, SECTION_ID_FILTER_OUTPUTS, -1}, nullptr, nullptr,
     nullptr, "filter_id", nullptr, nullptr, nullptr},
    {SECTION_ID_FILTER_INPUTS, "filter_inputs", A, {SECTION_ID_FILTER_INPUT, -1}, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {SECTION_ID_FILTER_INPUT, "filter_input", L, {SECTION_ID_HWFRAMESCONTEXT, -1}, nullptr, nullptr, nullptr,
     "filter_id", "source_filter_id", "filter_id", nullptr},
    {SECTION_ID_FILTER_OUTPUTS, "filter_outputs", A, {SECTION_ID_FILTER_OUTPUT, -1}, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_FILTER_OUTPUT, "filter_output", L, {SECTION_ID_HWFRAMESCONTEXT, -1}, nullptr, nullptr, nullptr,
     "filter_id", "filter_id", "dest_filter_id", nullptr},
    {SECTION_ID_HWFRAMESCONTEXT, "hw_frames_context", 0, {-1}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {SECTION_ID_INPUTFILES, "inputfiles", A | S, {SECTION_ID_INPUTFILE, -1}, nullptr, nullptr, nullptr, "id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_INPUTFILE, "inputfile", S, {SECTION_ID_INPUTSTREAMS, -1}, nullptr, nullptr, nullptr, "id", nullptr,
     nullptr, nullptr},
    {SECTION_ID_INPUTSTREAMS, "inputstreams", A | S, {SECTION_ID_INPUTSTREAM, -1}, nullptr, nullptr, nullptr, "id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_INPUTSTREAM, "inputstream", N | D, {-1}, nullptr, nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTFILES, "outputfiles", A | S, {SECTION_ID_OUTPUTFILE, -1}, nullptr, nullptr, nullptr, "id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTFILE, "outputfile", S, {SECTION_ID_OUTPUTSTREAMS, -1}, nullptr, nullptr, nullptr, "id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTSTREAMS, "outputstreams", A | S, {SECTION_ID_OUTPUTSTREAM, -1}, nullptr, nullptr, nullptr,
     "id", nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTSTREAM, "outputstream", N | D, {-1}, nullptr, nullptr, nullptr, "id", nullptr, nullptr,
     nullptr},
    {SECTION_ID_STREAMLINKS, "streamlinks", A, {SECTION_ID_STREAMLINK, -1}, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {SECTION_ID_STREAMLINK, "streamlink", L, {-1}, nullptr, nullptr, nullptr, nullptr, "source_stream_id",
     "dest_stream_id", nullptr},
    {SECTION_ID_DECODERS, "decoders", A | S, {SECTION_ID_DECODER, -1}, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {SECTION_ID_DECODER, "decoder", N | L | D, {-1}, nullptr, nullptr, nullptr, "id", "source_id", "id", nullptr},
    {SECTION_ID_ENCODERS, "encoders", A | S, {SECTION_ID_ENCODER, -1}, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {SECTION_ID_ENCODER, "encoder", N | L | D, {-1}, nullptr, nullptr, nullptr, "id", "id", "dest_id", nullptr},
};

#undef W
#undef A
#undef V
#undef S
#undef N
#undef L
#undef D

// Numbers the contexts of the whole process: filter graph threads open theirs at the same time.
static std::atomic<int> print_index{0};

// Keeps ASCII letters and digits and turns each other byte into an underscore, so "0:1" becomes
// "0_1". With the prefix, a context numbered 2 turns "scale@a" into "G2_scale_a", which keeps
// equal filter names of different graphs apart. Names that differ only in punctuation end up with
// the same id.
std::string graph_print_id(const GraphPrintContext *gpc, const std::string &name, bool prefix)
{
    std::string id = prefix ? "G" + std::to_string(gpc->id_prefix_num) + "_" : std::string();
    for (char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        id += alnum ? c : '_';
    }
    return id;
}

// An empty id is passed on as null, so the section has no id instead of a blank one. Each call
// needs a matching graph_print_end.
void graph_print_section(GraphPrintContext *gpc, int section_id, const std::string &id, const char *style, int shape)
{
    TQTextDiagramData data = {id.empty() ? nullptr : id.c_str(), style, shape};
    tqtext_begin_section(gpc->tctx, &data, section_id);
}

// A null value leaves the key out altogether, so callers can pass optional labels and looked-up
// names without testing them first.
void graph_print_str(GraphPrintContext *gpc, const char *key, const char *value, int flags)
{
    if (value)
        tqtext_put_string(gpc->tctx, key, value, flags);
}

void graph_print_int(GraphPrintContext *gpc, const char *key, int64_t value, int flags)
{
    tqtext_put_integer(gpc->tctx, key, value, flags);
}

// Fills the diagram settings kept in gpc and hands them to the open text context, so it has to run
// after tqtext_open_context. The page template is looked up only when need_page is set, and is an
// error only then if it is absent; the style sheet is required in both cases.
static int fetch_diagram_resources(GraphPrintContext *gpc, bool need_page)
{
    gpc->diagram_config.diagram_type = TQ_TEXTFORMAT_DIAGRAM_FLOWCHART;
    gpc->diagram_config.style_sheet = resource_manager_get(RESOURCE_GRAPH_CSS);
    gpc->diagram_config.html_template = need_page ? resource_manager_get(RESOURCE_GRAPH_HTML) : nullptr;
    if (!gpc->diagram_config.style_sheet || (need_page && !gpc->diagram_config.html_template)) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "The resources of the graph diagram are missing or damaged\n");
        return ERRTAG_INVALID_DATA;
    }
    tqtext_set_diagram_config(gpc->tctx, &gpc->diagram_config);
    return 0;
}

// On success *pgpc owns the text context and its writer, to be released with
// graph_print_context_free. On failure it stays null, but buffer has been initialised even then,
// so the caller finalises it on both paths.
int graph_print_context_init(GraphPrintContext **pgpc, TQBPrint *buffer)
{
    *pgpc = nullptr;
    tq_bprint_init(buffer, 0, TQ_BPRINT_SIZE_UNLIMITED);
    const char *format = runtime_settings.print_graphs_format ? runtime_settings.print_graphs_format : "json";
    const TQTextFormatterDesc *formatter = tqtext_find_formatter(format);
    if (!formatter) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown filter graph output format with name '%s'\n", format);
        return TQERROR(EINVAL);
    }

    GraphPrintContext *gpc = new (std::nothrow) GraphPrintContext{};
    if (!gpc)
        return TQERROR(ENOMEM);
    // Up to here only gpc itself exists, so a plain delete is enough on failure. The writer's own
    // error code goes to the log, while the caller gets EINVAL.
    int ret = tqtextwriter_create_buffer(&gpc->wctx, buffer);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "tqtextwriter_create_buffer failed. Error code %d\n", ret);
        delete gpc;
        return TQERROR(EINVAL);
    }
    TQTextOutputOptions options = {};
    options.show_optional_fields = -1;
    // What follows the first equals sign goes to the formatter as its own options:
    // "json=compact=1" passes "compact=1", while plain "json" passes null.
    const char *args = strchr(format, '=');
    ret = tqtext_open_context(&gpc->tctx, formatter, gpc->wctx, args ? args + 1 : nullptr, sections, SECTION_ID_NB,
                              options, nullptr);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "tqtext_open_context failed. Error code %d\n", ret);
        // The free function copes with a missing text context, so it can also clean up when just
        // the writer was created.
        graph_print_context_free(&gpc);
        return ret;
    }
    // fetch_add returns the value before the increment, so the first context gets 0 and no two
    // threads share a number. It is taken after the text context opened, so a bad format name or
    // failed open uses up none.
    gpc->id_prefix_num = print_index.fetch_add(1);
    // Diagram formats print values with their units and mark the secondary fields as optional
    // through opt_flags. They also leave out the buffer sources and sinks, because endpoint_id
    // points the links at the "in_" and "out_" nodes instead.
    if (formatter->flags & TQ_TEXTFORMAT_FLAG_DIAGRAM) {
        gpc->is_diagram = 1;
        gpc->tctx->options.show_optional_fields = -1;
        gpc->tctx->options.show_unit = 1;
        gpc->opt_flags = TQ_TEXTFORMAT_PRINT_OPTIONAL;
        gpc->skip_buffer_filters = 1;
        // The mermaidhtml formatter alone asks for the page template; other diagram formats get
        // just the style sheet.
        if ((ret = fetch_diagram_resources(gpc, formatter == &tqtextformatter_mermaidhtml)) < 0) {
            graph_print_context_free(&gpc);
            return ret;
        }
    }
    *pgpc = gpc;
    return 0;
}

// Accepts a null context and clears the caller's pointer afterwards. The result is the first error
// met, or a non-negative value.
int graph_print_context_free(GraphPrintContext **pgpc)
{
    GraphPrintContext *gpc = *pgpc;
    if (!gpc)
        return 0;
    // The text context was opened on top of the writer, so it is closed first. A failure here does
    // not stop the writer from being closed too, and the writer's error is reported only if this
    // step succeeded.
    int ret = gpc->tctx ? tqtext_close_context(&gpc->tctx) : 0;
    if (gpc->wctx) {
        int wret = tqtextwriter_close_context(&gpc->wctx);
        if (ret >= 0 && wret < 0)
            ret = wret;
    }
    delete gpc;
    *pgpc = nullptr;
    return ret;
}

// ---- links ----

static const char *pad_name(const TQFilterPad *pads, int idx)
{
    // Neither a missing pad array nor a pad without a name is an error; both come out as "pad".
    const char *name = pads ? tqfilter_pad_get_name(pads, idx) : nullptr;
    return name ? name : "pad";
}

// Gets the index by pointer subtraction, so pad has to be an element of the pads array: a pointer
// to its third element gives 2. If either pointer is null the answer is 0, the first pad.
static int pad_index(const TQFilterPad *pads, const TQFilterPad *pad)
{
    return pads && pad ? (int)(pad - pads) : 0;
}

static void print_size(GraphPrintContext *gpc, int w, int h)
{
    // A zero in either dimension counts as an unknown size, and then no key is written at all.
    if (!w || !h)
        return;
    // With units on, 1920 by 1080 is a single "size" of "1920x1080"; otherwise width and height
    // are separate numbers that a program can read without parsing.
    if (gpc->tctx->options.show_unit) {
        graph_print_str(gpc, "size", std::to_string(w) + "x" + std::to_string(h));
    } else {
        graph_print_int(gpc, "width", w);
        graph_print_int(gpc, "height", h);
    }
}

static void print_video_properties(GraphPrintContext *gpc, const TQFilterLink *link)
{
    // With a hardware frames context the link carries two formats, the one on the device and the
    // one of its software counterpart. Both go into a single value such as "vaapi | nv12", with
    // "?" for a name that cannot be found.
    const TQHWFramesContext *hw = link->hw_frames_ctx ? (const TQHWFramesContext *)link->hw_frames_ctx->data : nullptr;
    if (hw) {
        const char *hw_name = tq_get_pix_fmt_name(hw->format), *sw_name = tq_get_pix_fmt_name(hw->sw_format);
        graph_print_str(gpc, "format", std::string(hw_name ? hw_name : "?") + " | " + (sw_name ? sw_name : "?"));
    } else {
        const char *name = tq_get_pix_fmt_name(link->format);
        graph_print_str(gpc, "format", name ? name : "?");
    }
    print_size(gpc, link->w, link->h);
    tqtext_put_rational(gpc->tctx, "sar", link->sample_aspect_ratio.num, link->sample_aspect_ratio.den, ':');
    // Unspecified range and colour space are left out, so that a missing key means the link did
    // not state them.
    if (link->color_range != TQCOL_RANGE_UNSPECIFIED)
        graph_print_str(gpc, "color_range", tq_color_range_name(link->color_range), gpc->opt_flags);
    if (link->colorspace != TQCOL_SPC_UNSPECIFIED)
        graph_print_str(gpc, "color_space", tq_color_space_name(link->colorspace));
}

static void print_audio_properties(GraphPrintContext *gpc, const TQFilterLink *link)
{
    char layout[64] = "";
    // The description goes into a fixed buffer, and if it fails the layout key is skipped while
    // the channel count below is still printed.
    if (tq_channel_layout_describe(&link->ch_layout, layout, sizeof(layout)) >= 0)
        graph_print_str(gpc, "channel_layout", layout);
    tqtext_put_unit_integer(gpc->tctx, "channels", link->ch_layout.nb_channels, TQ_TEXTFORMAT_VALUE_FMT_INTEGER, "ch");
    if (gpc->tctx->options.show_unit)
        graph_print_str(gpc, "sample_rate", std::to_string(link->sample_rate / 1000) + ".1 kHz");
    else
        tqtext_put_unit_integer(gpc->tctx, "sample_rate", link->sample_rate, TQ_TEXTFORMAT_VALUE_FMT_INTEGER, "Hz");
}

// The name is skipped when the format is unknown, as graph_print_str drops nulls. The alias is an
// optional field and needs a descriptor that has one.
static void print_pixel_format(GraphPrintContext *gpc, const char *key, const char *alias_key, int format)
{
    graph_print_str(gpc, key, tq_get_pix_fmt_name(format));
    const TQPixFmtDescriptor *desc = tq_pix_fmt_desc_get(format);
    if (desc && desc->alias)
        graph_print_str(gpc, alias_key, desc->alias, gpc->opt_flags);
}

// Reads hw->device_ctx without a test, so the caller has to make sure that it is set.
static void print_hw_frames(GraphPrintContext *gpc, const TQHWFramesContext *hw)
{
    graph_print_section(gpc, SECTION_ID_HWFRAMESCONTEXT, "");
    graph_print_int(gpc, "has_hw_frames_context", 1, gpc->opt_flags);
    graph_print_str(gpc, "hw_device_type", tq_hwdevice_get_type_name(hw->device_ctx->type));
    print_pixel_format(gpc, "hw_pixel_format", "hw_pixel_format_alias", hw->format);
    print_pixel_format(gpc, "sw_pixel_format", "sw_pixel_format_alias", hw->sw_format);
    graph_print_int(gpc, "width", hw->width, gpc->opt_flags);
    graph_print_int(gpc, "height", hw->height, gpc->opt_flags);
    graph_print_int(gpc, "initial_pool_size", hw->initial_pool_size, gpc->opt_flags);
    graph_print_end(gpc);
}

static void print_link_properties(GraphPrintContext *gpc, const TQFilterLink *link)
{
    // Shared by both directions of print_filter_links, so an input and an output entry describe a
    // link with the same keys. Types other than video, audio and subtitle get just the media type
    // and the time base.
    graph_print_str(gpc, "media_type", tq_get_media_type_string(link->type), gpc->opt_flags);
    if (link->type == TQMEDIA_TYPE_VIDEO)
        print_video_properties(gpc, link);
    else if (link->type == TQMEDIA_TYPE_AUDIO)
        print_audio_properties(gpc, link);
    else if (link->type == TQMEDIA_TYPE_SUBTITLE)
        print_size(gpc, link->w, link->h);
    // Written as a text fraction, for example "1/25", so that the exact value survives in every
    // format.
    graph_print_str(gpc, "time_base", std::to_string(link->time_base.num) + "/" + std::to_string(link->time_base.den),
                    gpc->opt_flags);
    // This opens a nested section, so it comes after the link's own fields; a field printed later
    // would have to wait until that section had ended.
    const TQHWFramesContext *hw = link->hw_frames_ctx ? (const TQHWFramesContext *)link->hw_frames_ctx->data : nullptr;
    if (hw && hw->device_ctx)
        print_hw_frames(gpc, hw);
}

// ---- one filter graph ----

// The graph's buffer sources and sinks, by the name the graph's inputs and outputs go by.
using EndpointNames = std::map<const TQFilterContext *, std::string>;

// An input fed by a decoder goes by the decoder's stream ("0:1"), so that the diagram link
// starts at the decoder's node "in_0_1" even when the description labelled it "[0:a]".
static std::string endpoint_name(const InputFilter *ifp)
{
    // The name wins only for a bound input that has no ofilter_src. The rest prefer their link
    // label, then the name, and with neither the result is an empty string.
    if (ifp->bound && !ifp->ofilter_src && ifp->name)
        return ifp->name;
    return ifp->linklabel ? ifp->linklabel : (ifp->name ? ifp->name : "");
}

// Besides printing, this records in names which filter context stands for which input.
// print_filter_links relies on those entries, so the inputs and outputs have to be printed before
// the filters.
static void print_graph_inputs(GraphPrintContext *gpc, const FilterGraph *fg, EndpointNames *names)
{
    graph_print_section(gpc, SECTION_ID_GRAPH_INPUTS, graph_print_id(gpc, "Input_File"));
    for (int i = 0; i < fg->nb_inputs; i++) {
        const InputFilter *ifp = fg->inputs[i];
        graph_print_section(gpc, SECTION_ID_GRAPH_INPUT, "");
        graph_print_int(gpc, "input_index", ifp->index);
        graph_print_str(gpc, "link_label", ifp->linklabel);
        // An input without a filter context is still listed, but it leaves no entry in names.
        if (ifp->filter) {
            // The id is built from the name of this filter instance within the graph, while
            // "filter_name" is the name of the filter type.
            graph_print_str(gpc, "filter_id", graph_print_id(gpc, ifp->filter->name ? ifp->filter->name : ""));
            graph_print_str(gpc, "filter_name", ifp->filter->filter->name);
            (*names)[ifp->filter] = endpoint_name(ifp);
        }
        graph_print_str(gpc, "media_type", tq_get_media_type_string(ifp->type));
        graph_print_end(gpc);
    }
    graph_print_end(gpc);
}

// The counterpart of print_graph_inputs: it adds the sinks to the same map, under the name chosen
// below.
static void print_graph_outputs(GraphPrintContext *gpc, const FilterGraph *fg, EndpointNames *names)
{
    graph_print_section(gpc, SECTION_ID_GRAPH_OUTPUTS, graph_print_id(gpc, "Output_File"));
    for (int i = 0; i < fg->nb_outputs; i++) {
        const OutputFilter *ofp = fg->outputs[i];
        // The consumer's name once bound ("#0:1", "fg:1:0"), else the pad it stands for.
        const char *name = ofp->output_name ? ofp->output_name : ofp->name;
        graph_print_section(gpc, SECTION_ID_GRAPH_OUTPUT, "");
        graph_print_int(gpc, "output_index", ofp->index);
        graph_print_str(gpc, "name", name);
        graph_print_str(gpc, "link_label", ofp->linklabel);
        if (ofp->filter) {
            graph_print_str(gpc, "filter_id", graph_print_id(gpc, ofp->filter->name ? ofp->filter->name : ""));
            graph_print_str(gpc, "filter_name", ofp->filter->filter->name);
            (*names)[ofp->filter] = name ? name : "";
        }
        graph_print_str(gpc, "media_type", tq_get_media_type_string(ofp->type));
        graph_print_end(gpc);
    }
    graph_print_end(gpc);
}

// Used for a filter's own node and for the ends of its links alike, so that the two always agree.
// A filter without a name gets the bare prefix as its id.
static std::string filter_id(GraphPrintContext *gpc, const TQFilterContext *f)
{
    return graph_print_id(gpc, f->name ? f->name : "");
}

// A source or sink of the graph is replaced by the node outside it. That id has no graph prefix,
// since the node does not belong to this context: an input named "0:1" gives "in_0_1". Any other
// filter keeps its prefixed id.
static std::string endpoint_id(GraphPrintContext *gpc, const EndpointNames &names, const TQFilterContext *f,
                               const char *side)
{
    auto it = names.find(f);
    if (it != names.end())
        return side + graph_print_id(gpc, it->second, false);
    return filter_id(gpc, f);
}

// A link between two printed filters shows up twice, as an output of one and as an input of the
// other, with the same source and destination ids in both.
static void print_filter_links(GraphPrintContext *gpc, const TQFilterContext *f, const EndpointNames &names)
{
    graph_print_section(gpc, SECTION_ID_FILTER_INPUTS, "");
    for (unsigned i = 0; i < f->nb_inputs; i++) {
        const TQFilterLink *link = f->inputs[i];
        // A pad that is not connected is passed over, but the index still counts it, so
        // "input_index" stays the real pad number.
        if (!link)
            continue;
        // The media type doubles as the style name of the link, which lets a diagram tell audio
        // from video.
        graph_print_section(gpc, SECTION_ID_FILTER_INPUT, "", tq_get_media_type_string(link->type));
        graph_print_int(gpc, "input_index", i, gpc->opt_flags);
        graph_print_str(gpc, "pad_name", pad_name(f->input_pads, (int)i), gpc->opt_flags);
        graph_print_str(gpc, "source_filter_id", endpoint_id(gpc, names, link->src, "in_"));
        // The link stores a pointer to the source's pad, so its position is worked out first and
        // then used to look up the name.
        graph_print_str(gpc, "source_pad_name",
                        pad_name(link->src->output_pads, pad_index(link->src->output_pads, link->srcpad)),
                        gpc->opt_flags);
        graph_print_str(gpc, "filter_id", filter_id(gpc, f));
        print_link_properties(gpc, link);
        graph_print_end(gpc);
    }
    graph_print_end(gpc);

    graph_print_section(gpc, SECTION_ID_FILTER_OUTPUTS, "");
    for (unsigned i = 0; i < f->nb_outputs; i++) {
        const TQFilterLink *link = f->outputs[i];
        // Unconnected outputs are skipped in the same way, again without shifting the numbers of
        // those that follow.
        if (!link)
            continue;
        graph_print_section(gpc, SECTION_ID_FILTER_OUTPUT, "", tq_get_media_type_string(link->type));
        graph_print_str(gpc, "dest_filter_id", endpoint_id(gpc, names, link->dst, "out_"));
        graph_print_int(gpc, "output_index", i, gpc->opt_flags);
        graph_print_str(gpc, "pad_name", pad_name(f->output_pads, (int)i), gpc->opt_flags);
        graph_print_str(gpc, "dest_pad_name",
                        pad_name(link->dst->input_pads, pad_index(link->dst->input_pads, link->dstpad)),
                        gpc->opt_flags);
        graph_print_str(gpc, "filter_id", filter_id(gpc, f));
        print_link_properties(gpc, link);
        graph_print_end(gpc);
    }
    graph_print_end(gpc);
}

// Writes one node with its links nested inside, so the section has to stay open until
// print_filter_links returns.
static void print_filter(GraphPrintContext *gpc, const TQFilterContext *f, const EndpointNames &names)
{
    graph_print_section(gpc, SECTION_ID_FILTER, filter_id(gpc, f));
    // Without a filter type the type's name, the description and the pad counts are left out, but
    // the node and its links still appear.
    if (f->filter) {
        graph_print_str(gpc, "filter_name", f->filter->name);
        graph_print_str(gpc, "description", f->filter->description, gpc->opt_flags);
        graph_print_int(gpc, "nb_inputs", f->nb_inputs, gpc->opt_flags);
        graph_print_int(gpc, "nb_outputs", f->nb_outputs, gpc->opt_flags);
    }
    if (f->hw_device_ctx) {
        const TQHWDeviceContext *dev = (const TQHWDeviceContext *)f->hw_device_ctx->data;
        graph_print_int(gpc, "has_hw_device_context", 1);
        graph_print_str(gpc, "hw_device_type", tq_hwdevice_get_type_name(dev->type), gpc->opt_flags);
        // The extra frame count is printed only when it is positive, and only for filters that
        // have a hardware device.
        if (f->extra_hw_frames > 0)
            graph_print_int(gpc, "extra_hw_frames", f->extra_hw_frames);
    }
    print_filter_links(gpc, f, names);
    graph_print_end(gpc);
}

// Writes into the graph section that the caller has already opened, and neither opens nor ends it
// here.
static void print_graph_body(GraphPrintContext *gpc, const FilterGraph *fg, const TQFilterGraph *graph)
{
    // For graph 1 in context 3 the title is "Graph 3.1" and the id "Graph_3_1". The context number
    // keeps graphs apart that have the same index.
    const std::string name = "Graph " + std::to_string(gpc->id_prefix_num) + "." + std::to_string(fg->index);
    const std::string id = "Graph_" + std::to_string(gpc->id_prefix_num) + "_" + std::to_string(fg->index);
    graph_print_int(gpc, "graph_index", fg->index);
    graph_print_str(gpc, "name", name);
    graph_print_str(gpc, "id", id);
    graph_print_str(gpc, "description", fg->graph_desc);

    EndpointNames endpoints;
    // These two calls fill endpoints, which the filter loop below uses both to skip filters and to
    // name link ends.
    print_graph_inputs(gpc, fg, &endpoints);
    print_graph_outputs(gpc, fg, &endpoints);
    // Without a configured graph the text ends with the description and the input and output
    // lists.
    if (!graph)
        return;
    graph_print_section(gpc, SECTION_ID_FILTERS, id);
    // In a diagram the subgraph box is the filters section, not the graph section around it, as
    // the flags in the table show. The title, the description and the id are therefore repeated
    // here.
    if (gpc->is_diagram) {
        graph_print_str(gpc, "name", name);
        graph_print_str(gpc, "description", fg->graph_desc);
        graph_print_str(gpc, "id", id);
    }
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const TQFilterContext *f = graph->filters[i];
        // The endpoints get no node of their own in a diagram; the links of their neighbours
        // already lead to the nodes that replace them.
        if (gpc->skip_buffer_filters && endpoints.count(f))
            continue;
        print_filter(gpc, f, endpoints);
    }
    graph_print_end(gpc);
}

// Where graph_print_all puts fg: complex graphs in their order, then the simple graphs of the
// output streams in file and stream order. The lists are complete before any thread starts.
static unsigned document_position(const FilterGraph *fg)
{
    // A complex graph's index is its place in the list, with a negative index taken as 0.
    if (!fg->is_simple)
        return fg->index > 0 ? (unsigned)fg->index : 0;
    // Simple graphs are numbered after the complex ones. With two complex graphs and a first file
    // whose streams 0 and 2 have simple graphs, those get 2 and 3, and the first simple graph of
    // the next file gets 4.
    unsigned position = (unsigned)nb_filtergraphs;
    for (int i = 0; i < nb_output_files; i++) {
        for (int j = 0; j < output_files[i]->nb_streams; j++) {
            const FilterGraph *simple = output_files[i]->streams[j]->simple_filtergraph;
            if (simple == fg)
                return position;
            // Streams without a simple graph take no number, so the positions have no gaps.
            if (simple)
                position++;
        }
    }
    // A graph found on no stream is placed after all those counted.
    return position;
}

// Leaves the finished text in fg->graph_print_text, owned by fg, or null when something failed.
// Nothing is returned, so a null text is the caller's only sign of failure.
void graph_print_filtergraph(FilterGraph *fg, const TQFilterGraph *graph)
{
    // An earlier text is released first, so that a failure below cannot leave an outdated
    // description behind.
    tq_freep(&fg->graph_print_text);
    TQBPrint target;
    GraphPrintContext *gpc = nullptr;
    int ret = graph_print_context_init(&gpc, &target);
    if (ret < 0) {
        // Passing null throws the contents away and just releases the buffer, which init has set
        // up even though it failed.
        tq_bprint_finalize(&target, nullptr);
        return;
    }
    // The body is written at the depth it has in the whole document, so every formatter
    // indents and separates it as it will stand there; what the outer sections wrote goes.
    tqtext_begin_section(gpc->tctx, nullptr, SECTION_ID_ROOT);
    // Root is level 0 and this section level 1, which is why the counters below are addressed with
    // index 1.
    tqtext_begin_section(gpc->tctx, nullptr, SECTION_ID_FILTERGRAPHS);
    // Formats that number elements in their keys (flat, ini) must see the place the graph
    // takes among the document's graphs, or every graph would be element 0.
    const unsigned position = document_position(fg);
    // Both the overall counter and the one for this section type are set, after level 1 has opened
    // and before the graph section starts. The third graph of the document thus has position 2
    // although it is the first one written here.
    gpc->tctx->nb_item[1] = position;
    gpc->tctx->nb_item_type[1][SECTION_ID_FILTERGRAPH] = position;
    tqtext_begin_section(gpc->tctx, nullptr, SECTION_ID_FILTERGRAPH);
    // Has to come after the last of the three openings and before the body; any earlier and an
    // opening would remain in the text, any later and fields of the graph would be lost.
    tq_bprint_clear(&target);

    print_graph_body(gpc, fg, graph);
    // In a diagram the first call ends the graph section and the second the section around it,
    // while root stays open. For other formats no end is written for any of the three here.
    if (gpc->is_diagram) {
        graph_print_end(gpc);
        graph_print_end(gpc);
    }
    // The writer works on target, so the context is closed before the buffer is finalised. If
    // closing fails, the text may be incomplete and is dropped instead of stored.
    ret = graph_print_context_free(&gpc);
    if (ret >= 0)
        ret = tq_bprint_finalize(&target, &fg->graph_print_text);
    else
        tq_bprint_finalize(&target, nullptr);
    // Reports an error from closing the context as well as one from taking the text out of the
    // buffer.
    if (ret < 0)
        tq_log(fg, LOG_LEVEL_ERROR, "Describing the filter graph failed: %s\n", err_text(ret).buf);
}
