/*
 * Checks ownership in reference-counted buffers and in the pools that recycle them. The buffer
 * tests follow one block through sharing, copying on write, resizing and replacement, using data
 * addresses to tell a shared block from a copy. The pool tests count allocator and release calls
 * through a log passed as the opaque pointer. Each log lives on the test's stack, so its last
 * reference has to go before the test returns.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tqutil/buffer.h"
#include "tqutil/mem.h"

namespace {

struct FreeLog {
    int calls = 0;
    uint8_t *last = nullptr;
};

// The callback owns the wrapped block once the last reference goes, so it must free the data as
// well as record the call.
void log_free(void *opaque, uint8_t *data)
{
    FreeLog *log = (FreeLog *)opaque;
    log->calls++;
    log->last = data;
    tq_free(data);
}

}  // namespace

TEST(Buffer, WrappedBlockIsFreedOnceWithTheLastReference)
{
    FreeLog log;
    uint8_t *block = (uint8_t *)tq_malloc(16);
    TQBufferRef *a = tq_buffer_create(block, 16, log_free, &log, 0);
    ASSERT_NE(a, nullptr);
    TQBufferRef *b = tq_buffer_ref(a);
    TQBufferRef *c = tq_buffer_ref(b);
    EXPECT_EQ(tq_buffer_get_ref_count(a), 3);
    EXPECT_EQ(b->data, block);
    EXPECT_EQ(tq_buffer_get_opaque(c), &log);
    // The first reference goes before the others, showing that the block belongs to whichever
    // reference is left.
    tq_buffer_unref(&a);
    tq_buffer_unref(&c);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(log.calls, 0);
    tq_buffer_unref(&b);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.last, block);
    tq_buffer_unref(&b);  // null is ignored
}

TEST(Buffer, WritabilityFollowsSharingAndTheReadOnlyFlag)
{
    TQBufferRef *a = tq_buffer_allocz(8);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(tq_buffer_is_writable(a));
    TQBufferRef *b = tq_buffer_ref(a);
    EXPECT_FALSE(tq_buffer_is_writable(a));
    // Writing through a while the block is shared plants a value that the copy made for b must
    // carry over.
    a->data[0] = 42;
    uint8_t *shared = b->data;
    ASSERT_EQ(tq_buffer_make_writable(&b), 0);
    EXPECT_NE(b->data, shared);
    EXPECT_EQ(b->data[0], 42);
    b->data[0] = 7;
    EXPECT_EQ(a->data[0], 42);
    // b has moved to its own block, so a is the sole holder again.
    EXPECT_TRUE(tq_buffer_is_writable(a));
    tq_buffer_unref(&a);
    tq_buffer_unref(&b);

    static uint8_t constant[4] = {1, 2, 3, 4};
    // The array has static storage, so the free callback must do nothing. The flag alone denies
    // writing here, as there is just one reference.
    TQBufferRef *ro = tq_buffer_create(constant, sizeof(constant), [](void *, uint8_t *) {}, nullptr,
                                       TQ_BUFFER_FLAG_READONLY);
    EXPECT_FALSE(tq_buffer_is_writable(ro));
    ASSERT_EQ(tq_buffer_make_writable(&ro), 0);
    EXPECT_NE(ro->data, constant);
    EXPECT_EQ(ro->data[3], 4);
    tq_buffer_unref(&ro);
}

TEST(Buffer, ReallocKeepsContentsAndNeverTouchesSharedBlocks)
{
    // Resizing a null reference acts as a first allocation.
    TQBufferRef *a = nullptr;
    ASSERT_EQ(tq_buffer_realloc(&a, 4), 0);
    std::memcpy(a->data, "abcd", 4);
    ASSERT_EQ(tq_buffer_realloc(&a, 1000), 0);
    EXPECT_EQ(0, std::memcmp(a->data, "abcd", 4));
    EXPECT_EQ(a->size, 1000u);
    TQBufferRef *b = tq_buffer_ref(a);
    // Shrinking b must give it a block of its own, or a would lose its 1000 bytes.
    ASSERT_EQ(tq_buffer_realloc(&b, 2), 0);
    EXPECT_NE(a->data, b->data);
    EXPECT_EQ(a->size, 1000u);
    EXPECT_EQ(0, std::memcmp(b->data, "ab", 2));
    tq_buffer_unref(&a);
    tq_buffer_unref(&b);
}

TEST(Buffer, ReplacePointsAtTheSameBlock)
{
    TQBufferRef *src = tq_buffer_alloc(4);
    TQBufferRef *dst = tq_buffer_alloc(4);
    ASSERT_EQ(tq_buffer_replace(&dst, src), 0);
    EXPECT_EQ(dst->data, src->data);
    EXPECT_EQ(tq_buffer_get_ref_count(src), 2);
    ASSERT_EQ(tq_buffer_replace(&dst, src), 0);  // same block: no extra reference
    EXPECT_EQ(tq_buffer_get_ref_count(src), 2);
    // Replacing with null drops the reference and clears the pointer.
    ASSERT_EQ(tq_buffer_replace(&dst, nullptr), 0);
    EXPECT_EQ(dst, nullptr);
    tq_buffer_unref(&src);
}

namespace {

struct PoolLog {
    int allocs = 0;
    int pool_freed = 0;
};

// Counts the blocks the pool has to create; a recycled one does not pass through here.
TQBufferRef *counting_alloc(void *opaque, size_t size)
{
    ((PoolLog *)opaque)->allocs++;
    return tq_buffer_alloc(size);
}

}  // namespace

TEST(BufferPool, RecyclesBlocksAndOutlivesItsOwnerUntilTheLastBuffer)
{
    PoolLog log;
    // The last callback runs when the pool itself goes, not when a buffer is returned.
    TQBufferPool *pool = tq_buffer_pool_init2(64, &log, counting_alloc, [](void *o) { ((PoolLog *)o)->pool_freed++; });
    ASSERT_NE(pool, nullptr);
    TQBufferRef *a = tq_buffer_pool_get(pool);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 64u);
    uint8_t *block = a->data;
    // Dropping the last reference hands the block back to the pool, so the next request gets the
    // same address without an allocation.
    tq_buffer_unref(&a);
    TQBufferRef *b = tq_buffer_pool_get(pool);
    EXPECT_EQ(b->data, block);
    EXPECT_EQ(log.allocs, 1);
    // b still holds the recycled block, which forces a second allocation.
    TQBufferRef *c = tq_buffer_pool_get(pool);
    EXPECT_NE(c->data, block);
    EXPECT_EQ(log.allocs, 2);
    // The owner lets go while b and c are out. The pool has to survive until both are back, since
    // their blocks return to it.
    tq_buffer_pool_uninit(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(log.pool_freed, 0);
    tq_buffer_unref(&b);
    EXPECT_EQ(log.pool_freed, 0);
    tq_buffer_unref(&c);
    EXPECT_EQ(log.pool_freed, 1);
}

TEST(BufferPool, PooledBufferCanBeMadeWritableAndReferenced)
{
    TQBufferPool *pool = tq_buffer_pool_init(16, nullptr);
    TQBufferRef *a = tq_buffer_pool_get(pool);
    TQBufferRef *b = tq_buffer_ref(a);
    // b gets a separate copy, while a still holds the pooled block.
    ASSERT_EQ(tq_buffer_make_writable(&b), 0);
    EXPECT_NE(a->data, b->data);
    tq_buffer_unref(&a);
    tq_buffer_unref(&b);
    tq_buffer_pool_uninit(&pool);
}

TEST(BufferPool, AllocatorMayHandOutAViewInsideItsBlock)
{
    // The pool must free the block the allocator made, not the view it handed out.
    auto offset_alloc = [](void *, size_t size) -> TQBufferRef * {
        TQBufferRef *ref = tq_buffer_alloc(size + 16);
        if (ref) {
            // The view starts 16 bytes into a block of 48, so freeing the view's address would be
            // invalid.
            ref->data += 16;
            ref->size = size;
        }
        return ref;
    };
    TQBufferPool *pool = tq_buffer_pool_init2(32, nullptr, offset_alloc, nullptr);
    TQBufferRef *a = tq_buffer_pool_get(pool);
    ASSERT_NE(a, nullptr);
    // Index 31 is the last byte of the view and byte 47 of the block.
    a->data[31] = 1;
    tq_buffer_unref(&a);
    tq_buffer_pool_uninit(&pool);
}
