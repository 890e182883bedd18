// Whirl/pinch: identity settings, known sample positions and alpha-weighted sampling.
#include <random>

#include "plugin_harness.h"

namespace {

enum { WHIRL, PINCH, RADIUS, CENTER_X, CENTER_Y };

const F0rPlugin &vortexwarp()
{
    return loaded_plugin("vortexwarp0r");
}

// 21 × 20 with Radius 0.5 gives R = 10; Center X 0.5 and Center Y 0 put the centre at (10, 0),
// so pixel (15, 0) lies at d = 0.5, where the whirl weight (1 − d)² is 0.25.
constexpr unsigned kW = 21, kH = 20;

Frame gradient()
{
    return make_frame(kW, kH, [](unsigned x, unsigned y) { return Bytes{uint8_t(8 * x), uint8_t(8 * y), 0, 255}; });
}

TEST(Vortexwarp, NeutralSettingsCopyTheFrameExactly)
{
    std::mt19937 rng(7);
    const Frame in = make_frame(7, 5, [&](unsigned, unsigned) {
        return Bytes{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    });
    const std::vector<std::vector<Setting>> neutral = {
        {},                                          // all 0.5: radius set, but no whirl and no pinch
        {{WHIRL, 1.0}, {PINCH, 0.0}, {RADIUS, 0.0}}, // radius 0
        {{WHIRL, 1.0}, {RADIUS, 0.09}},              // R = 0.45 px, below half a pixel
        {{WHIRL, 0.5 + 1e-14}, {PINCH, 0.5 - 1e-14}}, // |W|, |P| below 1e-12
    };
    for (size_t i = 0; i < neutral.size(); i++) {
        Instance inst(vortexwarp(), 7, 5, neutral[i]);
        EXPECT_EQ(inst.run(0, in), in) << "row " << i;
        EXPECT_EQ(inst.run_in_place(0, in), in) << "row " << i;
    }
}

TEST(Vortexwarp, SamplesFromTheWhirledAndPinchedPosition)
{
    struct Row {
        double whirl, pinch;
        Bytes want; // pixel (15, 0) of the gradient: byte0 = 8 × source x, byte1 = 8 × source y
        const char *why;
    };
    const Row rows[] = {
        {1.0, 0.5, {40, 0, 0, 255}, "W = 4π turns by π: samples (5, 0)"},
        {0.75, 0.5, {80, 40, 0, 255}, "W = 2π turns by π/2: samples (10, 5)"},
        {0.25, 0.5, {80, 0, 0, 255}, "W = -2π turns by -π/2: (10, -5) clamps to the top row"},
        {0.5, 1.0, {130, 0, 0, 255}, "P = +1: r = 0.625, samples x = 16.25 (farther out)"},
        {0.5, 0.0, {110, 0, 0, 255}, "P = -1: r = 0.375, samples x = 13.75 (closer in)"},
    };
    const Frame in = gradient();
    for (const Row &r : rows) {
        Instance inst(vortexwarp(), kW, kH, {{WHIRL, r.whirl}, {PINCH, r.pinch}, {CENTER_Y, 0.0}});
        const Frame out = inst.run(0, in);
        EXPECT_EQ(out.bytes(15, 0), r.want) << r.why;
        // The centre (d = 0) and everything at d ≥ 1 stay as they were.
        for (auto [x, y] : {std::pair{10u, 0u}, {0u, 0u}, {20u, 0u}, {10u, 10u}, {20u, 19u}})
            EXPECT_EQ(out.at(x, y), in.at(x, y)) << r.why << " at " << x << "," << y;
    }
}

TEST(Vortexwarp, WeightsColourByAlpha)
{
    struct Row {
        const char *what;
        Bytes left, right; // columns x <= 16 and x >= 17
        Bytes want;        // pixel (15, 0) sampling x = 16.25
    };
    const Row rows[] = {
        // Interpolating colour without weights would lend the transparent green 25%: byte1 = 64.
        {"opaque red beside transparent green", {255, 0, 0, 255}, {0, 255, 0, 0}, {255, 0, 0, 191}},
        {"transparent red beside opaque green", {255, 0, 0, 0}, {0, 255, 0, 255}, {0, 255, 0, 64}},
        {"all transparent", {255, 10, 20, 0}, {0, 255, 30, 0}, {0, 0, 0, 0}},
        {"equal alphas blend plainly", {200, 0, 0, 128}, {0, 200, 0, 128}, {150, 50, 0, 128}},
    };
    for (const Row &r : rows) {
        const Frame in = make_frame(kW, kH, [&](unsigned x, unsigned) { return x <= 16 ? r.left : r.right; });
        Instance inst(vortexwarp(), kW, kH, {{PINCH, 1.0}, {CENTER_Y, 0.0}});
        EXPECT_EQ(inst.run(0, in).bytes(15, 0), r.want) << r.what;
        EXPECT_EQ(inst.run_in_place(0, in).bytes(15, 0), r.want) << r.what;
    }
}

TEST(Vortexwarp, IgnoresTime)
{
    const Frame in = gradient();
    Instance inst(vortexwarp(), kW, kH, {{WHIRL, 0.9}, {PINCH, 0.3}});
    const Frame first = inst.run(0, in);
    EXPECT_FALSE(first == in);
    EXPECT_EQ(inst.run(5.0, in), first);
    EXPECT_EQ(inst.run(-1.0, in), first);
}

} // namespace
