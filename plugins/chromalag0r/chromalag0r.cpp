// chromalag0r: delayed colour split. Red, green and blue of the output come from different
// moments of the input, so moving objects grow colour fringes while still parts keep theirs.
#include "../common/f0r_bands.h"
#include "../common/f0r_entry.h"
#include "../common/f0r_instance.h"
#include "../common/f0r_planes.h"

#include <stdlib.h>

namespace {

enum { PARAM_DELAY, PARAM_SIMPLE, PARAM_COUNT };

constexpr kxf0r::ParamSpec kParams[PARAM_COUNT] = {
    {"Delay", F0R_PARAM_DOUBLE, "Harris shutter color filtering delay", 0.0},
    {"Simple", F0R_PARAM_BOOL, "Use simple effect instead of smooth. Reduces RAM usage, less eye-pleasing", 0.0},
};

constexpr f0r_plugin_info_t kInfo = {
    "chromalag0r", "Ilse Vantorp", F0R_PLUGIN_TYPE_FILTER, F0R_COLOR_MODEL_RGBA8888, FREI0R_MAJOR_VERSION, 1, 0,
    PARAM_COUNT, "Harris shutter effect: dynamic RGB split with a delay",
};

constexpr uint32_t kMaxDelay = 16;

enum { BYTE_RED, BYTE_GREEN, BYTE_BLUE, BYTE_ALPHA };

struct ChromaLag {
    uint32_t width;
    uint32_t height;
    uint64_t pixels;
    uint32_t simple;
    uint32_t delay;    // d, 1 to 16 frames
    uint64_t counter;  // updates that produced a frame since the last restart; 64 bits never wrap
    uint32_t *frame;   // simple mode: the one frame it keeps
    // Smooth mode: 2d + 1 red planes, then d + 1 green planes, one byte per pixel. Only the
    // bytes read again are kept: a quarter of the memory traffic of whole frames.
    uint8_t *ring;
    uint32_t ring_delay; // the d the ring was made for; 0 when there is none
    kxf0r::BandPool bands; // threads an update is cut up among
};

void release_buffers(ChromaLag *cl)
{
    free(cl->frame);
    free(cl->ring);
    cl->frame = nullptr;
    cl->ring = nullptr;
    cl->ring_delay = 0;
}

uint64_t frame_bytes(const ChromaLag *cl)
{
    return cl->pixels * sizeof(uint32_t);
}

// What the bands of one simple update share.
struct SimpleJob {
    uint32_t *frame;
    uint32_t fresh; // mask of the bytes taken from the input
    const uint32_t *in;
    uint32_t *out;
};

// One pass refreshes the kept frame and writes it out; `in` is read before `out` is written
// at each pixel, so in-place calls work too.
void simple_refresh(const void *context, uint64_t begin, uint64_t end)
{
    const SimpleJob &job = *static_cast<const SimpleJob *>(context);
    const uint32_t fresh = job.fresh;
    uint32_t *frame = job.frame;
    const uint32_t *in = job.in;
    uint32_t *out = job.out;
    for (uint64_t i = begin; i < end; i++) {
        const uint32_t px = (frame[i] & ~fresh) | (in[i] & fresh);
        frame[i] = px;
        out[i] = px;
    }
}

// Simple mode refreshes one channel (and alpha) for d frames at a time: red, green, blue.
void update_simple(ChromaLag *cl, const uint32_t *in, uint32_t *out)
{
    if (!cl->frame) {
        cl->frame = static_cast<uint32_t *>(malloc(size_t(frame_bytes(cl))));
        if (!cl->frame) {
            kxf0r::copy_frame(out, in, cl->pixels);
            return;
        }
    }
    if (cl->counter == 0) {
        memcpy(cl->frame, in, size_t(frame_bytes(cl)));
        kxf0r::copy_frame(out, cl->frame, cl->pixels);
    } else {
        const unsigned channel = unsigned((cl->counter - 1) / cl->delay % 3);
        const SimpleJob job{cl->frame, kxf0r::byte_mask(1u << channel | 1u << BYTE_ALPHA), in, out};
        kxf0r::band_pool_run(&cl->bands, cl->pixels, &job, simple_refresh);
    }
    cl->counter++;
}

// Makes the ring hold 2d + 1 red and d + 1 green planes; false when it cannot. The old planes
// belong to another delay and are dropped, so a fresh allocation replaces the old ring
// instead of a resize.
bool prepare_ring(ChromaLag *cl)
{
    if (cl->ring_delay == cl->delay)
        return true;
    free(cl->ring);
    cl->ring = nullptr;
    cl->ring_delay = 0;
    const uint64_t planes = 3 * uint64_t(cl->delay) + 2;
    if (cl->pixels > SIZE_MAX / planes)
        return false;
    cl->ring = static_cast<uint8_t *>(malloc(size_t(cl->pixels * planes)));
    if (!cl->ring)
        return false;
    cl->ring_delay = cl->delay;
    cl->counter = 0;
    return true;
}

// The planes one smooth update reads and writes.
struct SmoothJob {
    uint8_t *red_now, *green_now; // where this frame's red and green go
    const uint8_t *red, *green;   // red of 2d frames back, green of d back
    const uint32_t *in;
    uint32_t *out;
};

// Slot `back` frames before the current one in a ring of `slots` planes.
uint64_t ring_slot(uint64_t counter, uint64_t back, uint64_t slots)
{
    return (counter % slots + slots - back) % slots;
}

SmoothJob smooth_job(const ChromaLag *cl, const uint32_t *in, uint32_t *out)
{
    const uint64_t d = cl->delay, red_slots = 2 * d + 1, green_slots = d + 1;
    const uint64_t red_back = cl->counter < 2 * d ? cl->counter : 2 * d;
    const uint64_t green_back = cl->counter < d ? cl->counter : d;
    uint8_t *reds = cl->ring, *greens = cl->ring + red_slots * cl->pixels;
    return SmoothJob{reds + ring_slot(cl->counter, 0, red_slots) * cl->pixels,
                     greens + ring_slot(cl->counter, 0, green_slots) * cl->pixels,
                     reds + ring_slot(cl->counter, red_back, red_slots) * cl->pixels,
                     greens + ring_slot(cl->counter, green_back, green_slots) * cl->pixels,
                     in,
                     out};
}

// The input's red and green are stored in the same pass that builds the output. The planes
// read are this frame's own while the ring is young (counter 0, or 1 with d = 1 for red): each
// pixel is read from them after the input has replaced it, as a copy made first would give;
// `in` is read before `out` is written, so in-place calls work too.
void smooth_mix(const void *context, uint64_t begin, uint64_t end)
{
    using namespace kxf0r;
    const SmoothJob &p = *static_cast<const SmoothJob *>(context);
    const uint32_t *in = p.in;
    uint32_t *out = p.out;
    const uint32_t now_mask = byte_mask(1u << BYTE_BLUE | 1u << BYTE_ALPHA);
    uint64_t i = begin;
#if KXF0R_HAVE_PLANE_VECTORS
    for (; i + kPlaneBlock <= end; i += kPlaneBlock) {
        const Pixels16 px = load_pixels16(in + i);
        store_plane16(p.red_now + i, byte_plane16(px, BYTE_RED));
        store_plane16(p.green_now + i, byte_plane16(px, BYTE_GREEN));
        const Pixels16 old = widen_pair16(load_plane16(p.red + i), load_plane16(p.green + i));
        store_pixels16(out + i, merge_pixels16(old, px, now_mask));
    }
#endif
    for (; i < end; i++) {
        const uint32_t px = in[i];
        p.red_now[i] = byte_of(px, BYTE_RED);
        p.green_now[i] = byte_of(px, BYTE_GREEN);
        out[i] = as_byte(p.red[i], BYTE_RED) | as_byte(p.green[i], BYTE_GREEN) | (px & now_mask);
    }
}

// Smooth mode: red from 2d frames back, green from d back, blue and alpha from now, each
// limited to the frames seen since the ring started.
void update_smooth(ChromaLag *cl, const uint32_t *in, uint32_t *out)
{
    if (!prepare_ring(cl)) {
        kxf0r::copy_frame(out, in, cl->pixels);
        return;
    }
    const SmoothJob job = smooth_job(cl, in, out);
    kxf0r::band_pool_run(&cl->bands, cl->pixels, &job, smooth_mix);
    cl->counter++;
}

void set_delay(ChromaLag *cl, double v)
{
    cl->delay = uint32_t(floor(kxf0r::clamp_unit(v, kParams[PARAM_DELAY].initial) * (kMaxDelay - 1))) + 1;
}

void set_simple(ChromaLag *cl, double v)
{
    const uint32_t simple = kxf0r::param_true(v) ? 1 : 0;
    if (simple == cl->simple)
        return;
    cl->simple = simple;
    cl->counter = 0;
    release_buffers(cl);
}

} // namespace

KXF0R_DESCRIPTION_ENTRY_POINTS(kInfo, kParams, PARAM_COUNT)

extern "C" {

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    ChromaLag *cl = kxf0r::construct_instance<ChromaLag>(width, height);
    if (!cl)
        return nullptr;
    cl->pixels = kxf0r::frame_pixel_count(width, height);
    cl->delay = 1;
    return cl;
}

void f0r_destruct(f0r_instance_t instance)
{
    ChromaLag *cl = static_cast<ChromaLag *>(instance);
    if (!cl)
        return;
    kxf0r::band_pool_stop(&cl->bands);
    release_buffers(cl);
    free(cl);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    ChromaLag *cl = static_cast<ChromaLag *>(instance);
    if (!cl || !param)
        return;
    const double v = *static_cast<const double *>(param);
    if (param_index == PARAM_DELAY)
        set_delay(cl, v);
    else if (param_index == PARAM_SIMPLE)
        set_simple(cl, v);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const ChromaLag *cl = static_cast<const ChromaLag *>(instance);
    if (!cl || !param)
        return;
    double *value = static_cast<double *>(param);
    if (param_index == PARAM_DELAY)
        *value = (cl->delay - 1) / double(kMaxDelay - 1);
    else if (param_index == PARAM_SIMPLE)
        *value = cl->simple ? 1.0 : 0.0;
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t *inframe, uint32_t *outframe)
{
    (void)time;
    ChromaLag *cl = static_cast<ChromaLag *>(instance);
    if (!cl || !inframe || !outframe)
        return;
    if (cl->simple)
        update_simple(cl, inframe, outframe);
    else
        update_smooth(cl, inframe, outframe);
}

} // extern "C"
