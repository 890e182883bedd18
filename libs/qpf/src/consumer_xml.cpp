// "xml": writes the connected pipeline (services, properties, tracks, filters) and stops.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qpf_internal.h"

namespace {

// Turns a connected pipeline into indented XML text and writes it in one go when the consumer
// starts. xml_write_now has document build the whole text in memory; document adds the profile and
// hands the root to write_producer, which calls itself for nested tracks, clips and chain sources.
// Properties and filters are appended by shared helpers, and each level passes a longer pad down
// for the indentation.
std::string escape(const char* text)
{
    std::string out;
    // Each source character is looked at once, so the ampersands added here are not escaped again:
    // a<b&c becomes a&lt;b&amp;c.
    for (const char* c = text; *c; c++) {
        switch (*c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += *c;
        }
    }
    return out;
}

void write_properties(std::string& out, qpf_properties p, const std::string& pad)
{
    int n = qpf_properties_count(p);
    for (int i = 0; i < n; i++) {
        const char* v = qpf_properties_get_value(p, i);
        const char* name = qpf_properties_get_name(p, i);
        // Data values have no text form; names starting with "_" are private to the layer.
        if (!v || name[0] == '_')
            continue;
        out += pad + "<property name=\"" + escape(name) + "\">" + escape(v) + "</property>\n";
    }
}

void write_filters(std::string& out, qpf_service_s* s, const std::string& pad)
{
    // The list is copied under the service's lock and written after the lock is released, so the
    // lock is not held while the filters' properties are read.
    std::vector<qpf_filter_s*> filters;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        filters = s->filters;
    }
    for (qpf_filter_s* f : filters) {
        out += pad + "<filter>\n";
        write_properties(out, f, pad + "  ");
        out += pad + "</filter>\n";
    }
}

// The kind of producer is found by asking for its tracks, entries and links in turn; the first
// non-null answer decides the element, and a producer with none of them is written as a plain one.
void write_producer(std::string& out, qpf_producer_s* p, const std::string& pad)
{
    if (const auto* tracks = tractor_tracks(p)) {
        out += pad + "<tractor>\n";
        write_properties(out, p, pad + "  ");
        out += pad + "  <multitrack>\n";
        for (qpf_producer_s* t : *tracks)
            write_producer(out, t, pad + "    ");
        out += pad + "  </multitrack>\n";
        for (const TrackTransition& tr : *tractor_transitions(p)) {
            out += pad + "  <transition>\n";
            write_properties(out, static_cast<qpf_properties_s*>(tr.properties), pad + "    ");
            out += pad + "  </transition>\n";
        }
        write_filters(out, p, pad + "  ");
        out += pad + "</tractor>\n";
        return;
    }
    if (const auto* entries = playlist_entries(p)) {
        out += pad + "<playlist>\n";
        write_properties(out, p, pad + "  ");
        for (const PlaylistEntry& e : *entries) {
            // An entry without a clip is a gap: it has only a length, and no producer to descend
            // into.
            if (!e.clip) {
                out += pad + "  <blank length=\"" + std::to_string(e.blank) + "\"/>\n";
                continue;
            }
            // The out point is inclusive, hence the minus one: an entry with in 10 and a length of
            // 25 frames is written as out 34.
            out += pad + "  <entry in=\"" + std::to_string(e.in) + "\" out=\"" +
                   std::to_string(e.in + playlist_entry_length(e) - 1) + "\">\n";
            write_producer(out, e.clip, pad + "    ");
            out += pad + "  </entry>\n";
        }
        write_filters(out, p, pad + "  ");
        out += pad + "</playlist>\n";
        return;
    }
    if (const auto* links = chain_links(p)) {
        out += pad + "<chain>\n";
        // The source comes first and the links follow in their stored order, all inside the chain
        // element.
        write_producer(out, chain_source(p), pad + "  ");
        for (qpf_properties link : *links) {
            out += pad + "  <link>\n";
            write_properties(out, static_cast<qpf_properties_s*>(link), pad + "    ");
            out += pad + "  </link>\n";
        }
        write_filters(out, p, pad + "  ");
        out += pad + "</chain>\n";
        return;
    }
    out += pad + "<producer>\n";
    write_properties(out, p, pad + "  ");
    write_filters(out, p, pad + "  ");
    out += pad + "</producer>\n";
}

std::string document(qpf_consumer_s* self, qpf_producer_s* producer)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<qpf>\n";
    if (qpf_profile pr = self->profile) {
        char line[256];
        snprintf(line, sizeof(line),
                 "  <profile description=\"%s\" width=\"%d\" height=\"%d\" frame_rate_num=\"%d\" "
                 "frame_rate_den=\"%d\" sample_aspect_num=\"%d\" sample_aspect_den=\"%d\" "
                 "colorspace=\"%d\"/>\n",
                 escape(pr->description).c_str(), pr->width, pr->height, pr->frame_rate_num,
                 pr->frame_rate_den, pr->sample_aspect_num, pr->sample_aspect_den, pr->colorspace);
        out += line;
    }
    write_producer(out, producer, "  ");
    return out + "</qpf>\n";
}

// Sits in the class's start slot and does all the work there; returning 0 rather than 1 tells the
// caller that no frame thread is needed.
int xml_write_now(qpf_consumer_s* self)
{
    qpf_producer_s* producer = self->producer;
    if (!producer)
        return -EINVAL;
    // The text is complete before the target is opened, since opening with "w" empties an existing
    // file.
    std::string text = document(self, producer);
    std::string target = consumer_target(self);
    FILE* f = target.empty() || target == "-" ? stdout : fopen(target.c_str(), "w");
    if (!f) {
        qpf_log("consumer xml", QPF_LOG_ERROR, "cannot open \"%s\" for writing: %s\n", target.c_str(),
                strerror(errno));
        consumer_fail(self);
        return -EIO;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // The flush or close stands before "&& ok" so that it runs even after a short write; otherwise
    // the file would stay open. Its own result counts too, as buffered bytes may fail only at this
    // point.
    ok = (f == stdout ? fflush(f) : fclose(f)) == 0 && ok;
    if (!ok) {
        qpf_log("consumer xml", QPF_LOG_ERROR, "writing \"%s\" failed\n", target.c_str());
        consumer_fail(self);
        return -EIO;
    }
    return 0;
}

// Only the start slot is filled: no frames are written, and with no body there is nothing to free.
const ConsumerClass xml_class = {xml_write_now, nullptr, nullptr, nullptr, nullptr, nullptr, false};

} // namespace

qpf_consumer_s* xml_consumer_new(qpf_profile profile, const char* arg)
{
    qpf_consumer_s* c = consumer_new(&xml_class, profile);
    if (!c)
        return nullptr;
    qpf_properties_set(c, "qpf_service", "xml");
    if (arg)
        qpf_properties_set(c, "target", arg);
    return c;
}
