// Update of one 1920×1080 frame by each effect, loaded as a host loads it.
//   cmake -DKX_BUILD_BENCHMARKS=ON ... && build/.../bin/bench_plugins
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "f0r_loader.h"

namespace {

constexpr unsigned kWidth = 1920, kHeight = 1080;

struct Setting {
    int index;
    double value;
};

std::vector<uint32_t> test_frame(unsigned k)
{
    std::vector<uint32_t> frame(size_t(kWidth) * kHeight);
    for (unsigned y = 0; y < kHeight; y++)
        for (unsigned x = 0; x < kWidth; x++)
            frame[size_t(y) * kWidth + x] = 0xFF000000u | ((x + k) & 255) | (y & 255) << 8 | ((x ^ y) & 255) << 16;
    return frame;
}

// Runs `plugin` with `settings` over two alternating frames whose time keeps increasing, so
// time-dependent effects do their full per-frame work.
void run_effect(benchmark::State &state, const char *plugin, std::vector<Setting> settings)
{
    F0rPlugin p;
    std::string error;
    if (!f0r_plugin_open(&p, std::string(KX_PLUGIN_DIR) + "/" + plugin + ".so", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    p.init();
    f0r_instance_t inst = p.construct(kWidth, kHeight);
    for (Setting s : settings)
        p.set_param_value(inst, &s.value, s.index);
    const std::vector<uint32_t> frames[2] = {test_frame(0), test_frame(7)};
    std::vector<uint32_t> out(frames[0].size());
    double time = 0;
    for (auto _ : state) {
        p.update(inst, time, frames[int(time) & 1].data(), out.data());
        time += 1;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
    p.destruct(inst);
    p.deinit();
    f0r_plugin_close(&p);
}

} // namespace

// Whirl 1.0 and Pinch 1.0 with radius 1: most of the frame lies inside the circle.
BENCHMARK_CAPTURE(run_effect, vortexwarp0r_whirl_pinch, "vortexwarp0r", {{0, 1.0}, {1, 1.0}, {2, 1.0}});
// A gentler whirl (72 degrees) inside the default circle (radius half the frame height).
BENCHMARK_CAPTURE(run_effect, vortexwarp0r_gentle, "vortexwarp0r", {{0, 0.55}, {1, 0.6}});
BENCHMARK_CAPTURE(run_effect, timestrip0r_scan_vertical, "timestrip0r", {});
BENCHMARK_CAPTURE(run_effect, timestrip0r_scan_horizontal, "timestrip0r", {{2, 0.0}});
BENCHMARK_CAPTURE(run_effect, timestrip0r_stargate, "timestrip0r", {{0, 1.0}});
BENCHMARK_CAPTURE(run_effect, chromalag0r_smooth, "chromalag0r", {{0, 0.5}});
BENCHMARK_CAPTURE(run_effect, chromalag0r_simple, "chromalag0r", {{1, 1.0}});

BENCHMARK_MAIN();
