/*
 * Sends formatter output to a byte I/O context, either one opened here from a file name or one
 * handed in by the caller. Both creators share one descriptor and differ in who closes the I/O
 * context, which close_on_teardown records. Failures come from two places, formatted writes and
 * the I/O context itself, and flush and teardown merge them into one result.
 */
#include <cstring>

#include "textformat/tf_internal.h"
#include "textformat/tqtextwriters.h"
#include "tqformat/tqio.h"
#include "tqutil/error.h"

namespace {

// No class pointer leads this struct, matching the null priv_class in the descriptor; with a class
// set, opening would write it over io.
struct IOWriterContext {
    TQIOContext *io;
    int close_on_teardown;
    int error;  // first failure of a formatted write, which the I/O context cannot see
};

IOWriterContext *io_of(TQTextWriterContext *wctx) { return (IOWriterContext *)wctx->priv; }

void io_w8(TQTextWriterContext *wctx, int c) { tqio_w8(io_of(wctx)->io, c); }

void io_put_str(TQTextWriterContext *wctx, const char *str)
{
    tqio_write(io_of(wctx)->io, (const uint8_t *)str, (int)strlen(str));
}

void io_vprintf(TQTextWriterContext *wctx, const char *fmt, va_list vl)
{
    IOWriterContext *w = io_of(wctx);
    int ret = tqio_vprintf(w->io, fmt, vl);
    // Keeps the first failure: after -5 and then -32, error stays -5.
    if (ret < 0 && !w->error)
        w->error = ret;
}

int io_flush(TQTextWriterContext *wctx)
{
    IOWriterContext *w = io_of(wctx);
    if (!w->io)
        return w->error;
    tqio_flush(w->io);
    if (w->error < 0)
        return w->error;
    return w->io->error < 0 ? w->io->error : 0;
}

int io_teardown(TQTextWriterContext *wctx)
{
    IOWriterContext *w = io_of(wctx);
    if (!w->io)
        return 0;
    // A borrowed I/O context stays open but is flushed, so its write errors still reach whoever
    // closes the writer.
    if (!w->close_on_teardown)
        return io_flush(wctx);
    int ret = tqio_closep(&w->io);
    // An earlier formatted-write failure outranks the result of closing.
    return w->error < 0 ? w->error : ret;
}

} // namespace

const TQTextWriterDesc tqtextwriter_tqio = {
    nullptr, (int)sizeof(IOWriterContext), "tqiowriter", nullptr, io_teardown,
    io_w8,   io_put_str,                   io_vprintf,   io_flush,
};

int tqtextwriter_create_file(TQTextWriterContext **out, const char *file_name)
{
    if (!file_name || !*file_name) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "The output_filename cannot be NULL or empty\n");
        return TQERROR(EINVAL);
    }
    // A local keeps *out untouched until the file is open.
    TQTextWriterContext *wctx = nullptr;
    int ret = tqtextwriter_open_context(&wctx, &tqtextwriter_tqio);
    if (ret < 0)
        return ret;
    IOWriterContext *w = io_of(wctx);
    ret = tqio_open(&w->io, file_name, TQIO_FLAG_WRITE);
    if (ret < 0) {
        char err[TQ_ERROR_MAX_STRING_SIZE];
        tq_strerror(ret, err, sizeof(err));
        tq_log(wctx, LOG_LEVEL_ERROR, "Failed to open output '%s' with error: %s\n", file_name, err);
        tqtextwriter_close_context(&wctx);
        return ret;
    }
    w->close_on_teardown = 1;
    *out = wctx;
    return 0;
}

int tqtextwriter_create_tqio(TQTextWriterContext **out, TQIOContext *tqio_ctx, int close_on_teardown)
{
    TQTEXT_ASSERT(tqio_ctx);
    int ret = tqtextwriter_open_context(out, &tqtextwriter_tqio);
    if (ret < 0)
        return ret;
    IOWriterContext *w = io_of(*out);
    w->io = tqio_ctx;
    w->close_on_teardown = close_on_teardown;
    return 0;
}
