// Buffers for payloads of varying sizes, recycled by size class. Packets a demuxer reads
// are mostly freed on another thread; buffers that go back to a pool spare the allocator
// a locked round trip across threads for every packet.
#pragma once

#include <cstddef>

struct TQBufferPool;
struct TQBufferRef;

// Classes are powers of two from 4 KiB up. Sizes under 2 KiB come from the allocator,
// whose per-thread caches serve them well.
constexpr int kPayloadPoolMinShift = 12;
constexpr int kPayloadPoolClasses = 18;

struct PayloadPools {
    TQBufferPool *pools[kPayloadPoolClasses] = {};
};

// A buffer of at least size bytes (contents undefined), or null. Buffers of 64 KiB or
// more start on a page boundary, where the kernel copies file pages into them fastest.
TQBufferRef *payload_pools_get(PayloadPools *p, size_t size);
// Releases the pools; buffers still out return their memory when their last reference goes.
void payload_pools_uninit(PayloadPools *p);
