// Sinks under a text-output context: the formatters call only the three write operations.
#pragma once

#include <cstdarg>

#include "tqutil/bprint.h"
#include "tqutil/log.h"

struct TQIOContext;
struct TQTextWriterContext;

struct TQTextWriterDesc {
    const TQClass *priv_class;  // options class of the private data, or null
    int priv_size;
    const char *name;
    int (*setup)(TQTextWriterContext *wctx);     // may be null
    int (*teardown)(TQTextWriterContext *wctx);  // may be null; returns the first write error
    void (*write_byte)(TQTextWriterContext *wctx, int c);
    void (*write_string)(TQTextWriterContext *wctx, const char *str);
    void (*write_formatted)(TQTextWriterContext *wctx, const char *fmt, va_list vl);
    // Pushes buffered text out and returns the first write error so far (0 when none).
    // Closing a text context calls it, so lost output is reported. May be null.
    int (*flush)(TQTextWriterContext *wctx);
};

struct TQTextWriterContext {
    const TQClass *klass;
    const TQTextWriterDesc *writer;
    void *priv;  // zeroed, writer->priv_size bytes
};

// Opens a writer of kind `desc`; *out owns it. Returns 0 or a negative error.
int tqtextwriter_open_context(TQTextWriterContext **out, const TQTextWriterDesc *desc);
// Tears the writer down and frees it; *wctx becomes null. Returns the teardown's result
// (the first write or close error), or EINVAL for a null *wctx.
int tqtextwriter_close_context(TQTextWriterContext **wctx);

// Opens `file_name` (a path or a byte-I/O URL) for writing; the writer closes it.
int tqtextwriter_create_file(TQTextWriterContext **out, const char *file_name);
// Writes to the caller's `io`; the writer closes it only when close_on_teardown is set.
int tqtextwriter_create_tqio(TQTextWriterContext **out, TQIOContext *io, int close_on_teardown);
// Appends to `buffer`, which the caller initialises, owns and finalizes.
int tqtextwriter_create_buffer(TQTextWriterContext **out, TQBPrint *buffer);
// Writes to standard output; closing flushes it and reports a write error.
int tqtextwriter_create_stdout(TQTextWriterContext **out);

extern const TQTextWriterDesc tqtextwriter_tqio;
extern const TQTextWriterDesc tqtextwriter_buffer;
extern const TQTextWriterDesc tqtextwriter_stdout;
