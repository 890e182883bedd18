// Events: listeners registered on a properties object, called on the firing thread.
#include "qpf_internal.h"

extern "C" {

qpf_event_data qpf_event_data_none(void)
{
    return qpf_event_data{0, 0, nullptr};
}

qpf_event_data qpf_event_data_from_int(int value)
{
    return qpf_event_data{1, value, nullptr};
}

int qpf_event_data_to_int(qpf_event_data data)
{
    return data.kind == 1 ? data.value : 0;
}

qpf_event qpf_events_listen(qpf_properties source, void* listener_object, const char* name,
                            qpf_listener function)
{
    if (!source || !name || !function)
        return nullptr;
    auto event = std::make_unique<qpf_event_s>();
    event->name = name;
    event->listener_object = listener_object;
    event->function = function;
    std::lock_guard<std::mutex> guard(source->lock);
    source->listeners.push_back(std::move(event));
    return source->listeners.back().get();
}

void qpf_events_disconnect(qpf_event event)
{
    if (event)
        event->connected = false;
}

int qpf_events_fire(qpf_properties source, const char* name, qpf_event_data data)
{
    if (!source || !name)
        return 0;
    // Listeners are called without the lock: they may well set properties of the source.
    // Listener records live as long as the source, so the copied pointers stay valid.
    std::vector<qpf_event_s*> targets;
    {
        std::lock_guard<std::mutex> guard(source->lock);
        for (auto& l : source->listeners)
            if (l->name == name && l->connected)
                targets.push_back(l.get());
    }
    for (qpf_event_s* l : targets)
        l->function(source, l->listener_object, data);
    return int(targets.size());
}

} // extern "C"
