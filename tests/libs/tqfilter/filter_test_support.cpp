/*
 * Makes frames with predictable content, collects what a sink delivers and records log output. The
 * frame makers return null when no buffer can be had, and otherwise the caller owns the frame. Log
 * capture works through file-wide state shared by all LogCapture objects, so only one should be
 * alive at a time.
 */
#include "filter_test_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

TQFrame *make_video_frame(int w, int h, int64_t pts, int luma)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    if (tq_frame_get_buffer(f, 0) < 0) {
        tq_frame_free(&f);
        return nullptr;
    }
    // Filled row by row because linesize may be larger than w.
    for (int y = 0; y < h; y++)
        memset(f->data[0] + y * f->linesize[0], luma, w);
    // 128 is neutral chroma. Chroma sizes round up, so a width of 5 has 3 chroma samples.
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < (h + 1) / 2; y++)
            memset(f->data[p] + y * f->linesize[p], 128, (w + 1) / 2);
    f->pts = pts;
    f->duration = 1;
    return f;
}

TQFrame *make_s16_frame(int n, int channels, int64_t pts, int (*value)(int64_t i, int c), int64_t first_index)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_SAMPLE_FMT_S16;
    f->nb_samples = n;
    tq_channel_layout_default(&f->ch_layout, channels);
    // Left at 0 for the caller to set where the rate matters.
    f->sample_rate = 0;
    if (tq_frame_get_buffer(f, 0) < 0) {
        tq_frame_free(&f);
        return nullptr;
    }
    auto *d = reinterpret_cast<int16_t *>(f->data[0]);
    for (int i = 0; i < n; i++)
        for (int c = 0; c < channels; c++)
            d[i * channels + c] = (int16_t)value(first_index + i, c);
    f->pts = pts;
    return f;
}

void Delivered::clear()
{
    for (TQFrame *&f : frames)
        tq_frame_free(&f);
    frames.clear();
    pts.clear();
    nb_samples.clear();
}

void drain_sink(TQFilterContext *sink, Delivered *out, bool keep_frames, int flags)
{
    // A new frame each round, since a kept one passes to out. The bound turns a sink that never
    // stops into ELOOP instead of a hang.
    for (int guard = 0; guard < 100000; guard++) {
        TQFrame *f = tq_frame_alloc();
        int ret = tq_buffersink_get_frame_flags(sink, f, flags);
        if (ret < 0) {
            tq_frame_free(&f);
            out->end = ret;
            return;
        }
        out->pts.push_back(f->pts);
        out->nb_samples.push_back(f->nb_samples);
        if (keep_frames)
            out->frames.push_back(f);
        else
            tq_frame_free(&f);
    }
    out->end = TQERROR(ELOOP);
}

static std::mutex capture_lock;
static std::string captured;
static int capture_level;

static void capture_callback(void *, int level, const char *fmt, va_list vl)
{
    // Higher levels are less severe, so these lines are too detailed for this capture.
    if (level > capture_level)
        return;
    std::string line(1024, '\0');
    int n = vsnprintf(line.data(), line.size(), fmt, vl);
    // vsnprintf returns the untruncated length, so a 3000-character message is cut to the 1023
    // that fit; an error gives an empty line.
    line.resize(n < 0 ? 0 : std::min<size_t>((size_t)n, line.size() - 1));
    std::lock_guard<std::mutex> g(capture_lock);
    captured += line;
}

LogCapture::LogCapture(int level)
{
    std::lock_guard<std::mutex> g(capture_lock);
    // Text from an earlier capture is dropped here, not in the destructor.
    captured.clear();
    capture_level = level;
    tq_log_set_callback(capture_callback);
}

// Installs the library's default callback, not whichever one was set before.
LogCapture::~LogCapture() { tq_log_set_callback(tq_log_default_callback); }

std::string LogCapture::text() const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return captured;
}
