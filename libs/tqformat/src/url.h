// The protocol layer under byte I/O: one TQURLContext per open resource.
#pragma once

#include <cstdint>

#include "tqformat/tqio.h"

struct TQURLContext;

struct TQURLProtocol {
    const char *name;
    int (*url_open)(TQURLContext *h, const char *url, int flags);
    int (*url_read)(TQURLContext *h, uint8_t *buf, int size);
    int (*url_write)(TQURLContext *h, const uint8_t *buf, int size);
    int64_t (*url_seek)(TQURLContext *h, int64_t pos, int whence);
    int (*url_close)(TQURLContext *h);
    int (*url_check)(TQURLContext *h, int mask);
    int priv_data_size;
    const TQClass *priv_data_class;   // its first member is a pointer to this class
    // The output is wanted even if no byte is ever written into it (null: nothing to do).
    int (*url_commit)(TQURLContext *h);
    // Writes what it can of count pieces in order; the bytes written or a negative error
    // (null: the protocol has no gathered writes).
    int (*url_write_vec)(TQURLContext *h, const TQIOVec *v, int count);
};

struct TQURLContext {
    const TQClass *tq_class;
    const TQURLProtocol *prot;
    void *priv_data;
    char *filename;
    int flags;
    int is_streamed;
    TQIOInterruptCB interrupt_callback;
};

extern const TQURLProtocol tq_file_protocol;
extern const TQURLProtocol tq_pipe_protocol;
extern const TQURLProtocol tq_fd_protocol;

// The registered protocol for url, or null.
const TQURLProtocol *url_find_protocol(const char *url);
// True when the interrupt callback of h asks to stop.
int url_interrupted(const TQURLContext *h);
// Waits until fd is ready for reading (or writing), polling the interrupt callback.
// Returns 0 when ready, ERRTAG_EXIT when interrupted, or a negated errno.
int url_wait_fd(TQURLContext *h, int fd, int for_write);

int url_open(TQURLContext **puc, const char *url, int flags, const TQIOInterruptCB *int_cb,
             TQDictionary **options);
void url_closep(TQURLContext **puc);
