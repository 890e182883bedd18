// Helpers of the converting-filter tests: registration, a graph with several sources and
// one sink, and pixel access.
#pragma once

#include <string>
#include <vector>

#include "filter_test_support.h"

// Makes the converting filters known by name (a no-op once the registry lists them).
void register_convert_filters();

struct ChainGraph {
    TQFilterGraph *g = nullptr;
    std::vector<TQFilterContext *> srcs;
    TQFilterContext *sink = nullptr;
    std::string tqs_opts, tqr_opts;  // the graph's options for its automatic converters
    std::string threads;             // the graph's "threads" option, when not empty
    // src_args: one "buffer"/"abuffer" argument text per source, named in0, in1, ...;
    // desc links [in0].. to [out].
    int build(const std::vector<std::string> &src_args, const char *desc, bool audio = false);
    // Pushes f (kept by the caller) into source i.
    int push(int i, const TQFrame *f);
    int close_all(int64_t pts);
    ~ChainGraph();
};

// A frame of any pixel format, zeroed, with buffers.
TQFrame *alloc_video(int fmt, int w, int h, int64_t pts = 0);
// Component c of pixel (x, y) in component coordinates, 8- or 16-bit.
int pix(const TQFrame *f, int c, int x, int y);
void set_pix(TQFrame *f, int c, int x, int y, int v);

// A gray8 frame whose pixel (x, y) is 10 * y + x + 1.
TQFrame *numbered_gray(int w, int h, int64_t pts = 0);
// Runs one frame through "[in0]desc[out]" from a source of the frame's format and size;
// returns the single output frame (caller frees) or null.
TQFrame *run_one(const TQFrame *in, const char *desc);
