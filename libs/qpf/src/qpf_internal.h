// Private structures of the framework layer. Never included from outside libs/qpf.
#ifndef KX_QPF_INTERNAL_H
#define KX_QPF_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qpf/qpf.h"

struct PropertyEntry {
    std::string name;
    std::string text;
    bool has_text = false;
    void* data = nullptr;
    int size = 0;
    qpf_destructor destructor = nullptr;
    qpf_serialiser serialiser = nullptr;
    bool nested = false; // data is a qpf_properties the object owns a reference of
};

struct qpf_event_s {
    std::string name;
    void* listener_object = nullptr;
    qpf_listener function = nullptr;
    std::atomic<bool> connected{true};
};

struct qpf_properties_s {
    std::atomic<int> refs{1};
    std::mutex lock; // guards entries and listeners
    // Entries are heap nodes so the texts handed out stay put when others are added.
    std::vector<std::unique_ptr<PropertyEntry>> entries;
    std::vector<std::unique_ptr<qpf_event_s>> listeners;
    // Called after a text property is set (outside the lock): consumers write profile
    // settings through to their profile with it.
    void (*on_set)(qpf_properties_s* self, const char* name) = nullptr;
    // Frees the whole object when the last reference goes; null for a plain properties object.
    void (*destroy)(qpf_properties_s* self) = nullptr;
};

// Destroys the entries of an object (data destructors included); used by every destroy.
void properties_clear(qpf_properties_s* self);

// Frames above this many pixels are refused rather than allocated.
constexpr long long max_frame_pixels = 1LL << 26;
inline bool frame_size_ok(int w, int h)
{
    return w > 0 && h > 0 && (long long)w * h <= max_frame_pixels;
}

// A frame in the layer: RGBA bytes in that order, rows without gaps, and the audio that
// plays with it. The consumer asks for audio by setting frequency and channels (0: none);
// a producer with sound fills `audio` with audio_samples_at() sample frames of interleaved
// signed 16-bit samples. A producer without sound leaves it empty: silence.
struct Frame {
    int width = 0;
    int height = 0;
    double fps = 25.0;
    std::vector<uint8_t> rgba;
    int frequency = 0;
    int channels = 0;
    std::vector<int16_t> audio;
    void resize(int w, int h)
    {
        width = w;
        height = h;
        rgba.assign(size_t(w) * size_t(h) * 4, 0);
        audio.clear();
    }
};

// Sample frames of audio that frame `position` carries at this rate: the count that keeps
// the sum over frames 0..n exact, so sound never drifts from the picture.
int audio_samples_at(int position, int frequency, double fps);
// The first sample frame of frame `position`.
int64_t audio_first_sample(int position, int frequency, double fps);

struct qpf_consumer_s;

struct qpf_service_s : qpf_properties_s {
    int type = 0;
    qpf_profile profile = nullptr;          // not owned; the creator keeps it alive
    std::vector<qpf_filter_s*> filters;     // one reference each; guarded by lock
    std::atomic<qpf_consumer_s*> consumer{nullptr}; // connected consumer, not owned
};

// What makes one kind of producer.
struct ProducerClass {
    // Renders frame `position` into frame (already sized). Returns 0, 1 for "nothing here"
    // (a blank of a track), or a negative error.
    int (*render)(qpf_producer_s* self, int position, Frame& frame);
    // Length in frames; null reads the "length" property.
    int (*length)(qpf_producer_s* self);
    void (*free_body)(qpf_producer_s* self);
};

struct qpf_producer_s : qpf_service_s {
    const ProducerClass* klass = nullptr;
    void* body = nullptr;
    std::mutex position_lock; // guards position and speed
    double position = 0;
    double speed = 1;
};

struct FilterClass {
    int (*process)(qpf_filter_s* self, int position, Frame& frame);
    void (*free_body)(qpf_filter_s* self);
};

struct qpf_filter_s : qpf_service_s {
    const FilterClass* klass = nullptr;
    void* body = nullptr;
};

struct ConsumerClass {
    // Runs first in start when not null: 1 means "go on with the frame thread", anything
    // else is the result of start (the whole job happened there).
    int (*run_now)(qpf_consumer_s* self);
    // Sink: opened on the consumer's thread before the first frame, fed every frame, closed
    // at the end. Negative results are fatal errors.
    int (*open)(qpf_consumer_s* self);
    int (*write)(qpf_consumer_s* self, const Frame& frame);
    // A negative result (output not completely written) is a fatal error too.
    int (*close)(qpf_consumer_s* self);
    void (*free_body)(qpf_consumer_s* self);
    // Called on the consumer's thread at every turn of its loop, also while paused (a
    // window pumps its events and redraws there); null for none.
    void (*poll)(qpf_consumer_s* self);
    // A player drops frames when it runs late; a file consumer never does.
    bool drops_late;
};

// A sink's write returns this when the sink itself waited until the frame was due (its
// audio device's clock paces the run): the loop then does not sleep on its own clock.
constexpr int write_paced_by_sink = 1;

struct qpf_consumer_s : qpf_service_s {
    const ConsumerClass* klass = nullptr;
    void* body = nullptr;
    std::atomic<qpf_producer_s*> producer{nullptr}; // one reference while connected
    std::mutex run_lock;                            // serialises start and stop
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<int> position{0};
    std::atomic<bool> purge_requested{false}; // set by purge, taken by the frame thread
    qpf_profile own_profile = nullptr; // made when the creator gave none
};

// Service construction shared by the factory and the services that make children.
qpf_producer_s* producer_new(const ProducerClass* klass, qpf_profile profile);
qpf_filter_s* filter_new(const FilterClass* klass, qpf_profile profile);
qpf_consumer_s* consumer_new(const ConsumerClass* klass, qpf_profile profile);

// Renders frame `position` of a producer with its filters into frame (sized by the caller).
int producer_render_frame(qpf_producer_s* self, int position, Frame& frame);
// Applies the filters attached to a service, in attachment order.
int service_apply_filters(qpf_service_s* self, int position, Frame& frame);

// Consumer helpers for sinks: the target file name ("target", empty = standard output).
std::string consumer_target(qpf_consumer_s* self);
// Fires "consumer-fatal-error" on the consumer.
void consumer_fail(qpf_consumer_s* self);

// Built-in services, one constructor each (input: argument text or null).
using ProducerMaker = qpf_producer_s* (*)(qpf_profile profile, const void* input);
using ConsumerMaker = qpf_consumer_s* (*)(qpf_profile profile, const char* arg);
using FilterMaker = qpf_filter_s* (*)(qpf_profile profile, const char* arg);

qpf_producer_s* colour_producer_new(qpf_profile profile, const void* input);
qpf_producer_s* pattern_producer_new(qpf_profile profile, const void* input);
qpf_producer_s* cmdline_producer_new(qpf_profile profile, const void* input);
// A producer made from an argument text (a clip of a pipeline): like qpf_factory_producer,
// but null, with a message, for a producer whose input is an argument vector.
qpf_producer_s* factory_text_producer(qpf_profile profile, const char* id, const char* text);
qpf_producer_s* tone_producer_new(qpf_profile profile, const void* input);
qpf_producer_s* file_producer_new(qpf_profile profile, const void* input);
qpf_consumer_s* null_consumer_new(qpf_profile profile, const char* arg);
qpf_consumer_s* rawvideo_consumer_new(qpf_profile profile, const char* arg);
qpf_consumer_s* tqformat_consumer_new(qpf_profile profile, const char* arg);
qpf_consumer_s* xml_consumer_new(qpf_profile profile, const char* arg);
qpf_consumer_s* multi_consumer_new(qpf_profile profile, const char* arg);
qpf_consumer_s* sdl2_consumer_new(qpf_profile profile, const char* arg);
// True when a window can be opened (the video system starts); decided once per process.
bool sdl2_video_available();
qpf_filter_s* qtcrop_filter_new(qpf_profile profile, const char* arg);

// Colour text "0xRRGGBBAA", "#RRGGBB[AA]" or a name; false when not understood.
bool colour_parse(const char* text, uint8_t rgba[4]);

// frei0r host: plug-ins found at factory initialisation.
struct Frei0rPlugin;
// Loads every plug-in of a folder into the list (skips ones already named). Returns the count.
int frei0r_scan_folder(const std::string& folder, std::vector<Frei0rPlugin*>& plugins);
const char* frei0r_plugin_name(const Frei0rPlugin* plugin);
qpf_properties frei0r_plugin_metadata(const Frei0rPlugin* plugin);
qpf_filter_s* frei0r_filter_new(Frei0rPlugin* plugin, qpf_profile profile);
void frei0r_plugin_unload(Frei0rPlugin* plugin);

// The command-line producer's pipeline: a tractor over a multitrack of playlists.
struct PlaylistEntry {
    qpf_producer_s* clip = nullptr; // one reference; null for a blank
    int blank = 0;                  // frames of a blank
    // The cut of the clip this entry plays, from the clip's in point: frames in to out;
    // out -1 means to the clip's end, whatever its length turns out to be.
    int in = 0;
    int out = -1;
};
// The tracks of a tractor, or null for another producer.
const std::vector<qpf_producer_s*>* tractor_tracks(qpf_producer_s* producer);
// The entries of a playlist (track), or null for another producer.
const std::vector<PlaylistEntry>* playlist_entries(qpf_producer_s* producer);
int playlist_entry_length(const PlaylistEntry& entry);
// The tractor's transitions between tracks, in the order given; null for another producer.
struct TrackTransition {
    std::string id;
    qpf_properties properties; // one reference: in, out, a_track, b_track and the transition's own
};
const std::vector<TrackTransition>* tractor_transitions(qpf_producer_s* producer);

// Transitions: blend a towards b by t (0 keeps a, 1 gives b), in place.
using TransitionBlend = void (*)(Frame& a, const Frame& b, double t);
TransitionBlend transition_find(const char* id); // null for an unknown transition
void transition_register_all(void (*add)(void* context, const char* id, const char* title, const char* description),
                             void* context);
// A mix of `length` frames: frame k shows frame a_offset + k of a turned into frame b_offset + k
// of b by its "mixer" transition (without one, b shows). Takes references of a and b.
qpf_producer_s* mix_producer_new(qpf_profile profile, qpf_producer_s* a, int a_offset, qpf_producer_s* b,
                                 int b_offset, int length);

// Chains: a producer whose frames pass through links. Takes the source's reference.
qpf_producer_s* chain_producer_new(qpf_profile profile, qpf_producer_s* source);
// Adds link `id` to a chain; returns its properties (owned by the chain), or null for an
// unknown link or a producer that is not a chain.
qpf_properties chain_add_link(qpf_producer_s* chain, const char* id);
const std::vector<qpf_properties>* chain_links(qpf_producer_s* producer);
qpf_producer_s* chain_source(qpf_producer_s* producer);
// A playlist of the given entries (their references move to it), for joined cuts.
qpf_producer_s* playlist_from_entries(qpf_profile profile, std::vector<PlaylistEntry> entries);

// Metadata builder shared by the built-in services.
qpf_properties metadata_new(const char* id, const char* title, const char* description,
                            const char* tag);
// Appends a value to a list object (keys "0", "1", ...).
void list_append(qpf_properties list, const char* value);
void list_append_properties(qpf_properties list, qpf_properties item);

#endif
