/*
 * Wraps the C heap with a settable size limit, overflow checks and helpers for growing arrays.
 * Allocations go through tq_malloc or tq_realloc, where the limit is applied. Functions that
 * update a caller's pointer take its address as void * and use memcpy to read and write it, so any
 * object pointer type can be passed.
 */
#include "tqutil/mem.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tqutil/common.h"

namespace {

// The ceiling guards against absurd sizes read from damaged input; INT_MAX keeps
// every allocation addressable by the int sizes the media code uses.
std::atomic<size_t> max_alloc_size{INT_MAX};

bool size_allowed(size_t size) { return size <= max_alloc_size.load(std::memory_order_relaxed); }

// Dividing first detects a product that would wrap to a small size.
bool array_size(size_t nmemb, size_t size, size_t *total)
{
    if (size && nmemb > SIZE_MAX / size)
        return false;
    *total = nmemb * size;
    return true;
}

} // namespace

void tq_max_alloc(size_t max) { max_alloc_size.store(max, std::memory_order_relaxed); }

void *tq_malloc(size_t size)
{
    if (!size_allowed(size))
        return nullptr;
    // A zero-byte request still yields a distinct pointer so callers can tell success apart.
    return std::malloc(size ? size : 1);
}

void *tq_mallocz(size_t size)
{
    void *p = tq_malloc(size);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void *tq_malloc_array(size_t nmemb, size_t size)
{
    size_t total;
    if (!array_size(nmemb, size, &total))
        return nullptr;
    return tq_malloc(total);
}

void *tq_calloc(size_t nmemb, size_t size)
{
    size_t total;
    if (!array_size(nmemb, size, &total))
        return nullptr;
    return tq_mallocz(total);
}

// Size 0 becomes 1, so realloc does not act as a free. On failure the old block stays valid and
// still belongs to the caller.
void *tq_realloc(void *ptr, size_t size)
{
    if (!size_allowed(size))
        return nullptr;
    return std::realloc(ptr, size ? size : 1);
}

// The caller's pointer changes only on success, so the old array survives a failure.
int tq_realloc_array(void *ptr, size_t nmemb, size_t size)
{
    size_t total;
    if (!ptr || !array_size(nmemb, size, &total))
        return TQERROR(ENOMEM);
    void *old;
    std::memcpy(&old, ptr, sizeof(old));
    void *grown = tq_realloc(old, total);
    if (!grown)
        return TQERROR(ENOMEM);
    std::memcpy(ptr, &grown, sizeof(grown));
    return 0;
}

// Capacity is not stored but inferred from count, so elements must be added one at a time from an
// empty array. Counts 0, 1, 2, 4 and 8 grow it to 1, 2, 4, 8 and 16.
int tq_grow_array(void *ptr, size_t count, size_t size)
{
    if (count & (count - 1))
        return 0;  // not a power of two: the last growth left room
    return tq_realloc_array(ptr, count ? count * 2 : 1, size);
}

int tq_reserve_array(void *ptr, size_t *room, size_t needed, size_t size)
{
    if (needed <= *room)
        return 0;
    // Doubles from the current room, or from 4: room 4 with 9 needed goes through 8 to 16.
    size_t n = *room ? *room : 4;
    while (n < needed) {
        if (n > SIZE_MAX / 2)
            return TQERROR(ENOMEM);
        n *= 2;
    }
    int ret = tq_realloc_array(ptr, n, size);
    if (ret < 0)
        return ret;
    *room = n;
    return 0;
}

// The old contents are lost when the buffer is replaced. On failure the pointer becomes null and
// the size 0.
void tq_fast_malloc(void *ptr, unsigned int *size, size_t min_size)
{
    void *old;
    std::memcpy(&old, ptr, sizeof(old));
    if (min_size <= *size && old)
        return;
    tq_free(old);
    // Over-allocate so a sequence of slowly growing requests does not reallocate each time.
    size_t want = min_size + min_size / 16 + 32;
    // If the extra would wrap or exceed what *size can hold, ask for the bare minimum. Normally
    // 1000 becomes 1000 + 62 + 32 = 1094.
    if (want > UINT_MAX || want < min_size)
        want = min_size;
    void *fresh = want <= UINT_MAX ? tq_malloc(want) : nullptr;
    std::memcpy(ptr, &fresh, sizeof(fresh));
    *size = fresh ? (unsigned)want : 0;
}

char *tq_strdup(const char *s)
{
    if (!s)
        return nullptr;
    return (char *)tq_memdup(s, std::strlen(s) + 1);
}

// Reads at most len bytes, so s needs no terminator within them; the copy always gets one.
char *tq_strndup(const char *s, size_t len)
{
    if (!s)
        return nullptr;
    size_t n = strnlen(s, len);
    char *d = (char *)tq_malloc(n + 1);
    if (!d)
        return nullptr;
    std::memcpy(d, s, n);
    d[n] = 0;
    return d;
}

void *tq_memdup(const void *p, size_t size)
{
    if (!p)
        return nullptr;
    void *d = tq_malloc(size);
    if (d)
        std::memcpy(d, p, size);
    return d;
}

char *tq_asprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and leaves ap for the real
    // formatting.
    va_copy(copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    char *out = nullptr;
    if (len >= 0) {
        out = (char *)tq_malloc((size_t)len + 1);
        if (out)
            std::vsnprintf(out, (size_t)len + 1, fmt, ap);
    }
    va_end(ap);
    return out;
}

void tq_free(void *ptr) { std::free(ptr); }

void tq_freep(void *ptr)
{
    if (!ptr)
        return;
    void *val;
    std::memcpy(&val, ptr, sizeof(val));
    void *null_ptr = nullptr;
    // The caller's pointer is cleared before the free, so it never refers to released memory.
    std::memcpy(ptr, &null_ptr, sizeof(null_ptr));
    tq_free(val);
}

// On failure the array, the count and elem are left as they were, and elem still belongs to the
// caller.
int tq_dynarray_add_nofree(void *tab_ptr, int *nb_ptr, void *elem)
{
    if (!tab_ptr || !nb_ptr || *nb_ptr < 0 || *nb_ptr == INT_MAX)
        return TQERROR(EINVAL);
    void **tab;
    std::memcpy(&tab, tab_ptr, sizeof(tab));
    int nb = *nb_ptr;
    if (tq_grow_array(&tab, (size_t)nb, sizeof(*tab)) < 0)
        return TQERROR(ENOMEM);
    // Stored at once, because growing may have moved the array.
    std::memcpy(tab_ptr, &tab, sizeof(tab));
    tab[nb] = elem;
    *nb_ptr = nb + 1;
    return 0;
}
