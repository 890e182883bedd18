/*
 * Creates and destroys the writer objects that formatters send text to, whatever the kind of sink.
 * Opening allocates the context and a zeroed private block sized by the descriptor, fills in
 * option defaults, then runs the sink's setup. Closing runs the teardown first, while the private
 * block still exists, and frees both afterwards.
 */
#include "textformat/tqtextwriters.h"

#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

const char *writer_item_name(void *obj)
{
    const TQTextWriterContext *wctx = (const TQTextWriterContext *)obj;
    return wctx->writer ? wctx->writer->name : "TQTextWriterContext";
}

// Yields the private block once, when prev is null, and only if it starts with a class pointer
// that option code can read.
void *writer_child_next(void *obj, void *prev)
{
    TQTextWriterContext *wctx = (TQTextWriterContext *)obj;
    if (!prev && wctx->writer && wctx->writer->priv_class && wctx->priv)
        return wctx->priv;
    return nullptr;
}

const TQClass textwriter_class = {
    "TQTextWriterContext", writer_item_name, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, writer_child_next,
    nullptr,
};

void free_writer(TQTextWriterContext *wctx)
{
    if (wctx->priv && wctx->writer->priv_class)
        tq_opt_free(wctx->priv);
    tq_freep(&wctx->priv);
    tq_free(wctx);
}

} // namespace

int tqtextwriter_open_context(TQTextWriterContext **out, const TQTextWriterDesc *desc)
{
    if (!out || !desc)
        return TQERROR(EINVAL);
    TQTextWriterContext *wctx = (TQTextWriterContext *)tq_mallocz(sizeof(*wctx));
    if (!wctx)
        return TQERROR(ENOMEM);
    wctx->klass = &textwriter_class;
    wctx->writer = desc;
    if (desc->priv_size > 0 && !(wctx->priv = tq_mallocz((size_t)desc->priv_size))) {
        free_writer(wctx);
        return TQERROR(ENOMEM);
    }
    if (wctx->priv && desc->priv_class) {
        *(const TQClass **)wctx->priv = desc->priv_class;
        tq_opt_set_defaults(wctx->priv);
    }
    if (desc->setup) {
        int ret = desc->setup(wctx);
        if (ret < 0) {
            // Teardown also runs after a failed setup, so it must cope with a half-prepared
            // private block.
            if (desc->teardown)
                desc->teardown(wctx);
            free_writer(wctx);
            return ret;
        }
    }
    *out = wctx;
    return 0;
}

int tqtextwriter_close_context(TQTextWriterContext **pwctx)
{
    if (!pwctx || !*pwctx)
        return TQERROR(EINVAL);
    TQTextWriterContext *wctx = *pwctx;
    // A failing teardown does not stop the writer from being freed.
    int ret = wctx->writer->teardown ? wctx->writer->teardown(wctx) : 0;
    free_writer(wctx);
    *pwctx = nullptr;
    return ret;
}
