// Resampler: rates keep frequency and amplitude, stop band, remix matrices, sample counts,
// formats, compensation and options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tqresample/tqresample.h"
#include "tqutil/channel_layout.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/samplefmt.h"

namespace {

struct Layout {
    TQChannelLayout l = {};
    explicit Layout(const char *name) { tq_channel_layout_from_string(&l, name); }
    ~Layout() { tq_channel_layout_uninit(&l); }
};

TQRContext *make(const char *out_layout, int out_fmt, int out_rate, const char *in_layout, int in_fmt, int in_rate)
{
    Layout o(out_layout), i(in_layout);
    TQRContext *s = nullptr;
    if (tqr_alloc_set_opts2(&s, &o.l, out_fmt, out_rate, &i.l, in_fmt, in_rate, 0, nullptr) < 0)
        return nullptr;
    if (tqr_init(s) < 0)
        tqr_free(&s);
    return s;
}

// Mono float in, mono float out, everything including the flushed tail.
std::vector<float> run_mono(TQRContext *s, const std::vector<float> &in, int out_rate, int in_rate)
{
    std::vector<float> out((size_t)((double)in.size() * out_rate / in_rate) + 4096);
    const uint8_t *ip[1] = {(const uint8_t *)in.data()};
    uint8_t *op[1] = {(uint8_t *)out.data()};
    int n = tqr_convert(s, op, (int)out.size(), ip, (int)in.size());
    EXPECT_GE(n, 0);
    uint8_t *op2[1] = {(uint8_t *)(out.data() + n)};
    int m = tqr_convert(s, op2, (int)out.size() - n, nullptr, 0);
    EXPECT_GE(m, 0);
    out.resize(n + m);
    return out;
}

std::vector<float> sine(int rate, double freq, double amp, int n)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; i++)
        v[i] = (float)(amp * std::sin(2 * M_PI * freq * i / rate));
    return v;
}

// Frequency from interpolated upward zero crossings, amplitude from RMS, over [a, b).
void measure(const std::vector<float> &x, int rate, size_t a, size_t b, double *freq, double *amp)
{
    double first = -1, last = -1, sq = 0;
    int crossings = 0;
    for (size_t i = a; i + 1 < b; i++) {
        sq += (double)x[i] * x[i];
        if (x[i] < 0 && x[i + 1] >= 0) {
            double t = i + x[i] / (x[i] - x[i + 1]);
            if (first < 0)
                first = t;
            last = t;
            crossings++;
        }
    }
    *freq = (crossings - 1) * rate / (last - first);
    *amp = std::sqrt(sq / (b - a - 1)) * std::sqrt(2.0);
}

TEST(ResampleRate, SineKeepsFrequencyAndAmplitudeBetweenCommonRates)
{
    const int rates[] = {8000, 16000, 22050, 44100, 48000, 96000};
    for (int in_rate : rates)
        for (int out_rate : rates) {
            if (in_rate == out_rate)
                continue;
            TQRContext *s = make("mono", TQ_SAMPLE_FMT_FLT, out_rate, "mono", TQ_SAMPLE_FMT_FLT, in_rate);
            ASSERT_TRUE(s);
            std::vector<float> out = run_mono(s, sine(in_rate, 1000, 0.5, in_rate / 2), out_rate, in_rate);
            tqr_free(&s);
            double f, a;
            measure(out, out_rate, out.size() / 5, out.size() * 4 / 5, &f, &a);
            EXPECT_NEAR(f, 1000, 0.5) << in_rate << " -> " << out_rate;
            EXPECT_NEAR(a, 0.5, 0.005) << in_rate << " -> " << out_rate;
        }
}

TEST(ResampleRate, StopBandIsAttenuated)
{
    // 12 kHz lies above the 8 kHz Nyquist frequency of 16 kHz output: it must vanish
    // instead of folding back as a 4 kHz alias.
    TQRContext *s = make("mono", TQ_SAMPLE_FMT_FLT, 16000, "mono", TQ_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(s);
    std::vector<float> out = run_mono(s, sine(48000, 12000, 0.9, 48000), 16000, 48000);
    tqr_free(&s);
    double sq = 0;
    size_t a = out.size() / 5, b = out.size() * 4 / 5;
    for (size_t i = a; i < b; i++)
        sq += (double)out[i] * out[i];
    double db = 20 * std::log10(std::sqrt(sq / (b - a)) * std::sqrt(2.0) / 0.9 + 1e-30);
    EXPECT_LT(db, -90) << "attenuation " << db << " dB";
}

TEST(ResampleRate, FlushGivesTheExactSampleCount)
{
    struct Case { int in_rate, out_rate, n; };
    const Case cases[] = {{48000, 44100, 48000}, {44100, 48000, 44100}, {8000, 96000, 1234}, {96000, 22050, 9999}};
    for (const auto &c : cases) {
        TQRContext *s = make("mono", TQ_SAMPLE_FMT_FLT, c.out_rate, "mono", TQ_SAMPLE_FMT_FLT, c.in_rate);
        ASSERT_TRUE(s);
        std::vector<float> out = run_mono(s, sine(c.in_rate, 440, 0.3, c.n), c.out_rate, c.in_rate);
        EXPECT_EQ((int64_t)out.size(), (int64_t)std::llround((double)c.n * c.out_rate / c.in_rate))
            << c.in_rate << " -> " << c.out_rate;
        EXPECT_EQ(tqr_get_delay(s, c.out_rate), 0);
        tqr_free(&s);
    }
}

TEST(ResampleRate, DelayCountsBufferedSamples)
{
    TQRContext *s = make("mono", TQ_SAMPLE_FMT_FLT, 44100, "mono", TQ_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(s);
    std::vector<float> in = sine(48000, 440, 0.3, 4800);
    const uint8_t *ip[1] = {(const uint8_t *)in.data()};
    // No room for output: everything stays inside.
    EXPECT_EQ(tqr_convert(s, nullptr, 0, ip, 4800), 0);
    EXPECT_GE(tqr_get_delay(s, 48000), 4800 - 1);
    EXPECT_GE(tqr_get_out_samples(s, 0), 4410 - 1);
    tqr_free(&s);
}

struct MixCase {
    const char *in, *out;
    int out_fmt;
    std::vector<std::vector<double>> rows;  // expected matrix, out x in
};

TEST(ResampleRemix, StandardMatricesMatchTheUsualCoefficients)
{
    const double h = M_SQRT1_2;
    const double n = 1 / (1 + 2 * h);  // integer output is normalised so no sum exceeds 1
    const MixCase cases[] = {
        // 5.1 (FL FR FC LFE SL SR) to stereo: centre and surrounds at -3 dB, LFE dropped.
        {"5.1", "stereo", TQ_SAMPLE_FMT_FLT, {{1, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h}}},
        {"5.1", "stereo", TQ_SAMPLE_FMT_S16, {{n, 0, h * n, 0, h * n, 0}, {0, n, h * n, 0, 0, h * n}}},
        {"stereo", "mono", TQ_SAMPLE_FMT_FLT, {{h, h}}},
        {"mono", "stereo", TQ_SAMPLE_FMT_FLT, {{h}, {h}}},
        {"stereo", "5.1", TQ_SAMPLE_FMT_FLT, {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const auto &c : cases) {
        Layout in(c.in), out(c.out);
        int nin = in.l.nb_channels, nout = out.l.nb_channels;
        TQRContext *s = make(c.out, c.out_fmt, 48000, c.in, TQ_SAMPLE_FMT_DBLP, 48000);
        ASSERT_TRUE(s) << c.in;
        // Feed a unit impulse on each input channel in turn and read every output.
        std::vector<std::vector<double>> planes(nin, std::vector<double>(nin, 0.0));
        for (int i = 0; i < nin; i++)
            planes[i][i] = 0.5;
        std::vector<const uint8_t *> ip(nin);
        for (int i = 0; i < nin; i++)
            ip[i] = (const uint8_t *)planes[i].data();
        std::vector<uint8_t> outbuf((size_t)nin * nout * 8);
        uint8_t *op[1] = {outbuf.data()};
        ASSERT_EQ(tqr_convert(s, op, nin, ip.data(), nin), nin);
        tqr_free(&s);
        for (int t = 0; t < nin; t++)
            for (int o = 0; o < nout; o++) {
                double v = c.out_fmt == TQ_SAMPLE_FMT_FLT ? ((float *)outbuf.data())[t * nout + o]
                                                          : ((int16_t *)outbuf.data())[t * nout + o] / 32768.0;
                EXPECT_NEAR(v, 0.5 * c.rows[o][t], 1e-4) << c.in << " -> " << c.out << " out " << o << " in " << t;
            }
    }
}

TEST(ResampleRemix, CustomMatrixAndLevels)
{
    Layout st("stereo");
    TQRContext *s = nullptr;
    ASSERT_EQ(tqr_alloc_set_opts2(&s, &st.l, TQ_SAMPLE_FMT_FLT, 8000, &st.l, TQ_SAMPLE_FMT_FLT, 8000, 0, nullptr), 0);
    const double swap[] = {0, 1, 0.25, 0};  // left <- right, right <- left / 4
    ASSERT_EQ(tqr_set_matrix(s, swap, 2), 0);
    ASSERT_EQ(tqr_init(s), 0);
    float in[2] = {0.8f, 0.4f}, out[2] = {};
    const uint8_t *ip[1] = {(const uint8_t *)in};
    uint8_t *op[1] = {(uint8_t *)out};
    ASSERT_EQ(tqr_convert(s, op, 1, ip, 1), 1);
    EXPECT_FLOAT_EQ(out[0], 0.4f);
    EXPECT_FLOAT_EQ(out[1], 0.2f);
    tqr_free(&s);

    Layout five("5.1");
    double m[2 * 6];
    ASSERT_EQ(tqr_build_matrix2(&five.l, &st.l, 0.5, 0.25, 1.0, 0, 1, m, 6, TQ_MATRIX_ENCODING_NONE, nullptr), 0);
    EXPECT_DOUBLE_EQ(m[2], 0.5);             // centre level
    EXPECT_DOUBLE_EQ(m[4], 0.25);            // surround level
    EXPECT_NEAR(m[3], M_SQRT1_2, 1e-12);     // LFE level spread over both sides
    ASSERT_EQ(tqr_build_matrix2(&five.l, &st.l, 0.5, 0.25, 0, 0, 1, m, 6, TQ_MATRIX_ENCODING_DOLBY, nullptr), 0);
    EXPECT_LT(m[4], 0);                      // surround in opposite phase on the left
    EXPECT_GT(m[6 + 4], 0);
}

TEST(ResampleFormat, EveryFormatRoundTripsThroughS16)
{
    const int n = 64;
    std::vector<int16_t> src(n * 2);
    for (int i = 0; i < n * 2; i++)
        src[i] = (int16_t)((i * 7919) % 65536 - 32768);
    for (int f = 0; f < TQ_SAMPLE_FMT_NB; f++) {
        if (f == TQ_SAMPLE_FMT_U8 || f == TQ_SAMPLE_FMT_U8P)
            continue;
        TQRContext *to = make("stereo", f, 44100, "stereo", TQ_SAMPLE_FMT_S16, 44100);
        TQRContext *back = make("stereo", TQ_SAMPLE_FMT_S16, 44100, "stereo", f, 44100);
        ASSERT_TRUE(to && back) << f;
        uint8_t *mid[2] = {};
        int linesize;
        ASSERT_GE(tq_samples_alloc(mid, &linesize, 2, n, f, 0), 0);
        const uint8_t *ip[1] = {(const uint8_t *)src.data()};
        ASSERT_EQ(tqr_convert(to, mid, n, ip, n), n) << f;
        std::vector<int16_t> out(n * 2);
        uint8_t *op[1] = {(uint8_t *)out.data()};
        ASSERT_EQ(tqr_convert(back, op, n, (const uint8_t *const *)mid, n), n) << f;
        EXPECT_EQ(memcmp(out.data(), src.data(), out.size() * 2), 0) << tq_get_sample_fmt_name(f);
        tq_free(mid[0]);
        tqr_free(&to);
        tqr_free(&back);
    }
}

// A change of format alone goes straight from the input to the output when everything fits;
// what it writes must be what the queued path, which the rest of the resampler uses, writes.
TEST(ResampleFormat, StraightAndQueuedConversionsGiveTheSameBits)
{
    const int n = 301;
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // One, two and three channels take different loops.
    const struct { const char *layout; int channels; } layouts[] = {{"mono", 1}, {"stereo", 2}, {"3.0", 3}};
    for (const auto &[layout, channels] : layouts)
    for (int in_fmt = 0; in_fmt < TQ_SAMPLE_FMT_NB; in_fmt++) {
        uint8_t *src[3] = {};
        int linesize;
        ASSERT_GE(tq_samples_alloc(src, &linesize, channels, n, in_fmt, 0), 0);
        const int planes = tq_sample_fmt_is_planar(in_fmt) ? channels : 1;
        const int per_plane = n * channels / planes, bps = tq_get_bytes_per_sample(in_fmt);
        const int packed = tq_get_packed_sample_fmt(in_fmt);
        for (int p = 0; p < planes; p++)
            for (int i = 0; i < per_plane; i++) {
                uint8_t *at = src[p] + (size_t)i * bps;
                // Every integer pattern, full scale included; floats also beyond full scale.
                const double v = ((double)(next() >> 8) / (1 << 24) - 0.5) * 3;
                if (packed == TQ_SAMPLE_FMT_FLT) {
                    const float f = (float)v;
                    memcpy(at, &f, 4);
                } else if (packed == TQ_SAMPLE_FMT_DBL) {
                    memcpy(at, &v, 8);
                } else {
                    for (int b = 0; b < bps; b++)
                        at[b] = (uint8_t)(next() >> 24);
                }
            }
        for (int out_fmt = 0; out_fmt < TQ_SAMPLE_FMT_NB; out_fmt++) {
            SCOPED_TRACE(testing::Message() << layout << " " << tq_get_sample_fmt_name(in_fmt) << " to "
                                            << tq_get_sample_fmt_name(out_fmt));
            TQRContext *straight = make(layout, out_fmt, 44100, layout, in_fmt, 44100);
            TQRContext *queued = make(layout, out_fmt, 44100, layout, in_fmt, 44100);
            ASSERT_TRUE(straight && queued);
            uint8_t *a[3] = {}, *b[3] = {};
            int ls;
            ASSERT_GE(tq_samples_alloc(a, &ls, channels, n, out_fmt, 0), 0);
            ASSERT_GE(tq_samples_alloc(b, &ls, channels, n, out_fmt, 0), 0);
            EXPECT_EQ(tqr_convert(straight, a, n, (const uint8_t *const *)src, n), n);
            // Room for a third only: the rest waits inside and comes out on the next call.
            const int first = tqr_convert(queued, b, n / 3, (const uint8_t *const *)src, n);
            EXPECT_EQ(first, n / 3);
            uint8_t *rest[3];
            const int out_planes = tq_sample_fmt_is_planar(out_fmt) ? channels : 1;
            const int step = first * tq_get_bytes_per_sample(out_fmt) * (out_planes == 1 ? channels : 1);
            for (int p = 0; p < out_planes; p++)
                rest[p] = b[p] + step;
            EXPECT_EQ(tqr_convert(queued, rest, n, nullptr, 0), n - first);
            const size_t plane_bytes = (size_t)n * tq_get_bytes_per_sample(out_fmt) * (out_planes == 1 ? channels : 1);
            for (int p = 0; p < out_planes; p++)
                EXPECT_EQ(memcmp(a[p], b[p], plane_bytes), 0) << "plane " << p;
            tq_free(a[0]);
            tq_free(b[0]);
            tqr_free(&straight);
            tqr_free(&queued);
        }
        tq_free(src[0]);
    }
}

// Runs s over n input samples in pieces of `piece`, call k given room for rooms[k % size]
// samples, then flushes until nothing more comes. Returns each output plane's bytes.
std::vector<std::vector<uint8_t>> convert_in_pieces(TQRContext *s, int out_fmt, int channels, uint8_t *const *src,
                                                   int in_fmt, int in_channels, int n, int piece,
                                                   const std::vector<int> &rooms)
{
    const int out_planes = tq_sample_fmt_is_planar(out_fmt) ? channels : 1;
    const int out_bytes = tq_get_bytes_per_sample(out_fmt) * (out_planes == 1 ? channels : 1);
    const int in_bytes = tq_get_bytes_per_sample(in_fmt) * (tq_sample_fmt_is_planar(in_fmt) ? 1 : in_channels);
    const int in_planes = tq_sample_fmt_is_planar(in_fmt) ? in_channels : 1;
    std::vector<std::vector<uint8_t>> got(out_planes);
    std::vector<uint8_t> scratch((size_t)(n + 8192) * out_bytes * out_planes);
    uint8_t *op[8];
    for (int p = 0; p < out_planes; p++)
        op[p] = scratch.data() + (size_t)p * (n + 8192) * out_bytes;
    auto take = [&](int m) {
        for (int p = 0; p < out_planes; p++)
            got[p].insert(got[p].end(), op[p], op[p] + (size_t)m * out_bytes);
    };
    size_t k = 0;
    for (int off = 0; off < n; off += piece, k++) {
        const uint8_t *ip[8];
        for (int p = 0; p < in_planes; p++)
            ip[p] = src[p] + (size_t)off * in_bytes;
        const int room = rooms[k % rooms.size()];
        const int m = tqr_convert(s, room ? op : nullptr, room, ip, std::min(piece, n - off));
        EXPECT_GE(m, 0);
        take(std::max(m, 0));
    }
    for (int m; (m = tqr_convert(s, op, 4096, nullptr, 0)) > 0;)
        take(m);
    return got;
}

// Samples go from the rate converter (or the mixer) straight into the caller's buffer while
// nothing waits in the output queue, else through the queue. Both must write the same
// bits, whatever the room each call gives (all of it, none, a few samples, a cycle of
// those, which moves between the two ways within one call).
TEST(ResampleRate, StraightAndQueuedOutputGiveTheSameBits)
{
    const int n = 9001;
    const struct { const char *in_layout, *out_layout; int in_ch, out_ch; } layouts[] = {
        {"mono", "mono", 1, 1}, {"stereo", "stereo", 2, 2}, {"3.0", "3.0", 3, 3}, {"mono", "stereo", 1, 2}};
    // The same rate with a remix also passes samples on, from the mixer instead of the
    // rate converter.
    const struct { int in_rate, out_rate; } rates[] = {{44100, 48000}, {48000, 22050}, {48000, 48000}};
    const int in_fmts[] = {TQ_SAMPLE_FMT_S16, TQ_SAMPLE_FMT_FLTP, TQ_SAMPLE_FMT_S32P, TQ_SAMPLE_FMT_DBL};
    const std::vector<int> rooms[] = {{20000}, {1}, {0, 700, 1, 5000, 333}};
    for (const auto &lay : layouts)
    for (int in_fmt : in_fmts) {
        uint8_t *src[3] = {};
        int linesize;
        ASSERT_GE(tq_samples_alloc(src, &linesize, lay.in_ch, n, in_fmt, 0), 0);
        // A loud chirp goes beyond full scale after filtering, so the clamps are reached too.
        std::vector<double> v((size_t)n * lay.in_ch);
        for (int i = 0; i < n; i++)
            for (int c = 0; c < lay.in_ch; c++)
                v[(size_t)i * lay.in_ch + c] = 0.99 * std::sin(0.00002 * i * i + c);
        TQRContext *pack = make(lay.in_layout, in_fmt, 44100, lay.in_layout, TQ_SAMPLE_FMT_DBL, 44100);
        ASSERT_NE(pack, nullptr);
        const uint8_t *vp[1] = {(const uint8_t *)v.data()};
        ASSERT_EQ(tqr_convert(pack, src, n, vp, n), n);
        tqr_free(&pack);
        for (const auto &r : rates)
        for (int out_fmt = 0; out_fmt < TQ_SAMPLE_FMT_NB; out_fmt++) {
            SCOPED_TRACE(testing::Message() << lay.in_layout << " to " << lay.out_layout << " "
                                            << tq_get_sample_fmt_name(in_fmt) << " to "
                                            << tq_get_sample_fmt_name(out_fmt) << " " << r.in_rate << " to "
                                            << r.out_rate);
            TQRContext *queued = make(lay.out_layout, out_fmt, r.out_rate, lay.in_layout, in_fmt, r.in_rate);
            ASSERT_NE(queued, nullptr);
            // No room at all during the input: every sample waits in the queue.
            const auto want = convert_in_pieces(queued, out_fmt, lay.out_ch, src, in_fmt, lay.in_ch, n, 1024, {0});
            tqr_free(&queued);
            ASSERT_GT(want[0].size(), 0u);
            // Pieces longer than the resampler's 4096-sample steps pass several blocks on in one call.
            for (int piece : {1024, 5000})
            for (const auto &room : rooms) {
                TQRContext *s = make(lay.out_layout, out_fmt, r.out_rate, lay.in_layout, in_fmt, r.in_rate);
                ASSERT_NE(s, nullptr);
                const auto got = convert_in_pieces(s, out_fmt, lay.out_ch, src, in_fmt, lay.in_ch, n, piece, room);
                tqr_free(&s);
                EXPECT_TRUE(got == want) << "pieces of " << piece << ", rooms starting " << room[0];
            }
        }
        tq_free(src[0]);
    }
}

TEST(ResampleFormat, ValuesMapToTheExpectedIntegers)
{
    struct Case { int fmt; double in; int64_t expect; };
    const Case cases[] = {
        {TQ_SAMPLE_FMT_S16, 0.5, 16384}, {TQ_SAMPLE_FMT_S16, 1.5, 32767}, {TQ_SAMPLE_FMT_S16, -2, -32768},
        {TQ_SAMPLE_FMT_U8, 0, 128},      {TQ_SAMPLE_FMT_U8, -1, 0},       {TQ_SAMPLE_FMT_S32, -0.25, -536870912},
    };
    for (const auto &c : cases) {
        TQRContext *s = make("mono", c.fmt, 8000, "mono", TQ_SAMPLE_FMT_DBL, 8000);
        ASSERT_TRUE(s);
        int64_t out = 0;
        const uint8_t *ip[1] = {(const uint8_t *)&c.in};
        uint8_t *op[1] = {(uint8_t *)&out};
        ASSERT_EQ(tqr_convert(s, op, 1, ip, 1), 1);
        int64_t got = c.fmt == TQ_SAMPLE_FMT_U8 ? (uint8_t)out : c.fmt == TQ_SAMPLE_FMT_S16 ? (int16_t)out : (int32_t)out;
        EXPECT_EQ(got, c.expect) << c.fmt << " " << c.in;
        tqr_free(&s);
    }
}

TEST(ResampleOptions, OutputSampleBitsAndDither)
{
    TQRContext *s = tqr_alloc();
    ASSERT_TRUE(s);
    EXPECT_EQ(tq_opt_set(s, "in_chlayout", "mono", 0), 0);
    EXPECT_EQ(tq_opt_set(s, "out_chlayout", "mono", 0), 0);
    EXPECT_EQ(tq_opt_set(s, "isr", "48000", 0), 0);
    EXPECT_EQ(tq_opt_set(s, "osr", "48000", 0), 0);
    EXPECT_EQ(tq_opt_set(s, "isf", "dbl", 0), 0);
    EXPECT_EQ(tq_opt_set(s, "osf", "s32", 0), 0);
    EXPECT_EQ(tq_opt_set(s, "output_sample_bits", "24", 0), 0);
    EXPECT_EQ(tq_opt_set(s, "resampler", "soxr", 0), 0);
    EXPECT_LT(tq_opt_set(s, "resampler", "nonesuch", 0), 0);
    ASSERT_EQ(tqr_init(s), 0);
    double in[3] = {0.1234567, -0.7654321, 0.3};
    int32_t out[3];
    const uint8_t *ip[1] = {(const uint8_t *)in};
    uint8_t *op[1] = {(uint8_t *)out};
    ASSERT_EQ(tqr_convert(s, op, 3, ip, 3), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(out[i] & 0xff, 0) << i;
        EXPECT_NEAR(out[i] / 2147483648.0, in[i], 1.0 / (1 << 23));
    }
    tqr_free(&s);

    // Triangular dither spreads a constant over neighbouring codes, centred on it.
    TQRContext *d = make("mono", TQ_SAMPLE_FMT_S16, 8000, "mono", TQ_SAMPLE_FMT_DBL, 8000);
    ASSERT_TRUE(d);
    tqr_close(d);
    ASSERT_EQ(tq_opt_set(d, "dither_method", "triangular", 0), 0);
    ASSERT_EQ(tqr_init(d), 0);
    std::vector<double> level(4000, 100.25 / 32768);
    std::vector<int16_t> q(4000);
    const uint8_t *dp[1] = {(const uint8_t *)level.data()};
    uint8_t *qp[1] = {(uint8_t *)q.data()};
    ASSERT_EQ(tqr_convert(d, qp, 4000, dp, 4000), 4000);
    double mean = 0;
    int distinct_low = 0;
    for (int16_t v : q) {
        mean += v;
        EXPECT_LE(std::abs(v - 100), 2);
        distinct_low += v != 100;
    }
    EXPECT_NEAR(mean / 4000, 100.25, 0.1);
    EXPECT_GT(distinct_low, 400);
    tqr_free(&d);
}

TEST(ResampleCompensation, StretchAddsExactlyTheAskedSamples)
{
    struct Case { int delta, distance; };
    const Case cases[] = {{100, 1000}, {-100, 1000}, {7, 4410}, {-1, 10}};
    for (const auto &c : cases) {
        TQRContext *s = make("mono", TQ_SAMPLE_FMT_FLT, 44100, "mono", TQ_SAMPLE_FMT_FLT, 44100);
        ASSERT_TRUE(s);
        ASSERT_EQ(tqr_set_compensation(s, c.delta, c.distance), 0);
        std::vector<float> in = sine(44100, 300, 0.5, c.distance + 500);
        std::vector<float> out = run_mono(s, in, 44100, 44100);
        EXPECT_EQ((int)out.size(), c.distance + 500 + c.delta) << c.delta << "/" << c.distance;
        // The stretched tone is smooth: no sample jumps more than the steepest slope allows.
        for (size_t i = 1; i < out.size(); i++)
            ASSERT_LT(std::fabs(out[i] - out[i - 1]), 0.5 * 2 * M_PI * 300 / 44100 * 1.2) << i;
        tqr_free(&s);
    }
    TQRContext *s = make("mono", TQ_SAMPLE_FMT_FLT, 48000, "mono", TQ_SAMPLE_FMT_FLT, 44100);
    ASSERT_TRUE(s);
    EXPECT_LT(tqr_set_compensation(s, 200, 1000), 0);  // more than 10 %
    EXPECT_LT(tqr_set_compensation(s, 1, 0), 0);
    EXPECT_EQ(tqr_set_compensation(s, 0, 0), 0);
    tqr_free(&s);
}

TEST(ResampleCompensation, NextPtsFillsAGapWithSilence)
{
    TQRContext *s = nullptr;
    Layout m("mono");
    ASSERT_EQ(tqr_alloc_set_opts2(&s, &m.l, TQ_SAMPLE_FMT_FLT, 1000, &m.l, TQ_SAMPLE_FMT_FLT, 1000, 0, nullptr), 0);
    ASSERT_EQ(tq_opt_set(s, "min_comp", "0.001", 0), 0);
    ASSERT_EQ(tqr_init(s), 0);
    const int64_t unit = 1000 * 1000;  // timestamps count 1/(in_rate * out_rate)
    std::vector<float> in(100, 0.5f), out(400);
    const uint8_t *ip[1] = {(const uint8_t *)in.data()};
    uint8_t *op[1] = {(uint8_t *)out.data()};
    EXPECT_EQ(tqr_next_pts(s, 0), 0);
    ASSERT_EQ(tqr_convert(s, op, 400, ip, 100), 100);
    // The next input claims to start at 0.25 s: 150 samples are missing, more than the
    // 0.1 s "min_hard_comp" default, so they are filled at once.
    EXPECT_EQ(tqr_next_pts(s, 250 * unit / 1000), 100 * unit / 1000);
    int n = tqr_convert(s, op, 400, ip, 100);
    EXPECT_EQ(n, 250);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[149], 0.0f);
    EXPECT_EQ(out[150], 0.5f);
    // An overlap drops output instead.
    EXPECT_EQ(tqr_next_pts(s, 200 * unit / 1000), 350 * unit / 1000);
    n = tqr_convert(s, op, 400, ip, 100);
    EXPECT_EQ(n, 0);
    tqr_free(&s);
}

TEST(ResampleSetup, RejectsBadSettings)
{
    EXPECT_EQ(make("stereo", TQ_SAMPLE_FMT_S16, 0, "stereo", TQ_SAMPLE_FMT_S16, 44100), nullptr);
    EXPECT_EQ(make("stereo", TQ_SAMPLE_FMT_NONE, 44100, "stereo", TQ_SAMPLE_FMT_S16, 44100), nullptr);
    TQRContext *s = tqr_alloc();
    uint8_t *out[1] = {};
    EXPECT_LT(tqr_convert(s, out, 0, nullptr, 0), 0);  // not initialised
    EXPECT_FALSE(tqr_is_initialized(s));
    tqr_free(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_STREQ(tqr_get_class()->class_name, "TQRContext");
    EXPECT_EQ(TQ_VERSION_MAJOR_OF(tqresample_version()), TQRESAMPLE_VERSION_MAJOR);
}

// Rates further apart than 1024:1 are refused at set-up instead of turning every input
// frame into millions of samples; up to that ratio conversion works and stays bounded.
TEST(ResampleSetup, RatiosBeyondTheLimitAreRefused)
{
    struct Case {
        int in_rate, out_rate;
        bool accepted;
    } cases[] = {
        {48000, 2147483647, false}, {2147483647, 8000, false}, {1000, 1024001, false},
        {1000, 1024000, true},      {192000, 8000, true},      {8000, 384000, true},
    };
    for (const Case &c : cases) {
        TQRContext *s = make("mono", TQ_SAMPLE_FMT_S16, c.out_rate, "mono", TQ_SAMPLE_FMT_S16, c.in_rate);
        EXPECT_EQ(s != nullptr, c.accepted) << c.in_rate << " -> " << c.out_rate;
        if (s && c.in_rate < c.out_rate) {
            // One input frame at a large ratio: every output sample arrives, though the
            // converter works in bounded passes.
            std::vector<int16_t> in(1000, 1000), out(1024 * 1000 + 8192);
            const uint8_t *ip[1] = {(const uint8_t *)in.data()};
            uint8_t *op[1] = {(uint8_t *)out.data()};
            int got = tqr_convert(s, op, (int)out.size(), ip, (int)in.size());
            int tail = tqr_convert(s, op, (int)out.size(), nullptr, 0);
            ASSERT_GE(got, 0);
            ASSERT_GE(tail, 0);
            double expect = 1000.0 * c.out_rate / c.in_rate;
            EXPECT_NEAR(got + tail, expect, expect * 0.01) << c.in_rate << " -> " << c.out_rate;
        }
        tqr_free(&s);
    }
}

} // namespace
