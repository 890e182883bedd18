// What the command-line driver needs from the units that open files, graphs and devices:
// their entry points (the input records are the input unit's, the graphs' korvex_filter.h,
// the device registry korvex_hwdev.h).
#pragma once

#include <cstdint>

#include "korvex/korvex_filter.h"
#include "korvex/korvex_hwdev.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_sched.h"

struct FileOptions;
struct FilterGraph;
struct OutputFilterOptions;
struct TQClass;
struct TQFormatContext;
struct TQStream;

// Opens one input (its InputFile joins input_files; declared with the input records), one
// output (output_files) or one loopback decoder (standalone_decoders). 0 or a negative
// error.
int of_open(const FileOptions *o, const char *filename, Scheduler *sch);
int dec_create(const FileOptions *o, const char *arg, Scheduler *sch);

