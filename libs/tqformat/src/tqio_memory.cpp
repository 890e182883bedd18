// Byte I/O in memory: a growing output buffer and a read-only view of caller bytes.
#include <cstdio>
#include <cstring>

#include "tqformat/tqio.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Returned buffers carry this many zero bytes past their end, so parsers may over-read.
constexpr size_t kPadding = 64;

struct DynBuffer {
    uint8_t *data;
    size_t size;       // bytes written so far (the furthest position)
    size_t allocated;
    size_t pos;
};

int dyn_buf_write(void *opaque, const uint8_t *buf, int len)
{
    DynBuffer *d = static_cast<DynBuffer *>(opaque);
    if ((size_t)len > SIZE_MAX - kPadding - d->pos)
        return TQERROR(ERANGE);
    size_t need = d->pos + len;
    if (need + kPadding > d->allocated) {
        size_t grow = d->allocated ? d->allocated : 1024;
        while (grow < need + kPadding)
            grow = grow > SIZE_MAX / 2 ? need + kPadding : grow * 2;
        uint8_t *p = static_cast<uint8_t *>(tq_realloc(d->data, grow));
        if (!p)
            return TQERROR(ENOMEM);
        d->data = p;
        d->allocated = grow;
    }
    std::memcpy(d->data + d->pos, buf, len);
    d->pos = need;
    if (need > d->size)
        d->size = need;
    std::memset(d->data + d->size, 0, kPadding);
    return len;
}

int64_t dyn_buf_seek(void *opaque, int64_t offset, int whence)
{
    DynBuffer *d = static_cast<DynBuffer *>(opaque);
    if (whence == TQSEEK_SIZE)
        return (int64_t)d->size;
    if (whence == SEEK_CUR)
        offset += d->pos;
    else if (whence == SEEK_END)
        offset += d->size;
    if (offset < 0 || offset > (int64_t)d->size)
        return TQERROR(EINVAL);
    d->pos = (size_t)offset;
    return offset;
}

void dyn_buf_free(void *opaque)
{
    DynBuffer *d = static_cast<DynBuffer *>(opaque);
    tq_freep(&d->data);
    tq_free(d);
}

struct MemReader {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int mem_read(void *opaque, uint8_t *buf, int size)
{
    MemReader *m = static_cast<MemReader *>(opaque);
    size_t left = m->size - m->pos;
    if (left == 0)
        return ERRTAG_EOF;
    size_t n = (size_t)size < left ? (size_t)size : left;
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return (int)n;
}

int64_t mem_seek(void *opaque, int64_t offset, int whence)
{
    MemReader *m = static_cast<MemReader *>(opaque);
    if (whence == TQSEEK_SIZE)
        return (int64_t)m->size;
    if (whence == SEEK_CUR)
        offset += m->pos;
    else if (whence == SEEK_END)
        offset += m->size;
    if (offset < 0 || offset > (int64_t)m->size)
        return TQERROR(EINVAL);
    m->pos = (size_t)offset;
    return offset;
}

TQIOContext *alloc_with_state(void *state, int write_flag, int (*read)(void *, uint8_t *, int),
                              int (*write)(void *, const uint8_t *, int), int64_t (*seek)(void *, int64_t, int),
                              void (*state_free)(void *))
{
    constexpr int kBufferSize = 4096;
    uint8_t *buffer = static_cast<uint8_t *>(tq_malloc(kBufferSize));
    TQIOContext *s = buffer ? tqio_alloc_context(buffer, kBufferSize, write_flag, state, read, write, seek) : nullptr;
    if (!s) {
        tq_free(buffer);
        state_free(state);
        return nullptr;
    }
    s->opaque_free = state_free;
    return s;
}

} // namespace

int tqio_open_dyn_buf(TQIOContext **s)
{
    if (!s)
        return TQERROR(EINVAL);
    DynBuffer *d = static_cast<DynBuffer *>(tq_mallocz(sizeof(DynBuffer)));
    if (!d)
        return TQERROR(ENOMEM);
    *s = alloc_with_state(d, 1, nullptr, dyn_buf_write, dyn_buf_seek, dyn_buf_free);
    return *s ? 0 : TQERROR(ENOMEM);
}

int tqio_close_dyn_buf(TQIOContext **s, uint8_t **pbuffer)
{
    if (!s || !*s || !pbuffer)
        return TQERROR(EINVAL);
    tqio_flush(*s);
    DynBuffer *d = static_cast<DynBuffer *>((*s)->opaque);
    int error = (*s)->error;
    int size = (int)d->size;
    if (!d->data)   // nothing written: still hand over a valid, zero-padded buffer
        d->data = static_cast<uint8_t *>(tq_mallocz(kPadding));
    *pbuffer = d->data;
    d->data = nullptr;
    tqio_closep(s);
    if (error < 0) {
        tq_freep(pbuffer);
        return error;
    }
    return *pbuffer ? size : TQERROR(ENOMEM);
}

void tqio_free_dyn_buf(TQIOContext **s) { tqio_context_free(s); }

int tqio_open_mem(TQIOContext **s, const uint8_t *data, size_t size)
{
    if (!s || (!data && size))
        return TQERROR(EINVAL);
    MemReader *m = static_cast<MemReader *>(tq_mallocz(sizeof(MemReader)));
    if (!m)
        return TQERROR(ENOMEM);
    m->data = data;
    m->size = size;
    *s = alloc_with_state(m, 0, mem_read, nullptr, mem_seek, tq_free);
    return *s ? 0 : TQERROR(ENOMEM);
}
