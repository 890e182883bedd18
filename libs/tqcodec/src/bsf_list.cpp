// A chain of filters run as one: each filter's output is the next one's input.
#include <cstring>

#include "bsf_internal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Runs several filters as one by pulling packets through them from the last stage back to the
// first. A request for output goes to the last filter; when that one lacks input, pull asks the
// stage before it, and the first stage takes packets from the chain's own slot. Parameters and
// time bases flow the other way, first to last, during init. The end of input is handed on stage
// by stage, and eof_sent records which filters have received it.
struct ListContext {
    TQBSFContext **bsfs;
    int nb_bsfs;
    int *eof_sent;  // per filter: the end of input was passed on
};

// Gets the next output of filter idx, feeding it from the previous stage as needed.
int pull(TQBSFContext *ctx, ListContext *s, int idx, TQPacket *out)
{
    for (;;) {
        int ret = tq_bsf_receive_packet(s->bsfs[idx], out);
        // Output, EOF and real errors all go straight back; only a request for input continues
        // below.
        if (ret != TQERROR(EAGAIN))
            return ret;
        if (s->eof_sent[idx])
            return ERRTAG_BUG;  // a filter must not ask for input after its end
        TQPacket *in = tq_packet_alloc();
        if (!in)
            return TQERROR(ENOMEM);
        // With three filters a request can recurse from 2 to 1 to 0. EAGAIN from the chain's slot
        // travels back up through every level and tells the caller to send more.
        ret = idx == 0 ? tq_bsf_get_packet_ref(ctx, in) : pull(ctx, s, idx - 1, in);
        if (ret == ERRTAG_EOF) {
            // The loop then asks this filter again, since it may hold delayed packets to deliver
            // before it reports EOF itself.
            s->eof_sent[idx] = 1;
            ret = tq_bsf_send_packet(s->bsfs[idx], nullptr);
        } else if (ret >= 0) {
            ret = tq_bsf_send_packet(s->bsfs[idx], in);
        }
        tq_packet_free(&in);
        if (ret < 0)
            return ret;
    }
}

int list_init(TQBSFContext *ctx)
{
    ListContext *s = (ListContext *)ctx->priv_data;
    const TQCodecParameters *par = ctx->par_in;
    TQRational tb = ctx->time_base_in;
    for (int i = 0; i < s->nb_bsfs; i++) {
        TQBSFContext *b = s->bsfs[i];
        int ret = tqcodec_parameters_copy(b->par_in, par);
        if (ret < 0)
            return ret;
        b->time_base_in = tb;
        // Filters must be initialised in order, because each one's output parameters and time base
        // exist only after its init and are the next one's input.
        if ((ret = tq_bsf_init(b)) < 0)
            return ret;
        par = b->par_out;
        tb = b->time_base_out;
    }
    ctx->time_base_out = tb;
    return tqcodec_parameters_copy(ctx->par_out, par);
}

int list_filter(TQBSFContext *ctx, TQPacket *out)
{
    ListContext *s = (ListContext *)ctx->priv_data;
    return pull(ctx, s, s->nb_bsfs - 1, out);
}

void list_flush(TQBSFContext *ctx)
{
    ListContext *s = (ListContext *)ctx->priv_data;
    for (int i = 0; i < s->nb_bsfs; i++) {
        tq_bsf_flush(s->bsfs[i]);
        // Without this reset, a filter asking for input after the flush would be reported as
        // ERRTAG_BUG.
        s->eof_sent[i] = 0;
    }
}

void list_close(TQBSFContext *ctx)
{
    ListContext *s = (ListContext *)ctx->priv_data;
    // If tq_bsf_list_finalize failed, the count is still 0 and the loop does nothing.
    for (int i = 0; i < s->nb_bsfs; i++)
        tq_bsf_free(&s->bsfs[i]);
    tq_freep(&s->bsfs);
    tq_freep(&s->eof_sent);
}

} // namespace

const TQBitStreamFilter tq_list_bsf = {"bsf_list", nullptr, nullptr, (int)sizeof(ListContext), list_init,
                                       list_filter, list_close, list_flush};

int tq_bsf_list_finalize(TQBSFContext **bsfs, int nb_bsfs, TQBSFContext **out)
{
    int ret = tq_bsf_alloc(&tq_list_bsf, out);
    ListContext *s = ret >= 0 ? (ListContext *)(*out)->priv_data : nullptr;
    if (s && !(s->eof_sent = (int *)tq_mallocz(sizeof(int) * nb_bsfs)))
        ret = TQERROR(ENOMEM);
    // The chain doesn't own the filters yet, so they are freed here and list_close won't free them
    // a second time.
    if (ret < 0) {
        for (int i = 0; i < nb_bsfs; i++)
            tq_bsf_free(&bsfs[i]);
        tq_free(bsfs);
        tq_bsf_free(out);
        return ret;
    }
    s->bsfs = bsfs;
    s->nb_bsfs = nb_bsfs;
    return 0;
}
