// Frame sinks: "null" (discards) and "rawvideo" (frame bytes to a file or standard output).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qpf_internal.h"

namespace {

// Both sinks are built by sink_new, which attaches a RawSink only when the class has a free_body;
// the null sink has no callbacks and carries no state. For rawvideo, raw_open picks the stream,
// raw_write appends each frame's bytes with nothing in between, and raw_close finishes the stream.
// The three share the RawSink held in the consumer's body.
struct RawSink {
    // Null means not open: writing then gives -EBADF, while closing succeeds and does nothing.
    FILE* file = nullptr;
    // True only for a file raw_open opened itself, which raw_close must also close.
    bool owns_file = false;
};

int raw_open(qpf_consumer_s* self)
{
    auto* sink = static_cast<RawSink*>(self->body);
    std::string target = consumer_target(self);
    if (target.empty() || target == "-") {
        sink->file = stdout;
        sink->owns_file = false;
        return 0;
    }
    sink->file = fopen(target.c_str(), "wb");
    if (!sink->file) {
        qpf_log("consumer rawvideo", QPF_LOG_ERROR, "cannot open \"%s\" for writing: %s\n",
                target.c_str(), strerror(errno));
        return -errno;
    }
    sink->owns_file = true;
    return 0;
}

int raw_write(qpf_consumer_s* self, const Frame& frame)
{
    auto* sink = static_cast<RawSink*>(self->body);
    if (!sink->file)
        return -EBADF;
    if (fwrite(frame.rgba.data(), 1, frame.rgba.size(), sink->file) != frame.rgba.size()) {
        qpf_log("consumer rawvideo", QPF_LOG_ERROR, "write failed: %s\n", strerror(errno));
        return -EIO;
    }
    return 0;
}

// Buffered writes fail only here at times (a full disk): that is an error of the run.
int raw_close(qpf_consumer_s* self)
{
    auto* sink = static_cast<RawSink*>(self->body);
    if (!sink->file)
        return 0;
    // Standard output is flushed but left open, because the rest of the process may still print to
    // it.
    int ret = sink->owns_file ? fclose(sink->file) : fflush(sink->file);
    // Cleared before the result is checked, so the second close made by raw_free does nothing,
    // even after a failure.
    sink->file = nullptr;
    if (ret != 0) {
        qpf_log("consumer rawvideo", QPF_LOG_ERROR, "finishing the output failed: %s\n", strerror(errno));
        return -EIO;
    }
    return 0;
}

void raw_free(qpf_consumer_s* self)
{
    raw_close(self);
    delete static_cast<RawSink*>(self->body);
    self->body = nullptr;
}

const ConsumerClass null_class = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false};
const ConsumerClass rawvideo_class = {nullptr, raw_open, raw_write, raw_close, raw_free, nullptr, false};

qpf_consumer_s* sink_new(const ConsumerClass* klass, qpf_profile profile, const char* arg, const char* id)
{
    qpf_consumer_s* c = consumer_new(klass, profile);
    if (!c)
        return nullptr;
    if (klass->free_body)
        c->body = new RawSink();
    qpf_properties_set(c, "qpf_service", id);
    if (arg)
        qpf_properties_set(c, "target", arg);
    return c;
}

} // namespace

qpf_consumer_s* null_consumer_new(qpf_profile profile, const char* arg)
{
    return sink_new(&null_class, profile, arg, "null");
}

qpf_consumer_s* rawvideo_consumer_new(qpf_profile profile, const char* arg)
{
    return sink_new(&rawvideo_class, profile, arg, "rawvideo");
}
