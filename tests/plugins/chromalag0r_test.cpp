// Delayed colour split: which frame each channel comes from, in both modes, over sequences.
#include <cmath>

#include "plugin_harness.h"

namespace {

enum { DELAY, SIMPLE };

const F0rPlugin &chromalag()
{
    return loaded_plugin("chromalag0r");
}

constexpr unsigned kW = 3, kH = 2;

// Frame k: R = 10k + 1, G = 10k + 2, B = 10k + 3, A = 100 + k (plus the pixel's index in R, so
// that a channel taken from the right frame but the wrong pixel shows too).
Frame numbered(unsigned k)
{
    return make_frame(kW, kH, [&](unsigned x, unsigned y) {
        return Bytes{uint8_t(10 * k + 1 + 30 * (y * kW + x)), uint8_t(10 * k + 2), uint8_t(10 * k + 3),
                     uint8_t(100 + k)};
    });
}

// The expected picture: red of frame r, green of frame g, blue of frame b, alpha of frame a.
Frame mixed(unsigned r, unsigned g, unsigned b, unsigned a)
{
    const Frame fr = numbered(r), fg = numbered(g), fb = numbered(b), fa = numbered(a);
    return make_frame(kW, kH, [&](unsigned x, unsigned y) {
        return Bytes{fr.bytes(x, y)[0], fg.bytes(x, y)[1], fb.bytes(x, y)[2], fa.bytes(x, y)[3]};
    });
}

struct Step {
    unsigned r, g, b; // frames the channels come from; alpha always from the current one
};

void expect_sequence(Instance &inst, const std::vector<Step> &steps, const char *what)
{
    for (unsigned k = 0; k < steps.size(); k++) {
        const Step s = steps[k];
        EXPECT_EQ(inst.run(k, numbered(k)), mixed(s.r, s.g, s.b, k)) << what << ", frame " << k;
    }
}

TEST(ChromalagSequence, ChannelsComeFromTheirOwnMoments)
{
    struct Row {
        const char *what;
        std::vector<Setting> settings;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"smooth, d = 1: red 2 back, green 1 back, limited at the start",
         {},
         {{0, 0, 0}, {0, 0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}}},
        {"smooth, d = 2 (Delay 0.1)",
         {{DELAY, 0.1}},
         {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 3}, {0, 2, 4}, {1, 3, 5}, {2, 4, 6}}},
        {"simple, d = 1: red, green, blue refreshed in turn",
         {{SIMPLE, 1}},
         {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {1, 2, 3}, {4, 2, 3}, {4, 5, 3}}},
        {"simple, d = 2: each channel held for two frames",
         {{SIMPLE, 1}, {DELAY, 0.1}},
         {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 3, 0}, {2, 4, 0}, {2, 4, 5}, {2, 4, 6}, {7, 4, 6}}},
    };
    for (const Row &r : rows) {
        Instance inst(chromalag(), kW, kH, r.settings);
        expect_sequence(inst, r.steps, r.what);
    }
}

TEST(ChromalagSequence, LongestDelayKeepsThirtyThreeFrames)
{
    Instance inst(chromalag(), 2, 2, {{DELAY, 1.0}});
    auto frame = [](unsigned k) {
        return make_frame(2, 2, [&](unsigned, unsigned) { return Bytes{uint8_t(k), uint8_t(k), uint8_t(k), 255}; });
    };
    for (unsigned k = 0; k < 40; k++) {
        const Bytes got = inst.run(k, frame(k)).bytes(1, 1);
        const unsigned red = k < 32 ? 0 : k - 32, green = k < 16 ? 0 : k - 16;
        EXPECT_EQ(got, (Bytes{uint8_t(red), uint8_t(green), uint8_t(k), 255})) << "frame " << k;
    }
}

TEST(ChromalagSequence, StillInputStaysStill)
{
    const Frame still = numbered(4);
    for (double simple : {0.0, 1.0}) {
        Instance inst(chromalag(), kW, kH, {{SIMPLE, simple}, {DELAY, 0.2}});
        for (int k = 0; k < 12; k++)
            EXPECT_EQ(inst.run(k, still), still) << "simple " << simple << " frame " << k;
    }
}

TEST(ChromalagRestart, SwitchingModeRestartsFromTheNextFrame)
{
    Instance inst(chromalag(), kW, kH);
    for (unsigned k = 0; k < 3; k++)
        inst.run(k, numbered(k));
    inst.set(SIMPLE, 1.0);
    EXPECT_EQ(inst.run(3, numbered(3)), numbered(3));
    EXPECT_EQ(inst.run(4, numbered(4)), mixed(4, 3, 3, 4));
    inst.set(SIMPLE, 0.0);
    EXPECT_EQ(inst.run(5, numbered(5)), numbered(5));
    EXPECT_EQ(inst.run(6, numbered(6)), mixed(5, 5, 6, 6));
    inst.set(SIMPLE, 0.0); // no change of mode: no restart
    EXPECT_EQ(inst.run(7, numbered(7)), mixed(5, 6, 7, 7));
}

TEST(ChromalagRestart, DelayChangeRestartsOnlyTheSmoothRing)
{
    Instance smooth(chromalag(), kW, kH);
    for (unsigned k = 0; k < 3; k++)
        smooth.run(k, numbered(k));
    smooth.set(DELAY, 0.07); // d = 2: the ring is rebuilt, counting starts again
    EXPECT_EQ(smooth.run(3, numbered(3)), numbered(3));
    smooth.set(DELAY, 0.1); // still d = 2: nothing restarts
    EXPECT_EQ(smooth.run(4, numbered(4)), mixed(3, 3, 4, 4));

    Instance simple(chromalag(), kW, kH, {{SIMPLE, 1.0}});
    simple.run(0, numbered(0));
    simple.run(1, numbered(1)); // red refreshed
    simple.set(DELAY, 0.1);     // d = 2 from counter 2: (2 − 1) / 2 = 0, red again
    EXPECT_EQ(simple.run(2, numbered(2)), mixed(2, 0, 0, 2));
    EXPECT_EQ(simple.run(3, numbered(3)), mixed(2, 3, 0, 3));
}

TEST(ChromalagParams, DelayIsWholeFramesReadBackOnTheScale)
{
    struct Row {
        double set, get;
    };
    const Row rows[] = {{0.0, 0.0}, {0.5, 7.0 / 15}, {1.0, 1.0}, {0.3, 4.0 / 15}, {0.99, 14.0 / 15},
                        {NAN, 0.0},  {7.0, 1.0},      {-3.0, 0.0}};
    for (const Row &r : rows) {
        Instance inst(chromalag(), kW, kH);
        inst.set(DELAY, 0.6);
        inst.set(DELAY, r.set);
        EXPECT_DOUBLE_EQ(inst.value(DELAY), r.get) << "set " << r.set;
    }
}

} // namespace
