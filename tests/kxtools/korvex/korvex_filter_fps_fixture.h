// Helpers of the frame-rate and subtitle-canvas tests: a log recorder and frame makers.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tqutil/frame.h"
#include "tqutil/log.h"

// Records every message up to the debug level while alive.
class FpsLog {
public:
    struct Line {
        int level;
        std::string text;
    };
    // The logger's own lock is taken outside ours: the callback nests them the other way.
    FpsLog()
    {
        {
            std::lock_guard<std::mutex> hold(lock());
            lines().clear();
        }
        tq_log_set_callback(callback);
    }
    ~FpsLog() { tq_log_set_callback(tq_log_default_callback); }
    FpsLog(const FpsLog &) = delete;
    FpsLog &operator=(const FpsLog &) = delete;

    // Lines containing `part`, optionally only those at `level`.
    int count(const std::string &part, int level = -1)
    {
        std::lock_guard<std::mutex> hold(lock());
        int n = 0;
        for (const Line &l : lines())
            if (l.text.find(part) != std::string::npos && (level < 0 || l.level == level))
                n++;
        return n;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> hold(lock());
        std::string s;
        for (const Line &l : lines())
            s += l.text;
        return s;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock());
        lines().clear();
    }

private:
    static std::vector<Line> &lines()
    {
        static std::vector<Line> v;
        return v;
    }
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static void callback(void *, int level, const char *fmt, va_list vl)
    {
        if (level > LOG_LEVEL_DEBUG)
            return;
        char buf[512];
        vsnprintf(buf, sizeof(buf), fmt, vl);
        std::lock_guard<std::mutex> hold(lock());
        lines().push_back({level, buf});
    }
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
