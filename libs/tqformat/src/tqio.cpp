// Buffered reading and writing over read/write/seek callbacks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tqformat/tqio.h"
#include "tqutil/bprint.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "internal.h"
#include "url.h"

namespace {

// Puts one buffer between callers and the read, write and seek callbacks. For reading, the buffer
// holds the bytes just before pos, and buf_ptr marks the next one to hand out. For writing, pos is
// the file position of the buffer's start, and buf_ptr marks the end of the waiting bytes. The
// first failure is kept in error and stops further output, so callers of the void write functions
// learn of it later, for instance when closing.
const TQClass tqio_class = {
    "TQIOContext", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr,
};

// Meaningful for reading only: writing moves buf_ptr and leaves buf_end alone.
int64_t buffered_bytes(const TQIOContext *s) { return s->buf_end - s->buf_ptr; }

// Replaces the buffer's contents with one callback's worth of data, so callers use it once
// everything buffered has been consumed. When nothing arrives the pointers stay as they are.
void fill_buffer(TQIOContext *s)
{
    if (s->eof_reached || !s->read_packet)
        return;
    int len = s->read_packet(s->opaque, s->buffer, s->buffer_size);
    if (len > 0) {
        s->buf_ptr = s->buffer;
        s->buf_end = s->buffer + len;
        s->pos += len;
        s->bytes_read += len;
        return;
    }
    // "Try again" is neither an end nor an error: no state changes, and a later call asks the
    // callback again.
    if (len == TQERROR(EAGAIN))
        return;
    // A return of 0 counts as the end too. The flag blocks further callbacks until a seek or
    // tqio_clear_eof resets it.
    s->eof_reached = 1;
    if (len < 0 && len != ERRTAG_EOF && !s->error)
        s->error = len;
}

// Writing: remembers how far the file reaches before a seek or a size query.
void note_written_end(TQIOContext *s)
{
    const int64_t end = s->pos + (s->buf_ptr - s->buffer);
    if (end > s->written_end)
        s->written_end = end;
}

// Empties the buffer whether or not the write succeeds. pos advances even on failure, so reported
// positions keep matching what the caller has handed over.
void flush_buffer(TQIOContext *s)
{
    int len = (int)(s->buf_ptr - s->buffer);
    if (len > 0 && !s->error) {
        int ret = s->write_packet ? s->write_packet(s->opaque, s->buffer, len) : TQERROR(ENOSYS);
        if (ret < 0)
            s->error = ret;
        else
            s->bytes_written += len;
    }
    s->pos += len;
    s->buf_ptr = s->buffer;
}

// Bypasses the buffer, so the caller must flush first or the bytes would leave out of order.
int write_direct(TQIOContext *s, const uint8_t *buf, int size)
{
    if (s->error)
        return s->error;
    int ret = s->write_packet ? s->write_packet(s->opaque, buf, size) : TQERROR(ENOSYS);
    if (ret < 0)
        s->error = ret;
    else
        s->bytes_written += size;
    s->pos += size;
    return ret;
}

} // namespace

uint8_t *tqio_alloc_buffer(size_t size)
{
    constexpr size_t kPage = 4096;
    void *p = nullptr;
    // Context buffer sizes are int, hence the upper limit.
    if (size == 0 || size > INT32_MAX || posix_memalign(&p, kPage, size) != 0)
        return nullptr;
    return static_cast<uint8_t *>(p);
}

// On success the context owns the buffer, and tqio_closep frees it; on a null return it still
// belongs to the caller.
TQIOContext *tqio_alloc_context(uint8_t *buffer, int buffer_size, int write_flag, void *opaque,
                                int (*read_packet)(void *opaque, uint8_t *buf, int size),
                                int (*write_packet)(void *opaque, const uint8_t *buf, int size),
                                int64_t (*seek)(void *opaque, int64_t offset, int whence))
{
    if (!buffer || buffer_size <= 0)
        return nullptr;
    TQIOContext *s = static_cast<TQIOContext *>(tq_mallocz(sizeof(*s)));
    if (!s)
        return nullptr;
    s->tq_class = &tqio_class;
    s->buffer = buffer;
    s->buffer_size = buffer_size;
    s->buf_ptr = buffer;
    s->buf_end = buffer;
    s->opaque = opaque;
    s->read_packet = read_packet;
    s->write_packet = write_packet;
    s->seek = seek;
    s->write_flag = write_flag;
    s->seekable = seek ? TQIO_SEEKABLE_NORMAL : 0;
    // -1 marks the size as not asked for yet; tqio_size fills it in for writers.
    s->known_size = -1;
    return s;
}

// Returns the first error the context met, including one from the final flush. That flush has to
// come before the URL is closed and opaque is released, since the write callback may use either.
int tqio_closep(TQIOContext **ps)
{
    TQIOContext *s = ps ? *ps : nullptr;
    if (!s)
        return 0;
    if (s->write_flag)
        flush_buffer(s);
    int ret = s->error;
    if (s->url)
        url_closep(&s->url);
    if (s->opaque_free)
        s->opaque_free(s->opaque);
    tq_freep(&s->buffer);
    tq_freep(ps);
    return ret;
}

void tqio_context_free(TQIOContext **s) { tqio_closep(s); }

// Loops until size bytes are gathered or the source gives nothing more, so a short count means the
// end, an error or a source with no data now.
int tqio_read(TQIOContext *s, uint8_t *buf, int size)
{
    if (!s || !buf || size < 0)
        return TQERROR(EINVAL);
    int done = 0;
    while (done < size) {
        int avail = (int)buffered_bytes(s);
        if (avail > 0) {
            int n = avail < size - done ? avail : size - done;
            std::memcpy(buf + done, s->buf_ptr, n);
            s->buf_ptr += n;
            done += n;
            continue;
        }
        if (s->eof_reached)
            break;
        // Only reached with an empty buffer, so reading past it cannot skip buffered bytes.
        if (size - done >= s->buffer_size && s->read_packet) {
            // Large reads go straight to the caller's memory.
            int len = s->read_packet(s->opaque, buf + done, size - done);
            if (len > 0) {
                s->pos += len;
                s->bytes_read += len;
                done += len;
                // The buffer no longer holds the bytes just before pos: a seek back must
                // not find them there.
                s->buf_ptr = s->buf_end = s->buffer;
                continue;
            }
            if (len == TQERROR(EAGAIN))
                break;
            s->eof_reached = 1;
            if (len < 0 && len != ERRTAG_EOF && !s->error)
                s->error = len;
            break;
        }
        int64_t before = s->pos;
        fill_buffer(s);
        // An unchanged pos means the callback delivered nothing; stopping here keeps a source
        // without data from being polled in a loop.
        if (s->pos == before)
            break;
    }
    // Bytes already gathered take priority over a failure, which stays in the context and is
    // returned by the next call that gets nothing.
    if (done > 0)
        return done;
    if (s->error)
        return s->error;
    return s->eof_reached ? ERRTAG_EOF : TQERROR(EAGAIN);
}

// Makes at most one callback call, and only when the buffer is empty, so it returns what is at
// hand instead of waiting for size bytes.
int tqio_read_partial(TQIOContext *s, uint8_t *buf, int size)
{
    if (!s || !buf || size < 0)
        return TQERROR(EINVAL);
    if (buffered_bytes(s) == 0)
        fill_buffer(s);
    int avail = (int)buffered_bytes(s);
    if (avail == 0)
        return s->error ? s->error : (s->eof_reached ? ERRTAG_EOF : TQERROR(EAGAIN));
    int n = avail < size ? avail : size;
    std::memcpy(buf, s->buf_ptr, n);
    s->buf_ptr += n;
    return n;
}

// Returns 0 at the end or on failure, the same as for a zero byte; tqio_feof and the error field
// tell them apart.
int tqio_r8(TQIOContext *s)
{
    if (s->buf_ptr >= s->buf_end)
        fill_buffer(s);
    if (s->buf_ptr < s->buf_end)
        return *s->buf_ptr++;
    return 0;
}

// The low part is read in its own statement because C++ does not fix the order in which the
// operands of | are evaluated. Bytes 34 12 give 0x1234.
unsigned tqio_rl16(TQIOContext *s) { unsigned v = tqio_r8(s); return v | (unsigned)tqio_r8(s) << 8; }
unsigned tqio_rl24(TQIOContext *s) { unsigned v = tqio_rl16(s); return v | (unsigned)tqio_r8(s) << 16; }
unsigned tqio_rl32(TQIOContext *s) { unsigned v = tqio_rl16(s); return v | tqio_rl16(s) << 16; }
uint64_t tqio_rl64(TQIOContext *s) { uint64_t v = tqio_rl32(s); return v | (uint64_t)tqio_rl32(s) << 32; }
// Big-endian readers take the high part first: bytes 12 34 give 0x1234.
unsigned tqio_rb16(TQIOContext *s) { unsigned v = (unsigned)tqio_r8(s) << 8; return v | tqio_r8(s); }
unsigned tqio_rb24(TQIOContext *s) { unsigned v = tqio_rb16(s) << 8; return v | tqio_r8(s); }
unsigned tqio_rb32(TQIOContext *s) { unsigned v = tqio_rb16(s) << 16; return v | tqio_rb16(s); }
uint64_t tqio_rb64(TQIOContext *s) { uint64_t v = (uint64_t)tqio_rb32(s) << 32; return v | tqio_rb32(s); }

// Ends a line at LF, CR or CRLF and does not store the line end. A line longer than maxlen - 1 is
// cut but still consumed whole, so the next call starts on the next line.
int tqio_get_line(TQIOContext *s, char *buf, int maxlen)
{
    int len = 0;
    for (;;) {
        if (s->buf_ptr >= s->buf_end)
            fill_buffer(s);
        if (s->buf_ptr >= s->buf_end)
            break;
        char c = (char)*s->buf_ptr++;
        if (c == '\n')
            break;
        if (c == '\r') {
            // The CR may be the last byte in the buffer; without a refill, the LF of a split CRLF
            // would show up as an extra empty line.
            if (s->buf_ptr >= s->buf_end)
                fill_buffer(s);
            if (s->buf_ptr < s->buf_end && *s->buf_ptr == '\n')
                s->buf_ptr++;
            break;
        }
        if (len < maxlen - 1)
            buf[len++] = c;
    }
    if (maxlen > 0)
        buf[len] = '\0';
    return len;
}

// Reaching the end before max_size is a success. On a read error, "try again" included, the bytes
// appended so far stay in bp.
int tqio_read_to_bprint(TQIOContext *s, TQBPrint *bp, size_t max_size)
{
    uint8_t chunk[1024];
    while (max_size) {
        int want = max_size < sizeof(chunk) ? (int)max_size : (int)sizeof(chunk);
        int n = tqio_read(s, chunk, want);
        if (n == ERRTAG_EOF)
            break;
        if (n < 0)
            return n;
        tq_bprint_append_data(bp, reinterpret_cast<const char *>(chunk), n);
        max_size -= n;
    }
    return tq_bprint_is_complete(bp) ? 0 : TQERROR(ENOMEM);
}

void tqio_write(TQIOContext *s, const uint8_t *buf, int size)
{
    if (!s || !buf || size <= 0)
        return;
    if (size >= s->buffer_size) {
        // A block that would fill the buffer on its own leaves from the caller's memory in
        // one call instead of being copied, after what is already waiting.
        flush_buffer(s);
        write_direct(s, buf, size);
        return;
    }
    while (size > 0) {
        int space = (int)(s->buffer + s->buffer_size - s->buf_ptr);
        int n = space < size ? space : size;
        std::memcpy(s->buf_ptr, buf, n);
        s->buf_ptr += n;
        buf += n;
        size -= n;
        // Flushing as soon as the buffer is full leaves room for at least one byte on each entry,
        // so the loop always makes progress.
        if (s->buf_ptr >= s->buffer + s->buffer_size)
            flush_buffer(s);
    }
}

namespace {

// Hands the waiting bytes and v[0..count) to the output, in calls of at most TQIO_MAX_VEC.
void write_gathered(TQIOContext *s, const TQIOVec *v, int count)
{
    TQIOVec batch[TQIO_MAX_VEC];
    int n = 0;
    // Bytes already waiting go first, to keep the output in call order.
    if (s->buf_ptr > s->buffer)
        batch[n++] = TQIOVec{s->buffer, (int)(s->buf_ptr - s->buffer)};
    // The batch still points at these bytes; they stay intact because nothing is written to the
    // buffer before the batch goes out.
    s->buf_ptr = s->buffer;
    // The extra pass at i == count sends the last, partly filled batch.
    for (int i = 0; i <= count; i++) {
        if (n == TQIO_MAX_VEC || (i == count && n > 0)) {
            int64_t bytes = 0;
            for (int j = 0; j < n; j++)
                bytes += batch[j].size;
            if (!s->error) {
                int ret = s->write_vec(s->opaque, batch, n);
                if (ret < 0)
                    s->error = ret;
                else
                    s->bytes_written += bytes;
            }
            s->pos += bytes;
            n = 0;
        }
        // Empty entries are dropped and take no slot in a batch.
        if (i < count && v[i].size > 0)
            batch[n++] = v[i];
    }
}

} // namespace

void tqio_write_vec(TQIOContext *s, const TQIOVec *v, int count)
{
    if (!s || !v || count <= 0)
        return;
    int64_t total = s->buf_ptr - s->buffer;
    for (int i = 0; i < count; i++)
        total += v[i].size > 0 ? v[i].size : 0;
    // Gathering pays off only when the total would fill the buffer. With a 4096-byte buffer, 100
    // waiting bytes and two blocks of 1000 are simply copied, as 2100 is below 4096. The upper
    // limit keeps a batch's byte count within an int.
    if (!s->write_vec || total < s->buffer_size || total > INT32_MAX) {
        for (int i = 0; i < count; i++)
            tqio_write(s, v[i].data, v[i].size);
        return;
    }
    write_gathered(s, v, count);
}

void tqio_w8(TQIOContext *s, int b)
{
    uint8_t v = (uint8_t)b;
    tqio_write(s, &v, 1);
}

namespace {
// Emits the low bytes first: 0x1234 in 2 bytes becomes 34 12. Bits above the requested width are
// dropped, and bytes may be at most 8.
void write_le(TQIOContext *s, uint64_t v, int bytes)
{
    uint8_t b[8];
    for (int i = 0; i < bytes; i++)
        b[i] = (uint8_t)(v >> (8 * i));
    tqio_write(s, b, bytes);
}
// The shift starts at the highest byte kept, so 0x1234 in 2 bytes becomes 12 34.
void write_be(TQIOContext *s, uint64_t v, int bytes)
{
    uint8_t b[8];
    for (int i = 0; i < bytes; i++)
        b[i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
    tqio_write(s, b, bytes);
}
} // namespace

void tqio_wl16(TQIOContext *s, unsigned v) { write_le(s, v, 2); }
void tqio_wl24(TQIOContext *s, unsigned v) { write_le(s, v, 3); }
void tqio_wl32(TQIOContext *s, unsigned v) { write_le(s, v, 4); }
void tqio_wl64(TQIOContext *s, uint64_t v) { write_le(s, v, 8); }
void tqio_wb16(TQIOContext *s, unsigned v) { write_be(s, v, 2); }
void tqio_wb24(TQIOContext *s, unsigned v) { write_be(s, v, 3); }
void tqio_wb32(TQIOContext *s, unsigned v) { write_be(s, v, 4); }
void tqio_wb64(TQIOContext *s, uint64_t v) { write_be(s, v, 8); }

void tqio_print_string(TQIOContext *s, const char *str)
{
    if (str)
        tqio_write(s, reinterpret_cast<const uint8_t *>(str), (int)std::strlen(str));
}

int tqio_vprintf(TQIOContext *s, const char *fmt, va_list ap)
{
    char small[512];
    va_list ap2;
    // The first vsnprintf uses up ap, so formatting a second time needs a copy.
    va_copy(ap2, ap);
    int len = std::vsnprintf(small, sizeof(small), fmt, ap);
    if (len < 0) {
        va_end(ap2);
        return TQERROR(EINVAL);
    }
    // len excludes the terminating NUL: 511 characters still fit in the 512 bytes, while 512 need
    // the allocated buffer.
    if ((size_t)len < sizeof(small)) {
        tqio_write(s, reinterpret_cast<const uint8_t *>(small), len);
        va_end(ap2);
        return len;
    }
    char *big = static_cast<char *>(tq_malloc((size_t)len + 1));
    if (!big) {
        va_end(ap2);
        return TQERROR(ENOMEM);
    }
    std::vsnprintf(big, (size_t)len + 1, fmt, ap2);
    va_end(ap2);
    tqio_write(s, reinterpret_cast<const uint8_t *>(big), len);
    tq_free(big);
    return len;
}

int tqio_printf(TQIOContext *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = tqio_vprintf(s, fmt, ap);
    va_end(ap);
    return ret;
}

// Returns 0 where there is nothing to commit: no URL behind the context, or a protocol without a
// commit step.
int tqio_commit(TQIOContext *s)
{
    if (!s || !s->url || !s->url->prot->url_commit)
        return 0;
    return s->url->prot->url_commit(s->url);
}

// Discards waiting bytes only while none have left the buffer. pos is checked as well because a
// failed flush advances it without counting bytes written.
void tqio_drop_unwritten(TQIOContext *s)
{
    if (s && s->write_flag && s->bytes_written == 0 && s->pos == 0)
        s->buf_ptr = s->buffer;
}

void tqio_flush(TQIOContext *s)
{
    if (s && s->write_flag)
        flush_buffer(s);
}

int64_t tqio_tell(TQIOContext *s)
{
    if (!s)
        return TQERROR(EINVAL);
    // With pos at 4096, a reader with 96 unread bytes is at 4000, and a writer with 100 waiting
    // bytes is at 4196.
    return s->write_flag ? s->pos + (s->buf_ptr - s->buffer) : s->pos - buffered_bytes(s);
}

int64_t tqio_seek(TQIOContext *s, int64_t offset, int whence)
{
    if (!s)
        return TQERROR(EINVAL);
    int force = whence & TQSEEK_FORCE;
    whence &= ~TQSEEK_FORCE;
    if (whence == TQSEEK_SIZE)
        return s->seek ? s->seek(s->opaque, 0, TQSEEK_SIZE) : TQERROR(ENOSYS);
    if (whence == SEEK_CUR) {
        // Relative moves start from the caller's position, not from the callback's, which differs
        // by the buffered bytes.
        offset += tqio_tell(s);
        whence = SEEK_SET;
    }
    if (whence != SEEK_SET && whence != SEEK_END)
        return TQERROR(EINVAL);
    if (whence == SEEK_SET) {
        if (offset < 0)
            return TQERROR(EINVAL);
        if (!s->write_flag) {
            // The buffer covers the bytes from start to pos, so a target in that range only moves
            // buf_ptr. With 1000 bytes buffered and pos at 5000, a seek to 4200 puts buf_ptr 800
            // bytes before buf_end, without a callback.
            int64_t start = s->pos - (s->buf_end - s->buffer);
            if (offset >= start && offset <= s->pos) {
                s->buf_ptr = s->buf_end - (s->pos - offset);
                s->eof_reached = 0;
                return offset;
            }
            // A stream without seeking can still move forward by reading.
            if (!s->seek && offset > s->pos) {
                while (tqio_tell(s) < offset && !s->eof_reached) {
                    s->buf_ptr = s->buf_end;
                    fill_buffer(s);
                }
                int64_t here = tqio_tell(s);
                if (here < offset)
                    return ERRTAG_EOF;
                s->buf_ptr -= here - offset;
                return offset;
            }
        }
    }
    (void)force;
    if (!s->seek)
        return TQERROR(ESPIPE);
    if (s->write_flag) {
        // Moving back would otherwise lose how far the file reaches, which tqio_size needs later.
        note_written_end(s);
        flush_buffer(s);
    }
    int64_t res = s->seek(s->opaque, offset, whence);
    if (res < 0)
        return res;
    // Position and buffer are reset only after the callback succeeds, so a reader can carry on
    // from its buffer after a failed seek.
    s->pos = res;
    s->buf_ptr = s->buffer;
    s->buf_end = s->buffer;
    s->eof_reached = 0;
    return res;
}

int64_t tqio_skip(TQIOContext *s, int64_t offset) { return tqio_seek(s, offset, SEEK_CUR); }

namespace {
int64_t query_size(TQIOContext *s)
{
    int64_t size = s->seek(s->opaque, 0, TQSEEK_SIZE);
    if (size >= 0)
        return size;
    // Without a size query, ask for the end and come back.
    int64_t here = s->seek(s->opaque, 0, SEEK_CUR);
    if (here < 0)
        return size;
    size = s->seek(s->opaque, 0, SEEK_END);
    // The source must return to where it was, or the next buffer would be read from the end of the
    // file while pos still names the old place.
    s->seek(s->opaque, here, SEEK_SET);
    return size;
}

} // namespace

// Readers ask the source on each call. Writers ask once and then take the larger of that size and
// the furthest byte written: a 1000-byte file written up to 1200 reports 1200.
int64_t tqio_size(TQIOContext *s)
{
    if (!s)
        return TQERROR(EINVAL);
    if (!s->seek)
        return TQERROR(ENOSYS);
    if (!s->write_flag)
        return query_size(s);
    note_written_end(s);
    if (s->known_size < 0) {
        // Waiting bytes go out first, so the size the source reports can include them.
        flush_buffer(s);
        s->known_size = query_size(s);
        if (s->known_size < 0)
            return s->known_size;
    }
    return s->known_size > s->written_end ? s->known_size : s->written_end;
}

int tqio_feof(TQIOContext *s) { return s ? s->eof_reached : 0; }

// Lets reading resume on a source that may have grown; a recorded error stays.
void tqio_clear_eof(TQIOContext *s)
{
    if (s)
        s->eof_reached = 0;
}
