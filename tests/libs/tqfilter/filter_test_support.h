// Helpers shared by the filter tests: frames with known content and graph plumbing.
#pragma once

#include <string>
#include <vector>

#include "tqfilter/buffersink.h"
#include "tqfilter/buffersrc.h"
#include "tqfilter/tqfilter.h"

// A yuv420p frame of w x h whose luma is `luma` everywhere, with the given pts.
TQFrame *make_video_frame(int w, int h, int64_t pts, int luma = 16);
// A mono or multi-channel s16 frame of n samples, sample i of channel c = value(i, c).
TQFrame *make_s16_frame(int n, int channels, int64_t pts, int (*value)(int64_t i, int c), int64_t first_index = 0);

// Everything a sink delivers until EOF (or until EAGAIN when stop_on_again).
struct Delivered {
    std::vector<int64_t> pts;
    std::vector<int> nb_samples;
    std::vector<TQFrame *> frames;  // owned; freed by clear()
    int end = 0;                    // the last answer of the sink
    void clear();
    ~Delivered() { clear(); }
};
void drain_sink(TQFilterContext *sink, Delivered *out, bool keep_frames = false, int flags = 0);

// Captures every log line at or below `level` while alive.
struct LogCapture {
    explicit LogCapture(int level = 32);
    ~LogCapture();
    std::string text() const;
};
