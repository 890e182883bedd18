// The plug-ins draw from tables, vector code and threads; here each is checked against a
// straightforward pixel-by-pixel rendering of the same effect, byte for byte, over sequences
// of frames with changing parameters, several sizes (odd ones and ones large enough to be cut
// into bands) and in-place updates.
#include <cmath>
#include <random>

#include "plugin_harness.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Clamps to 0..255 and rounds halves up: 127.5 gives 128. NaN fails the first comparison and gives
// 0.
uint8_t to_byte(double v)
{
    return uint8_t((v > 0.0 ? (v < 255.0 ? v : 255.0) : 0.0) + 0.5);
}

// With a == b the difference is 0 and the result is exactly a, whatever t is.
double lerp(double a, double b, double t)
{
    return a + t * (b - a);
}

// Blends along x in the upper and the lower row first, then between the two rows by fy.
double bilerp(double v00, double v10, double v01, double v11, double fx, double fy)
{
    return lerp(lerp(v00, v10, fx), lerp(v01, v11, fx), fy);
}

// Whirl and pinch inside a circle, alpha-weighted bilinear sampling.
Frame reference_vortex(const Frame &in, const double p[5])
{
    const unsigned w = in.width, h = in.height;
    Frame out = in;
    // At the middle setting of 0.5 the circle reaches half the shorter side: 240 pixels in a
    // 640x480 frame.
    const double radius = p[2] * std::min(w, h);
    // Maps 0..1 to -4π..+4π, that is two full turns either way, and to -1..+1 for the pinch. Both
    // are 0 at 0.5.
    const double whirl = p[0] * 8.0 * kPi - 4.0 * kPi, pinch = 2.0 * p[1] - 1.0;
    // A neutral setting or a circle smaller than half a pixel returns the input untouched, with no
    // resampling.
    if (radius < 0.5 || (std::fabs(whirl) < 1e-12 && std::fabs(pinch) < 1e-12))
        return out;
    // Pixel positions are whole numbers, so the middle of a frame 64 wide is 31.5 and the setting
    // 1.0 falls on the last column.
    const double cx = p[3] * (w - 1.0), cy = p[4] * (h - 1.0);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            const double dx = x - cx, dy = y - cy;
            const double d = std::sqrt(dx * dx + dy * dy) / radius;
            // Outside the circle and at its very centre the pixel keeps the value copied from the
            // input.
            if (d >= 1.0 || d < 1e-12)
                continue;
            // Falls from 1 at the centre to 0 at the rim, so the effect joins the untouched
            // surroundings without a seam. Halfway out, at d = 0.5, it is 0.25: a whirl of 720
            // degrees turns that pixel by 180, and a pinch of +1 samples at 0.5 + 0.5 * 0.25 =
            // 0.625 of the radius.
            const double f = (1.0 - d) * (1.0 - d);
            const double angle = std::atan2(dy, dx) + whirl * f;
            const double r = std::max(d + d * f * pinch, 0.0);
            double sx = cx + std::cos(angle) * r * radius, sy = cy + std::sin(angle) * r * radius;
            // The circle may reach past the frame, so the sampling point is held to the edge
            // pixels.
            sx = sx > 0.0 ? (sx < w - 1.0 ? sx : w - 1.0) : 0.0;
            sy = sy > 0.0 ? (sy < h - 1.0 ? sy : h - 1.0) : 0.0;
            const unsigned x0 = unsigned(std::floor(sx)), y0 = unsigned(std::floor(sy));
            // On the last column or row the neighbour would lie outside the frame; it becomes the
            // same pixel, and the fraction there is 0 anyway.
            const unsigned x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
            const double fx = sx - x0, fy = sy - y0;
            const Bytes q00 = in.bytes(x0, y0), q10 = in.bytes(x1, y0), q01 = in.bytes(x0, y1),
                        q11 = in.bytes(x1, y1);
            const double a00 = q00[3], a10 = q10[3], a01 = q01[3], a11 = q11[3];
            const double a = bilerp(a00, a10, a01, a11, fx, fy);
            Bytes o{0, 0, 0, to_byte(a)};
            // An alpha byte above 0 means a is at least 0.5, so the division below is well
            // defined. Otherwise the pixel is left as four zero bytes.
            if (o[3] != 0) {
                // Colours are weighted by alpha so that transparent neighbours do not bleed in:
                // halfway between red 200 at alpha 255 and red 0 at alpha 0, a is 127.5 and the
                // result stays 200, where a plain blend gives 100. With four equal alphas the
                // weights cancel, and the plain blend avoids the extra rounding.
                const bool uniform = a00 == a10 && a00 == a01 && a00 == a11;
                for (int c = 0; c < 3; c++)
                    o[c] = to_byte(uniform ? bilerp(q00[c], q10[c], q01[c], q11[c], fx, fy)
                                           : bilerp(q00[c] * a00, q10[c] * a10, q01[c] * a01, q11[c] * a11, fx, fy) / a);
            }
            out.at(x, y) = pack(o);
        }
    return out;
}

// Slit scan: the ring of lines as a list of whole lines, newest last.
class ReferenceStrip {
public:
    ReferenceStrip(unsigned w, unsigned h) : w_(w), h_(h) {}

    // Brings the ring up to date and then draws it from scratch. A time equal to the last one adds
    // no lines, but the picture still follows the current mode, depth and fade.
    Frame update(double time, const Frame &in, const double p[7])
    {
        const bool vertical = p[2] >= 0.5, rev = p[4] >= 0.5;
        // Changing the orientation has to restart the ring, because its lines then have another
        // length and number.
        if (!started_ || std::isnan(time) || time < last_ || vertical != vertical_) {
            vertical_ = vertical;
            ring_.clear();
            const unsigned n = slots();
            // Fills the ring with the whole input, in the order that makes scan reproduce that
            // input exactly in either direction.
            for (unsigned i = 0; i < n; i++)
                ring_.push_back(line_of(in, rev ? n - 1 - i : i));
            started_ = true;
        } else if (time > last_) {
            const unsigned n_slots = slots();
            // Slit width from 1 to 64 lines, at most the whole frame: a setting of 0.3 gives
            // floor(18.9 + 0.5) + 1 = 20.
            const unsigned n = std::min(unsigned(std::floor(p[3] * 63 + 0.5)) + 1, n_slots);
            const double start = std::max(std::min(std::floor(p[1] * n_slots - n / 2.0 + 0.5), double(n_slots - n)), 0.0);
            for (unsigned j = 0; j < n; j++) {
                // One line leaves for each one that enters, so the ring always holds slots()
                // lines. Both drawing methods index it on that assumption.
                ring_.erase(ring_.begin());
                ring_.push_back(line_of(in, unsigned(start) + (rev ? n - 1 - j : j)));
            }
        }
        last_ = time;
        return p[0] >= 0.5 ? stargate(p, rev) : scan(rev);
    }

private:
    using Line = std::vector<uint32_t>;
    unsigned slots() const { return vertical_ ? w_ : h_; }
    unsigned length() const { return vertical_ ? h_ : w_; }
    // The line `back` strips older than the newest.
    const Line &aged(unsigned back) const { return ring_[ring_.size() - 1 - back]; }
    // Reads column i when the slit is vertical and row i otherwise. pixel is the matching mapping
    // for writing.
    Line line_of(const Frame &in, unsigned i) const
    {
        Line l(length());
        for (unsigned r = 0; r < length(); r++)
            l[r] = vertical_ ? in.at(i, r) : in.at(r, i);
        return l;
    }
    uint32_t &pixel(Frame &f, unsigned line, unsigned r) const { return vertical_ ? f.at(line, r) : f.at(r, line); }

    Frame scan(bool rev) const
    {
        Frame out(w_, h_);
        const unsigned n = slots();
        for (unsigned k = 0; k < n; k++)
            for (unsigned r = 0; r < length(); r++)
                pixel(out, rev ? k : n - 1 - k, r) = aged(k)[r];
        return out;
    }

    Frame stargate(const double p[7], bool rev) const
    {
        Frame out(w_, h_);
        // Ranges from 2 to 64, so the divisions by depth - 1 below are always by 1 or more.
        const double depth = p[5] * 62.0 + 2.0, half = slots() / 2.0;
        const int64_t len = length();
        for (unsigned y = 0; y < h_; y++)
            for (unsigned x = 0; x < w_; x++) {
                const double u = x + 0.5 - w_ / 2.0, v = y + 0.5 - h_ / 2.0;
                const double across = vertical_ ? u : v, along = vertical_ ? v : u;
                // Opaque black where the tunnel would go deeper than depth. In a frame 64 wide
                // with depth 17.5 this is |u| up to 1.83, columns 30..33. It also keeps across = 0
                // away from the division that follows.
                if (depth * std::fabs(across) <= half) {
                    out.at(x, y) = pack({0, 0, 0, 255});
                    continue;
                }
                // Distance into the tunnel: just over 1 at the outer edge and below depth at the
                // rim of the hole.
                const double z = half / std::fabs(across);
                // 1 at the outer edge and 0 at the hole, so the oldest line is outermost and slits
                // flow outwards as they age. Reversing swaps the two ends.
                double a = (depth - z) / (depth - 1.0);
                if (rev)
                    a = 1.0 - a;
                const double age = std::min(std::max(std::floor((slots() - 1.0) * a + 0.5), 0.0), slots() - 1.0);
                // The line spreads out from its middle in proportion to the distance and is
                // mirrored where it runs out. With len = 48, position 50 folds back to 45, and -1
                // becomes 95 and then 0.
                int64_t m = int64_t(len / 2.0 + along * z) % (2 * len);
                if (m < 0)
                    m += 2 * len;
                if (m >= len)
                    m = 2 * len - 1 - m;
                const Bytes src = unpack(aged(unsigned(age))[m]);
                // Full brightness at the front, falling to 1 - p[6] at the far end. As z stays
                // between 1 and depth, shade stays within 0..1 and the bytes need no clamping;
                // alpha is not darkened.
                const double shade = 1.0 - p[6] * (z - 1.0) / (depth - 1.0);
                out.at(x, y) = pack({uint8_t(std::floor(shade * src[0] + 0.5)), uint8_t(std::floor(shade * src[1] + 0.5)),
                                     uint8_t(std::floor(shade * src[2] + 0.5)), src[3]});
            }
        return out;
    }

    unsigned w_, h_;
    bool started_ = false, vertical_ = false;
    double last_ = 0;
    std::vector<Line> ring_;
};

// Delayed colour split: every frame seen is kept; the channels come from frames d and 2d back.
class ReferenceLag {
public:
    Frame update(const Frame &in, double delay_value, bool simple)
    {
        // Delay in frames, from 1 to 16: a setting of 0.3 gives floor(4.5) + 1 = 5.
        const unsigned d = unsigned(std::floor(std::min(std::max(delay_value, 0.0), 1.0) * 15)) + 1;
        // Switching mode forgets the history, and so does a new d in smooth mode. In simple mode a
        // new d only changes the pace and the count goes on.
        if (simple != simple_ || (!simple && d != d_))
            frames_.clear(), kept_.reset();
        simple_ = simple;
        d_ = d;
        frames_.push_back(in);
        // Index of the newest frame since the last restart, 0 for the first.
        const uint64_t counter = frames_.size() - 1;
        if (simple) {
            if (counter == 0)
                kept_ = std::make_unique<Frame>(in);
            else
                for (size_t i = 0; i < in.px.size(); i++) {
                    // One colour channel is refreshed at a time, for d frames each. With d = 2,
                    // counters 1 and 2 refresh byte 0, 3 and 4 byte 1, 5 and 6 byte 2, and 7
                    // starts again. Alpha follows the current input throughout.
                    const unsigned c = unsigned((counter - 1) / d % 3);
                    Bytes k = unpack(kept_->px[i]);
                    const Bytes s = unpack(in.px[i]);
                    k[c] = s[c];
                    k[3] = s[3];
                    kept_->px[i] = pack(k);
                }
            return *kept_;
        }
        // Until enough frames have been seen, the oldest one stands in. With d = 2 and counter 3,
        // red would need frame -1 and uses frame 0, while green takes frame 1. Blue and alpha come
        // from the current input.
        const Frame &red = frames_[counter - std::min<uint64_t>(2 * d, counter)];
        const Frame &green = frames_[counter - std::min<uint64_t>(d, counter)];
        Frame out = in;
        for (size_t i = 0; i < in.px.size(); i++) {
            Bytes o = unpack(in.px[i]);
            o[0] = unpack(red.px[i])[0];
            o[1] = unpack(green.px[i])[1];
            out.px[i] = pack(o);
        }
        return out;
    }

private:
    bool simple_ = false;
    unsigned d_ = 1;
    std::vector<Frame> frames_;
    // Picture built up in simple mode; null until the first frame after a restart.
    std::unique_ptr<Frame> kept_;
};

// Frames of smooth gradients and noise, with opaque, transparent and mixed-alpha regions so
// that both sampling paths and the fully transparent case appear.
Frame test_frame(unsigned w, unsigned h, unsigned seed)
{
    std::mt19937 rng(seed);
    return make_frame(w, h, [&](unsigned x, unsigned y) {
        // Four columns by three rows of regions, shifted by the seed, so one spot goes through all
        // four kinds of alpha over successive seeds. Even the 1x1 frame is opaque for seed 0 and
        // transparent for seed 1.
        const unsigned region = (x * 4 / std::max(w, 1u) + y * 3 / std::max(h, 1u) + seed) % 4;
        const uint8_t alpha = region == 0 ? 255 : region == 1 ? 0 : region == 2 ? uint8_t(rng()) : uint8_t(x * 7 + y);
        return Bytes{uint8_t(x * 3 + seed), uint8_t(y * 5 + (rng() & 15)), uint8_t(rng()), alpha};
    });
}

struct Size {
    unsigned w, h;
};
// Odd and tiny sizes, and ones of more than 2^18 pixels (cut into bands), one of them odd in
// both sides and taller than the tiles the tunnel is drawn in.
const Size kSizes[] = {{1, 1}, {2, 3}, {17, 9}, {64, 48}, {333, 211}, {640, 480}, {515, 517}};

TEST(ReferenceMatch, VortexwarpMatchesPixelByPixelRendering)
{
    // Whirl, Pinch, Radius, Center X and Center Y. The fourth row puts the centre in the top right
    // corner, so most of its circle lies outside the frame, and the last one is neutral and must
    // return the input.
    const std::vector<std::array<double, 5>> settings = {
        {1.0, 1.0, 1.0, 0.5, 0.5}, {0.55, 0.6, 0.5, 0.5, 0.5}, {0.0, 0.0, 0.8, 0.2, 0.9},
        {0.5, 0.0, 2.0 / 3, 1.0, 0.0}, {0.73, 0.5, 0.3, 0.41, 0.62}, {0.5, 0.5, 0.5, 0.5, 0.5},
    };
    for (const Size s : kSizes) {
        Instance inst(loaded_plugin("vortexwarp0r"), s.w, s.h);
        for (size_t k = 0; k < settings.size(); k++) {
            for (int i = 0; i < 5; i++)
                inst.set(i, settings[k][i]);
            const Frame in = test_frame(s.w, s.h, unsigned(k));
            const Frame expected = reference_vortex(in, settings[k].data());
            // Twice with the same parameters (the second update reuses what the first found),
            // once in place.
            EXPECT_EQ(inst.run(0, in), expected) << s.w << "x" << s.h << " setting " << k;
            // A different input under unchanged parameters shows that only the geometry may be
            // reused, not pixels from the frame before.
            EXPECT_EQ(inst.run(1, test_frame(s.w, s.h, 99)), reference_vortex(test_frame(s.w, s.h, 99), settings[k].data()))
                << s.w << "x" << s.h << " setting " << k << ", second frame";
            EXPECT_EQ(inst.run_in_place(2, in), expected) << s.w << "x" << s.h << " setting " << k << ", in place";
        }
    }
}

TEST(ReferenceMatch, TimestripMatchesPixelByPixelRendering)
{
    // Mode, Position, Vertical, Width, Reverse, Depth, Fade, changed between frames.
    const std::vector<std::array<double, 7>> settings = {
        {1, 0.5, 1, 0, 0, 0.25, 1}, {1, 0.2, 1, 0.3, 1, 1.0, 0.4}, {1, 0.9, 0, 0.1, 0, 0.0, 1},
        {0, 0.5, 1, 0, 0, 0.25, 1}, {0, 0.0, 0, 1.0, 1, 0.25, 1}, {1, 0.7, 0, 0.05, 1, 0.6, 0.0},
        {0, 0.3, 1, 0.5, 1, 0.25, 1}, {1, 0.5, 1, 0.02, 0, 0.1, 0.8},
    };
    // Together with the orientations above, steps 1 and 7 advance the strip and the others start
    // it afresh: step 5 because time goes back from 3 to 1.5, the rest after step 0 because the
    // orientation changes.
    const double times[] = {0, 1, 2, 2, 3, 1.5, 4, 5};
    for (const Size s : kSizes) {
        Instance inst(loaded_plugin("timestrip0r"), s.w, s.h);
        ReferenceStrip ref(s.w, s.h);
        for (size_t k = 0; k < std::size(times); k++) {
            const auto &p = settings[k % settings.size()];
            for (int i = 0; i < 7; i++)
                inst.set(i, p[i]);
            const Frame in = test_frame(s.w, s.h, unsigned(k));
            const Frame expected = ref.update(times[k], in, p.data());
            const Frame got = k % 3 == 2 ? inst.run_in_place(times[k], in) : inst.run(times[k], in);
            // ASSERT and not EXPECT: each picture builds on the frames before it, so later
            // mismatches would only repeat the first.
            ASSERT_EQ(got, expected) << s.w << "x" << s.h << " frame " << k;
        }
    }
}

TEST(ReferenceMatch, ChromalagMatchesFrameHistory)
{
    struct Step {
        double delay;
        bool simple;
    };
    // Rings filled and wrapped around (d = 1 and d = 2), Delay changes that restart the ring
    // and one that keeps it (0.07 and 0.1 are both d = 2), and simple runs whose Delay changes
    // while the counter goes on.
    const Step steps[] = {{0, false},   {0, false},   {0, false},   {0, false},   {0.2, false}, {0.2, false},
                          {0.2, false}, {0.2, false}, {0.2, false}, {0.1, true},  {0.1, true},  {0.1, true},
                          {0.1, true},  {0.1, true},  {0.0, false}, {0.0, false}, {0.1, false}, {0.1, false},
                          {0.1, false}, {0.1, false}, {0.07, false}, {0.1, false}, {0.1, false}, {0.1, false},
                          {0.0, true},  {0.0, true},  {0.3, true},  {0.3, true},  {0.0, true},  {0.3, true},
                          {0.3, true}};
    for (const Size s : kSizes) {
        // Instance and reference both start empty for each size and are fed in step, so their
        // frame counts stay equal.
        Instance inst(loaded_plugin("chromalag0r"), s.w, s.h);
        ReferenceLag ref;
        for (size_t k = 0; k < std::size(steps); k++) {
            inst.set(0, steps[k].delay);
            inst.set(1, steps[k].simple ? 1.0 : 0.0);
            const Frame in = test_frame(s.w, s.h, unsigned(k));
            const Frame expected = ref.update(in, steps[k].delay, steps[k].simple);
            // The time is always 0, as the reference counts frames and takes no time. Every fourth
            // frame is updated in place, which would show a plug-in storing its own output as
            // history.
            const Frame got = k % 4 == 3 ? inst.run_in_place(0, in) : inst.run(0, in);
            ASSERT_EQ(got, expected) << s.w << "x" << s.h << " frame " << k;
        }
    }
}

} // namespace
