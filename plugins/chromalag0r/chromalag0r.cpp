// chromalag0r: delayed colour split. Red, green and blue of the output come from different
// moments of the input, so moving objects grow colour fringes while still parts keep theirs.
#include "../common/f0r_entry.h"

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
    uint32_t *ring;    // smooth mode: 2d + 1 frames
    uint32_t ring_slots;
};

void release_buffers(ChromaLag *cl)
{
    free(cl->frame);
    free(cl->ring);
    cl->frame = nullptr;
    cl->ring = nullptr;
    cl->ring_slots = 0;
}

uint64_t frame_bytes(const ChromaLag *cl)
{
    return cl->pixels * sizeof(uint32_t);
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
        const uint32_t fresh = kxf0r::byte_mask(1u << channel | 1u << BYTE_ALPHA);
        uint32_t *frame = cl->frame;
        // One pass refreshes the kept frame and writes it out; `in` is read before `out` is
        // written at each pixel, so in-place calls work too.
        for (uint64_t i = 0; i < cl->pixels; i++) {
            const uint32_t px = (frame[i] & ~fresh) | (in[i] & fresh);
            frame[i] = px;
            out[i] = px;
        }
    }
    cl->counter++;
}

// Makes the ring hold 2d + 1 frames; false when it cannot. The old frames belong to another
// delay and are dropped, so a fresh allocation replaces the old ring instead of a resize.
bool prepare_ring(ChromaLag *cl)
{
    const uint32_t slots = 2 * cl->delay + 1;
    if (cl->ring_slots == slots)
        return true;
    free(cl->ring);
    cl->ring = nullptr;
    cl->ring_slots = 0;
    if (cl->pixels > (kxf0r::kMaxPixels - 1) / slots)
        return false;
    cl->ring = static_cast<uint32_t *>(malloc(size_t(frame_bytes(cl) * slots)));
    if (!cl->ring)
        return false;
    cl->ring_slots = slots;
    cl->counter = 0;
    return true;
}

// Smooth mode: red from 2d frames back, green from d back, blue and alpha from now, each
// limited to the frames seen since the ring started.
void update_smooth(ChromaLag *cl, const uint32_t *in, uint32_t *out)
{
    if (!prepare_ring(cl)) {
        kxf0r::copy_frame(out, in, cl->pixels);
        return;
    }
    const uint64_t slots = cl->ring_slots, d = cl->delay;
    const uint64_t now = cl->counter % slots;
    const uint64_t red_back = cl->counter < 2 * d ? cl->counter : 2 * d;
    const uint64_t green_back = cl->counter < d ? cl->counter : d;
    const uint32_t *red = cl->ring + (now + slots - red_back) % slots * cl->pixels;
    const uint32_t *green = cl->ring + (now + slots - green_back) % slots * cl->pixels;
    uint32_t *slot = cl->ring + now * cl->pixels;
    const uint32_t red_mask = kxf0r::byte_mask(1u << BYTE_RED);
    const uint32_t green_mask = kxf0r::byte_mask(1u << BYTE_GREEN);
    const uint32_t now_mask = kxf0r::byte_mask(1u << BYTE_BLUE | 1u << BYTE_ALPHA);
    // The input is stored into its slot in the same pass that builds the output. The red and
    // green slots are this very slot while the ring is young (counter 0, or 1 with d = 1 for
    // red): each pixel is read from them after the input has replaced it, as a copy made first
    // would give; `in` is read before `out` is written, so in-place calls work too.
    for (uint64_t i = 0; i < cl->pixels; i++) {
        const uint32_t px = in[i];
        slot[i] = px;
        out[i] = (red[i] & red_mask) | (green[i] & green_mask) | (px & now_mask);
    }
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
    const uint64_t pixels = kxf0r::frame_pixel_count(width, height);
    if (!pixels)
        return nullptr;
    ChromaLag *cl = static_cast<ChromaLag *>(calloc(1, sizeof(ChromaLag)));
    if (!cl)
        return nullptr;
    cl->width = width;
    cl->height = height;
    cl->pixels = pixels;
    cl->delay = 1;
    return cl;
}

void f0r_destruct(f0r_instance_t instance)
{
    ChromaLag *cl = static_cast<ChromaLag *>(instance);
    if (!cl)
        return;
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
