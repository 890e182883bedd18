// Reference-counted data buffers and pools of them.
#pragma once

#include <cstddef>
#include <cstdint>

// The shared block behind one or more references (opaque).
struct TQBuffer;

// One reference to a buffer. Several references may point into the same block; the block is
// freed with its last reference.
struct TQBufferRef {
    TQBuffer *buffer;
    uint8_t *data;  // may point anywhere inside the block
    size_t size;
};

#define TQ_BUFFER_FLAG_READONLY 1

typedef void (*TQBufferFreeFn)(void *opaque, uint8_t *data);

// A new buffer of `size` bytes (contents undefined / zeroed), or null.
TQBufferRef *tq_buffer_alloc(size_t size);
TQBufferRef *tq_buffer_allocz(size_t size);
// Wraps `data`: on success the buffer owns it and calls free_fn(opaque, data) (null:
// tq_buffer_default_free) with the last reference; on failure the caller keeps it.
TQBufferRef *tq_buffer_create(uint8_t *data, size_t size, TQBufferFreeFn free_fn, void *opaque, int flags);
// The free function for blocks from tq_malloc.
void tq_buffer_default_free(void *opaque, uint8_t *data);
// A new reference to the same block, or null.
TQBufferRef *tq_buffer_ref(const TQBufferRef *ref);
// Drops the reference *ref and nulls it; frees the block with the last one. Null is ignored.
void tq_buffer_unref(TQBufferRef **ref);
// 1 when this is the only reference and the buffer is not read-only.
int tq_buffer_is_writable(const TQBufferRef *ref);
// Makes *ref writable, copying the data into a new buffer when it is shared. 0 or ENOMEM.
int tq_buffer_make_writable(TQBufferRef **ref);
// Resizes *ref (a null *ref allocates); copies when the block is shared or foreign. 0 or ENOMEM.
int tq_buffer_realloc(TQBufferRef **ref, size_t size);
// Makes *dst a reference to src's block (src null: unref). 0 or ENOMEM.
int tq_buffer_replace(TQBufferRef **dst, const TQBufferRef *src);
void *tq_buffer_get_opaque(const TQBufferRef *ref);
int tq_buffer_get_ref_count(const TQBufferRef *ref);

// A pool of equally sized buffers for frequent allocation. It is thread-safe; a buffer
// returns to the pool with its last reference, and the pool is freed once it is
// uninitialised and every buffer has come back.
struct TQBufferPool;

TQBufferPool *tq_buffer_pool_init(size_t size, TQBufferRef *(*alloc)(size_t size));
TQBufferPool *tq_buffer_pool_init2(size_t size, void *opaque, TQBufferRef *(*alloc)(void *opaque, size_t size),
                                   void (*pool_free)(void *opaque));
// A buffer from the pool (recycled or new), or null.
TQBufferRef *tq_buffer_pool_get(TQBufferPool *pool);
// Marks the pool for freeing and nulls *pool.
void tq_buffer_pool_uninit(TQBufferPool **pool);
