// What the command-line driver needs from the units that open files, graphs and devices:
// their entry points (the input records are the input unit's).
#pragma once

#include <cstdint>

#include "korvex_input.h"
#include "korvex_sched.h"

struct FileOptions;
struct FilterGraph;
struct HwDeviceEntry;
struct OutputFilterOptions;
struct TQClass;
struct TQFormatContext;
struct TQStream;

// Opens one input (its InputFile joins input_files; declared with the input records), one
// output (output_files) or one loopback decoder (standalone_decoders). 0 or a negative
// error.
int of_open(const FileOptions *o, const char *filename, Scheduler *sch);
int dec_create(const FileOptions *o, const char *arg, Scheduler *sch);

// Creates a filter graph from *graph_desc, which it takes over (*graph_desc becomes null)
// whatever the result. With pfg null the graph joins the complex graphs.
int filtergraph_create(FilterGraph **pfg, char **graph_desc, Scheduler *sch, const OutputFilterOptions *opts);
// Binds the inputs and outputs of every complex graph once all files exist.
int filtergraphs_bind_all(void);

// The hardware device registry.
int hwdev_create_from_spec(const char *spec, HwDeviceEntry **dev);
HwDeviceEntry *hwdev_find_by_name(const char *name);
