/*
 * Checks the allocation functions: the process-wide size ceiling, refusal of overflowing products,
 * string and block copies, the reusable buffer and the growing pointer array. The fixture puts the
 * ceiling back to INT_MAX, as several tests change it and later tests would inherit that.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/mem.h"

namespace {

// Restores the allocation ceiling after each test.
class MemTest : public ::testing::Test {
protected:
    void TearDown() override { tq_max_alloc(INT_MAX); }
};

} // namespace

TEST_F(MemTest, CeilingAppliesToEveryAllocator)
{
    tq_max_alloc(1000);
    // The ceiling is inclusive: 1000 bytes pass and 1001 fail. The array forms are judged by their
    // product, 11 * 100 = 1100.
    void *p = tq_malloc(1000);
    EXPECT_NE(p, nullptr);
    tq_free(p);
    EXPECT_EQ(tq_malloc(1001), nullptr);
    EXPECT_EQ(tq_mallocz(1001), nullptr);
    EXPECT_EQ(tq_calloc(11, 100), nullptr);
    EXPECT_EQ(tq_malloc_array(11, 100), nullptr);
    void *q = tq_malloc(10);
    EXPECT_EQ(tq_realloc(q, 2000), nullptr);
    // A refused realloc leaves q allocated, so it still has to be freed.
    tq_free(q);
}

TEST_F(MemTest, ArrayFormsRefuseOverflowingProducts)
{
    // With the ceiling out of the way only the check of the product itself can refuse these
    // requests.
    tq_max_alloc(SIZE_MAX);
    EXPECT_EQ(tq_malloc_array(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(tq_calloc(SIZE_MAX / 2, 3), nullptr);
    int *arr = (int *)tq_malloc_array(4, sizeof(int));
    ASSERT_NE(arr, nullptr);
    int *kept = arr;
    EXPECT_EQ(tq_realloc_array(&arr, SIZE_MAX / 2, sizeof(int)), TQERROR(ENOMEM));
    EXPECT_EQ(arr, kept); // the caller still owns the old block
    EXPECT_EQ(tq_realloc_array(&arr, 100, sizeof(int)), 0);
    arr[99] = 1;
    tq_freep(&arr);
    EXPECT_EQ(arr, nullptr);
}

TEST_F(MemTest, ZeroSizeAndZeroedMemory)
{
    void *p = tq_malloc(0);
    EXPECT_NE(p, nullptr);
    tq_free(p);
    uint8_t *z = (uint8_t *)tq_calloc(16, 4);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(z[i], 0);
    tq_free(z);
    tq_freep(nullptr);
}

TEST_F(MemTest, StringCopies)
{
    char *s = tq_strdup("abc");
    EXPECT_STREQ(s, "abc");
    tq_free(s);
    EXPECT_EQ(tq_strdup(nullptr), nullptr);
    s = tq_strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    tq_free(s);
    s = tq_strndup("ab", 10);
    EXPECT_STREQ(s, "ab");
    tq_free(s);
    s = tq_asprintf("%s-%04d", "x", 42);
    EXPECT_STREQ(s, "x-0042");
    tq_free(s);
    // The zero in the middle shows that the copy goes by length and does not stop as a string copy
    // would.
    uint8_t raw[3] = {1, 0, 2};
    uint8_t *copy = (uint8_t *)tq_memdup(raw, 3);
    EXPECT_EQ(std::memcmp(copy, raw, 3), 0);
    tq_free(copy);
}

TEST_F(MemTest, FastMallocGrowsOnlyWhenNeeded)
{
    uint8_t *buf = nullptr;
    unsigned size = 0;
    tq_fast_malloc(&buf, &size, 100);
    ASSERT_NE(buf, nullptr);
    EXPECT_GE(size, 100u);
    uint8_t *first = buf;
    tq_fast_malloc(&buf, &size, 50);
    EXPECT_EQ(buf, first);
    tq_fast_malloc(&buf, &size, size + 1);
    ASSERT_NE(buf, nullptr);
    buf[size - 1] = 0;
    tq_max_alloc(10);
    tq_fast_malloc(&buf, &size, 100000);
    // On failure pointer and size are both reset, so a stale size can't be taken for usable room.
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(MemTest, DynarrayAppendsInOrder)
{
    int values[100];
    int **tab = nullptr;
    int nb = 0;
    for (int i = 0; i < 100; i++) {
        values[i] = i;
        ASSERT_EQ(tq_dynarray_add_nofree(&tab, &nb, &values[i]), 0);
    }
    ASSERT_EQ(nb, 100);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(*tab[i], i);
    // A refused growth keeps the array and its count.
    tq_max_alloc(100 * sizeof(void *));
    int extra = 0;
    // 100 is not a power of two, so this fits in the existing block (capacity 128).
    EXPECT_EQ(tq_dynarray_add_nofree(&tab, &nb, &extra), 0);
    // Claims a full block without filling it: the next append needs more than 128 pointers, above
    // the ceiling of 100.
    nb = 128;
    EXPECT_EQ(tq_dynarray_add_nofree(&tab, &nb, &extra), TQERROR(ENOMEM));
    EXPECT_EQ(nb, 128);
    tq_freep(&tab);
}
