// Helpers of the frame-rate and subtitle-canvas tests: a log recorder and frame makers.
#pragma once

#include <string>

#include "korvex_test_support.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"

// Records every message up to the debug level while alive.
class FpsLog : public ScopedLogRecorder {
public:
    FpsLog() : ScopedLogRecorder(LOG_LEVEL_DEBUG) {}
    std::string all() const { return text(); }
};

// A data-less frame with the given timing; the caller frees it.
inline TQFrame *fps_timed_frame(int64_t pts, int64_t duration, TQRational tb, int key = 0)
{
    TQFrame *f = tq_frame_alloc();
    f->pts = pts;
    f->duration = duration;
    f->time_base = tb;
    if (key)
        f->flags |= TQ_FRAME_FLAG_KEY;
    return f;
}
