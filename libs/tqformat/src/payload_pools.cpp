// Payload buffers recycled by size class.
#include "payload_pools.h"

#include "internal.h"
#include "tqutil/buffer.h"

namespace {

// Rounds a request up to a power-of-two class and draws from that class's pool, created on first
// use, while sizes outside the classes are allocated directly.
constexpr size_t kAlignFrom = 64 << 10;

TQBufferRef *alloc_page_aligned(size_t size)
{
    uint8_t *data = tqio_alloc_buffer(size);
    TQBufferRef *ref = data ? tq_buffer_create(data, size, tq_buffer_default_free, nullptr, 0) : nullptr;
    if (!ref)
        tq_buffer_default_free(nullptr, data);
    return ref;
}

} // namespace

TQBufferRef *payload_pools_get(PayloadPools *p, size_t size)
{
    int cls = 0;
    while (cls < kPayloadPoolClasses && ((size_t)1 << (kPayloadPoolMinShift + cls)) < size)
        cls++;
    // 3000 bytes pass this test and get a 4096-byte buffer from class 0, while 2047 bytes go to
    // the allocator. Above 1 << 29 bytes no class fits and the loop ends with cls at 18.
    if (size < ((size_t)1 << kPayloadPoolMinShift) / 2 || cls == kPayloadPoolClasses)
        return size >= kAlignFrom ? alloc_page_aligned(size) : tq_buffer_alloc(size);
    const size_t class_size = (size_t)1 << (kPayloadPoolMinShift + cls);
    if (!p->pools[cls])
        p->pools[cls] = tq_buffer_pool_init(class_size, class_size >= kAlignFrom ? alloc_page_aligned : nullptr);
    return p->pools[cls] ? tq_buffer_pool_get(p->pools[cls]) : nullptr;
}

void payload_pools_uninit(PayloadPools *p)
{
    for (TQBufferPool *&pool : p->pools)
        tq_buffer_pool_uninit(&pool);
}
