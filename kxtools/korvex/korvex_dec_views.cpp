// Multiview decoding: each view a consumer asks for gets a decoder output; the view map
// built at format negotiation tells the buffer callback which outputs a view goes to.
#include <vector>

#include "korvex/korvex_dec.h"

#include "korvex/korvex.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/side_data.h"
#include "tqutil/stereo3d.h"

namespace {

// Links views to decoder outputs. decoder_bind_view_output records each distinct request and gives
// it an output; decoder_multiview_setup then matches the requests against the views the codec
// offers and tells the codec which ids to decode. decoder_get_buffer looks up a frame's view in
// that map and puts its output mask in frame->opaque, where process_frame reads it. A request's
// position in views_requested is its bit in the mask and must equal its output index, or frames
// would go to the wrong consumer. When just the base view is wanted, no map is built and frames
// use output 0.
bool only_base_view(const Decoder *d)
{
    return d->nb_views_requested == 1 && d->views_requested[0].vs.kind == VIEW_SELECT_INDEX &&
           d->views_requested[0].vs.value == 0;
}

int read_int_array(TQCodecContext *ctx, const char *name, std::vector<int> *out)
{
    unsigned n = 0;
    int ret = tq_opt_get_array_size(ctx, name, TQ_OPT_SEARCH_CHILDREN, &n);
    if (ret < 0)
        return ret;
    out->assign(n, 0);
    return n ? tq_opt_get_array(ctx, name, TQ_OPT_SEARCH_CHILDREN, 0, n, TQ_OPT_TYPE_INT, out->data()) : 0;
}

// Marks the view-map entries request i selects; false when none matched.
bool mark_request(Decoder *d, unsigned i, const std::vector<int> &pos)
{
    const ViewSelector vs = d->views_requested[i].vs;
    // Request 1 for id 3 among ids 0 and 3 sets bit 1 in entry 1, so its mask becomes 2. Several
    // requests may mark the same view.
    const uint64_t bit = uint64_t(1) << i;
    bool found = false;
    for (int j = 0; j < d->nb_view_map; j++) {
        bool match = false;
        switch (vs.kind) {
        case VIEW_SELECT_INDEX: match = j == vs.value; break;
        case VIEW_SELECT_ID: match = d->view_map[j].id == vs.value; break;
        case VIEW_SELECT_POSITION: match = pos[(size_t)j] == vs.value; break;
        case VIEW_SELECT_ALL: match = true; break;
        default: break;
        }
        if (match) {
            d->view_map[j].out_mask |= bit;
            found = true;
            // This leaves the loop over entries: a single selector takes its first match, while
            // the request for all views goes on.
            if (vs.kind != VIEW_SELECT_ALL)
                break;
        }
    }
    return found;
}

int report_missing_view(Decoder *d, const ViewSelector &vs)
{
    // Without xerror a missing view is just a warning, as a later sequence may have it; its output
    // gets no frames from this one.
    const int xerror = runtime_settings.xerror;
    const int level = xerror ? LOG_LEVEL_ERROR : LOG_LEVEL_WARNING;
    switch (vs.kind) {
    case VIEW_SELECT_INDEX:
        tq_log(d, level,
               "View with index %u requested, but only %u views available in current video sequence (more views "
               "may or may not be available in later sequences).\n",
               (unsigned)vs.value, (unsigned)d->nb_view_map);
        break;
    case VIEW_SELECT_ID:
        tq_log(d, level, "View with ID %u requested, but is not available in the video sequence\n",
               (unsigned)vs.value);
        break;
    case VIEW_SELECT_POSITION:
        tq_log(d, level, "View position '%s' requested, but is not available in the video sequence\n",
               tq_stereo3d_view_name((unsigned)vs.value));
        break;
    default: break;
    }
    return xerror ? TQERROR(EINVAL) : 0;
}

int build_view_map(Decoder *d, TQCodecContext *ctx, std::vector<int> *pos)
{
    std::vector<int> ids;
    if (read_int_array(ctx, "view_ids_available", &ids) < 0) {
        tq_log(d, LOG_LEVEL_ERROR, "Multiview decoding requested, but decoder '%s' does not support it\n",
               ctx->codec ? ctx->codec->name : "?");
        return TQERROR(ENOSYS);
    }
    if (ids.size() >= 32) {
        tq_log(d, LOG_LEVEL_ERROR, "Too many views in video: %u\n", (unsigned)ids.size());
        return TQERROR(ENOSYS);
    }
    // A codec that lists no views is treated as having one with id 0.
    if (ids.empty())
        ids.push_back(0);
    // Positions are optional: when missing or not one per id, all become unspecified, so pos stays
    // indexable like view_map.
    if (read_int_array(ctx, "view_pos_available", pos) < 0 || pos->size() != ids.size())
        pos->assign(ids.size(), TQ_STEREO3D_VIEW_UNSPEC);
    d->view_map = static_cast<DecoderViewMapEntry *>(tq_calloc(ids.size(), sizeof(DecoderViewMapEntry)));
    if (!d->view_map)
        return TQERROR(ENOMEM);
    d->nb_view_map = (int)ids.size();
    // Masks start at zero and mark_request fills them; an entry left at zero is not asked for from
    // the codec.
    for (size_t i = 0; i < ids.size(); i++)
        d->view_map[i] = {ids[i], 0};
    return 0;
}

int set_wanted_views(Decoder *d, TQCodecContext *ctx)
{
    std::vector<int> wanted;
    for (int j = 0; j < d->nb_view_map; j++)
        if (d->view_map[j].out_mask)
            wanted.push_back(d->view_map[j].id);
    // This fails even without xerror, since every request has missed by now.
    if (wanted.empty()) {
        tq_log(d, LOG_LEVEL_ERROR, "No views were selected for decoding\n");
        return TQERROR(EINVAL);
    }
    unsigned old = 0;
    int ret = tq_opt_get_array_size(ctx, "view_ids", TQ_OPT_SEARCH_CHILDREN, &old);
    // The old list is removed first, so ids chosen for an earlier sequence do not stay beside the
    // new ones.
    if (ret >= 0 && old)
        ret = tq_opt_set_array(ctx, "view_ids", TQ_OPT_SEARCH_CHILDREN, 0, old, TQ_OPT_TYPE_INT, nullptr);
    if (ret >= 0)
        ret = tq_opt_set_array(ctx, "view_ids", TQ_OPT_SEARCH_CHILDREN, 0, (unsigned)wanted.size(),
                               TQ_OPT_TYPE_INT, wanted.data());
    if (ret < 0)
        return ret;
    if (!d->frame_tmp_ref && !(d->frame_tmp_ref = tq_frame_alloc()))
        return TQERROR(ENOMEM);
    return 0;
}

}  // namespace

int decoder_multiview_setup(Decoder *d, TQCodecContext *ctx)
{
    if (!d->nb_views_requested || only_base_view(d))
        return 0;
    // Setup can run again when the format changes; the old map must go, or its ids and masks would
    // outlive the views they describe.
    tq_freep(&d->view_map);
    d->nb_view_map = 0;
    std::vector<int> pos;
    int ret = build_view_map(d, ctx, &pos);
    if (ret < 0)
        return ret;
    for (int i = 0; i < d->nb_views_requested; i++)
        if (!mark_request(d, (unsigned)i, pos) && (ret = report_missing_view(d, d->views_requested[i].vs)) < 0)
            return ret;
    return set_wanted_views(d, ctx);
}

int decoder_get_buffer(TQCodecContext *s, TQFrame *frame, int flags)
{
    auto *d = static_cast<Decoder *>(s->opaque);
    if (d->nb_view_map) {
        const TQFrameSideData *sd = tq_frame_get_side_data(frame, TQ_FRAME_DATA_VIEW_ID);
        // A frame without view side data counts as view 0.
        int view_id = 0;
        if (sd && sd->size >= sizeof(int32_t))
            view_id = *reinterpret_cast<const int32_t *>(sd->data);
        for (int i = 0; i < d->nb_view_map; i++)
            if (d->view_map[i].id == view_id) {
                frame->opaque = (int64_t)d->view_map[i].out_mask;
                break;
            }
    }
    return tqcodec_default_get_buffer2(s, frame, flags);
}

int decoder_bind_view_output(Decoder *d, const ViewSelector *vs, SchNodeRef *src)
{
    if (d->multiview_user_config) {
        // With ids set by hand, consumers share output 0, so none of them can pick a view of its
        // own.
        if (vs && vs->kind != VIEW_SELECT_NONE) {
            tq_log(d, LOG_LEVEL_ERROR,
                   "Manually selecting views with -view_ids cannot be combined with view selection via stream "
                   "specifiers. It is strongly recommended you always use stream specifiers only.\n");
            return TQERROR(EINVAL);
        }
        *src = SCH_DEC_OUT(d->sch_idx, 0);
        return 0;
    }
    // No selector means the view at index 0.
    const ViewSelector want = vs && vs->kind != VIEW_SELECT_NONE ? *vs : ViewSelector{VIEW_SELECT_INDEX, 0};
    for (int i = 0; i < d->nb_views_requested; i++) {
        const ViewSelector &r = d->views_requested[i].vs;
        // For all views only the kind counts; other selectors must match in value too. An equal
        // request shares the output instead of adding one.
        const bool same = want.kind == VIEW_SELECT_ALL ? r.kind == VIEW_SELECT_ALL
                                                       : r.kind == want.kind && r.value == want.value;
        if (same) {
            *src = SCH_DEC_OUT(d->sch_idx, d->views_requested[i].out_idx);
            return 0;
        }
    }
    if (d->nb_views_requested >= DECODER_MAX_VIEWS) {
        tq_log(d, LOG_LEVEL_ERROR, "Too many view specifiers\n");
        return TQERROR(ENOSYS);
    }
    // The count grows only at the end, so a failure on the way leaves the valid entries unchanged.
    int ret = tq_realloc_array(&d->views_requested, (size_t)d->nb_views_requested + 1, sizeof(DecoderViewRequest));
    if (ret < 0)
        return ret;
    unsigned out_idx = 0;
    // The first request uses output 0; each later one gets a new output from the scheduler.
    if (d->nb_views_requested) {
        ret = scheduler_add_decoder_output(d->sch, d->sch_idx);
        if (ret < 0)
            return ret;
        out_idx = (unsigned)ret;
    }
    d->views_requested[d->nb_views_requested++] = {want, out_idx};
    *src = SCH_DEC_OUT(d->sch_idx, out_idx);
    return 0;
}
