// Buffered byte I/O over protocols ("file:", plain paths, "pipe:", "-", "fd:") and memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tqutil/log.h"

struct TQBPrint;
struct TQDictionary;

#define TQIO_FLAG_READ       1
#define TQIO_FLAG_WRITE      2
#define TQIO_FLAG_READ_WRITE (TQIO_FLAG_READ | TQIO_FLAG_WRITE)
#define TQIO_FLAG_NONBLOCK   8

// Whence flags of tqio_seek beside SEEK_SET/SEEK_CUR/SEEK_END.
#define TQSEEK_SIZE  0x10000   // answer the size without moving
#define TQSEEK_FORCE 0x20000   // seek even when it is expensive

#define TQIO_SEEKABLE_NORMAL 1

// Polled by blocking operations; a nonzero answer makes them fail with ERRTAG_EXIT.
struct TQIOInterruptCB {
    int (*callback)(void *opaque);
    void *opaque;
};

struct TQURLContext;

// One piece of a gathered write.
struct TQIOVec {
    const uint8_t *data;
    int size;
};
// The most pieces one gathered write hands to an output (the system's own limit is higher).
inline constexpr int TQIO_MAX_VEC = 512;

struct TQIOContext {
    const TQClass *tq_class;
    uint8_t *buffer;        // owned by the context unless set up by the caller
    int buffer_size;
    uint8_t *buf_ptr;       // reading: next unread byte; writing: end of pending bytes
    uint8_t *buf_end;       // reading: end of valid bytes
    void *opaque;
    int (*read_packet)(void *opaque, uint8_t *buf, int size);
    int (*write_packet)(void *opaque, const uint8_t *buf, int size);
    int64_t (*seek)(void *opaque, int64_t offset, int whence);
    int64_t pos;            // file position of buf_end (reading) or of buffer (writing)
    int eof_reached;        // set at end of input; cleared by a successful seek or tqio_clear_eof
    int error;              // the first error met, or 0
    int write_flag;
    int seekable;           // TQIO_SEEKABLE_NORMAL when seek works
    int64_t bytes_read;
    int64_t bytes_written;
    TQURLContext *url;      // the protocol behind a context opened by URL, else null
    void (*opaque_free)(void *opaque);  // releases opaque when the context closes, or null
    // Writing: the size of the file behind the context when it was first asked for, or -1.
    // Since then only this context has written it, so its size is that or the furthest byte
    // written, whichever is larger, and tqio_size answers without flushing or asking again.
    int64_t known_size;
    int64_t written_end; // writing: the furthest file position written so far
    // Writing: takes all the pieces in one call where the output can (null: it cannot).
    // Returns the bytes written, or a negative error.
    int (*write_vec)(void *opaque, const TQIOVec *v, int count);
};

// Wraps callbacks. buffer must come from tq_malloc and becomes the context's.
TQIOContext *tqio_alloc_context(uint8_t *buffer, int buffer_size, int write_flag, void *opaque,
                                int (*read_packet)(void *opaque, uint8_t *buf, int size),
                                int (*write_packet)(void *opaque, const uint8_t *buf, int size),
                                int64_t (*seek)(void *opaque, int64_t offset, int whence));
// Frees a context made by tqio_alloc_context (its buffer included) without reporting
// write errors; *s becomes null.
void tqio_context_free(TQIOContext **s);

// Opens url with TQIO_FLAG_* flags. Entries of *options that the protocol used are removed.
// Returns 0, ERRTAG_PROTOCOL_NOT_FOUND for an unknown scheme, ERRTAG_EXIT when interrupted,
// or a negated errno.
int tqio_open(TQIOContext **s, const char *url, int flags);
int tqio_open2(TQIOContext **s, const char *url, int flags, const TQIOInterruptCB *int_cb,
               TQDictionary **options);
// An output file opened for writing only is created (or an existing one emptied) when the
// first byte reaches it, so that an output refused before anything was written leaves no
// file behind and no old file emptied. This says the output is wanted even if nothing is
// ever written into it (a header and trailer of no bytes): the file is then made at the
// latest when the context closes. Returns 0 or the error of creating the file.
int tqio_commit(TQIOContext *s);
// Writing: forgets the bytes not yet handed to the output, when none ever was (a refused
// header leaves nothing behind). Does nothing once bytes have gone out.
void tqio_drop_unwritten(TQIOContext *s);
// Flushes and closes any context; *s becomes null. Returns the first error met while
// writing (so that lost output is never reported as success), else 0.
int tqio_closep(TQIOContext **s);

// Reads up to size bytes, blocking until all arrive or the input ends. Returns the count,
// ERRTAG_EOF at the end with nothing read, or a negative error.
int tqio_read(TQIOContext *s, uint8_t *buf, int size);
// Reads what is available now (at least one byte unless at the end).
int tqio_read_partial(TQIOContext *s, uint8_t *buf, int size);
int tqio_r8(TQIOContext *s);   // 0 at the end (check tqio_feof)
unsigned tqio_rl16(TQIOContext *s);
unsigned tqio_rl24(TQIOContext *s);
unsigned tqio_rl32(TQIOContext *s);
uint64_t tqio_rl64(TQIOContext *s);
unsigned tqio_rb16(TQIOContext *s);
unsigned tqio_rb24(TQIOContext *s);
unsigned tqio_rb32(TQIOContext *s);
uint64_t tqio_rb64(TQIOContext *s);
// Reads a line (without its line ending) into buf; returns its length.
int tqio_get_line(TQIOContext *s, char *buf, int maxlen);
// Appends up to max_size bytes of the input to bp. Returns 0 or a negative error.
int tqio_read_to_bprint(TQIOContext *s, TQBPrint *bp, size_t max_size);

void tqio_write(TQIOContext *s, const uint8_t *buf, int size);
// Writes count pieces in order, as tqio_write of each would. Where the pieces fill the
// buffer and the output takes gathered writes, they leave from the caller's memory with
// what is already waiting, in one call, instead of being copied.
void tqio_write_vec(TQIOContext *s, const TQIOVec *v, int count);
void tqio_w8(TQIOContext *s, int b);
void tqio_wl16(TQIOContext *s, unsigned v);
void tqio_wl24(TQIOContext *s, unsigned v);
void tqio_wl32(TQIOContext *s, unsigned v);
void tqio_wl64(TQIOContext *s, uint64_t v);
void tqio_wb16(TQIOContext *s, unsigned v);
void tqio_wb24(TQIOContext *s, unsigned v);
void tqio_wb32(TQIOContext *s, unsigned v);
void tqio_wb64(TQIOContext *s, uint64_t v);
// Writes str with its terminating zero; returns the bytes written.
int tqio_printf(TQIOContext *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int tqio_vprintf(TQIOContext *s, const char *fmt, va_list ap);
void tqio_print_string(TQIOContext *s, const char *str);
void tqio_flush(TQIOContext *s);

// Seeks like lseek (SEEK_SET, SEEK_CUR, SEEK_END, TQSEEK_SIZE). Returns the new position.
int64_t tqio_seek(TQIOContext *s, int64_t offset, int whence);
int64_t tqio_skip(TQIOContext *s, int64_t offset);
int64_t tqio_tell(TQIOContext *s);
// The size of the underlying resource, or a negative error when unknown.
int64_t tqio_size(TQIOContext *s);
int tqio_feof(TQIOContext *s);
void tqio_clear_eof(TQIOContext *s);

// Memory output: bytes written collect in a growing buffer.
int tqio_open_dyn_buf(TQIOContext **s);
// Closes *s and hands over the bytes (tq_free them); returns their count.
int tqio_close_dyn_buf(TQIOContext **s, uint8_t **pbuffer);
void tqio_free_dyn_buf(TQIOContext **s);
// Memory input over a caller's bytes (kept by the caller, read-only).
int tqio_open_mem(TQIOContext **s, const uint8_t *data, size_t size);

// Which of TQIO_FLAG_READ/WRITE url could be opened with (mask in flags: 0 means both).
// Negative error when the protocol is unknown or the resource cannot be reached.
int tqio_check(const char *url, int flags);
// The protocol name url would use, or null when none fits.
const char *tqio_find_protocol_name(const char *url);
// Iterates the protocol names that can read (output 0) or write (output 1); null at the end.
const char *tqio_enum_protocols(void **opaque, int output);
// The option class of a protocol, or null when there is no protocol of that name.
const TQClass *tqio_protocol_get_class(const char *name);
