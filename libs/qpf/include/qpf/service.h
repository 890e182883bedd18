// Services: producers make frames, filters change them, consumers pull and deliver them.
// Every service is a properties object; the *_properties accessors give that view.
#ifndef KX_QPF_SERVICE_H
#define KX_QPF_SERVICE_H

#include "qpf/profile.h"
#include "qpf/properties.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qpf_service_s* qpf_service;
typedef struct qpf_consumer_s* qpf_consumer;
typedef struct qpf_filter_s* qpf_filter;
typedef struct qpf_multitrack_s* qpf_multitrack;

// Service type codes, as the repository's metadata queries number them.
enum {
    QPF_SERVICE_PRODUCER = 2,
    QPF_SERVICE_FILTER = 6,
    QPF_SERVICE_TRANSITION = 7,
    QPF_SERVICE_CONSUMER = 8,
    QPF_SERVICE_LINK = 10,
};

// Key function of a consumer's "transport_callback" data property: called with the
// consumer's "transport_producer" and a one-character key text, from the consumer's thread.
typedef void (*qpf_transport_callback)(qpf_producer producer, const char* key);

qpf_properties qpf_producer_properties(qpf_producer producer);
qpf_properties qpf_consumer_properties(qpf_consumer consumer);
qpf_properties qpf_filter_properties(qpf_filter filter);
qpf_service qpf_producer_service(qpf_producer producer);
qpf_service qpf_consumer_service(qpf_consumer consumer);

// Attaches a filter (adding a reference): filters run on every frame in attachment order.
int qpf_service_attach(qpf_service service, qpf_filter filter);
// The consumer connected to this producer, or null.
qpf_consumer qpf_service_consumer(qpf_service service);

// Producers. Positions are frames from the in point's clip start.
int qpf_producer_get_length(qpf_producer producer);
int qpf_producer_set_in_and_out(qpf_producer producer, int in, int out);
int qpf_producer_get_in(qpf_producer producer);
int qpf_producer_get_out(qpf_producer producer);
// Seeks, clamped to [0, length - 1]. Returns 0.
int qpf_producer_seek(qpf_producer producer, int position);
int qpf_producer_position(qpf_producer producer);
int qpf_producer_set_speed(qpf_producer producer, double speed);
double qpf_producer_get_speed(qpf_producer producer);
double qpf_producer_get_fps(qpf_producer producer);
// out - in + 1.
int qpf_producer_get_playtime(qpf_producer producer);
// Renders frame `position` (filters applied) as width x height RGBA bytes into out, which
// holds width * height * 4 bytes (the producer's profile size). Returns 0 or a negative error.
int qpf_producer_render(qpf_producer producer, int position, unsigned char* out);
void qpf_producer_close(qpf_producer producer);

// Multitrack of the command-line producer ("multitrack" data property). Start frame of a clip
// boundary on the first track: whence 0 counts from the first clip, 1 from the clip at the
// producer's position. Indexes past the last clip give the end; -1 when there is no clip.
int qpf_multitrack_clip(qpf_multitrack multitrack, int whence, int index);
int qpf_multitrack_count(qpf_multitrack multitrack);

// Consumers run on a thread of their own from start until stop, the end of the producer,
// or a fatal error ("consumer-fatal-error" fired on the consumer, then it stops).
// Properties they honour: "target" (output file; none or "-" is standard output),
// "real_time" (0: as fast as possible, otherwise paced at the profile's rate), "refresh"
// (render once more while paused), the profile settings "width", "height",
// "frame_rate_num", "frame_rate_den", "sample_aspect_num", "sample_aspect_den" and
// "colorspace" (positive values change the consumer's profile as soon as they are set),
// "transport_callback" with "transport_producer", and "keys" (characters handed to that
// callback from the consumer's thread, one per frame, as a window would). A consumer that
// is connected or disconnected while running is stopped first.
int qpf_consumer_connect(qpf_consumer consumer, qpf_service producer);
int qpf_consumer_start(qpf_consumer consumer);
// Stops the thread and waits for it. Returns 0.
int qpf_consumer_stop(qpf_consumer consumer);
int qpf_consumer_is_stopped(qpf_consumer consumer);
int qpf_consumer_position(qpf_consumer consumer);
// No frames are buffered ahead, so there is nothing to drop; kept for the transport's calls.
void qpf_consumer_purge(qpf_consumer consumer);
void qpf_consumer_close(qpf_consumer consumer);

void qpf_filter_close(qpf_filter filter);

#ifdef __cplusplus
}
#endif

#endif
