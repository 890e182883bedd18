// Chains: a producer whose frames pass through links. The link "timeremap" plays the source
// at another speed ("speed", default 1: frame k of the chain is frame floor(k × speed)).
#include <cerrno>
#include <cmath>
#include <cstring>

#include "qpf_internal.h"

namespace {

// Body of a chain producer: it holds the references that chain_free gives back.
struct Chain {
    qpf_producer_s* source;            // one reference
    std::vector<qpf_properties> links; // one reference each; "qpf_service" names the link
};

// A speed that is missing, not finite, zero or negative counts as 1, so chain_length can divide by
// the result.
double link_speed(qpf_properties link)
{
    const double speed = qpf_properties_get_double(link, "speed");
    return qpf_properties_get(link, "speed") && std::isfinite(speed) && speed > 0 ? speed : 1.0;
}

// The source frame that chain frame k shows, through every link in order.
long long source_position(const Chain& chain, long long k)
{
    // Rounding down after every link makes the steps matter: two links of speed 1.5 take frame 1
    // to 1 and again to 1, while a single 2.25 would take it to 2.
    for (qpf_properties link : chain.links)
        k = (long long)std::floor(k * link_speed(link));
    return k;
}

// Rounding up keeps the last partial step: 100 source frames at speed 3 give 34 chain frames, the
// last of which, 33, shows source frame 99. The cap keeps a very small speed from overflowing int.
int chain_length(qpf_producer_s* self)
{
    const auto* chain = static_cast<Chain*>(self->body);
    double length = qpf_producer_get_playtime(chain->source);
    for (qpf_properties link : chain->links)
        length = std::ceil(length / link_speed(link));
    return length > 0x3fffffff ? 0x3fffffff : int(length);
}

int chain_render(qpf_producer_s* self, int position, Frame& frame)
{
    const auto* chain = static_cast<Chain*>(self->body);
    const long long source = source_position(*chain, position);
    // Positions outside the source's played range show its nearest end frame. They count from the
    // source's in point, so frame 5 of a source that starts at 10 is requested as 15.
    const int last = qpf_producer_get_playtime(chain->source) - 1;
    const int clamped = int(source < 0 ? 0 : source > last ? last : source);
    return producer_render_frame(chain->source, qpf_producer_get_in(chain->source) + clamped, frame);
}

void chain_free(qpf_producer_s* self)
{
    auto* chain = static_cast<Chain*>(self->body);
    qpf_producer_close(chain->source);
    for (qpf_properties link : chain->links)
        qpf_properties_close(link);
    delete chain;
}

const ProducerClass chain_class = {chain_render, chain_length, chain_free};

const char* const link_ids[] = {"timeremap"};

} // namespace

// On success the chain takes over the caller's reference to source; on null the caller still holds
// it and must close it.
qpf_producer_s* chain_producer_new(qpf_profile profile, qpf_producer_s* source)
{
    qpf_producer_s* p = producer_new(&chain_class, profile);
    if (!p)
        return nullptr;
    p->body = new Chain{source, {}};
    qpf_properties_set(p, "qpf_service", "chain");
    return p;
}

// The returned link belongs to the chain, so callers set properties on it but don't close it.
// Links apply in the order they were added.
qpf_properties chain_add_link(qpf_producer_s* chain, const char* id)
{
    if (!chain || chain->klass != &chain_class || !id)
        return nullptr;
    bool known = false;
    for (const char* link : link_ids)
        known = known || strcmp(link, id) == 0;
    if (!known)
        return nullptr;
    qpf_properties link = qpf_properties_new();
    if (!link)
        return nullptr;
    qpf_properties_set(link, "qpf_service", id);
    static_cast<Chain*>(chain->body)->links.push_back(link);
    return link;
}

// The class pointer is what tells a chain from other producers; the body may be cast only after
// that test.
const std::vector<qpf_properties>* chain_links(qpf_producer_s* producer)
{
    if (!producer || producer->klass != &chain_class)
        return nullptr;
    return &static_cast<Chain*>(producer->body)->links;
}

qpf_producer_s* chain_source(qpf_producer_s* producer)
{
    if (!producer || producer->klass != &chain_class)
        return nullptr;
    return static_cast<Chain*>(producer->body)->source;
}
