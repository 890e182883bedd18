// The repository: built-in service tables, the frei0r plug-ins found at start, metadata.
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "qpf_internal.h"

#ifndef QPF_DEFAULT_PLUGIN_DIR
#define QPF_DEFAULT_PLUGIN_DIR ""
#endif

namespace {

// Maps service ids to constructors and keeps one process-wide repository that describes the
// services. The first qpf_factory_init builds it: the rows of the tables, the transitions and the
// link are registered, then the frei0r plug-ins found by scanning folders, each as an id in a list
// and a metadata object. The factory functions search the tables directly, so finding a producer
// or consumer by id does not depend on the repository, while a frei0r filter is looked up in it.
// Pointers from the repository queries are borrowed and end with qpf_factory_close.
struct ProducerRow {
    const char* id;
    ProducerMaker make;
    const char* title;
    const char* description;
    bool takes_argument_vector = false; // its input is a null-terminated argv, not text
};
struct ConsumerRow {
    const char* id;
    ConsumerMaker make;
    const char* title;
    const char* description;
};
struct FilterRow {
    const char* id;
    FilterMaker make;
    const char* title;
    const char* description;
    const char* tag;
};

// Searched from the top by exact id. Two ids may share a maker, as colour and color do, and each
// is listed on its own.
const ProducerRow producer_rows[] = {
    {"colour", colour_producer_new, "Colour", "A solid colour: colour:0xRRGGBBAA, #RRGGBB or a name"},
    {"color", colour_producer_new, "Colour", "A solid colour (another name of colour)"},
    {"pattern", pattern_producer_new, "Pattern", "A deterministic moving test pattern"},
    {"tqformat", file_producer_new, "Media file",
     "A media file read by its content (YUV4MPEG2, Matroska, raw video, WAV): tqformat:FILE or a plain file name"},
    {"tone", tone_producer_new, "Tone", "A sine tone on a black picture: tone:HERTZ (1000 by default)"},
    {"plyth", cmdline_producer_new, "Command line", "Builds a pipeline from a command-line argument list", true},
};

const ConsumerRow consumer_rows[] = {
    {"null", null_consumer_new, "Null", "Renders every frame and discards it"},
    {"sdl2", sdl2_consumer_new, "Window", "Shows the frames in a window and plays their audio"},
    {"rawvideo", rawvideo_consumer_new, "Raw video", "Writes the RGBA bytes of every frame to a file"},
    {"xml", xml_consumer_new, "XML", "Writes the pipeline as XML"},
    {"multi", multi_consumer_new, "Multiple", "Feeds several consumers from one pipeline"},
    {"tqformat", tqformat_consumer_new, "Media writer", "Writes raw video; lists its formats and codecs"},
};

const FilterRow filter_rows[] = {
    {"qtcrop", qtcrop_filter_new, "Crop", "Internal crop step of the tool (passes frames on)", "Hidden"},
};

} // namespace

// Owns the plug-ins and both sets of objects. An index means the same kind in lists and metadata,
// and must match kind_slot and the query functions at the end.
struct qpf_repository_s {
    std::vector<Frei0rPlugin*> plugins;
    qpf_properties lists[5] = {}; // consumers, filters, links, producers, transitions
    qpf_properties metadata[5] = {}; // id -> nested metadata, same order
};

namespace {

qpf_repository_s* repository = nullptr;
// Guards the pointer above. It is not recursive, so code that runs during init or close must not
// call qpf_factory_repository.
std::mutex repository_lock;

int kind_slot(int type)
{
    switch (type) {
    case QPF_SERVICE_CONSUMER: return 0;
    case QPF_SERVICE_FILTER: return 1;
    case QPF_SERVICE_LINK: return 2;
    case QPF_SERVICE_PRODUCER: return 3;
    case QPF_SERVICE_TRANSITION: return 4;
    // A type outside the five kinds. Callers that take a type from outside must check for it
    // before indexing.
    default: return -1;
    }
}

// Takes over the metadata reference. The type must be one that kind_slot knows, as the slot is
// used unchecked. Registering an id twice replaces its metadata and does not add a second entry.
void register_service(qpf_repository_s* r, int type, const char* id, qpf_properties metadata)
{
    int slot = kind_slot(type);
    qpf_properties_set(r->lists[slot], id, id);
    qpf_properties_set_properties(r->metadata[slot], id, metadata);
}

void register_builtins(qpf_repository_s* r)
{
    for (const auto& row : producer_rows)
        register_service(r, QPF_SERVICE_PRODUCER, row.id, metadata_new(row.id, row.title, row.description, "Video"));
    for (const auto& row : consumer_rows)
        register_service(r, QPF_SERVICE_CONSUMER, row.id, metadata_new(row.id, row.title, row.description, "Video"));
    for (const auto& row : filter_rows)
        register_service(r, QPF_SERVICE_FILTER, row.id, metadata_new(row.id, row.title, row.description, row.tag));
    // The callback is a plain function pointer, so the lambda cannot capture r and receives it
    // through the context argument.
    transition_register_all(
        [](void* context, const char* id, const char* title, const char* description) {
            register_service(static_cast<qpf_repository_s*>(context), QPF_SERVICE_TRANSITION, id,
                             metadata_new(id, title, description, "Video"));
        },
        r);
    // There is no table of links here, so the only one is registered by hand.
    register_service(r, QPF_SERVICE_LINK, "timeremap",
                     metadata_new("timeremap", "Time remap", "Plays a chain's source at another speed (speed=N)", "Video"));
}

void free_repository(qpf_repository_s* r)
{
    for (int i = 0; i < 5; i++) {
        // Closing accepts null, so slots whose allocation failed need no check.
        qpf_properties_close(r->lists[i]);
        qpf_properties_close(r->metadata[i]);
    }
    for (Frei0rPlugin* p : r->plugins)
        frei0r_plugin_unload(p);
    delete r;
}

qpf_repository_s* build_repository(const char* directory)
{
    auto* r = new (std::nothrow) qpf_repository_s();
    if (!r)
        return nullptr;
    // All ten objects must exist before anything is registered, because register_service writes
    // straight into its slot.
    for (int i = 0; i < 5; i++) {
        r->lists[i] = qpf_properties_new();
        r->metadata[i] = qpf_properties_new();
    }
    register_builtins(r);
    // Null selects the folder set at build time, while an empty string from the caller turns the
    // plug-in scan off.
    std::string base = directory ? directory : QPF_DEFAULT_PLUGIN_DIR;
    if (!base.empty()) {
        // The folder itself comes before its frei0r subfolder. Names already in the list are
        // skipped, so on a clash the plug-in from the first folder stays.
        frei0r_scan_folder(base, r->plugins);
        frei0r_scan_folder(base + "/frei0r", r->plugins);
    }
    for (Frei0rPlugin* p : r->plugins) {
        // The prefix keeps plug-in names apart from the built-in filters. qpf_factory_filter
        // recognises it and find_plugin strips it again.
        std::string id = std::string("frei0r.") + frei0r_plugin_name(p);
        register_service(r, QPF_SERVICE_FILTER, id.c_str(), frei0r_plugin_metadata(p));
    }
    return r;
}

// Command-line text never becomes a path: a plug-in id is only looked up among the names
// found in the configured folder, and must look like one.
Frei0rPlugin* find_plugin(const char* id)
{
    // Relies on the caller having checked the prefix; a shorter id would put this pointer past its
    // end.
    const char* name = id + strlen("frei0r.");
    // strspn counts the leading characters that are allowed, so any other character, such as '/'
    // or '.', makes the count fall short of the length. An empty name is refused as well.
    if (!*name || strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != strlen(name))
        return nullptr;
    // Takes repository_lock for a moment, so the caller must not hold it. Null before init and
    // after close, when no plug-in can be found.
    qpf_repository_s* r = qpf_factory_repository();
    if (!r)
        return nullptr;
    for (Frei0rPlugin* p : r->plugins)
        if (strcmp(frei0r_plugin_name(p), name) == 0)
            return p;
    return nullptr;
}

qpf_producer file_or_nothing(qpf_profile profile, const char* id, const void* input)
{
    // A name that is no service but a file: the media libraries find its format by content.
    // The service id and argument were split at the first ':', which a file name may hold.
    std::string path = id;
    // Puts the split name together again: id "take" with input "2.mkv" becomes "take:2.mkv". The
    // input is read as text here, so an unknown id must not come with an argument vector.
    if (input)
        path += std::string(":") + static_cast<const char*>(input);
    if (access(path.c_str(), R_OK) == 0)
        return file_producer_new(profile, path.c_str());
    qpf_log("factory", QPF_LOG_ERROR, "no producer \"%s\"\n", id);
    return nullptr;
}

} // namespace

// Returns a new object that the caller owns, usually to pass it on to register_service.
qpf_properties metadata_new(const char* id, const char* title, const char* description, const char* tag)
{
    qpf_properties m = qpf_properties_new();
    qpf_properties_set(m, "schema_version", "0.3");
    qpf_properties_set(m, "identifier", id);
    qpf_properties_set(m, "title", title);
    qpf_properties_set(m, "description", description);
    qpf_properties tags = qpf_properties_new();
    list_append(tags, tag);
    // The tags object now belongs to m and goes when m is closed.
    qpf_properties_set_properties(m, "tags", tags);
    return m;
}

void list_append(qpf_properties list, const char* value)
{
    // The current count is the next key: a list holding "0" and "1" gets "2". This works as long
    // as the list has no entries under other names.
    qpf_properties_set(list, std::to_string(qpf_properties_count(list)).c_str(), value);
}

// Numbers its keys as list_append does, and takes over the reference of item.
void list_append_properties(qpf_properties list, qpf_properties item)
{
    qpf_properties_set_properties(list, std::to_string(qpf_properties_count(list)).c_str(), item);
}

qpf_producer_s* factory_text_producer(qpf_profile profile, const char* id, const char* text)
{
    if (!profile || !id)
        return nullptr;
    // The table comes first, so a built-in id wins over a file of the same name.
    for (const auto& row : producer_rows) {
        if (strcmp(row.id, id) != 0)
            continue;
        // Text handed to a maker that reads an argument vector would be read as pointers.
        if (row.takes_argument_vector) {
            qpf_log("factory", QPF_LOG_ERROR, "producer \"%s\" takes an argument list, not a text\n", id);
            return nullptr;
        }
        return row.make(profile, text);
    }
    return file_or_nothing(profile, id, text);
}

extern "C" {

qpf_repository qpf_factory_init(const char* directory)
{
    std::lock_guard<std::mutex> guard(repository_lock);
    // Later calls return the existing repository and ignore their directory. If building failed,
    // the pointer is still null and the next call tries again.
    if (!repository)
        repository = build_repository(directory);
    return repository;
}

qpf_repository qpf_factory_repository(void)
{
    std::lock_guard<std::mutex> guard(repository_lock);
    return repository;
}

void qpf_factory_close(void)
{
    std::lock_guard<std::mutex> guard(repository_lock);
    if (repository)
        free_repository(repository);
    // Reset under the same lock, so a second close does nothing and a later init builds a new
    // repository.
    repository = nullptr;
}

// Passes input to the maker untouched, so for a row marked takes_argument_vector it must be an
// argument vector. factory_text_producer is the variant for callers that have only text.
qpf_producer qpf_factory_producer(qpf_profile profile, const char* id, const void* input)
{
    if (!profile || !id)
        return nullptr;
    for (const auto& row : producer_rows)
        if (strcmp(row.id, id) == 0)
            return row.make(profile, input);
    return file_or_nothing(profile, id, input);
}

// A null profile is passed on to the maker and not refused, unlike for producers.
qpf_consumer qpf_factory_consumer(qpf_profile profile, const char* id, const char* arg)
{
    // The default plays into a window where one can open, and renders silently elsewhere.
    if (!id)
        id = sdl2_video_available() ? "sdl2" : "null";
    for (const auto& row : consumer_rows)
        if (strcmp(row.id, id) == 0)
            return row.make(profile, arg);
    qpf_log("factory", QPF_LOG_ERROR, "no consumer \"%s\"\n", id);
    return nullptr;
}

qpf_filter qpf_factory_filter(qpf_profile profile, const char* id, const char* arg)
{
    if (!id)
        return nullptr;
    for (const auto& row : filter_rows)
        if (strcmp(row.id, id) == 0)
            return row.make(profile, arg);
    // 7 is the length of "frei0r.". A plug-in that is not found falls through to the same error as
    // any unknown filter.
    if (strncmp(id, "frei0r.", 7) == 0)
        if (Frei0rPlugin* p = find_plugin(id))
            return frei0r_filter_new(p, profile);
    qpf_log("factory", QPF_LOG_ERROR, "no filter \"%s\"\n", id);
    return nullptr;
}

// Like the four functions after it, returns the repository's own list without adding a reference,
// so the caller must not close it.
qpf_properties qpf_repository_consumers(qpf_repository r)
{
    return r ? r->lists[0] : nullptr;
}
qpf_properties qpf_repository_filters(qpf_repository r)
{
    return r ? r->lists[1] : nullptr;
}
qpf_properties qpf_repository_links(qpf_repository r)
{
    return r ? r->lists[2] : nullptr;
}
qpf_properties qpf_repository_producers(qpf_repository r)
{
    return r ? r->lists[3] : nullptr;
}
qpf_properties qpf_repository_transitions(qpf_repository r)
{
    return r ? r->lists[4] : nullptr;
}

qpf_properties qpf_repository_metadata(qpf_repository r, int type, const char* id)
{
    int slot = kind_slot(type);
    // The slot is checked before it is used as an index, so an unknown type gives null, just like
    // an unknown id.
    if (!r || !id || slot < 0)
        return nullptr;
    return qpf_properties_get_properties(r->metadata[slot], id);
}

// Unlike the lists above, this builds a new object at each call, and the caller has to close it.
qpf_properties qpf_repository_presets(qpf_repository r)
{
    if (!r)
        return nullptr;
    qpf_properties presets = qpf_properties_new();
    qpf_properties unpaced = qpf_properties_new();
    qpf_properties_set(unpaced, "real_time", "0");
    // The inner object moves into presets, so closing presets frees both.
    qpf_properties_set_properties(presets, "consumer/rawvideo/unpaced", unpaced);
    return presets;
}

const char* qpf_version(void)
{
    return "0.1.0";
}

} // extern "C"
