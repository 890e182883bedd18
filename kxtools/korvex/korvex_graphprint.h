// The processing-graph description (-print_graphs, -print_graphs_file, -print_graphs_format):
// every filter graph, input, decoder, encoder, output and direct stream link of the run as
// one structured text document.
//
// Each filter graph thread renders the body of its own graph when it ends
// (graph_print_filtergraph); the main thread stitches the bodies into the whole document
// once every thread has ended (graph_print_all).
#pragma once

#include <string>

#include "tqutil/bprint.h"

struct FilterGraph;
struct GraphPrintContext;
struct InputFile;
struct OutputFile;
struct TQFilterGraph;

// Opens a description context writing into `buffer` (initialised here, unlimited; the caller
// finalizes it), in the format of -print_graphs_format (json when unset). 0, or EINVAL for an
// unknown format, ENOMEM, or the error of a diagram resource that cannot be had (logged).
int graph_print_context_init(GraphPrintContext **pgpc, TQBPrint *buffer);
// Closes the text context and its writer; *pgpc becomes null. The first error of closing.
int graph_print_context_free(GraphPrintContext **pgpc);

// Renders the body of fg's graph section (with its configured graph, or null when it was
// never configured) into fg->graph_print_text, replacing what was there.
void graph_print_filtergraph(FilterGraph *fg, const TQFilterGraph *graph);

// Writes the whole document to -print_graphs_file ("-": standard output) and, with
// -print_graphs, to the log at info level; releases the bodies and the resource cache.
// 0 or the first error.
int graph_print_all(FilterGraph **fgs, int nb_fgs, InputFile **ifs, int nb_ifs, OutputFile **ofs, int nb_ofs);

// The extension of a URL's file name (without the dot), or "" when it has none.
std::string graph_print_file_extension(const char *url);
