// Reference-counted buffers and buffer pools.
#include "tqutil/buffer.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "tqutil/common.h"
#include "tqutil/mem.h"

// The shared part behind one or more TQBufferRef. Each reference has its own data and size, so it
// can view a part of the block, while data here stays the start that free_fn receives.
struct TQBuffer {
    uint8_t *data;
    size_t size;
    std::atomic<unsigned> refcount;
    TQBufferFreeFn free_fn;
    void *opaque;
    int flags;
    bool owned_by_malloc;  // data from tq_malloc with the default free: realloc may grow it in place
};

namespace {

// On failure the data is not freed and still belongs to the caller, which is why tq_buffer_alloc
// releases it itself.
TQBufferRef *buffer_create(uint8_t *data, size_t size, TQBufferFreeFn free_fn, void *opaque, int flags)
{
    TQBuffer *buf = (TQBuffer *)tq_mallocz(sizeof(*buf));
    if (!buf)
        return nullptr;
    TQBufferRef *ref = (TQBufferRef *)tq_mallocz(sizeof(*ref));
    if (!ref) {
        tq_free(buf);
        return nullptr;
    }
    buf->data = data;
    buf->size = size;
    // The structure came from raw memory, so the atomic is constructed in place and destroyed by
    // hand in tq_buffer_unref.
    new (&buf->refcount) std::atomic<unsigned>(1);
    buf->free_fn = free_fn ? free_fn : tq_buffer_default_free;
    buf->opaque = opaque;
    buf->flags = flags;
    ref->buffer = buf;
    ref->data = data;
    ref->size = size;
    return ref;
}

}  // namespace

void tq_buffer_default_free(void *, uint8_t *data) { tq_free(data); }

TQBufferRef *tq_buffer_create(uint8_t *data, size_t size, TQBufferFreeFn free_fn, void *opaque, int flags)
{
    return buffer_create(data, size, free_fn, opaque, flags);
}

TQBufferRef *tq_buffer_alloc(size_t size)
{
    // At least one byte is requested, so a null result means failure even for size 0.
    uint8_t *data = (uint8_t *)tq_malloc(size ? size : 1);
    if (!data)
        return nullptr;
    TQBufferRef *ref = buffer_create(data, size, tq_buffer_default_free, nullptr, 0);
    if (!ref) {
        tq_free(data);
        return nullptr;
    }
    ref->buffer->owned_by_malloc = true;
    return ref;
}

TQBufferRef *tq_buffer_allocz(size_t size)
{
    TQBufferRef *ref = tq_buffer_alloc(size);
    if (ref)
        std::memset(ref->data, 0, size);
    return ref;
}

// The new reference starts with the same view of the block, and no data is copied.
TQBufferRef *tq_buffer_ref(const TQBufferRef *ref)
{
    if (!ref)
        return nullptr;
    TQBufferRef *copy = (TQBufferRef *)tq_malloc(sizeof(*copy));
    if (!copy)
        return nullptr;
    *copy = *ref;
    // Relaxed is enough: the caller's own reference keeps the count above zero meanwhile.
    ref->buffer->refcount.fetch_add(1, std::memory_order_relaxed);
    return copy;
}

void tq_buffer_unref(TQBufferRef **ref)
{
    if (!ref || !*ref)
        return;
    // Fetched first, because the reference structure is released on the next line.
    TQBuffer *buf = (*ref)->buffer;
    tq_freep(ref);
    // acq_rel: the thread that frees must see every write made through other references.
    if (buf->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        buf->free_fn(buf->opaque, buf->data);
        buf->refcount.~atomic();
        tq_free(buf);
    }
}

// Writable means not flagged read-only and held by a single reference. The acquire load pairs with
// the release in tq_buffer_unref, so writes made through dropped references are visible.
int tq_buffer_is_writable(const TQBufferRef *ref)
{
    if (!ref || (ref->buffer->flags & TQ_BUFFER_FLAG_READONLY))
        return 0;
    return ref->buffer->refcount.load(std::memory_order_acquire) == 1;
}

int tq_buffer_make_writable(TQBufferRef **pref)
{
    if (!pref || !*pref)
        return TQERROR(EINVAL);
    if (tq_buffer_is_writable(*pref))
        return 0;
    // Only the part this reference views is copied. The old reference is dropped after the copy,
    // so a failed allocation leaves *pref intact.
    TQBufferRef *copy = tq_buffer_alloc((*pref)->size);
    if (!copy)
        return TQERROR(ENOMEM);
    std::memcpy(copy->data, (*pref)->data, (*pref)->size);
    tq_buffer_unref(pref);
    *pref = copy;
    return 0;
}

int tq_buffer_realloc(TQBufferRef **pref, size_t size)
{
    if (!pref)
        return TQERROR(EINVAL);
    TQBufferRef *ref = *pref;
    if (!ref) {
        *pref = tq_buffer_alloc(size);
        return *pref ? 0 : TQERROR(ENOMEM);
    }
    TQBuffer *buf = ref->buffer;
    // Resizing in place needs a block from tq_buffer_alloc, no other reference that could see it
    // move, and a view beginning at the block's start. Otherwise the data goes to a new buffer,
    // cut to the smaller size.
    if (buf->owned_by_malloc && tq_buffer_is_writable(ref) && ref->data == buf->data) {
        uint8_t *data = (uint8_t *)tq_realloc(buf->data, size ? size : 1);
        if (!data)
            return TQERROR(ENOMEM);
        buf->data = ref->data = data;
        buf->size = ref->size = size;
        return 0;
    }
    TQBufferRef *fresh = tq_buffer_alloc(size);
    if (!fresh)
        return TQERROR(ENOMEM);
    std::memcpy(fresh->data, ref->data, ref->size < size ? ref->size : size);
    tq_buffer_unref(pref);
    *pref = fresh;
    return 0;
}

int tq_buffer_replace(TQBufferRef **dst, const TQBufferRef *src)
{
    if (!dst)
        return TQERROR(EINVAL);
    if (!src) {
        tq_buffer_unref(dst);
        return 0;
    }
    // Both already share the buffer, so updating the view suffices and the count stays as it is.
    // This also covers dst and src being the same reference.
    if (*dst && (*dst)->buffer == src->buffer) {
        (*dst)->data = src->data;
        (*dst)->size = src->size;
        return 0;
    }
    // Taken before dst is released, so on failure dst keeps its old buffer.
    TQBufferRef *ref = tq_buffer_ref(src);
    if (!ref)
        return TQERROR(ENOMEM);
    tq_buffer_unref(dst);
    *dst = ref;
    return 0;
}

void *tq_buffer_get_opaque(const TQBufferRef *ref) { return ref ? ref->buffer->opaque : nullptr; }

// A snapshot: other threads may change the count right after it is read.
int tq_buffer_get_ref_count(const TQBufferRef *ref)
{
    return ref ? (int)ref->buffer->refcount.load(std::memory_order_acquire) : 0;
}

// ---- pools ----

namespace {

// One recyclable block. It sits on the pool's free list while idle and travels as the opaque of a
// TQBuffer while in use.
struct PoolEntry {
    uint8_t *data;          // what pooled references point to
    uint8_t *block;         // what the original free function releases
    void *opaque;           // the wrapped buffer's own free function and opaque
    TQBufferFreeFn free_fn;
    TQBufferPool *pool;
    PoolEntry *next;
};

}  // namespace

// Lives until the owner has called tq_buffer_pool_uninit and the last buffer has come back. lock
// guards free_list; the count is atomic and needs no lock.
struct TQBufferPool {
    std::mutex lock;
    PoolEntry *free_list = nullptr;
    std::atomic<unsigned> refcount{1};  // the owner plus every buffer handed out
    size_t size;
    void *opaque;
    TQBufferRef *(*alloc)(size_t) = nullptr;
    TQBufferRef *(*alloc2)(void *, size_t) = nullptr;
    void (*pool_free)(void *) = nullptr;
};

namespace {

// Runs when the count has reached zero, so no lock is taken. Blocks are freed before pool_free,
// since their free functions may still depend on the pool's opaque.
void pool_destroy(TQBufferPool *pool)
{
    while (PoolEntry *e = pool->free_list) {
        pool->free_list = e->next;
        e->free_fn(e->opaque, e->block);
        tq_free(e);
    }
    if (pool->pool_free)
        pool->pool_free(pool->opaque);
    delete pool;
}

void pool_release(TQBufferPool *pool)
{
    if (pool->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        pool_destroy(pool);
}

// The free function of pooled buffers: dropping the last reference puts the block back on the list
// instead of freeing it.
void pool_return(void *opaque, uint8_t *)
{
    PoolEntry *e = (PoolEntry *)opaque;
    TQBufferPool *pool = e->pool;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        e->next = pool->free_list;
        pool->free_list = e;
    }
    // Called after the guard's scope has ended, because this may delete the pool together with its
    // mutex.
    pool_release(pool);
}

// Takes over the block of a freshly allocated reference so the pool can recycle it.
PoolEntry *pool_make_entry(TQBufferPool *pool)
{
    TQBufferRef *ref = pool->alloc2 ? pool->alloc2(pool->opaque, pool->size) : pool->alloc(pool->size);
    if (!ref)
        return nullptr;
    PoolEntry *e = (PoolEntry *)tq_mallocz(sizeof(*e));
    if (!e) {
        tq_buffer_unref(&ref);
        return nullptr;
    }
    // Steal the block: the entry frees it with the original free function later.
    TQBuffer *buf = ref->buffer;
    e->data = ref->data;
    e->block = buf->data;
    e->free_fn = buf->free_fn;
    e->opaque = buf->opaque;
    e->pool = pool;
    // With a free function that does nothing, the unref below discards the wrapper but leaves the
    // block alive for the entry.
    buf->free_fn = [](void *, uint8_t *) {};
    tq_buffer_unref(&ref);
    return e;
}

}  // namespace

TQBufferPool *tq_buffer_pool_init(size_t size, TQBufferRef *(*alloc)(size_t size))
{
    TQBufferPool *pool = new (std::nothrow) TQBufferPool;
    if (!pool)
        return nullptr;
    pool->size = size;
    pool->opaque = nullptr;
    pool->alloc = alloc ? alloc : tq_buffer_alloc;
    return pool;
}

TQBufferPool *tq_buffer_pool_init2(size_t size, void *opaque, TQBufferRef *(*alloc)(void *opaque, size_t size),
                                   void (*pool_free)(void *opaque))
{
    // Failing here or below does not call pool_free, so opaque remains the caller's.
    if (!alloc)
        return nullptr;
    TQBufferPool *pool = new (std::nothrow) TQBufferPool;
    if (!pool)
        return nullptr;
    pool->size = size;
    pool->opaque = opaque;
    pool->alloc2 = alloc;
    pool->pool_free = pool_free;
    return pool;
}

// Reuses the most recently returned block, or allocates one when the list is empty. Recycled
// blocks keep their old contents, even if the allocator zeroes new ones.
TQBufferRef *tq_buffer_pool_get(TQBufferPool *pool)
{
    if (!pool)
        return nullptr;
    PoolEntry *e = nullptr;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        e = pool->free_list;
        if (e)
            pool->free_list = e->next;
    }
    // Allocation happens outside the lock, so other threads can use the list meanwhile.
    if (!e && !(e = pool_make_entry(pool)))
        return nullptr;
    // A fresh TQBuffer wraps the block on each use. It is not marked owned_by_malloc, so
    // tq_buffer_realloc copies the data out rather than resizing pool memory.
    TQBufferRef *ref = buffer_create(e->data, pool->size, pool_return, e, 0);
    if (!ref) {
        // The block is kept for the next call. The pool's count has not been raised yet, so there
        // is nothing to undo.
        std::lock_guard<std::mutex> guard(pool->lock);
        e->next = pool->free_list;
        pool->free_list = e;
        return nullptr;
    }
    pool->refcount.fetch_add(1, std::memory_order_relaxed);
    return ref;
}

// Gives up the owner's share. With 3 buffers still out the count goes from 4 to 3, and the return
// of the last one destroys the pool; idle blocks stay allocated until then.
void tq_buffer_pool_uninit(TQBufferPool **ppool)
{
    if (!ppool || !*ppool)
        return;
    TQBufferPool *pool = *ppool;
    *ppool = nullptr;
    pool_release(pool);
}
