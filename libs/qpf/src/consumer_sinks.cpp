// Frame sinks: "null" (discards), "rawvideo" (frame bytes to a file or standard output)
// and "tqformat" (the same writer, plus its format and codec listings).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qpf_internal.h"

namespace {

struct RawSink {
    FILE* file = nullptr;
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
    int ret = sink->owns_file ? fclose(sink->file) : fflush(sink->file);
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

// The listings are what this writer can really produce: raw RGBA video, no audio.
int tqformat_run_now(qpf_consumer_s* self)
{
    struct Listing {
        const char* property;
        const char* key;
        const char* items;
    };
    static const Listing listings[] = {
        {"f", "formats", "  - rawvideo\n"},
        {"acodec", "audio_codecs", ""},
        {"vcodec", "video_codecs", "  - rawvideo\n"},
    };
    for (const Listing& l : listings) {
        const char* v = qpf_properties_get(self, l.property);
        if (v && strcmp(v, "list") == 0) {
            printf("---\n%s:\n%s...\n", l.key, l.items);
            fflush(stdout);
        }
    }
    return 0;
}

bool tqformat_lists(qpf_consumer_s* self)
{
    for (const char* name : {"f", "acodec", "vcodec"}) {
        const char* v = qpf_properties_get(self, name);
        if (v && strcmp(v, "list") == 0)
            return true;
    }
    return false;
}

const ConsumerClass null_class = {nullptr, nullptr, nullptr, nullptr, nullptr};
const ConsumerClass rawvideo_class = {nullptr, raw_open, raw_write, raw_close, raw_free};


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

// tqformat writes like rawvideo; asked for a listing it prints it in start instead.
int tqformat_start(qpf_consumer_s* self)
{
    if (tqformat_lists(self))
        return tqformat_run_now(self);
    return 1; // not handled here: run the frame thread
}

const ConsumerClass tqformat_class = {tqformat_start, raw_open, raw_write, raw_close, raw_free};

} // namespace

qpf_consumer_s* null_consumer_new(qpf_profile profile, const char* arg)
{
    return sink_new(&null_class, profile, arg, "null");
}

qpf_consumer_s* rawvideo_consumer_new(qpf_profile profile, const char* arg)
{
    return sink_new(&rawvideo_class, profile, arg, "rawvideo");
}

qpf_consumer_s* tqformat_consumer_new(qpf_profile profile, const char* arg)
{
    return sink_new(&tqformat_class, profile, arg, "tqformat");
}
