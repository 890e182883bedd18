// Slit scan: the ring of lines over a sequence of frames, restarts, strip width and position,
// and the Stargate projection.
#include <cmath>
#include <tuple>

#include "plugin_harness.h"

namespace {

enum { MODE, POSITION, VERTICAL, WIDTH, REVERSE, DEPTH, FADE };

const F0rPlugin &timestrip()
{
    return loaded_plugin("timestrip0r");
}

// Pixel (x, y) of frame k is (x, y, k, 255): a wrong line, slot or frame shows as a wrong number.
Frame numbered(unsigned w, unsigned h, unsigned k)
{
    return make_frame(w, h, [&](unsigned x, unsigned y) { return Bytes{uint8_t(x), uint8_t(y), uint8_t(k), 255}; });
}

struct Src {
    unsigned frame, line;
};

// The picture expected when output line i shows line lines[i] of frame lines[i].frame.
Frame assembled(unsigned w, unsigned h, bool vertical, const std::vector<Src> &lines)
{
    return make_frame(w, h, [&](unsigned x, unsigned y) {
        const Src s = lines[vertical ? x : y];
        return vertical ? Bytes{uint8_t(s.line), uint8_t(y), uint8_t(s.frame), 255}
                        : Bytes{uint8_t(x), uint8_t(s.line), uint8_t(s.frame), 255};
    });
}

// Runs frames k = 0, 1, ... at times times[k] and returns the last output.
Frame run_sequence(Instance &inst, unsigned w, unsigned h, const std::vector<double> &times)
{
    Frame out(w, h);
    for (unsigned k = 0; k < times.size(); k++)
        out = inst.run(times[k], numbered(w, h, k));
    return out;
}

TEST(TimestripScan, FirstUpdateShowsTheInput)
{
    for (double vertical : {0.0, 1.0})
        for (double reverse : {0.0, 1.0}) {
            Instance inst(timestrip(), 5, 3, {{VERTICAL, vertical}, {REVERSE, reverse}, {WIDTH, 0.3}});
            const Frame in = numbered(5, 3, 9);
            EXPECT_EQ(inst.run(2.0, in), in) << "vertical " << vertical << " reverse " << reverse;
        }
}

TEST(TimestripScan, PushesStripsIntoTheRing)
{
    struct Row {
        const char *what;
        unsigned w, h;
        std::vector<Setting> settings;
        std::vector<double> times;
        std::vector<Src> want;
    };
    const double two_lines = 1.0 / 63; // Width giving n = 2
    const Row rows[] = {
        {"one column from the middle enters at the right", 4, 2, {}, {0, 1}, {{0, 1}, {0, 2}, {0, 3}, {1, 2}}},
        {"reversed: it enters at the left", 4, 2, {{REVERSE, 1}}, {0, 1}, {{1, 2}, {0, 0}, {0, 1}, {0, 2}}},
        {"rows when horizontal", 2, 4, {{VERTICAL, 0}}, {0, 1}, {{0, 1}, {0, 2}, {0, 3}, {1, 2}}},
        {"an equal time adds nothing", 4, 2, {}, {0, 1, 1, 1}, {{0, 1}, {0, 2}, {0, 3}, {1, 2}}},
        {"the ring wraps after N strips", 4, 2, {}, {0, 1, 2, 3, 4, 5}, {{2, 2}, {3, 2}, {4, 2}, {5, 2}}},
        {"Width 1 replaces the whole ring", 4, 2, {{WIDTH, 1}}, {0, 1}, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {"Position 0 takes the first lines",
         8,
         2,
         {{WIDTH, two_lines}, {POSITION, 0}},
         {0, 1},
         {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 0}, {1, 1}}},
        {"Position 1 takes the last lines",
         8,
         2,
         {{WIDTH, two_lines}, {POSITION, 1}},
         {0, 1},
         {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 6}, {1, 7}}},
        {"Position 0.5 centres the slit",
         8,
         2,
         {{WIDTH, two_lines}},
         {0, 1},
         {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 3}, {1, 4}}},
        {"reversed strips keep their own order",
         8,
         2,
         {{WIDTH, two_lines}, {POSITION, 0}, {REVERSE, 1}},
         {0, 1},
         {{1, 0}, {1, 1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}},
        {"time going back restarts from the current input", 4, 2, {}, {0, 1, 2, 0.5}, {{3, 0}, {3, 1}, {3, 2}, {3, 3}}},
        {"a NaN time restarts too", 4, 2, {}, {0, 1, NAN}, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
    };
    for (const Row &r : rows) {
        Instance inst(timestrip(), r.w, r.h, r.settings);
        const bool vertical = r.w > r.h;
        EXPECT_EQ(run_sequence(inst, r.w, r.h, r.times), assembled(r.w, r.h, vertical, r.want)) << r.what;
    }
}

TEST(TimestripScan, TogglingVerticalRestartsInTheOtherOrientation)
{
    Instance inst(timestrip(), 4, 4);
    inst.run(0, numbered(4, 4, 0));
    inst.run(1, numbered(4, 4, 1));
    inst.set(VERTICAL, 0.0);
    EXPECT_EQ(inst.run(2, numbered(4, 4, 2)), numbered(4, 4, 2));
    EXPECT_EQ(inst.run(3, numbered(4, 4, 3)), assembled(4, 4, false, {{2, 1}, {2, 2}, {2, 3}, {3, 2}}));
}

TEST(TimestripScan, ParameterChangesOtherThanVerticalNeedNoRestart)
{
    Instance inst(timestrip(), 4, 2);
    inst.run(0, numbered(4, 2, 0));
    inst.set(POSITION, 0.0);
    inst.set(WIDTH, 0.0);
    inst.set(MODE, 0.0);
    EXPECT_EQ(inst.run(1, numbered(4, 2, 1)), assembled(4, 2, true, {{0, 1}, {0, 2}, {0, 3}, {1, 0}}));
}

// 8 × 4 vertical, Depth 0 (depth 2): half = 4, so |u| <= 2 (columns 2-5) is the hole; columns 0
// and 7 lie at z = 8/7 (age 6, shade 6/7), columns 1 and 6 at z = 1.6 (age 3, shade 0.4).
Frame stargate_input(unsigned w, unsigned h, unsigned k)
{
    return make_frame(w, h, [&](unsigned x, unsigned y) {
        return Bytes{uint8_t(10 + 20 * x), uint8_t(30 + 40 * y), uint8_t(140 + k), 200};
    });
}

Bytes shaded(const Frame &in, unsigned x, unsigned y, double s)
{
    Bytes b = in.bytes(x, y);
    for (int c = 0; c < 3; c++)
        b[c] = uint8_t(s * b[c] + 0.5);
    return b;
}

TEST(TimestripStargate, ProjectsTheRingOntoTwoWalls)
{
    const Bytes hole = {0, 0, 0, 255};
    for (double fade : {0.0, 1.0}) {
        Instance inst(timestrip(), 8, 4, {{MODE, 1.0}, {DEPTH, 0.0}, {FADE, fade}});
        const Frame in = stargate_input(8, 4, 0);
        const Frame out = inst.run(0, in);
        const double outer = fade ? 6.0 / 7 : 1.0, inner = fade ? 0.4 : 1.0;
        for (unsigned y = 0; y < 4; y++) {
            for (unsigned x = 2; x <= 5; x++)
                EXPECT_EQ(out.bytes(x, y), hole) << x << "," << y;
            // Rows: column 0/7 maps 0,1,2,3; column 1/6 maps 0,1,2,4 and 4 mirrors back to 3.
            EXPECT_EQ(out.bytes(0, y), shaded(in, 1, y, outer)) << "fade " << fade << " row " << y;
            EXPECT_EQ(out.bytes(7, y), shaded(in, 1, y, outer)) << "fade " << fade << " row " << y;
            EXPECT_EQ(out.bytes(1, y), shaded(in, 4, y, inner)) << "fade " << fade << " row " << y;
            EXPECT_EQ(out.bytes(6, y), shaded(in, 4, y, inner)) << "fade " << fade << " row " << y;
        }
    }
    // The worked figures: blue 140 becomes 120 at the edge and 56 further in; alpha is kept.
    Instance inst(timestrip(), 8, 4, {{MODE, 1.0}, {DEPTH, 0.0}});
    const Frame out = inst.run(0, stargate_input(8, 4, 0));
    EXPECT_EQ(out.bytes(0, 0)[2], 120);
    EXPECT_EQ(out.bytes(1, 0)[2], 56);
    EXPECT_EQ(out.bytes(1, 0)[3], 200);
}

TEST(TimestripStargate, HorizontalStripsMakeTheWallsTopAndBottom)
{
    Instance inst(timestrip(), 4, 8, {{MODE, 1.0}, {DEPTH, 0.0}, {FADE, 0.0}, {VERTICAL, 0.0}});
    const Frame in = stargate_input(4, 8, 0);
    const Frame out = inst.run(0, in);
    for (unsigned x = 0; x < 4; x++) {
        for (unsigned y = 2; y <= 5; y++)
            EXPECT_EQ(out.bytes(x, y), (Bytes{0, 0, 0, 255})) << x << "," << y;
        EXPECT_EQ(out.at(x, 0), in.at(x, 1)) << x;
        EXPECT_EQ(out.at(x, 7), in.at(x, 1)) << x;
        EXPECT_EQ(out.at(x, 1), in.at(x, 4)) << x;
        EXPECT_EQ(out.at(x, 6), in.at(x, 4)) << x;
    }
}

TEST(TimestripStargate, NewStripsFlowThroughTheTunnel)
{
    struct Row {
        const char *what;
        double reverse;
        unsigned outer_slot_line, inner_slot_line; // frame-0 columns seen at x = 0 and x = 1
    };
    // After one more frame the head moved on: age 6 is frame 0's column 2 and age 3 its
    // column 5; reversed, ages 1 and 4 reach frame 0's columns 0 and 3.
    const Row rows[] = {{"outwards", 0.0, 2, 5}, {"inwards", 1.0, 0, 3}};
    for (const Row &r : rows) {
        Instance inst(timestrip(), 8, 4, {{MODE, 1.0}, {DEPTH, 0.0}, {FADE, 0.0}, {REVERSE, r.reverse}});
        const Frame f0 = stargate_input(8, 4, 0);
        inst.run(0, f0);
        const Frame out = inst.run(1, stargate_input(8, 4, 1));
        for (unsigned y = 0; y < 4; y++) {
            EXPECT_EQ(out.at(0, y), f0.at(r.outer_slot_line, y)) << r.what << " row " << y;
            EXPECT_EQ(out.at(1, y), f0.at(r.inner_slot_line, y)) << r.what << " row " << y;
        }
    }
}

TEST(TimestripStargate, DeeperTunnelHasASmallerHole)
{
    // Depth 1 (depth 64) blackens only |u| <= 1/16, which no pixel centre of an 8-wide frame is.
    Instance inst(timestrip(), 8, 4, {{MODE, 1.0}, {DEPTH, 1.0}});
    const Frame out = inst.run(0, stargate_input(8, 4, 0));
    for (unsigned y = 0; y < 4; y++)
        for (unsigned x = 0; x < 8; x++)
            EXPECT_EQ(out.bytes(x, y)[3], 200) << x << "," << y;
}

TEST(TimestripStargate, OddSizesStaySymmetricAndNeverBrighten)
{
    // An integer half of an odd size would put the outermost line beyond the wall's edge:
    // shade above 1 (bytes wrapping) and a lopsided tunnel.
    for (auto [w, h, vertical] : {std::tuple{7u, 5u, 1.0}, {5u, 7u, 0.0}, {7u, 5u, 0.0}, {5u, 7u, 1.0}}) {
        const Frame in = make_frame(w, h, [](unsigned, unsigned) { return Bytes{255, 255, 255, 255}; });
        Instance inst(timestrip(), w, h, {{MODE, 1.0}, {DEPTH, 0.0}, {VERTICAL, vertical}});
        const Frame out = inst.run(0, in);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++) {
                const unsigned mx = vertical ? w - 1 - x : x, my = vertical ? y : h - 1 - y;
                EXPECT_EQ(out.at(x, y), out.at(mx, my)) << w << "x" << h << " at " << x << "," << y;
                // Brightness falls towards the hole: the outer neighbour is at least as bright.
                const unsigned across = vertical ? x : y, n = vertical ? w : h;
                if (across > 0 && 2 * across < n) {
                    const Bytes outer = vertical ? out.bytes(x - 1, y) : out.bytes(x, y - 1);
                    EXPECT_GE(outer[0], out.bytes(x, y)[0]) << w << "x" << h << " at " << x << "," << y;
                }
            }
    }
}

} // namespace
