// Service bases: properties views, filters, and the producer's position and speed.
#include <cerrno>
#include <cmath>

#include "qpf_internal.h"
#include "tqutil/checked_math.h"

namespace {

// Gives back the reference that qpf_service_attach took for each filter.
void release_filters(qpf_service_s* self)
{
    // The list is moved out under the lock and closed after it is released, because closing a
    // filter can run that filter's own teardown.
    std::vector<qpf_filter_s*> filters;
    {
        std::lock_guard<std::mutex> guard(self->lock);
        filters.swap(self->filters);
    }
    for (qpf_filter_s* f : filters)
        qpf_filter_close(f);
}

// Installed by producer_new as the destroy hook, so it receives only the base type; the cast back
// makes delete act on the whole qpf_producer_s.
void producer_destroy(qpf_properties_s* base)
{
    auto* self = static_cast<qpf_producer_s*>(base);
    release_filters(self);
    // Runs while the producer still exists, because a free_body such as mix_free reads self->body
    // to find what it must close.
    if (self->klass->free_body)
        self->klass->free_body(self);
    properties_clear(self);
    delete self;
}

void filter_destroy(qpf_properties_s* base)
{
    auto* self = static_cast<qpf_filter_s*>(base);
    release_filters(self);
    if (self->klass->free_body)
        self->klass->free_body(self);
    properties_clear(self);
    delete self;
}

// A length function in the class wins over the "length" property. The mix has none, so its length
// is the property set by mix_producer_new.
int producer_length(qpf_producer_s* self)
{
    return self->klass->length ? self->klass->length(self)
                               : qpf_properties_get_int(self, "length");
}

} // namespace

// Returns null when memory runs out. The class is kept by pointer, so it must outlive the
// producer; the caller fills in body afterwards.
qpf_producer_s* producer_new(const ProducerClass* klass, qpf_profile profile)
{
    auto* p = new (std::nothrow) qpf_producer_s();
    if (!p)
        return nullptr;
    p->type = QPF_SERVICE_PRODUCER;
    p->klass = klass;
    p->profile = profile;
    p->destroy = producer_destroy;
    return p;
}

qpf_filter_s* filter_new(const FilterClass* klass, qpf_profile profile)
{
    auto* f = new (std::nothrow) qpf_filter_s();
    if (!f)
        return nullptr;
    f->type = QPF_SERVICE_FILTER;
    f->klass = klass;
    f->profile = profile;
    f->destroy = filter_destroy;
    return f;
}

// Runs the filters in the order they were attached, each working on the picture left by the one
// before. The first negative result stops the chain.
int service_apply_filters(qpf_service_s* self, int position, Frame& frame)
{
    // Working on a copy keeps the lock free during slow processing; a filter attached meanwhile
    // first counts at the next call.
    std::vector<qpf_filter_s*> filters;
    {
        std::lock_guard<std::mutex> guard(self->lock);
        filters = self->filters;
    }
    for (qpf_filter_s* f : filters) {
        if (qpf_properties_get_int(f, "disable"))
            continue;
        int ret = f->klass->process(f, position, frame);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int producer_render_frame(qpf_producer_s* self, int position, Frame& frame)
{
    int ret = self->klass->render(self, position, frame);
    // A positive result also skips the filters, yet qpf_producer_render treats only negative
    // values as errors and still delivers that frame.
    if (ret != 0)
        return ret;
    return service_apply_filters(self, position, frame);
}

extern "C" {

qpf_properties qpf_producer_properties(qpf_producer producer)
{
    return producer;
}
qpf_properties qpf_consumer_properties(qpf_consumer consumer)
{
    return consumer;
}
qpf_properties qpf_filter_properties(qpf_filter filter)
{
    return filter;
}
qpf_service qpf_producer_service(qpf_producer producer)
{
    return producer;
}
qpf_service qpf_consumer_service(qpf_consumer consumer)
{
    return consumer;
}

int qpf_service_attach(qpf_service service, qpf_filter filter)
{
    // A filter is itself a service, so it could be passed as its own target; it would then hold a
    // reference to itself.
    if (!service || !filter || static_cast<qpf_service>(filter) == service)
        return -EINVAL;
    // This reference belongs to the service and the caller keeps its own. A filter attached twice
    // is listed twice, holds two references and runs twice per frame.
    qpf_properties_inc_ref(filter);
    std::lock_guard<std::mutex> guard(service->lock);
    service->filters.push_back(filter);
    return 0;
}

qpf_consumer qpf_service_consumer(qpf_service service)
{
    return service ? service->consumer.load() : nullptr;
}

int qpf_producer_get_length(qpf_producer producer)
{
    return producer ? producer_length(producer) : 0;
}

int qpf_producer_get_in(qpf_producer producer)
{
    return producer ? qpf_properties_get_int(producer, "in") : 0;
}

// Presence is tested separately because 0 is a valid out point, so the number alone could not tell
// "unset" from "first frame".
int qpf_producer_get_out(qpf_producer producer)
{
    if (!producer)
        return 0;
    // Without an explicit out point the producer plays to its end, whatever its length
    // becomes after its properties are parsed.
    if (qpf_properties_get(producer, "out"))
        return qpf_properties_get_int(producer, "out");
    // The out point is inclusive: a length of 50 gives 49.
    return tq_sat_sub(producer_length(producer), 1);
}

// Out is settled before in, because in is limited by the final out. With length 100, in 120 and
// out 500 both become 99. Storing "out" also pins the end: a later change of length no longer
// moves it.
int qpf_producer_set_in_and_out(qpf_producer producer, int in, int out)
{
    if (!producer)
        return -EINVAL;
    int length = producer_length(producer);
    if (in < 0)
        in = 0;
    // A negative out asks for the last frame.
    if (out < 0 || out >= length)
        out = tq_sat_sub(length, 1);
    if (in > out)
        in = out;
    qpf_properties_set_int(producer, "in", in);
    qpf_properties_set_int(producer, "out", out);
    return 0;
}

int qpf_producer_seek(qpf_producer producer, int position)
{
    if (!producer)
        return -EINVAL;
    // Positions count from the in point.
    int last = tq_sat_sub(qpf_producer_get_out(producer), qpf_producer_get_in(producer));
    if (position > last)
        position = last;
    // This check comes second so that 0 wins when out lies before in and last is negative.
    if (position < 0)
        position = 0;
    std::lock_guard<std::mutex> guard(producer->position_lock);
    producer->position = position;
    return 0;
}

int qpf_producer_position(qpf_producer producer)
{
    if (!producer)
        return 0;
    std::lock_guard<std::mutex> guard(producer->position_lock);
    // The stored position can be fractional; 2.5 reports frame 2.
    return int(std::floor(producer->position));
}

int qpf_producer_set_speed(qpf_producer producer, double speed)
{
    if (!producer)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(producer->position_lock);
    producer->speed = speed;
    return 0;
}

double qpf_producer_get_speed(qpf_producer producer)
{
    if (!producer)
        return 0;
    std::lock_guard<std::mutex> guard(producer->position_lock);
    return producer->speed;
}

double qpf_producer_get_fps(qpf_producer producer)
{
    return producer ? qpf_profile_fps(producer->profile) : 0;
}

// Both end points are played, hence the added 1: in 10 and out 59 give 50 frames.
int qpf_producer_get_playtime(qpf_producer producer)
{
    if (!producer)
        return 0;
    return tq_sat_add(tq_sat_sub(qpf_producer_get_out(producer), qpf_producer_get_in(producer)), 1);
}

// Unlike in qpf_producer_seek, position here includes the in point; mix_render subtracts it again.
// The buffer at out carries no size, so the caller must provide room for the whole picture, four
// bytes per pixel.
int qpf_producer_render(qpf_producer producer, int position, unsigned char* out)
{
    if (!producer || !out || !producer->profile ||
        !frame_size_ok(producer->profile->width, producer->profile->height))
        return -EINVAL;
    Frame frame;
    frame.resize(producer->profile->width, producer->profile->height);
    frame.fps = qpf_profile_fps(producer->profile);
    // Rendering goes to a local frame first, so a failure leaves the caller's buffer untouched.
    int ret = producer_render_frame(producer, position, frame);
    if (ret < 0)
        return ret;
    std::copy(frame.rgba.begin(), frame.rgba.end(), out);
    return 0;
}

void qpf_producer_close(qpf_producer producer)
{
    qpf_properties_close(producer);
}

void qpf_filter_close(qpf_filter filter)
{
    qpf_properties_close(filter);
}

} // extern "C"
