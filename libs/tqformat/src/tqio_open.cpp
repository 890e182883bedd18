// Opening byte I/O by URL: a buffered context over a protocol.
#include <algorithm>

#include "internal.h"
#include "tqformat/tqio.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "url.h"

namespace {

// Pipes and devices: small blocks, so that a reader at the other end is not kept waiting.
constexpr int kStreamBufferSize = 32768;
// Files: every read or write call costs the kernel work of its own beyond copying the
// bytes, which a stream copy of a large file pays tens of thousands of times over with
// small blocks. Much larger blocks save little more and make each write so long that a
// thread feeding the writer through a short queue fills it and stalls (a muxer's queue of
// 8 raw PCM packets holds 128 KiB at 48 kHz stereo).
constexpr int kFileBufferSize = 128 << 10;

int buffer_size_for(const TQURLContext *h) { return h->is_streamed ? kStreamBufferSize : kFileBufferSize; }

int url_read_cb(void *opaque, uint8_t *buf, int size)
{
    TQURLContext *h = static_cast<TQURLContext *>(opaque);
    return h->prot->url_read ? h->prot->url_read(h, buf, size) : TQERROR(ENOSYS);
}

// The protocol may write less than asked; keep going until every byte is out.
int url_write_cb(void *opaque, const uint8_t *buf, int size)
{
    TQURLContext *h = static_cast<TQURLContext *>(opaque);
    if (!h->prot->url_write)
        return TQERROR(ENOSYS);
    int done = 0;
    while (done < size) {
        int n = h->prot->url_write(h, buf + done, size - done);
        if (n < 0)
            return n;
        if (n == 0)
            return TQERROR(EIO);
        done += n;
    }
    return done;
}

// The same for gathered writes: what the protocol leaves of a piece goes again.
int url_write_vec_cb(void *opaque, const TQIOVec *v, int count)
{
    TQURLContext *h = static_cast<TQURLContext *>(opaque);
    TQIOVec rest[TQIO_MAX_VEC];
    if (count > TQIO_MAX_VEC)
        return TQERROR(EINVAL);
    int64_t done = 0;
    int first = 0;
    std::copy(v, v + count, rest);
    while (first < count) {
        int n = h->prot->url_write_vec(h, rest + first, count - first);
        if (n < 0)
            return n;
        if (n == 0)
            return TQERROR(EIO);
        done += n;
        while (first < count && n >= rest[first].size)
            n -= rest[first++].size;
        if (first < count) {
            rest[first].data += n;
            rest[first].size -= n;
        }
    }
    return (int)done;
}

int64_t url_seek_cb(void *opaque, int64_t offset, int whence)
{
    TQURLContext *h = static_cast<TQURLContext *>(opaque);
    return h->prot->url_seek ? h->prot->url_seek(h, offset, whence) : TQERROR(ENOSYS);
}

} // namespace

int tqio_open2(TQIOContext **ps, const char *url, int flags, const TQIOInterruptCB *int_cb,
               TQDictionary **options)
{
    if (!ps)
        return TQERROR(EINVAL);
    *ps = nullptr;
    TQURLContext *h = nullptr;
    int ret = url_open(&h, url, flags, int_cb, options);
    if (ret < 0)
        return ret;
    const int buffer_size = buffer_size_for(h);
    uint8_t *buffer = tqio_alloc_buffer(buffer_size);
    TQIOContext *s = buffer ? tqio_alloc_context(buffer, buffer_size, (flags & TQIO_FLAG_WRITE) != 0, h,
                                                 url_read_cb, url_write_cb, h->is_streamed ? nullptr : url_seek_cb)
                            : nullptr;
    if (!s) {
        tq_free(buffer);
        url_closep(&h);
        return TQERROR(ENOMEM);
    }
    s->url = h;
    if (s->write_flag && h->prot->url_write_vec && !h->is_streamed)
        s->write_vec = url_write_vec_cb;
    *ps = s;
    return 0;
}

int tqio_open(TQIOContext **s, const char *url, int flags) { return tqio_open2(s, url, flags, nullptr, nullptr); }
