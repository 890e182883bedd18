// A Matroska cluster gathered in memory until its size is known. Its element bytes (block
// headers, timestamps, durations) collect in one small buffer; the frames' payloads are
// kept by reference to the packets' own buffers and copied only once, into the output.
#pragma once

#include <cstdint>
#include <vector>

#include "tqutil/buffer.h"

struct TQIOContext;

struct MkvClusterPayload {
    int64_t head_end;   // element bytes that come before this payload
    TQBufferRef *ref;   // keeps data alive
    const uint8_t *data;
    int size;
};

struct MkvCluster {
    TQIOContext *head = nullptr;  // element bytes; null while no cluster is open
    std::vector<MkvClusterPayload> payloads;
    int64_t payload_bytes = 0;
    // Streaming: the body bytes already sent to the output, and where the size field that
    // is patched at the end lies (-1 while the cluster is only gathered).
    int64_t emitted = 0;
    int64_t size_pos = -1;
};

// A streamed cluster's size keeps its 4-byte width below this.
constexpr uint64_t kMaxStreamedSize = ((uint64_t)1 << 28) - 1;

// Starts an empty cluster (a previous one must have been written or freed). 0 or ENOMEM.
int mkv_cluster_open(MkvCluster *c);
// The bytes of the cluster's body so far.
int64_t mkv_cluster_size(const MkvCluster *c);
// Appends size bytes at data after the element bytes written to c->head so far. With a
// ref (the buffer data lies in), the bytes are kept by a new reference to it; without
// one, they are copied. 0 or ENOMEM.
int mkv_cluster_add_payload(MkvCluster *c, const TQBufferRef *ref, const uint8_t *data, int size);
// On a seekable pb: once the body is large enough that its size takes 4 bytes whatever
// comes after, sends the element's start and what was gathered so far to pb, so that the
// output is written while the cluster grows instead of all at its end; the size is
// patched when the cluster is written. Does nothing before that. 0 or a negative error.
int mkv_cluster_stream(MkvCluster *c, TQIOContext *pb, uint32_t id);
// False when bytes more would take a streamed cluster's size past its 4-byte width: the
// cluster must end first.
bool mkv_cluster_has_room(const MkvCluster *c, int64_t bytes);
// Writes the cluster as element id with its body to pb (or, when streamed, the rest of it
// and its size) and releases what it held. 0 or a negative error (of memory, or the one pb
// met).
int mkv_cluster_write(MkvCluster *c, TQIOContext *pb, uint32_t id);
// Releases what the cluster holds without writing it.
void mkv_cluster_free(MkvCluster *c);
