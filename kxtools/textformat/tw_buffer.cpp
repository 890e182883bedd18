/*
 * Appends formatter output to a TQBPrint that the caller owns. Writes go straight into that
 * buffer, so there is no teardown and nothing to push out. Flush therefore just checks that the
 * text is complete.
 */
#include "textformat/tqtextwriters.h"

#include "tqutil/error.h"

namespace {

// The class pointer must stay first, because opening a context writes it to the start of the
// private block.
struct BufferWriterContext {
    const TQClass *klass;
    TQBPrint *buffer;  // the caller's
};

const TQClass bufferwriter_class = {
    "bufferwriter", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr,
};

TQBPrint *buffer_of(TQTextWriterContext *wctx) { return ((BufferWriterContext *)wctx->priv)->buffer; }

void buffer_w8(TQTextWriterContext *wctx, int c) { tq_bprintf(buffer_of(wctx), "%c", c); }

// Passing the text through "%s" keeps percent signs in it from being read as conversions.
void buffer_put_str(TQTextWriterContext *wctx, const char *str) { tq_bprintf(buffer_of(wctx), "%s", str); }

void buffer_vprintf(TQTextWriterContext *wctx, const char *fmt, va_list vl) { tq_vbprintf(buffer_of(wctx), fmt, vl); }

// A buffer that hit its size limit has lost text.
int buffer_flush(TQTextWriterContext *wctx)
{
    TQBPrint *bp = buffer_of(wctx);
    return bp && !tq_bprint_is_complete(bp) ? TQERROR(ENOMEM) : 0;
}

} // namespace

const TQTextWriterDesc tqtextwriter_buffer = {
    &bufferwriter_class, (int)sizeof(BufferWriterContext), "bufferwriter", nullptr, nullptr,
    buffer_w8,           buffer_put_str,                   buffer_vprintf, buffer_flush,
};

int tqtextwriter_create_buffer(TQTextWriterContext **out, TQBPrint *buffer)
{
    if (!buffer)
        return TQERROR(EINVAL);
    int ret = tqtextwriter_open_context(out, &tqtextwriter_buffer);
    if (ret < 0)
        return ret;
    ((BufferWriterContext *)(*out)->priv)->buffer = buffer;
    return 0;
}
