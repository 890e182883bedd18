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
};

// Starts an empty cluster (a previous one must have been written or freed). 0 or ENOMEM.
int mkv_cluster_open(MkvCluster *c);
// The bytes of the cluster's body so far.
int64_t mkv_cluster_size(const MkvCluster *c);
// Appends size bytes at data after the element bytes written to c->head so far. With a
// ref (the buffer data lies in), the bytes are kept by a new reference to it; without
// one, they are copied. 0 or ENOMEM.
int mkv_cluster_add_payload(MkvCluster *c, const TQBufferRef *ref, const uint8_t *data, int size);
// Writes the cluster as element id with its body to pb and releases what it held. 0 or a
// negative error (of memory, or the one pb met).
int mkv_cluster_write(MkvCluster *c, TQIOContext *pb, uint32_t id);
// Releases what the cluster holds without writing it.
void mkv_cluster_free(MkvCluster *c);
