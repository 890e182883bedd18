// Throughput of the scaler and the resampler on full-HD pictures and stereo audio, next to
// a plain memory copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <string>

#include "tqfilter/buffersink.h"
#include "tqfilter/buffersrc.h"
#include "tqfilter/tqfilter.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/frame.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// The caller owns the frame and must release it with tq_frame_free. Format and size are set before
// tq_frame_get_buffer, which lays out the planes from them.
TQFrame *picture(int fmt, int w, int h)
{
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    f->width = w;
    f->height = h;
    tq_frame_get_buffer(f, 0);
    // A format may use fewer than four buffers, so empty slots are skipped. The pattern varies
    // along a buffer and between buffers: byte 10 of buffer 1 is 10 * 31 + 7 = 317, stored as 61.
    for (int p = 0; p < 4; p++)
        if (f->buf[p])
            for (size_t i = 0; i < f->buf[p]->size; i++)
                f->buf[p]->data[i] = (uint8_t)(i * 31 + p * 7);
    return f;
}

// The context and both pictures are made before the timed loop, so an iteration measures one
// conversion of all 1080 source rows.
void run_scale(benchmark::State &state, int src_fmt, int dst_fmt, int dw, int dh, int flags)
{
    TQFrame *src = picture(src_fmt, 1920, 1080), *dst = picture(dst_fmt, dw, dh);
    TQSContext *c = tqs_getContext(1920, 1080, src_fmt, dw, dh, dst_fmt, flags, nullptr, nullptr, nullptr);
    if (!c) {
        state.SkipWithError("no context");
        return;
    }
    for (auto _ : state) {
        int rows = tqs_scale(c, src->data, src->linesize, 0, 1080, dst->data, dst->linesize);
        // Together these keep the compiler from treating the result or the writes to dst as
        // unused.
        benchmark::DoNotOptimize(rows);
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    // Counts destination bytes with alignment 1, so without row padding: 1280x720 YUV420P gives
    // 1280 * 720 * 3 / 2 = 1382400 per iteration.
    state.SetBytesProcessed(state.iterations() * (int64_t)tq_image_get_buffer_size(dst_fmt, dw, dh, 1));
    tqs_free_context(&c);
    tq_frame_free(&src);
    tq_frame_free(&dst);
}

void BM_Yuv420pToRgb24Bilinear1080p(benchmark::State &state)
{
    run_scale(state, TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_RGB24, 1920, 1080, TQS_BILINEAR);
}

// Source and destination share one pixel format, so this case measures resizing, by a factor of
// 1.5 each way, without a colour conversion.
void BM_Yuv420p1080pTo720pBicubic(benchmark::State &state)
{
    run_scale(state, TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV420P, 1280, 720, TQS_BICUBIC);
}

// 1080p -> 720p bicubic through a filter graph whose "threads" option is the argument: the
// scale filter converts bands of rows on the graph's threads.
void BM_ScaleFilter1080pTo720pBicubicThreads(benchmark::State &state)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *src = nullptr, *sink = nullptr;
    std::string threads = std::to_string(state.range(0));
    TQFilterInOut *outputs = tqfilter_inout_alloc(), *inputs = tqfilter_inout_alloc();
    // From here each step runs only while ret is not negative, so the first failure is kept and
    // reported once, after the setup.
    int ret = tq_opt_set(g, "threads", threads.c_str(), 0);
    if (ret >= 0)
        ret = tqfilter_graph_create_filter(&src, tqfilter_get_by_name("buffer"), "in",
                                           "video_size=1920x1080:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1",
                                           nullptr, g);
    if (ret >= 0)
        ret = tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g);
    if (ret >= 0) {
        // The ends look swapped because they are named from outside the parsed text: the source's
        // output feeds the text's input, and the text's output feeds the sink.
        outputs->name = tq_strdup("in");
        outputs->filter_ctx = src;
        inputs->name = tq_strdup("out");
        inputs->filter_ctx = sink;
        ret = tqfilter_graph_parse_ptr(g, "scale=1280:720:flags=bicubic", &inputs, &outputs, nullptr);
    }
    tqfilter_inout_free(&inputs);
    tqfilter_inout_free(&outputs);
    if (ret >= 0)
        ret = tqfilter_graph_config(g, nullptr);
    // Allocated even when the setup failed, so the releases at the end fit both paths.
    TQFrame *in = picture(TQ_PIX_FMT_YUV420P, 1920, 1080), *out = tq_frame_alloc();
    if (ret < 0) {
        state.SkipWithError("no graph");
    } else {
        int64_t pts = 0;
        for (auto _ : state) {
            // Timestamps rise by one tick of the 1/25 time base per frame.
            in->pts = pts++;
            // KEEP_REF leaves the caller's reference in place, so the same picture can be sent
            // again in the next iteration.
            if (tq_buffersrc_add_frame_flags(src, in, TQ_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
                tq_buffersink_get_frame(sink, out) < 0) {
                state.SkipWithError("filtering failed");
                // After SkipWithError a range-for benchmark loop has to be left by hand.
                break;
            }
            // Gives the received picture back before out is filled again.
            tq_frame_unref(out);
        }
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    tq_frame_free(&out);
    tq_frame_free(&in);
    tqfilter_graph_free(&g);
}

// The bytes the same-size conversion writes, copied plainly: the bandwidth yardstick.
void BM_MemcpyRgb24Frame1080p(benchmark::State &state)
{
    size_t n = (size_t)1920 * 1080 * 3;
    // Both vectors are written here, so their memory is already touched when timing starts.
    std::vector<uint8_t> a(n, 1), b(n);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(state.iterations() * (int64_t)n);
}

void BM_Resample48kFloatStereoTo44k1S16(benchmark::State &state)
{
    TQChannelLayout stereo = {};
    tq_channel_layout_default(&stereo, 2);
    TQRContext *s = nullptr;
    // The output side comes first: S16 at 44100 Hz, then float at 48000 Hz.
    if (tqr_alloc_set_opts2(&s, &stereo, TQ_SAMPLE_FMT_S16, 44100, &stereo, TQ_SAMPLE_FMT_FLT, 48000, 0, nullptr) < 0 ||
        tqr_init(s) < 0) {
        state.SkipWithError("no resampler");
        return;
    }
    // Samples per channel, a tenth of a second at 48000 Hz. They become about 4800 * 44100 / 48000
    // = 4410, so an output of the same length has room.
    const int n = 4800;
    std::vector<float> in(n * 2);
    // Values run from -1000 / 1200 to 999 / 1200, inside full scale. For i = 10 the sample is (370
    // - 1000) / 1200 = -0.525.
    for (int i = 0; i < n * 2; i++)
        in[i] = (float)((i * 37 % 2000) - 1000) / 1200.0f;
    std::vector<int16_t> out(n * 2);
    // Interleaved stereo is a single plane, so one pointer per side is enough.
    const uint8_t *ip[1] = {(const uint8_t *)in.data()};
    uint8_t *op[1] = {(uint8_t *)out.data()};
    for (auto _ : state) {
        int got = tqr_convert(s, op, n, ip, n);
        benchmark::DoNotOptimize(got);
    }
    // Counts input samples per channel, not output samples.
    state.counters["samples_per_s"] = benchmark::Counter((double)state.iterations() * n, benchmark::Counter::kIsRate);
    tqr_free(&s);
    tq_channel_layout_uninit(&stereo);
}

} // namespace

BENCHMARK(BM_Yuv420pToRgb24Bilinear1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420p1080pTo720pBicubic)->Unit(benchmark::kMillisecond);
// Uses wall-clock time, because work done on the graph's other threads would not show in the main
// thread's CPU time.
BENCHMARK(BM_ScaleFilter1080pTo720pBicubicThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyRgb24Frame1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample48kFloatStereoTo44k1S16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
