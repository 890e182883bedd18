// Texts compiled into the transcoder, stored gzip-compressed and inflated on first use: the
// style sheet and the page template of the processing-graph diagrams.
#pragma once

#include <cstdint>

enum ResourceId {
    RESOURCE_GRAPH_CSS = 0,   // "graph.css"
    RESOURCE_GRAPH_HTML = 1,  // "graph.html"
};

// Every resource is inflated into one buffer of this size, keeping room for the final
// zero; the build refuses a resource whose text does not fit.
#define RESOURCE_BUFFER_SIZE   65535
#define RESOURCE_MAX_TEXT_SIZE (RESOURCE_BUFFER_SIZE - 1)

// The inflated text of resource `id`, cached until resource_manager_release; null (logged)
// for an unknown id or a resource that cannot be inflated. Safe to call from any thread.
const char *resource_manager_get(int id);
// Frees the cache; texts handed out before become invalid and later requests inflate again.
void resource_manager_release(void);

// Inflates the gzip stream data[0..size) into a new tq_malloc'ed text (*out). 0, or
// ERRTAG_INVALID_DATA for damaged or too large data, or ENOMEM. Exposed for its tests.
int resource_inflate(const uint8_t *data, uint32_t size, char **out);
// How many resources have been inflated since the process started (tests).
int resource_manager_inflate_count(void);
