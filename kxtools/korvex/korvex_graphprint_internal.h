// Shared by the two halves of the processing-graph description: the context, the section
// ids and the helpers that make ids and write entries.
#pragma once

#include <string>

#include "korvex/korvex_graphprint.h"
#include "textformat/tqtextformat.h"
#include "textformat/tqtextwriters.h"

enum GraphSection {
    SECTION_ID_ROOT,
    SECTION_ID_FILTERGRAPHS,
    SECTION_ID_FILTERGRAPH,
    SECTION_ID_GRAPH_INPUTS,
    SECTION_ID_GRAPH_INPUT,
    SECTION_ID_GRAPH_OUTPUTS,
    SECTION_ID_GRAPH_OUTPUT,
    SECTION_ID_FILTERS,
    SECTION_ID_FILTER,
    SECTION_ID_FILTER_INPUTS,
    SECTION_ID_FILTER_INPUT,
    SECTION_ID_FILTER_OUTPUTS,
    SECTION_ID_FILTER_OUTPUT,
    SECTION_ID_HWFRAMESCONTEXT,
    SECTION_ID_INPUTFILES,
    SECTION_ID_INPUTFILE,
    SECTION_ID_INPUTSTREAMS,
    SECTION_ID_INPUTSTREAM,
    SECTION_ID_OUTPUTFILES,
    SECTION_ID_OUTPUTFILE,
    SECTION_ID_OUTPUTSTREAMS,
    SECTION_ID_OUTPUTSTREAM,
    SECTION_ID_STREAMLINKS,
    SECTION_ID_STREAMLINK,
    SECTION_ID_DECODERS,
    SECTION_ID_DECODER,
    SECTION_ID_ENCODERS,
    SECTION_ID_ENCODER,
    SECTION_ID_NB,
};

struct GraphPrintContext {
    TQTextContext *tctx;
    TQTextWriterContext *wctx;
    TQTextDiagramConfig diagram_config;
    int id_prefix_num;        // this context's print index
    int is_diagram;
    int opt_flags;            // flags of detail entries: optional in diagram mode
    int skip_buffer_filters;  // diagram mode: buffer sources and sinks are not drawn
};

// "G<print index>_" (with prefix) and the name with every character that is not an ASCII
// letter or digit made "_".
std::string graph_print_id(const GraphPrintContext *gpc, const std::string &name, bool prefix = true);

// Begins a section whose begin data carries id, style class and shape.
void graph_print_section(GraphPrintContext *gpc, int section_id, const std::string &id, const char *style = nullptr,
                         int shape = 0);
inline void graph_print_end(GraphPrintContext *gpc) { tqtext_end_section(gpc->tctx); }

// Entries; a null text leaves the entry out, as do absent names from the libraries.
void graph_print_str(GraphPrintContext *gpc, const char *key, const char *value, int flags = 0);
inline void graph_print_str(GraphPrintContext *gpc, const char *key, const std::string &value, int flags = 0)
{
    graph_print_str(gpc, key, value.c_str(), flags);
}
void graph_print_int(GraphPrintContext *gpc, const char *key, int64_t value, int flags = 0);
