// Transitions between two pictures ("dissolve", "wipe"), and the mix: a producer that plays the
// overlap of two cuts through one of them.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "qpf_internal.h"

namespace {

// Every byte moves from a towards b by t (0: a, 1: b), rounded.
void dissolve(Frame& a, const Frame& b, double t)
{
    for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); i++)
        a.rgba[i] = uint8_t(std::lround(a.rgba[i] + (b.rgba[i] - a.rgba[i]) * t));
}

// b comes in from the left edge: columns left of t × width show b.
void wipe(Frame& a, const Frame& b, double t)
{
    if (a.width != b.width || a.height != b.height)
        return;
    const int edge = int(std::lround(t * a.width));
    for (int y = 0; y < a.height; y++)
        memcpy(&a.rgba[size_t(y) * size_t(a.width) * 4], &b.rgba[size_t(y) * size_t(b.width) * 4],
               size_t(edge) * 4);
}

struct TransitionRow {
    const char* id;
    TransitionBlend blend;
    const char* title;
    const char* description;
};

const TransitionRow transition_rows[] = {
    {"dissolve", dissolve, "Dissolve", "Cross-fades from the first picture to the second"},
    {"wipe", wipe, "Wipe", "The second picture comes in from the left edge"},
};

// The overlap of two cuts: frame k is frame a_offset + k of a, turned into frame
// b_offset + k of b by the mixer; without a mixer the incoming cut shows.
struct Mix {
    qpf_producer_s* a; // one reference each
    qpf_producer_s* b;
    int a_offset;      // from each producer's in point
    int b_offset;
};

int mix_render(qpf_producer_s* self, int position, Frame& frame)
{
    const auto* mix = static_cast<Mix*>(self->body);
    const int k = position - qpf_producer_get_in(self);
    const int length = qpf_producer_get_playtime(self);
    const char* mixer = qpf_properties_get(self, "mixer");
    const int b_ret = producer_render_frame(mix->b, qpf_producer_get_in(mix->b) + mix->b_offset + k, frame);
    if (b_ret < 0 || !mixer)
        return b_ret;
    TransitionBlend blend = transition_find(mixer);
    if (!blend)
        return -EINVAL;
    Frame incoming = frame;
    int ret = producer_render_frame(mix->a, qpf_producer_get_in(mix->a) + mix->a_offset + k, frame);
    if (ret < 0)
        return ret;
    // Every mixed frame is a blend: the cuts themselves stand just before and after the mix.
    blend(frame, incoming, (k + 1.0) / (length + 1.0));
    return 0;
}

void mix_free(qpf_producer_s* self)
{
    auto* mix = static_cast<Mix*>(self->body);
    qpf_producer_close(mix->a);
    qpf_producer_close(mix->b);
    delete mix;
}

const ProducerClass mix_class = {mix_render, nullptr, mix_free};

} // namespace

TransitionBlend transition_find(const char* id)
{
    if (!id)
        return nullptr;
    for (const TransitionRow& row : transition_rows)
        if (strcmp(row.id, id) == 0)
            return row.blend;
    return nullptr;
}

void transition_register_all(void (*add)(void* context, const char* id, const char* title, const char* description),
                             void* context)
{
    for (const TransitionRow& row : transition_rows)
        add(context, row.id, row.title, row.description);
}

qpf_producer_s* mix_producer_new(qpf_profile profile, qpf_producer_s* a, int a_offset, qpf_producer_s* b,
                                 int b_offset, int length)
{
    qpf_producer_s* p = producer_new(&mix_class, profile);
    if (!p)
        return nullptr;
    qpf_properties_inc_ref(a);
    qpf_properties_inc_ref(b);
    p->body = new Mix{a, b, a_offset, b_offset};
    qpf_properties_set(p, "qpf_service", "mix");
    qpf_properties_set_int(p, "length", length);
    return p;
}
