// timestrip0r: slit scan. Every new frame pushes a narrow strip of the input into a ring of
// lines that spans the frame; the ring is shown flat (Scan) or as a tunnel (Stargate).
#include "../common/f0r_entry.h"

#include <stdlib.h>

namespace {

enum { PARAM_MODE, PARAM_POSITION, PARAM_VERTICAL, PARAM_WIDTH, PARAM_REVERSE, PARAM_DEPTH, PARAM_FADE, PARAM_COUNT };

constexpr kxf0r::ParamSpec kParams[PARAM_COUNT] = {
    {"Mode", F0R_PARAM_DOUBLE,
     "Composition: < 0.5 Scan (flat slit image), >= 0.5 Stargate (slits projected onto walls receding to a "
     "vanishing point)",
     0.0},
    {"Position", F0R_PARAM_DOUBLE, "Position of the slit across the input frame", 0.5},
    {"Vertical", F0R_PARAM_BOOL,
     "Sample a vertical slit (a column) instead of a horizontal one (a row); changing it restarts the image", 1.0},
    {"Width", F0R_PARAM_DOUBLE, "Slit width, from 1 to 64 pixels: how far the image advances on every frame", 0.0},
    {"Reverse", F0R_PARAM_BOOL,
     "Scan: new slits enter at the left (top) edge instead of the right (bottom) one. Stargate: slits flow inwards",
     0.0},
    {"Depth", F0R_PARAM_DOUBLE, "Stargate: how far the tunnel reaches; larger values shrink the dark hole in the middle",
     0.25},
    {"Fade", F0R_PARAM_DOUBLE, "Stargate: darken the walls with distance, as in a long exposure", 1.0},
};

constexpr f0r_plugin_info_t kInfo = {
    "timestrip0r", "tarvek-52", F0R_PLUGIN_TYPE_FILTER, F0R_COLOR_MODEL_RGBA8888, FREI0R_MAJOR_VERSION, 1, 0,
    PARAM_COUNT,
    "Slit scan: lays the slits of consecutive frames side by side, flat (Scan) or as a tunnel of light (Stargate)",
};

constexpr uint32_t kMaxStrips = 64;

// A line is a row (horizontal strips) or a column (vertical strips); slot s of the ring holds
// one line contiguously at ring + s × length, a column stored top to bottom.
struct TimeStrip {
    uint32_t width;
    uint32_t height;
    double params[PARAM_COUNT];
    uint32_t *ring;
    uint32_t slots;  // N
    uint32_t length; // L
    uint32_t head;   // slot of the newest line
    uint32_t vertical;
    bool started;
    double last_time;
};

uint32_t *slot_of(const TimeStrip *ts, uint64_t slot)
{
    return ts->ring + slot * ts->length;
}

// (head − back) mod N for 0 ≤ back < N, without leaving unsigned range.
uint64_t slot_back(const TimeStrip *ts, uint64_t back)
{
    return (uint64_t(ts->head) + ts->slots - back) % ts->slots;
}

void load_line(TimeStrip *ts, const uint32_t *in, uint64_t line, uint64_t slot)
{
    uint32_t *dst = slot_of(ts, slot);
    if (!ts->vertical) {
        memcpy(dst, in + line * ts->width, size_t(ts->length) * sizeof(uint32_t));
        return;
    }
    for (uint64_t r = 0; r < ts->length; r++)
        dst[r] = in[r * ts->width + line];
}

void store_line(const TimeStrip *ts, uint64_t slot, uint32_t *out, uint64_t line)
{
    const uint32_t *src = slot_of(ts, slot);
    if (!ts->vertical) {
        memcpy(out + line * ts->width, src, size_t(ts->length) * sizeof(uint32_t));
        return;
    }
    for (uint64_t r = 0; r < ts->length; r++)
        out[r * ts->width + line] = src[r];
}

void restart_ring(TimeStrip *ts, const uint32_t *in, bool vertical, bool rev)
{
    ts->vertical = vertical;
    ts->slots = vertical ? ts->width : ts->height;
    ts->length = vertical ? ts->height : ts->width;
    ts->head = ts->slots - 1;
    for (uint64_t i = 0; i < ts->slots; i++)
        load_line(ts, in, rev ? ts->slots - 1 - i : i, i);
    ts->started = true;
}

void push_strips(TimeStrip *ts, const uint32_t *in, bool rev)
{
    const uint32_t n_wanted = uint32_t(floor(ts->params[PARAM_WIDTH] * (kMaxStrips - 1) + 0.5)) + 1;
    const uint32_t n = n_wanted < ts->slots ? n_wanted : ts->slots;
    const double centred = floor(ts->params[PARAM_POSITION] * ts->slots - n / 2.0 + 0.5);
    const double start = fmax(fmin(centred, double(ts->slots - n)), 0.0);
    const uint64_t first = uint64_t(start);
    for (uint64_t j = 0; j < n; j++) {
        ts->head = uint32_t((uint64_t(ts->head) + 1) % ts->slots);
        load_line(ts, in, first + (rev ? n - 1 - j : j), ts->head);
    }
}

void render_scan(const TimeStrip *ts, uint32_t *out, bool rev)
{
    for (uint64_t k = 0; k < ts->slots; k++)
        store_line(ts, slot_back(ts, k), out, rev ? k : ts->slots - 1 - k);
}

// Where a tunnel pixel takes its colour from, and how dark it is.
struct WallPoint {
    bool hole;
    uint64_t slot;
    double z;     // 1 at the frame's edge, up to depth near the hole
    double shade; // 1 = full brightness
};

WallPoint wall_point(const TimeStrip *ts, double across, double depth, bool rev)
{
    // Real halves: with an odd size an integer half would let |across| exceed it, pushing
    // z below 1, the shade above 1 and the age past the ring.
    const double half = ts->slots / 2.0;
    WallPoint p{};
    if (depth * fabs(across) <= half) {
        p.hole = true;
        return p;
    }
    p.z = half / fabs(across);
    double a = (depth - p.z) / (depth - 1.0);
    if (rev)
        a = 1.0 - a;
    const double age = kxf0r::clamp_range(floor((ts->slots - 1.0) * a + 0.5), 0.0, ts->slots - 1.0);
    p.slot = slot_back(ts, uint64_t(age));
    p.shade = 1.0 - ts->params[PARAM_FADE] * (p.z - 1.0) / (depth - 1.0);
    return p;
}

// Position along a wall, mirrored so that the wall repeats as a mirror image.
uint64_t wall_offset(const TimeStrip *ts, double along, double z)
{
    const int64_t len = ts->length;
    const int64_t pos = int64_t(ts->length / 2.0 + along * z);
    int64_t m = pos % (2 * len);
    if (m < 0)
        m += 2 * len;
    if (m >= len)
        m = 2 * len - 1 - m;
    return uint64_t(m);
}

void render_stargate(const TimeStrip *ts, uint32_t *out, bool rev)
{
    const double depth = ts->params[PARAM_DEPTH] * 62.0 + 2.0;
    for (uint64_t y = 0; y < ts->height; y++) {
        const double w = y + 0.5 - ts->height / 2.0;
        for (uint64_t x = 0; x < ts->width; x++) {
            const double u = x + 0.5 - ts->width / 2.0;
            const double across = ts->vertical ? u : w, along = ts->vertical ? w : u;
            uint8_t *dst = kxf0r::pixel_bytes(out, y * ts->width + x);
            const WallPoint p = wall_point(ts, across, depth, rev);
            if (p.hole) {
                dst[0] = dst[1] = dst[2] = 0;
                dst[3] = 255;
                continue;
            }
            const uint8_t *src = kxf0r::pixel_bytes(slot_of(ts, p.slot), wall_offset(ts, along, p.z));
            for (int c = 0; c < 3; c++)
                dst[c] = kxf0r::round_to_byte(p.shade * src[c]);
            dst[3] = src[3];
        }
    }
}

void timestrip_update(TimeStrip *ts, double time, const uint32_t *in, uint32_t *out)
{
    const bool vertical = kxf0r::param_true(ts->params[PARAM_VERTICAL]);
    const bool rev = kxf0r::param_true(ts->params[PARAM_REVERSE]);
    // A NaN time would make every later comparison false and freeze the picture.
    if (!ts->started || isnan(time) || time < ts->last_time || uint32_t(vertical) != ts->vertical)
        restart_ring(ts, in, vertical, rev);
    else if (time > ts->last_time)
        push_strips(ts, in, rev);
    ts->last_time = time;
    if (kxf0r::param_true(ts->params[PARAM_MODE]))
        render_stargate(ts, out, rev);
    else
        render_scan(ts, out, rev);
}

} // namespace

KXF0R_DESCRIPTION_ENTRY_POINTS(kInfo, kParams, PARAM_COUNT)

extern "C" {

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    const uint64_t pixels = kxf0r::frame_pixel_count(width, height);
    if (!pixels)
        return nullptr;
    TimeStrip *ts = static_cast<TimeStrip *>(calloc(1, sizeof(TimeStrip)));
    if (!ts)
        return nullptr;
    ts->ring = static_cast<uint32_t *>(malloc(size_t(pixels) * sizeof(uint32_t)));
    if (!ts->ring) {
        free(ts);
        return nullptr;
    }
    ts->width = width;
    ts->height = height;
    kxf0r::reset_params(ts->params, kParams, PARAM_COUNT);
    return ts;
}

void f0r_destruct(f0r_instance_t instance)
{
    TimeStrip *ts = static_cast<TimeStrip *>(instance);
    if (!ts)
        return;
    free(ts->ring);
    free(ts);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    TimeStrip *ts = static_cast<TimeStrip *>(instance);
    if (ts)
        kxf0r::store_param(ts->params, kParams, PARAM_COUNT, param, param_index);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const TimeStrip *ts = static_cast<const TimeStrip *>(instance);
    if (ts)
        kxf0r::load_param(ts->params, PARAM_COUNT, param, param_index);
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t *inframe, uint32_t *outframe)
{
    if (!instance || !inframe || !outframe)
        return;
    timestrip_update(static_cast<TimeStrip *>(instance), time, inframe, outframe);
}

} // extern "C"
