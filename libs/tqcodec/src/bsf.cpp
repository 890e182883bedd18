// Bitstream filter contexts, the registry and the send/receive model.
#include <cstring>

#include "bsf_internal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/tqstring.h"
#include "tqutil/version.h"

// Creates, configures and runs bitstream filters, singly or as chains described by text. A context
// is allocated, given its input parameters and time base, then initialised; after that packets are
// sent in and filtered ones received. Between sender and filter lies a one-packet slot plus an end
// flag: tq_bsf_send_packet fills it, and the filter empties it through tq_bsf_get_packet_ref when
// asked for output. Filtering therefore runs only inside tq_bsf_receive_packet.
static const TQBitStreamFilter *const bitstream_filters[] = {
    &tq_noise_bsf,
    &tq_null_bsf,
    &tq_setts_bsf,
};

const TQBitStreamFilter *tq_bsf_iterate(void **opaque)
{
    // The table index itself is kept in the caller's pointer, so iteration starts from null and
    // nothing needs freeing.
    uintptr_t i = (uintptr_t)*opaque;
    if (i >= TQ_ARRAY_ELEMS(bitstream_filters))
        return nullptr;
    *opaque = (void *)(i + 1);
    return bitstream_filters[i];
}

const TQBitStreamFilter *tq_bsf_get_by_name(const char *name)
{
    if (!name)
        return nullptr;
    void *it = nullptr;
    for (const TQBitStreamFilter *f; (f = tq_bsf_iterate(&it));)
        if (!strcmp(f->name, name))
            return f;
    // The chain is not listed but may be named.
    return !strcmp(name, tq_list_bsf.name) ? &tq_list_bsf : nullptr;
}

static const char *bsf_item_name(void *ctx)
{
    const TQBSFContext *s = (const TQBSFContext *)ctx;
    return s->filter ? s->filter->name : "NULL";
}

static void *bsf_child_next(void *obj, void *prev)
{
    TQBSFContext *s = (TQBSFContext *)obj;
    // Private data is offered as a child only when the filter has a class, because option code
    // expects a class pointer as its first member. There is at most one child, so a non-null prev
    // ends the walk.
    if (!prev && s->filter && s->filter->priv_class)
        return s->priv_data;
    return nullptr;
}

static const TQClass *bsf_child_class_iterate(void **iter)
{
    const TQBitStreamFilter *f;
    // Skips filters without options. The iterator is the one tq_bsf_iterate uses, so each call
    // resumes after the filter last returned.
    while ((f = tq_bsf_iterate(iter)))
        if (f->priv_class)
            return f->priv_class;
    return nullptr;
}

static const TQClass bsf_class = {
    "TQBSFContext", bsf_item_name, nullptr, (int)TQUTIL_VERSION_INT, 0, 0, TQ_CLASS_CATEGORY_BITSTREAM_FILTER,
    nullptr, bsf_child_next, bsf_child_class_iterate,
};

const TQClass *tq_bsf_get_class(void)
{
    return &bsf_class;
}

int tq_bsf_alloc(const TQBitStreamFilter *filter, TQBSFContext **pctx)
{
    if (!filter || !pctx)
        return TQERROR(EINVAL);
    *pctx = nullptr;
    TQBSFContext *ctx = (TQBSFContext *)tq_mallocz(sizeof(*ctx));
    if (!ctx)
        return TQERROR(ENOMEM);
    ctx->tq_class = &bsf_class;
    ctx->filter = filter;
    ctx->time_base_in = ctx->time_base_out = TQRational{0, 1};
    ctx->par_in = tqcodec_parameters_alloc();
    ctx->par_out = tqcodec_parameters_alloc();
    ctx->internal = (TQBSFInternal *)tq_mallocz(sizeof(TQBSFInternal));
    if (ctx->internal)
        ctx->internal->buffer_pkt = tq_packet_alloc();
    // Checked together, since the context was allocated cleared and whatever is missing is still
    // null. On this path priv_data is null too, so tq_bsf_free doesn't call the filter's close.
    if (!ctx->par_in || !ctx->par_out || !ctx->internal || !ctx->internal->buffer_pkt)
        goto fail;
    if (filter->priv_data_size) {
        ctx->priv_data = tq_mallocz(filter->priv_data_size);
        if (!ctx->priv_data)
            goto fail;
        // The class pointer must be stored before the defaults are set, as the option code finds
        // the option table through it.
        if (filter->priv_class) {
            *(const TQClass **)ctx->priv_data = filter->priv_class;
            tq_opt_set_defaults(ctx->priv_data);
        }
    }
    *pctx = ctx;
    return 0;
fail:
    tq_bsf_free(&ctx);
    return TQERROR(ENOMEM);
}

void tq_bsf_free(TQBSFContext **pctx)
{
    if (!pctx || !*pctx)
        return;
    TQBSFContext *ctx = *pctx;
    // Close runs whenever private data exists, even if init failed or was never called, so a
    // filter's close must cope with cleared fields. It comes before the options and the data are
    // freed because it still uses them.
    if (ctx->filter && ctx->filter->close && ctx->priv_data)
        ctx->filter->close(ctx);
    if (ctx->priv_data && ctx->filter->priv_class)
        tq_opt_free(ctx->priv_data);
    tq_freep(&ctx->priv_data);
    if (ctx->internal)
        tq_packet_free(&ctx->internal->buffer_pkt);
    tq_freep(&ctx->internal);
    tqcodec_parameters_free(&ctx->par_in);
    tqcodec_parameters_free(&ctx->par_out);
    tq_freep(pctx);
}

int tq_bsf_init(TQBSFContext *ctx)
{
    if (!ctx || !ctx->filter)
        return TQERROR(EINVAL);
    // A null list means any codec is accepted; otherwise TQ_CODEC_ID_NONE ends the list.
    const TQCodecID *ids = ctx->filter->codec_ids;
    if (ids) {
        bool ok = false;
        for (; *ids != TQ_CODEC_ID_NONE; ids++)
            ok |= *ids == ctx->par_in->codec_id;
        if (!ok) {
            tq_log(ctx, LOG_LEVEL_ERROR, "The bitstream filter '%s' does not handle codec '%s' (%d)\n", ctx->filter->name,
                   tqcodec_get_name(ctx->par_in->codec_id), ctx->par_in->codec_id);
            return TQERROR(EINVAL);
        }
    }
    // The output starts as a copy of the input, parameters and time base alike, before init runs,
    // so a filter only has to change what differs.
    int ret = tqcodec_parameters_copy(ctx->par_out, ctx->par_in);
    if (ret < 0)
        return ret;
    ctx->time_base_out = ctx->time_base_in;
    return ctx->filter->init ? ctx->filter->init(ctx) : 0;
}

static bool packet_empty(const TQPacket *pkt)
{
    // A packet carrying nothing but side data is not empty. The same test recognises the end
    // signal and a free slot.
    return !pkt || (!pkt->data && !pkt->size && !pkt->side_data_elems);
}

int tq_bsf_send_packet(TQBSFContext *ctx, TQPacket *pkt)
{
    if (!ctx || !ctx->internal)
        return TQERROR(EINVAL);
    TQBSFInternal *in = ctx->internal;
    if (in->eof)
        return ERRTAG_EOF;
    // The end is accepted even while a packet still waits in the slot; tq_bsf_get_packet_ref hands
    // that packet out before it reports EOF. Later sends fail until a flush.
    if (packet_empty(pkt)) {
        in->eof = 1;
        return 0;
    }
    // The slot holds one packet. On EAGAIN the caller keeps pkt and should receive output before
    // sending it again.
    if (!packet_empty(in->buffer_pkt))
        return TQERROR(EAGAIN);
    // Done before the move, so that the slot never holds data borrowed from the caller and a
    // failure leaves the slot empty.
    int ret = tq_packet_make_refcounted(pkt);
    if (ret < 0)
        return ret;
    tq_packet_move_ref(in->buffer_pkt, pkt);
    return 0;
}

int tq_bsf_receive_packet(TQBSFContext *ctx, TQPacket *pkt)
{
    if (!ctx || !pkt || !ctx->filter)
        return TQERROR(EINVAL);
    return ctx->filter->filter(ctx, pkt);
}

int tq_bsf_get_packet_ref(TQBSFContext *ctx, TQPacket *pkt)
{
    TQBSFInternal *in = ctx->internal;
    // EAGAIN asks for more input, while EOF means the end was signalled and the slot is drained.
    // Filters pass these codes on to their caller.
    if (packet_empty(in->buffer_pkt))
        return in->eof ? ERRTAG_EOF : TQERROR(EAGAIN);
    tq_packet_move_ref(pkt, in->buffer_pkt);
    return 0;
}

void tq_bsf_flush(TQBSFContext *ctx)
{
    if (!ctx || !ctx->internal)
        return;
    // The end flag and the waiting packet are cleared before the filter resets its own state, and
    // the context can then take input again.
    ctx->internal->eof = 0;
    tq_packet_unref(ctx->internal->buffer_pkt);
    if (ctx->filter->flush)
        ctx->filter->flush(ctx);
}

int tq_bsf_get_null_filter(TQBSFContext **bsf)
{
    return tq_bsf_alloc(&tq_null_bsf, bsf);
}

// One "name[=k=v:k=v]" element of a chain description.
static int parse_one(const char *text, TQBSFContext **out)
{
    // Splits at the first equals sign only: "noise=amount=100:dropamount=5" gives the name "noise"
    // and the options "amount=100:dropamount=5".
    const char *eq = strchr(text, '=');
    char *name = eq ? tq_strndup(text, eq - text) : tq_strdup(text);
    if (!name)
        return TQERROR(ENOMEM);
    const TQBitStreamFilter *filter = tq_bsf_get_by_name(name);
    if (!filter) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown bitstream filter '%s'\n", name);
        tq_free(name);
        return ERRTAG_BSF_NOT_FOUND;
    }
    tq_free(name);
    int ret = tq_bsf_alloc(filter, out);
    if (ret < 0 || !eq)
        return ret;
    TQDictionary *opts = nullptr;
    ret = tq_dict_parse_string(&opts, eq + 1, "=", ":", 0);
    // The child search reaches the filter's own options through bsf_child_next. Entries still in
    // the dictionary afterwards matched no option, and the first of them is reported as an error.
    if (ret >= 0)
        ret = tq_opt_set_dict2(*out, &opts, TQ_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && opts) {
        tq_log(*out, LOG_LEVEL_ERROR, "Option %s not found.\n", tq_dict_iterate(opts, nullptr)->key);
        ret = ERRTAG_OPTION_NOT_FOUND;
    }
    tq_dict_free(&opts);
    // This also resets *out to null, so the caller has nothing to release.
    if (ret < 0)
        tq_bsf_free(out);
    return ret;
}

int tq_bsf_list_parse_str(const char *str, TQBSFContext **bsf)
{
    if (!bsf)
        return TQERROR(EINVAL);
    *bsf = nullptr;
    if (!str || !*str)
        return tq_bsf_get_null_filter(bsf);
    TQBSFContext **list = nullptr;
    int nb = 0, ret = 0;
    const char *p = str;
    while (*p) {
        char *item = tq_get_token(&p, ",");
        if (!item) {
            ret = TQERROR(ENOMEM);
            break;
        }
        TQBSFContext *one = nullptr;
        // An empty element, as in "noise,,null", is an error, but a single trailing comma is
        // accepted because the loop ends right after it.
        ret = *item ? parse_one(item, &one) : TQERROR(EINVAL);
        tq_free(item);
        // If the array can't grow, the new context is not in it yet and must be freed here; the
        // cleanup below covers only stored ones.
        if (ret >= 0 && (ret = tq_dynarray_add_nofree(&list, &nb, one)) < 0)
            tq_bsf_free(&one);
        if (ret < 0)
            break;
        if (*p == ',')
            p++;
    }
    if (ret < 0) {
        for (int i = 0; i < nb; i++)
            tq_bsf_free(&list[i]);
        tq_free(list);
        return ret;
    }
    // A lone filter is returned directly, without a chain around it.
    if (nb == 1) {
        *bsf = list[0];
        tq_free(list);
        return 0;
    }
    // The array and its contexts now belong to the callee, even if it fails.
    return tq_bsf_list_finalize(list, nb, bsf);
}
