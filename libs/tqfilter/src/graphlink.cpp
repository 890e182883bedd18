// Linking a parsed segment: labels, chain order, open pads; the one-call parsers.
#include <cerrno>
#include <cstring>

#include "internal.h"
#include "tqutil/mem.h"

TQFilterInOut *tqfilter_inout_alloc(void)
{
    return static_cast<TQFilterInOut *>(tq_mallocz(sizeof(TQFilterInOut)));
}

void tqfilter_inout_free(TQFilterInOut **inout)
{
    while (inout && *inout) {
        // Saved before the entry is freed, then stored back, so the caller's pointer ends up null.
        // The filters that entries refer to are not freed.
        TQFilterInOut *next = (*inout)->next;
        tq_free((*inout)->name);
        tq_freep(inout);
        *inout = next;
    }
}

// Appends (label, filter, pad) at the end of the list *at points into and leaves *at at the
// new entry's link, so that a run of appends walks the list once. 0 or ENOMEM.
static int inout_append_at(TQFilterInOut ***at, const char *label, TQFilterContext *f, int pad)
{
    TQFilterInOut *n = tqfilter_inout_alloc();
    // On failure nothing has been linked in, so the list and the cursor stay as they were.
    if (!n || (label && !(n->name = tq_strdup(label)))) {
        tq_free(n);
        return TQERROR(ENOMEM);
    }
    n->filter_ctx = f;
    n->pad_idx = pad;
    // The cursor may lag behind the end if others appended meanwhile, so it first moves on to the
    // last link.
    while (**at)
        *at = &(**at)->next;
    **at = n;
    *at = &n->next;
    return 0;
}

static int inout_append(TQFilterInOut **list, const char *label, TQFilterContext *f, int pad)
{
    // Passes the address of the local parameter, so the caller's list pointer is not advanced;
    // each call walks from the start.
    return inout_append_at(&list, label, f, pad);
}

// Unhooks and returns the first entry of *list labelled `label`, or null.
static TQFilterInOut *inout_take(TQFilterInOut **list, const char *label)
{
    // list steps along the links themselves, so removing the first entry needs no special case.
    // Entries without a name never match, which keeps unlabelled pads out of label matching.
    for (; *list; list = &(*list)->next) {
        if ((*list)->name && label && !strcmp((*list)->name, label)) {
            TQFilterInOut *n = *list;
            *list = n->next;
            // Cut off so that freeing the returned entry with tqfilter_inout_free does not free
            // the rest of the list.
            n->next = nullptr;
            return n;
        }
    }
    return nullptr;
}

static int link_logged(TQFilterContext *src, int srcpad, TQFilterContext *dst, int dstpad)
{
    int ret = tqfilter_link(src, srcpad, dst, dstpad);
    if (ret < 0)
        tq_log(dst, LOG_LEVEL_ERROR, "Cannot link filter %s:%d to filter %s:%d\n", src->name, srcpad, dst->name,
               dstpad);
    return ret;
}

// Labelled inputs of one filter: match outputs seen before, or wait for later ones.
static int link_input_labels(TQFilterParams *fp, TQFilterInOut **open_in, TQFilterInOut **open_out)
{
    TQFilterContext *f = fp->filter;
    if (fp->nb_inputs > f->nb_inputs) {
        tq_log(f, LOG_LEVEL_ERROR, "Too many input labels for filter '%s' (it has %u inputs)\n", f->filter->name,
               f->nb_inputs);
        return TQERROR(EINVAL);
    }
    // Label i belongs to pad i, so labelled pads are the first ones of the filter. Later steps
    // rely on this and start at nb_inputs or nb_outputs.
    for (unsigned i = 0; i < fp->nb_inputs; i++) {
        TQFilterInOut *out = inout_take(open_out, fp->inputs[i]->label);
        int ret = out ? link_logged(out->filter_ctx, out->pad_idx, f, i)
                      : inout_append(open_in, fp->inputs[i]->label, f, i);
        // A taken entry is off the list already, so it is freed here whether or not the link
        // worked. With no match, out is null and this does nothing.
        tqfilter_inout_free(&out);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// The mirror of link_input_labels, for a label read before it is written: in "[a]X;Y[a]" the input
// of X waits in open_in until Y's output takes it from there.
static int link_output_labels(TQFilterParams *fp, TQFilterInOut **open_in, TQFilterInOut **open_out)
{
    TQFilterContext *f = fp->filter;
    if (fp->nb_outputs > f->nb_outputs) {
        tq_log(f, LOG_LEVEL_ERROR, "Too many output labels for filter '%s' (it has %u outputs)\n",
               f->filter->name, f->nb_outputs);
        return TQERROR(EINVAL);
    }
    for (unsigned i = 0; i < fp->nb_outputs; i++) {
        TQFilterInOut *in = inout_take(open_in, fp->outputs[i]->label);
        int ret = in ? link_logged(f, i, in->filter_ctx, in->pad_idx)
                     : inout_append(open_out, fp->outputs[i]->label, f, i);
        tqfilter_inout_free(&in);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Joins prev's first free output to cur's first free input after its labelled ones; the
// other free outputs of prev become open outputs.
static int link_chain_step(TQFilterParams *prev, TQFilterParams *cur, TQFilterInOut **open_out)
{
    TQFilterContext *p = prev->filter;
    TQFilterInOut **tail = open_out;
    // Without a cur, at the end of a chain, the join counts as done and all free outputs become
    // open ones.
    int joined = cur ? 0 : 1;
    // With two outputs and no labels, output 0 joins cur and output 1 becomes open. If output 0 is
    // labelled, the loop starts at 1 and that one joins cur.
    for (unsigned o = prev->nb_outputs; o < p->nb_outputs; o++) {
        if (p->outputs[o])
            continue;
        if (!joined) {
            TQFilterContext *c = cur->filter;
            unsigned i = cur->nb_inputs;
            while (i < c->nb_inputs && c->inputs[i])
                i++;
            if (i < c->nb_inputs) {
                int ret = link_logged(p, o, c, i);
                if (ret < 0)
                    return ret;
                joined = 1;
                continue;
            }
            // cur has no free input, so no later output need try; this one falls through to the
            // open list.
            joined = 1;
        }
        int ret = inout_append_at(&tail, nullptr, p, o);
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int free_inputs_to_open(TQFilterParams *fp, TQFilterInOut **open_in)
{
    TQFilterContext *f = fp->filter;
    TQFilterInOut **tail = open_in;
    for (unsigned i = fp->nb_inputs; i < f->nb_inputs; i++) {
        // Pads that link_chain_step has just joined must not be listed as open, which is why this
        // runs after it.
        if (f->inputs[i])
            continue;
        int ret = inout_append_at(&tail, nullptr, f, i);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int tqfilter_graph_segment_link(TQFilterGraphSegment *seg, int flags, TQFilterInOut **inputs,
                                TQFilterInOut **outputs)
{
    // No flags are defined for this step, so any nonzero value is refused.
    if (!seg || flags || !inputs || !outputs)
        return TQERROR(EINVAL);
    *inputs = *outputs = nullptr;
    TQFilterInOut *open_in = nullptr, *open_out = nullptr;
    int ret = 0;
    for (size_t c = 0; c < seg->nb_chains && ret >= 0; c++) {
        TQFilterChain *ch = seg->chains[c];
        for (size_t j = 0; j < ch->nb_filters && ret >= 0; j++) {
            TQFilterParams *fp = ch->filters[j];
            // The filter must have been created by an earlier step.
            if (!fp->filter) {
                ret = TQERROR(EINVAL);
                break;
            }
            // The order matters: labels claim the first inputs, the previous filter then takes the
            // next free one, and only what is left becomes open. The filter's own outputs are
            // matched last; its unlabelled ones wait for the next filter in the chain or for the
            // end of the chain.
            ret = link_input_labels(fp, &open_in, &open_out);
            if (ret >= 0 && j > 0)
                ret = link_chain_step(ch->filters[j - 1], fp, &open_out);
            if (ret >= 0)
                ret = free_inputs_to_open(fp, &open_in);
            if (ret >= 0)
                ret = link_output_labels(fp, &open_in, &open_out);
        }
        // The last filter has no successor to collect its free outputs, so they are listed here.
        if (ret >= 0 && ch->nb_filters)
            ret = link_chain_step(ch->filters[ch->nb_filters - 1], nullptr, &open_out);
    }
    if (ret < 0) {
        // Only the lists are freed; the filters and any links already made stay in the graph.
        tqfilter_inout_free(&open_in);
        tqfilter_inout_free(&open_out);
        return ret;
    }
    *inputs = open_in;
    *outputs = open_out;
    return 0;
}

// Runs the steps in the order they depend on: filters exist before options are set, options before
// init, and init before linking. The first failure skips the rest and leaves the created filters
// to the caller.
int tqfilter_graph_segment_apply(TQFilterGraphSegment *seg, int flags, TQFilterInOut **inputs,
                                 TQFilterInOut **outputs)
{
    int ret = tqfilter_graph_segment_create_filters(seg, flags);
    if (ret >= 0)
        ret = tqfilter_graph_segment_apply_opts(seg, flags);
    if (ret >= 0)
        ret = tqfilter_graph_segment_init(seg, flags);
    if (ret >= 0)
        ret = tqfilter_graph_segment_link(seg, flags, inputs, outputs);
    return ret;
}

// Removes from the graph every filter added after the first `keep`.
static void drop_new_filters(TQFilterGraph *graph, unsigned keep)
{
    // Works because filters are appended in order, so the new ones are those from index keep on.
    // Like the graph's own teardown, it needs tqfilter_free to lower nb_filters.
    while (graph->nb_filters > keep)
        tqfilter_free(graph->filters[graph->nb_filters - 1]);
}

int tqfilter_graph_parse2(TQFilterGraph *graph, const char *filters, TQFilterInOut **inputs,
                          TQFilterInOut **outputs)
{
    if (!graph || !filters || !inputs || !outputs)
        return TQERROR(EINVAL);
    // Marks where this call's filters begin, so a failure removes them and leaves those the caller
    // had before.
    unsigned keep = graph->nb_filters;
    TQFilterGraphSegment *seg = nullptr;
    int ret = tqfilter_graph_segment_parse(graph, filters, 0, &seg);
    if (ret >= 0)
        ret = tqfilter_graph_segment_apply(seg, 0, inputs, outputs);
    // The segment is needed only while parsing and linking, so it goes on success and on failure
    // alike.
    tqfilter_graph_segment_free(&seg);
    if (ret < 0)
        drop_new_filters(graph, keep);
    return ret;
}

// Joins the description's open pads `mine` to the caller's `theirs`: by label first, then
// unlabelled ones of mine to the remaining ones of theirs, in order. mine_are_inputs tells
// the direction. Matched entries leave both lists.
static int join_open_pads(TQFilterInOut **mine, TQFilterInOut **theirs, int mine_are_inputs)
{
    // Labels go first so that an unlabelled pad can't use up an entry that a label needs. If mine
    // is (none), "in" and theirs is "in", "x", the first pass joins the two "in" pads and the
    // second joins the unlabelled one to "x".
    for (int pass = 0; pass < 2; pass++) {
        TQFilterInOut **m = mine;
        while (*m) {
            TQFilterInOut *t = nullptr;
            if (pass == 0 && (*m)->name) {
                t = inout_take(theirs, (*m)->name);
            } else if (pass == 1 && !(*m)->name && *theirs) {
                t = *theirs;
                *theirs = t->next;
                t->next = nullptr;
            }
            if (!t) {
                // Unmatched entries stay in the list, and the caller keeps them as open pads.
                m = &(*m)->next;
                continue;
            }
            int ret = mine_are_inputs ? link_logged(t->filter_ctx, t->pad_idx, (*m)->filter_ctx, (*m)->pad_idx)
                                      : link_logged((*m)->filter_ctx, (*m)->pad_idx, t->filter_ctx, t->pad_idx);
            tqfilter_inout_free(&t);
            // t is already freed but *m is still in its list, so the caller's cleanup of that list
            // frees it.
            if (ret < 0)
                return ret;
            TQFilterInOut *done = *m;
            *m = done->next;
            // Separated first, or freeing it would take the rest of the list along.
            done->next = nullptr;
            tqfilter_inout_free(&done);
        }
    }
    return 0;
}

static void inout_concat(TQFilterInOut **a, TQFilterInOut *b)
{
    while (*a)
        a = &(*a)->next;
    *a = b;
}

// Parses the description into the graph and joins it to pads the caller already has open.
// Directions cross: the description's inputs are fed by the caller's open outputs, and its outputs
// feed the caller's open inputs. On success the caller's lists hold what is still open on both
// sides.
int tqfilter_graph_parse_ptr(TQFilterGraph *graph, const char *filters, TQFilterInOut **open_inputs,
                             TQFilterInOut **open_outputs, void *log_ctx)
{
    (void)log_ctx;
    if (!graph || !filters || !open_inputs || !open_outputs)
        return TQERROR(EINVAL);
    unsigned keep = graph->nb_filters;
    // Null from the start, because tqfilter_graph_parse2 can fail before writing them and the
    // error path frees both.
    TQFilterInOut *seg_in = nullptr, *seg_out = nullptr;
    int ret = tqfilter_graph_parse2(graph, filters, &seg_in, &seg_out);
    if (ret >= 0)
        ret = join_open_pads(&seg_in, open_outputs, 1);
    if (ret >= 0)
        ret = join_open_pads(&seg_out, open_inputs, 0);
    if (ret < 0) {
        tqfilter_inout_free(&seg_in);
        tqfilter_inout_free(&seg_out);
        // The new filters are removed again, but entries matched before the failure are already
        // gone from the caller's lists.
        drop_new_filters(graph, keep);
        return ret;
    }
    // The description's leftover pads come before the caller's. Each old list is hooked on whole,
    // without copying, so its entries now belong to the combined list.
    inout_concat(&seg_in, *open_inputs);
    inout_concat(&seg_out, *open_outputs);
    *open_inputs = seg_in;
    *open_outputs = seg_out;
    return 0;
}
