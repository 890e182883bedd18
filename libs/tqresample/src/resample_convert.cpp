// The conversion path: read, remix, change rate, compensate, queue, write; delay, flush
// and timestamp compensation.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>

#include "resample_internal.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/mathematics.h"
#include "tqutil/samplefmt.h"

void SampleQueue::push(const std::vector<std::vector<double>> &src, size_t from, size_t n)
{
    if (!n)
        return;
    for (size_t c = 0; c < ch.size(); c++)
        ch[c].insert(ch[c].end(), src[c].begin() + from, src[c].begin() + from + n);
}

void SampleQueue::consume(size_t n)
{
    start += n;
    // Compact once the consumed head outweighs what is left, so pushes stay amortised O(1).
    if (start > 4096 && start * 2 > ch[0].size()) {
        for (auto &c : ch)
            c.erase(c.begin(), c.begin() + start);
        start = 0;
    }
}

namespace {

// The caller's output buffer while one call converts: samples the rate converter makes
// can go into it as they come, instead of through the output queue.
struct Outlet {
    uint8_t *const *out;
    size_t room;     // samples the caller has room for
    size_t written;  // samples already written there
};

// Where rate-converted samples go: through the stretch stage while it runs or still holds
// samples (so that order is kept), else straight to the output queue.
SampleQueue &stage_of(ResampleState *st)
{
    return st->stretch.active() || st->stretch.in.size() ? st->stretch.in : st->fifo;
}

void ensure(std::vector<std::vector<double>> &b, int channels, size_t n)
{
    b.resize(channels);
    for (auto &c : b)
        if (c.size() < n)
            c.resize(n);
}

// Moves stretched samples from the stretch stage into the output queue.
void run_stretch(ResampleState *st, bool flush)
{
    Stretch &s = st->stretch;
    std::vector<std::vector<double>> out(st->out_ch);
    size_t avail = s.in.size();
    const size_t base = s.in.start;
    while (true) {
        double step = s.out_left > 0 ? s.step : 1.0;
        size_t i = (size_t)s.pos;
        double frac = s.pos - i;
        bool need_next = frac != 0;
        if (i >= avail || (need_next && i + 1 >= avail && !flush))
            break;
        for (int c = 0; c < st->out_ch; c++) {
            const double *x = s.in.ch[c].data() + base;
            double a = x[i], b = (i + 1 < avail) ? x[i + 1] : a;
            out[c].push_back(a + (b - a) * frac);
        }
        s.pos += step;
        if (s.out_left > 0 && --s.out_left == 0)
            s.pos = std::nearbyint(s.pos * 1e9) / 1e9;  // lands on a whole sample after exact steps
    }
    size_t used = std::min((size_t)s.pos, avail);
    s.in.consume(used);
    s.pos -= used;
    if (flush && s.in.size() == 0)
        s.pos = 0;
    st->fifo.push(out, 0, out.empty() ? 0 : out[0].size());
}

// How many of n rate-converted samples may go straight to the outlet: they would be the
// next ones out of the queue (nothing waits there or in the stretch stage, nothing is to be
// dropped), and writing them needs no dither or bit limit, whose noise runs over whole
// writes and so would differ for writes cut differently.
size_t straight_count(const TQRContext *s, const Outlet *o, size_t n)
{
    const ResampleState *st = s->st;
    if (!o || o->written >= o->room || st->stretch.active() || st->stretch.in.size() || st->fifo.size() || st->drop ||
        !resample_direct_possible(s))
        return 0;
    return std::min(n, o->room - o->written);
}

// Hands on n samples of src (the rate converter's output, or the mixed input when the rate
// stays): to the outlet where they may go straight there, the rest to the next stage.
void pass_on(TQRContext *s, Outlet *o, const std::vector<std::vector<double>> &src, size_t n)
{
    ResampleState *st = s->st;
    size_t straight = straight_count(s, o, n);
    if (straight) {
        resample_write_planes(s->out_sample_fmt, o->out, st->out_ch, o->written, src, 0, straight);
        o->written += straight;
    }
    stage_of(st).push(src, straight, n - straight);
}

// Sends n mixed samples (or the end of input when mixed is null) through rate conversion.
int feed_rate(TQRContext *s, const std::vector<std::vector<double>> *mixed, size_t n, Outlet *o)
{
    ResampleState *st = s->st;
    if (!st->soxr) {
        if (mixed)
            pass_on(s, o, *mixed, n);
        return 0;
    }
    if (mixed && st->flushed) {
        soxr_clear(st->soxr);
        st->flushed = false;
    }
    size_t done_in = 0;
    do {
        size_t olen = std::min((size_t)((double)(n - done_in) * s->out_sample_rate / s->in_sample_rate) + 256,
                               RESAMPLE_MAX_PASS);
        ensure(st->rs_buf, st->out_ch, olen);
        std::vector<const void *> ip(st->out_ch);
        std::vector<void *> op(st->out_ch);
        for (int c = 0; c < st->out_ch; c++) {
            ip[c] = mixed ? (*mixed)[c].data() + done_in : nullptr;
            op[c] = st->rs_buf[c].data();
        }
        size_t idone = 0, odone = 0;
        soxr_error_t err = soxr_process(st->soxr, mixed ? (soxr_in_t)ip.data() : nullptr, mixed ? n - done_in : 0,
                                        &idone, (soxr_out_t)op.data(), olen, &odone);
        if (err) {
            tq_log(s, LOG_LEVEL_ERROR, "Rate conversion failed: %s\n", err);
            return TQERROR(EINVAL);
        }
        pass_on(s, o, st->rs_buf, odone);
        done_in += idone;
        if (!mixed && odone == 0)
            break;
        if (mixed && done_in >= n && odone < olen)
            break;
    } while (true);
    if (!mixed)
        st->flushed = true;
    return 0;
}

int push_input(TQRContext *s, const uint8_t *const *in, int in_count, Outlet *o)
{
    ResampleState *st = s->st;
    const size_t chunk = 4096;
    for (size_t off = 0; off < (size_t)in_count; off += chunk) {
        size_t n = std::min(chunk, (size_t)in_count - off);
        ensure(st->in_buf, st->in_ch, n);
        resample_read(s->in_sample_fmt, in, st->in_ch, off, n, st->in_buf);
        const std::vector<std::vector<double>> *mixed = &st->in_buf;
        if (!st->identity_mix) {
            ensure(st->mix_buf, st->out_ch, n);
            resample_mix(st, n);
            mixed = &st->mix_buf;
        }
        int ret = feed_rate(s, mixed, n, o);
        if (ret < 0)
            return ret;
        if (st->stretch.active() || st->stretch.in.size())
            run_stretch(st, false);
    }
    return 0;
}

int flush_input(TQRContext *s, Outlet *o)
{
    int ret = feed_rate(s, nullptr, 0, o);
    if (ret < 0)
        return ret;
    run_stretch(s->st, true);
    return 0;
}

// Writes queued samples to the outlet after those already there, once what
// tqr_drop_output asked for is discarded. Returns the samples the outlet holds.
int drain(TQRContext *s, Outlet *o)
{
    ResampleState *st = s->st;
    size_t skip = std::min((size_t)st->drop, st->fifo.size());
    st->fifo.consume(skip);
    st->drop -= (int)skip;
    size_t n = 0;
    if (o->out && o->written < o->room) {
        n = std::min(o->room - o->written, st->fifo.size());
        if (n)
            resample_write(s, s->out_sample_fmt, o->out, st->out_ch, o->written, st->fifo, n);
        st->fifo.consume(n);
    }
    o->written += n;
    if (st->outpts != INT64_MIN)
        st->outpts += (int64_t)o->written * s->in_sample_rate;
    return (int)o->written;
}

// A change of sample format alone, with nothing queued or to drop and room for all of
// it, goes from the input to the output in one pass.
bool direct_conversion(const TQRContext *s, int out_count, int in_count)
{
    const ResampleState *st = s->st;
    return !st->soxr && st->identity_mix && !st->stretch.active() && !st->stretch.in.size() && !st->fifo.size() &&
           !st->drop && in_count <= out_count && resample_direct_possible(s);
}

} // namespace

int tqr_convert(TQRContext *s, uint8_t *const *out, int out_count, const uint8_t *const *in, int in_count)
{
    if (!s || out_count < 0 || in_count < 0)
        return TQERROR(EINVAL);
    if (!s->st) {
        tq_log(s, LOG_LEVEL_ERROR, "Context has not been initialized\n");
        return TQERROR(EINVAL);
    }
    if (out_count > 0 && !out)
        return TQERROR(EINVAL);
    if (in && direct_conversion(s, out_count, in_count)) {
        resample_convert_direct(s, out, in, s->st->out_ch, (size_t)in_count);
        if (s->st->outpts != INT64_MIN)
            s->st->outpts += (int64_t)in_count * s->in_sample_rate;
        return in_count;
    }
    Outlet o{out, out && out_count > 0 ? (size_t)out_count : 0, 0};
    return resample_no_throw(s, [&] {
        int ret = in ? push_input(s, in, in_count, &o) : flush_input(s, &o);
        if (ret < 0)
            return ret;
        return drain(s, &o);
    });
}

int64_t tqr_get_delay(TQRContext *s, int64_t base)
{
    if (!s || !s->st || base <= 0)
        return 0;
    ResampleState *st = s->st;
    double out_samples = (st->soxr ? soxr_delay(st->soxr) : 0) + (double)st->fifo.size() +
                         std::max(0.0, (double)st->stretch.in.size() - st->stretch.pos);
    return (int64_t)std::ceil(out_samples * (double)base / s->out_sample_rate - 1e-9);
}

int tqr_get_out_samples(TQRContext *s, int in_samples)
{
    if (!s || !s->st || in_samples < 0)
        return TQERROR(EINVAL);
    int64_t delayed = tqr_get_delay(s, s->out_sample_rate);
    int64_t n = delayed + tq_rescale_rnd(in_samples, s->out_sample_rate, s->in_sample_rate, TQ_ROUND_UP) +
                std::abs(s->st->stretch.out_left > 0 ? (int64_t)(s->st->stretch.out_left * 0.1) + 2 : 0) + 2;
    return n > INT32_MAX ? INT32_MAX : (int)n;
}

int tqr_set_compensation(TQRContext *s, int sample_delta, int compensation_distance)
{
    if (!s || !s->st)
        return TQERROR(EINVAL);
    Stretch &st = s->st->stretch;
    if (sample_delta == 0 && compensation_distance == 0) {
        st.out_left = 0;
        return 0;
    }
    if (compensation_distance <= 0 || std::abs((int64_t)sample_delta) * 10 > compensation_distance) {
        tq_log(s, LOG_LEVEL_ERROR, "Compensation of %d samples over %d is out of range\n", sample_delta,
               compensation_distance);
        return TQERROR(EINVAL);
    }
    int64_t outputs = (int64_t)compensation_distance + sample_delta;
    st.step = (double)compensation_distance / (double)outputs;
    st.out_left = outputs;
    // Samples already queued for output are not stretched again.
    return 0;
}

int tqr_drop_output(TQRContext *s, int count)
{
    if (!s || !s->st || count < 0)
        return TQERROR(EINVAL);
    s->st->drop += count;
    return 0;
}

int tqr_inject_silence(TQRContext *s, int count)
{
    if (!s || !s->st || count < 0)
        return TQERROR(EINVAL);
    const int chunk = 1024;
    int channels = s->in_ch_layout.nb_channels, linesize = 0;
    std::vector<uint8_t *> planes(std::max(channels, 1), nullptr);
    int ret = tq_samples_alloc(planes.data(), &linesize, channels, chunk, s->in_sample_fmt, 0);
    if (ret < 0)
        return ret;
    tq_samples_set_silence(planes.data(), 0, chunk, channels, s->in_sample_fmt);
    ret = resample_no_throw(s, [&] {
        int r = 0;
        for (int left = count; left > 0 && r >= 0; left -= chunk)
            r = push_input(s, planes.data(), std::min(chunk, left), nullptr);
        return r;
    });
    tq_freep(&planes[0]);
    return ret < 0 ? ret : 0;
}

int64_t tqr_next_pts(TQRContext *s, int64_t pts)
{
    if (!s || !s->st)
        return pts;
    ResampleState *st = s->st;
    if (pts == INT64_MIN)
        return st->outpts;
    int64_t unit = (int64_t)s->in_sample_rate * s->out_sample_rate;
    if (s->min_compensation >= FLT_MAX) {
        st->outpts = pts - tqr_get_delay(s, unit);
        return st->outpts;
    }
    if (st->outpts == INT64_MIN)
        st->outpts = st->firstpts = pts - tqr_get_delay(s, unit);
    int64_t expected = st->outpts + tqr_get_delay(s, unit) - (int64_t)st->drop * s->in_sample_rate;
    int64_t delta = pts - expected;
    double fdelta = (double)delta / unit;
    if (std::fabs(fdelta) > s->min_compensation) {
        if (st->outpts == st->firstpts || std::fabs(fdelta) > s->min_hard_compensation) {
            int ret = delta > 0 ? tqr_inject_silence(s, (int)std::lrint(fdelta * s->in_sample_rate))
                                : tqr_drop_output(s, (int)std::lrint(-fdelta * s->out_sample_rate));
            if (ret < 0)
                tq_log(s, LOG_LEVEL_ERROR, "Failed to compensate for timestamp delta of %f\n", fdelta);
        } else if (s->soft_compensation_duration > 0 && s->max_soft_compensation != 0) {
            int duration = (int)(s->out_sample_rate * s->soft_compensation_duration);
            double max_soft = s->max_soft_compensation < 0 ? -s->max_soft_compensation / s->in_sample_rate
                                                           : s->max_soft_compensation;
            max_soft = std::min(max_soft, 0.1);
            int comp = (int)(std::clamp(fdelta, -max_soft, max_soft) * duration);
            tq_log(s, LOG_LEVEL_VERBOSE, "compensating %d samples per %d samples\n", comp, duration);
            tqr_set_compensation(s, comp, duration);
        }
    }
    return st->outpts;
}
