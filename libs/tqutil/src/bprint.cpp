/*
 * Builds text in a buffer that starts inside the TQBPrint itself and moves to the heap when it
 * outgrows that, up to size_max. Appending never reports failure: len keeps counting the full
 * wanted length while the stored text is cut, and comparing len with size later reveals the
 * truncation. Initialise first, append, then finalize to take or release the text.
 */
#include "tqutil/bprint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/mem.h"

namespace {

// str may point into the structure itself, so a plain copy of a TQBPrint would still refer to the
// original's buffer.
bool uses_internal(const TQBPrint *buf) { return buf->str == buf->reserved_internal_buffer; }

// Free bytes including the one for the terminator; 0 once the text is truncated.
unsigned room(const TQBPrint *buf) { return buf->size > buf->len ? buf->size - buf->len : 0; }

// Grows the buffer towards len + extra + 1 bytes within size_max. Returns false when
// it cannot grow; the text stays valid (and is then marked truncated by the caller).
bool grow(TQBPrint *buf, unsigned extra)
{
    if (buf->size == buf->size_max)
        return false;
    // If the unsigned sum wraps, the request becomes size_max.
    unsigned min_size = buf->len + extra + 1 < buf->len ? buf->size_max : buf->len + extra + 1;
    // Doubles without overflow. With size 1000, len 990 and extra 20, 1011 bytes are needed and
    // 2000 are requested; a size_max of 1500 would make it 1500.
    unsigned new_size = buf->size > buf->size_max / 2 ? buf->size_max : buf->size * 2;
    new_size = std::min(std::max(new_size, min_size), buf->size_max);
    // The internal buffer is not a heap block, so it must not reach tq_realloc; its contents are
    // copied by hand instead.
    char *old = uses_internal(buf) ? nullptr : buf->str;
    char *fresh = (char *)tq_realloc(old, new_size);
    if (!fresh)
        return false;
    if (!old)
        std::memcpy(fresh, buf->str, buf->size);
    buf->str = fresh;
    buf->size = new_size;
    return true;
}

void terminate(TQBPrint *buf)
{
    if (!buf->size)
        return;
    unsigned end = std::min(buf->len, buf->size - 1);
    buf->str[end] = 0;
}

} // namespace

void tq_bprint_init(TQBPrint *buf, unsigned size_init, unsigned size_max)
{
    // size_max 1 means "the internal buffer only".
    unsigned internal = sizeof(buf->reserved_internal_buffer);
    if (size_max == TQ_BPRINT_SIZE_AUTOMATIC)
        size_max = internal;
    buf->str = buf->reserved_internal_buffer;
    buf->len = 0;
    buf->size = std::min(internal, size_max);
    buf->size_max = size_max;
    buf->str[0] = 0;
    // grow adds one byte for the terminator, hence the minus one.
    if (size_init > buf->size)
        grow(buf, size_init - 1);
}

void tq_vbprintf(TQBPrint *buf, const char *fmt, va_list vl)
{
    for (;;) {
        va_list copy;
        // Formatting consumes the argument list, and a second pass may be needed after growing.
        va_copy(copy, vl);
        unsigned avail = room(buf);
        int n = std::vsnprintf(buf->str + (buf->size - avail), avail, fmt, copy);
        va_end(copy);
        if (n < 0)
            return;
        // Equality is not enough, as the terminator needs a byte. When growing fails, len still
        // advances by the full length, which marks the text truncated.
        if ((unsigned)n < avail || !grow(buf, (unsigned)n)) {
            buf->len += (unsigned)n;
            break;
        }
    }
    terminate(buf);
}

void tq_bprintf(TQBPrint *buf, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    tq_vbprintf(buf, fmt, vl);
    va_end(vl);
}

void tq_bprint_append_data(TQBPrint *buf, const char *data, unsigned size)
{
    // Growing may fail or fall short; the copy below then takes what fits and keeps one byte for
    // the terminator.
    if (room(buf) <= size)
        grow(buf, size);
    unsigned avail = room(buf);
    if (avail > 1)
        std::memcpy(buf->str + buf->len, data, std::min(size, avail - 1));
    buf->len += size;
    terminate(buf);
}

void tq_bprint_chars(TQBPrint *buf, char c, unsigned n)
{
    if (room(buf) <= n)
        grow(buf, n);
    unsigned avail = room(buf);
    if (avail > 1)
        std::memset(buf->str + buf->len, c, std::min(n, avail - 1));
    buf->len += n;
    terminate(buf);
}

void tq_bprint_clear(TQBPrint *buf)
{
    buf->len = 0;
    terminate(buf);
}

int tq_bprint_is_complete(const TQBPrint *buf) { return buf->len < buf->size; }

int tq_bprint_finalize(TQBPrint *buf, char **ret_str)
{
    // A truncated text is still handed over, so the caller can show what there is.
    int ret = tq_bprint_is_complete(buf) ? 0 : TQERROR(ENOMEM);
    if (ret_str) {
        // Internal text lives in the structure and must be duplicated; heap text is handed over as
        // it is, and the caller then owns it.
        if (uses_internal(buf)) {
            *ret_str = (char *)tq_memdup(buf->str, std::min(buf->len, buf->size - 1) + 1);
        } else {
            *ret_str = buf->str;
        }
        if (!*ret_str)
            ret = TQERROR(ENOMEM);
    } else if (!uses_internal(buf)) {
        tq_free(buf->str);
    }
    buf->str = nullptr;
    buf->size = 0;
    buf->len = 0;
    return ret;
}
