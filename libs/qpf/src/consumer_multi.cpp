// "multi": one frame loop feeding the sinks of child consumers described by the numbered
// properties "0", "1", ... (each a properties object with "qpf_service" and "target").
#include <cerrno>
#include <cstring>
#include <string>

#include "qpf_internal.h"

namespace {

struct Multi {
    std::vector<qpf_consumer_s*> children; // one reference each, from open to close
};

int close_children(Multi* m)
{
    int ret = 0;
    for (qpf_consumer_s* c : m->children) {
        if (c->klass->close && c->klass->close(c) < 0)
            ret = -EIO;
        qpf_consumer_connect(c, nullptr);
        qpf_consumer_close(c);
    }
    m->children.clear();
    return ret;
}

qpf_consumer_s* make_child(qpf_consumer_s* self, qpf_properties description)
{
    const char* id = qpf_properties_get(description, "qpf_service");
    if (!id || strcmp(id, "multi") == 0) {
        qpf_log("consumer multi", QPF_LOG_ERROR, "a child consumer needs a service id other than multi\n");
        return nullptr;
    }
    // Every child gets a copy of the profile: its own settings must not resize the frames
    // that the other children share.
    qpf_profile copy = qpf_profile_clone(self->profile);
    qpf_consumer child = copy ? qpf_factory_consumer(copy, id, qpf_properties_get(description, "target")) : nullptr;
    if (!child) {
        qpf_profile_close(copy);
        qpf_log("consumer multi", QPF_LOG_ERROR, "failed to load consumer \"%s\"\n", id);
        return nullptr;
    }
    child->own_profile = copy;
    qpf_properties_inherit(child, description);
    return child;
}

int multi_open(qpf_consumer_s* self)
{
    auto* m = static_cast<Multi*>(self->body);
    for (int i = 0;; i++) {
        auto* description = static_cast<qpf_properties>(
            qpf_properties_get_data(self, std::to_string(i).c_str(), nullptr));
        if (!description)
            break;
        qpf_consumer_s* child = make_child(self, description);
        if (!child) {
            close_children(m);
            return -EINVAL;
        }
        qpf_consumer_connect(child, self->producer.load());
        m->children.push_back(child);
        // A child that writes once (xml) does it now; sinks open for the frames to come.
        int ret = child->klass->run_now ? child->klass->run_now(child) : 1;
        if (ret == 1 && child->klass->open)
            ret = child->klass->open(child);
        if (ret < 0 && ret != 1) {
            close_children(m);
            return ret;
        }
    }
    if (m->children.empty())
        qpf_log("consumer multi", QPF_LOG_WARNING, "no child consumers\n");
    return 0;
}

int multi_write(qpf_consumer_s* self, const Frame& frame)
{
    for (qpf_consumer_s* c : static_cast<Multi*>(self->body)->children) {
        if (c->klass->run_now && !c->klass->write)
            continue;
        int ret = c->klass->write ? c->klass->write(c, frame) : 0;
        if (ret < 0)
            return ret;
    }
    return 0;
}

void multi_poll(qpf_consumer_s* self)
{
    for (qpf_consumer_s* c : static_cast<Multi*>(self->body)->children)
        if (c->klass->poll)
            c->klass->poll(c);
}

int multi_close(qpf_consumer_s* self)
{
    return close_children(static_cast<Multi*>(self->body));
}

void multi_free(qpf_consumer_s* self)
{
    auto* m = static_cast<Multi*>(self->body);
    close_children(m);
    delete m;
}

// Unless "real_time" is set on the multi consumer itself, it runs unpaced only when every
// child asks for that.
void multi_pacing(qpf_consumer_s* self)
{
    if (qpf_properties_get(self, "real_time"))
        return;
    bool any = false, all_unpaced = true;
    for (int i = 0;; i++) {
        auto* d = static_cast<qpf_properties>(qpf_properties_get_data(self, std::to_string(i).c_str(), nullptr));
        if (!d)
            break;
        any = true;
        const char* rt = qpf_properties_get(d, "real_time");
        if (!rt || qpf_properties_get_int(d, "real_time"))
            all_unpaced = false;
    }
    if (any && all_unpaced)
        qpf_properties_set_int(self, "real_time", 0);
}

int multi_start(qpf_consumer_s* self)
{
    multi_pacing(self);
    return 1;
}

const ConsumerClass multi_class = {multi_start, multi_open, multi_write, multi_close, multi_free, multi_poll, false};

} // namespace

qpf_consumer_s* multi_consumer_new(qpf_profile profile, const char*)
{
    qpf_consumer_s* c = consumer_new(&multi_class, profile);
    if (!c)
        return nullptr;
    c->body = new Multi();
    qpf_properties_set(c, "qpf_service", "multi");
    return c;
}
