// Consumer base: the frame thread, real-time pacing, keys, and profile write-through.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>

#include "qpf_internal.h"
#include "tqutil/checked_math.h"

namespace {

// Profile settings of a consumer change its profile as soon as they are set, so a caller
// can compare the profile with a copy right after parsing the consumer's arguments.
void write_through(qpf_properties_s* base, const char* name)
{
    auto* self = static_cast<qpf_consumer_s*>(base);
    qpf_profile p = self->profile;
    if (!p)
        return;
    struct Field {
        const char* name;
        int qpf_profile_s::*field;
    };
    static const Field fields[] = {
        {"width", &qpf_profile_s::width},
        {"height", &qpf_profile_s::height},
        {"frame_rate_num", &qpf_profile_s::frame_rate_num},
        {"frame_rate_den", &qpf_profile_s::frame_rate_den},
        {"sample_aspect_num", &qpf_profile_s::sample_aspect_num},
        {"sample_aspect_den", &qpf_profile_s::sample_aspect_den},
        {"colorspace", &qpf_profile_s::colorspace},
    };
    for (const Field& f : fields) {
        if (strcmp(f.name, name) != 0)
            continue;
        int v = qpf_properties_get_int(base, name);
        // A zero or negative size or rate would make frames of nothing; such texts are
        // kept as properties but leave the profile alone.
        if (v > 0)
            p->*f.field = v;
    }
}

void consumer_destroy(qpf_properties_s* base)
{
    auto* self = static_cast<qpf_consumer_s*>(base);
    qpf_consumer_stop(self);
    qpf_consumer_connect(self, nullptr);
    {
        std::vector<qpf_filter_s*> filters;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            filters.swap(self->filters);
        }
        for (qpf_filter_s* f : filters)
            qpf_filter_close(f);
    }
    if (self->klass->free_body)
        self->klass->free_body(self);
    properties_clear(self);
    qpf_profile_close(self->own_profile);
    delete self;
}

// Test and automation hook: the characters of "keys" reach the transport callback one per
// frame, from this thread, as a window's keys would.
void deliver_key(qpf_consumer_s* self, size_t& next_key)
{
    const char* keys = qpf_properties_get(self, "keys");
    if (!keys || next_key >= strlen(keys))
        return;
    char key[2] = {keys[next_key++], '\0'};
    auto callback = reinterpret_cast<qpf_transport_callback>(
        qpf_properties_get_data(self, "transport_callback", nullptr));
    auto* producer = static_cast<qpf_producer>(qpf_properties_get_data(self, "transport_producer", nullptr));
    if (callback)
        callback(producer, key);
}

// Moves the producer on by its speed after frame `shown`, unless someone sought meanwhile.
// Returns false when the play range is over.
bool advance(qpf_producer_s* p, int shown)
{
    int last = tq_sat_sub(qpf_producer_get_out(p), qpf_producer_get_in(p));
    std::lock_guard<std::mutex> guard(p->position_lock);
    if (int(std::floor(p->position)) != shown)
        return true;
    p->position += p->speed;
    if (p->position > last + 0.0) {
        p->position = last;
        return false;
    }
    if (p->position < 0) {
        // Playing backwards stops at the in point instead of ending the run.
        p->position = 0;
        p->speed = 0;
    }
    return true;
}

// real_time: unset or above 0 paces the run by the clock (a player drops frames then when
// it runs late), below 0 paces without dropping, 0 runs as fast as the frames are made.
int pacing(qpf_consumer_s* self)
{
    if (!qpf_properties_get(self, "real_time"))
        return 1;
    return qpf_properties_get_int(self, "real_time");
}

// Skips the frames that are already overdue (at most a few in a row, so a slow pipeline
// still shows pictures). Returns false when the play range ends meanwhile.
bool drop_late_frames(qpf_consumer_s* self, qpf_producer_s* p, std::chrono::steady_clock::time_point& due,
                      std::chrono::steady_clock::duration frame_time)
{
    constexpr int max_dropped_in_a_row = 8;
    for (int n = 0; n < max_dropped_in_a_row && std::chrono::steady_clock::now() > due + frame_time; n++) {
        int position = qpf_producer_position(p);
        if (!advance(p, position))
            return false;
        self->position = qpf_producer_position(p);
        qpf_properties_set_int(self, "drop_count", qpf_properties_get_int(self, "drop_count") + 1);
        due += frame_time;
    }
    return true;
}

void prepare_frame(qpf_consumer_s* self, Frame& frame, double fps)
{
    frame.resize(self->profile->width, self->profile->height);
    frame.fps = fps;
    bool sound = !qpf_properties_get_int(self, "audio_off");
    frame.frequency = sound ? std::max(0, qpf_properties_get_int(self, "frequency")) : 0;
    frame.channels = sound ? std::max(0, qpf_properties_get_int(self, "channels")) : 0;
    if (!frame.frequency || !frame.channels)
        frame.frequency = frame.channels = 0;
}

void frame_loop(qpf_consumer_s* self)
{
    using clock = std::chrono::steady_clock;
    if (self->klass->open && self->klass->open(self) < 0) {
        consumer_fail(self);
        self->running = false;
        return;
    }
    Frame frame;
    size_t next_key = 0;
    bool first = true;
    auto due = clock::now();
    while (!self->stop_requested) {
        qpf_producer_s* p = self->producer;
        if (!p || !self->profile)
            break;
        if (self->klass->poll)
            self->klass->poll(self);
        deliver_key(self, next_key);
        double fps = qpf_profile_fps(self->profile);
        auto frame_time = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps));
        if (qpf_producer_get_speed(p) == 0 && !first && !qpf_properties_get_int(self, "refresh")) {
            std::this_thread::sleep_for(std::min<clock::duration>(frame_time, std::chrono::milliseconds(10)));
            due = clock::now();
            continue;
        }
        first = false;
        qpf_properties_set_int(self, "refresh", 0);
        int position = qpf_producer_position(p);
        if (!frame_size_ok(self->profile->width, self->profile->height)) {
            qpf_log("consumer", QPF_LOG_ERROR, "cannot make %dx%d frames\n", self->profile->width,
                    self->profile->height);
            consumer_fail(self);
            break;
        }
        prepare_frame(self, frame, fps);
        int ret = producer_render_frame(p, tq_sat_add(qpf_producer_get_in(p), position), frame);
        if (ret >= 0)
            ret = service_apply_filters(self, position, frame);
        if (ret >= 0 && self->klass->write)
            ret = self->klass->write(self, frame);
        if (ret < 0) {
            consumer_fail(self);
            break;
        }
        self->position = position;
        if (!advance(p, position))
            break;
        int real_time = pacing(self);
        if (real_time == 0)
            continue;
        if (ret == write_paced_by_sink) {
            due = clock::now();
            continue;
        }
        due += frame_time;
        if (real_time > 0 && self->klass->drops_late && !drop_late_frames(self, p, due, frame_time))
            break;
        std::this_thread::sleep_until(due);
    }
    if (self->klass->close && self->klass->close(self) < 0)
        consumer_fail(self);
    self->running = false;
}

} // namespace

qpf_consumer_s* consumer_new(const ConsumerClass* klass, qpf_profile profile)
{
    auto* c = new (std::nothrow) qpf_consumer_s();
    if (!c)
        return nullptr;
    c->type = QPF_SERVICE_CONSUMER;
    c->klass = klass;
    if (!profile) {
        // Its settings write through to a profile of its own, never to a shared one.
        c->own_profile = qpf_profile_init(nullptr);
        profile = c->own_profile;
    }
    c->profile = profile;
    c->destroy = consumer_destroy;
    c->on_set = write_through;
    return c;
}

std::string consumer_target(qpf_consumer_s* self)
{
    const char* t = qpf_properties_get(self, "target");
    return t ? t : "";
}

void consumer_fail(qpf_consumer_s* self)
{
    qpf_events_fire(self, "consumer-fatal-error", qpf_event_data_none());
}

extern "C" {

int qpf_consumer_connect(qpf_consumer consumer, qpf_service producer)
{
    if (!consumer)
        return -EINVAL;
    if (producer && producer->type != QPF_SERVICE_PRODUCER)
        return -EINVAL;
    // The frame thread renders the connected producer: it stops before that one may go.
    if (consumer->running && consumer->thread.get_id() != std::this_thread::get_id())
        qpf_consumer_stop(consumer);
    auto* next = static_cast<qpf_producer_s*>(producer);
    if (next)
        qpf_properties_inc_ref(next);
    qpf_producer_s* old = consumer->producer.exchange(next);
    if (old) {
        qpf_consumer_s* expected = consumer;
        old->consumer.compare_exchange_strong(expected, nullptr);
        qpf_producer_close(old);
    }
    if (next)
        next->consumer = consumer;
    return 0;
}

int qpf_consumer_start(qpf_consumer consumer)
{
    if (!consumer)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(consumer->run_lock);
    if (consumer->running)
        return 0;
    if (consumer->klass->run_now) {
        int ret = consumer->klass->run_now(consumer);
        if (ret != 1)
            return ret;
    }
    if (!consumer->producer)
        return -EINVAL;
    if (consumer->thread.joinable())
        consumer->thread.join();
    consumer->stop_requested = false;
    consumer->running = true;
    consumer->thread = std::thread(frame_loop, consumer);
    return 0;
}

int qpf_consumer_stop(qpf_consumer consumer)
{
    if (!consumer)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(consumer->run_lock);
    consumer->stop_requested = true;
    if (consumer->thread.joinable()) {
        // A listener on the consumer's own thread may stop it: that thread ends by itself.
        if (consumer->thread.get_id() == std::this_thread::get_id())
            consumer->thread.detach();
        else
            consumer->thread.join();
    }
    return 0;
}

int qpf_consumer_is_stopped(qpf_consumer consumer)
{
    return consumer ? !consumer->running : 1;
}

int qpf_consumer_position(qpf_consumer consumer)
{
    return consumer ? consumer->position.load() : 0;
}

// Frames are rendered one at a time, so only a sink's own buffer (a window's queued sound)
// can hold anything stale: the sink drops it on its thread.
void qpf_consumer_purge(qpf_consumer consumer)
{
    if (consumer)
        consumer->purge_requested = true;
}

void qpf_consumer_close(qpf_consumer consumer)
{
    qpf_properties_close(consumer);
}

} // extern "C"
