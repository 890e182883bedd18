// The progress report (the console status line and the -progress key=value blocks), the
// -benchmark_all checkpoints, the "Stream mapping:" listing, and the few values they read
// from the records of other units.
#pragma once

#include <cstdint>

struct OutputFile;
struct TQBPrint;

// With -benchmark_all: logs the user, system and real time since the calling thread's
// previous checkpoint (when fmt is given) and starts a new interval. Each thread keeps its
// own interval, so a decoder and an encoder measuring at once do not cut each other's.
void benchmark_checkpoint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// What one report is made of.
struct ProgressReportInput {
    int is_last;
    int64_t elapsed_us;    // since the timer start
    int64_t pts;           // transcoding timestamp (microseconds), NO_TIMESTAMP when none
    int64_t total_size;    // bytes of the first output, -1 when unknown
    OutputFile *const *files;
    int nb_files;
};

// Appends the console line (without its end character) to console and the progress block
// (without its "progress=" line) to progress.
void progress_report_compose(const ProgressReportInput *in, TQBPrint *console, TQBPrint *progress);

// Forgets the timing of earlier reports, as at process start (for tests).
void progress_report_reset(void);

// The lines after "Stream mapping:" for the process-wide inputs, complex graphs and
// outputs, appended to buf.
void stream_mapping_compose(TQBPrint *buf);
