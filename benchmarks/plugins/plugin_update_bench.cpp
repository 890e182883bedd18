// Update of one 1920×1080 frame by each effect, loaded as a host loads it.
//   cmake -DKX_BUILD_BENCHMARKS=ON ... && build/.../bin/bench_plugins
// With KX_COMPARE_PLUGIN_DIR set, every case runs a second time with the plug-ins of that
// folder (another build), under the name "other/..."; add
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N to pair the runs
// on a busy machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
void run_effect(benchmark::State &state, std::string dir, const char *plugin, std::vector<Setting> settings)
{
    F0rPlugin p;
    std::string error;
    if (!f0r_plugin_open(&p, dir + "/" + plugin + ".so", &error)) {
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

struct Case {
    const char *name;
    const char *plugin;
    std::vector<Setting> settings;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> list = {
        // Whirl 1.0 and Pinch 1.0 with radius 1: most of the frame lies inside the circle.
        {"vortexwarp0r_whirl_pinch", "vortexwarp0r", {{0, 1.0}, {1, 1.0}, {2, 1.0}}},
        // A gentler whirl (72 degrees) inside the default circle (radius half the frame height).
        {"vortexwarp0r_gentle", "vortexwarp0r", {{0, 0.55}, {1, 0.6}}},
        {"timestrip0r_scan_vertical", "timestrip0r", {}},
        {"timestrip0r_scan_horizontal", "timestrip0r", {{2, 0.0}}},
        {"timestrip0r_stargate", "timestrip0r", {{0, 1.0}}},
        {"timestrip0r_stargate_horizontal", "timestrip0r", {{0, 1.0}, {2, 0.0}}},
        {"chromalag0r_smooth", "chromalag0r", {{0, 0.5}}},
        {"chromalag0r_simple", "chromalag0r", {{1, 1.0}}},
    };
    return list;
}

void register_cases(const std::string &prefix, const std::string &dir)
{
    for (const Case &c : cases())
        benchmark::RegisterBenchmark((prefix + c.name).c_str(), run_effect, dir, c.plugin, c.settings);
}

// The yardstick: copying one frame.
void memcpy_frame(benchmark::State &state)
{
    const std::vector<uint32_t> in = test_frame(0);
    std::vector<uint32_t> out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("memcpy_frame", memcpy_frame);
    register_cases("", KX_PLUGIN_DIR);
    if (const char *other = getenv("KX_COMPARE_PLUGIN_DIR"))
        register_cases("other/", other);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
