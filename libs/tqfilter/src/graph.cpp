// Graphs: ownership of the filters, graph options, commands and the oldest-first request.
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/version.h"

#define OFFSET(x) offsetof(TQFilterGraph, x)
#define F (TQ_OPT_FLAG_FILTERING_PARAM | TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_AUDIO_PARAM)
// tq_opt_set_defaults fills a new graph from this table. "slices" is not a field but a named value
// for thread_type, tied to it by the shared unit string. "threads" is text so that it can hold
// "auto", which threads_from_text reads as no fixed number. The entry with a null name ends the
// table.
static const TQOption graph_options[] = {
    {"thread_type", "Allowed thread types", OFFSET(thread_type), TQ_OPT_TYPE_FLAGS, {.i64 = TQFILTER_THREAD_SLICE},
     0, INT_MAX, F, "thread_type"},
    {"slices", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQFILTER_THREAD_SLICE}, 0, 0, F, "thread_type"},
    {"threads", "Maximum number of threads", OFFSET(threads_str), TQ_OPT_TYPE_STRING, {.str = "auto"}, 0, 0, F,
     nullptr},
    {"scale_tqs_opts", "default scale filter options", OFFSET(scale_tqs_opts), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, F, nullptr},
    {"aresample_tqr_opts", "default aresample filter options", OFFSET(aresample_tqr_opts), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, F, nullptr},
    {"max_buffered_frames", "maximum number of buffered frames allowed", OFFSET(max_buffered_frames),
     TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, UINT_MAX, F, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

static const TQClass graph_class = {"TQFilterGraph", nullptr, graph_options, 0, 0, 0, TQ_CLASS_CATEGORY_FILTER,
                                    nullptr, nullptr, nullptr};

TQFilterGraph *tqfilter_graph_alloc(void)
{
    auto *g = static_cast<TQFilterGraph *>(tq_mallocz(sizeof(TQFilterGraph)));
    if (!g)
        return nullptr;
    // The class leads to the option table, so it has to be set before the defaults are applied.
    g->tq_class = &graph_class;
    tq_opt_set_defaults(g);
    return g;
}

void tqfilter_graph_free(TQFilterGraph **pgraph)
{
    if (!pgraph || !*pgraph)
        return;
    TQFilterGraph *g = *pgraph;
    // tqfilter_free has to take the filter out of the graph, since the loop ends only when
    // nb_filters falls to zero. Going from the last entry means tqfi_graph_remove_filter has
    // nothing to shift.
    while (g->nb_filters)
        tqfilter_free(g->filters[g->nb_filters - 1]);
    tq_freep(&g->filters);
    tqfi_graph_free_threads(g);
    // Option strings live in fields of the graph, so they go before the graph itself.
    tq_opt_free(g);
    tq_freep(pgraph);
}

int tqfi_graph_insert_filter(TQFilterGraph *graph, TQFilterContext *ctx)
{
    // The count rises only after the array has grown, so a failure leaves the graph's list as it
    // was. ctx is not freed in that case.
    if (tq_grow_array(&graph->filters, graph->nb_filters, sizeof(*graph->filters)) < 0)
        return TQERROR(ENOMEM);
    graph->filters[graph->nb_filters++] = ctx;
    return 0;
}

// Only unhooks ctx and clears its graph pointer; the filter is not freed. A ctx that is not in the
// graph is left untouched.
void tqfi_graph_remove_filter(TQFilterGraph *graph, TQFilterContext *ctx)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        if (graph->filters[i] != ctx)
            continue;
        // Closes the gap without reordering: commands visit filters in this order, and
        // drop_new_filters counts on new ones being at the end.
        memmove(graph->filters + i, graph->filters + i + 1, (graph->nb_filters - i - 1) * sizeof(*graph->filters));
        graph->nb_filters--;
        ctx->graph = nullptr;
        return;
    }
}

int tqfilter_graph_create_filter(TQFilterContext **filt_ctx, const TQFilter *filt, const char *name,
                                 const char *args, void *opaque, TQFilterGraph *graph_ctx)
{
    (void)opaque;
    if (!filt_ctx || !filt || !graph_ctx)
        return TQERROR(EINVAL);
    *filt_ctx = tqfilter_graph_alloc_filter(graph_ctx, filt, name);
    if (!*filt_ctx)
        return TQERROR(ENOMEM);
    int ret = tqfilter_init_str(*filt_ctx, args);
    // A filter that fails to initialise does not stay in the graph, and the caller's pointer is
    // cleared so that it can't be used after the free.
    if (ret < 0) {
        tqfilter_free(*filt_ctx);
        *filt_ctx = nullptr;
    }
    return ret;
}

TQFilterContext *tqfilter_graph_get_filter(TQFilterGraph *graph, const char *name)
{
    for (unsigned i = 0; graph && name && i < graph->nb_filters; i++)
        if (graph->filters[i]->name && !strcmp(graph->filters[i]->name, name))
            return graph->filters[i];
    return nullptr;
}

void tqfilter_graph_set_auto_convert(TQFilterGraph *graph, unsigned flags)
{
    // Just the exact NONE value turns conversion off; any other value turns it on again.
    graph->disable_auto_convert = flags == (unsigned)TQFILTER_AUTO_CONVERT_NONE;
}

// A target can be "all", one filter's own name, or the name of a filter type, so a single target
// may select several filters.
static int target_matches(const TQFilterContext *ctx, const char *target)
{
    return !strcmp(target, "all") || (ctx->name && !strcmp(target, ctx->name)) || !strcmp(target, ctx->filter->name);
}

int tqfilter_graph_send_command(TQFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                char *res, int res_len, int flags)
{
    if (!graph || !target || !cmd)
        return TQERROR(EINVAL);
    // The reply reads as an empty string even if no filter writes one.
    if (res && res_len > 0)
        res[0] = 0;
    // Also the answer when no filter matches the target.
    int ret = TQERROR(ENOSYS);
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        TQFilterContext *ctx = graph->filters[i];
        if (!target_matches(ctx, target))
            continue;
        ret = tqfilter_process_command(ctx, cmd, arg, res, res_len, flags);
        // A filter without the command (ENOSYS) never ends the search, even with
        // TQFILTER_CMD_FLAG_ONE. With that flag, if three matching filters would give ENOSYS, 0
        // and 0, the second ends the call and the third is not asked. Without it, successes go on
        // to the next filter and the first real error stops.
        if (ret != TQERROR(ENOSYS) && (flags & TQFILTER_CMD_FLAG_ONE || ret < 0))
            return ret;
    }
    return ret;
}

// The filters one queued command went to: a filter without the command (ENOSYS) says
// nothing on its own, since another one may take it; the last entry to go warns when the
// command ran somewhere and no filter took it.
struct TQFilterCommandGroup {
    int pending;    // queued entries not yet run or freed
    bool ran;       // an entry met its time
    bool answered;  // a filter took the command, or one that has it reported its failure
};

// One filter's copy of a queued command, linked into that filter's command_queue in time order. It
// owns both strings and holds one count of the group's pending.
struct TQFilterCommand {
    double time;
    char *command, *arg;
    int flags;
    TQFilterCommandGroup *group;  // shared with the same command's entries in other filters
    TQFilterCommand *next;
};

// Drops the entry's hold on its group; the last one says when no filter took the command.
static void group_release(TQFilterContext *ctx, TQFilterCommand *c)
{
    TQFilterCommandGroup *g = c->group;
    c->group = nullptr;
    // There is no group when queue_one failed before joining one. Otherwise only the last entry to
    // leave goes on, and it frees the group.
    if (!g || --g->pending > 0)
        return;
    // Without ran there is no warning: commands dropped because their time never came have not
    // failed.
    if (g->ran && !g->answered)
        tq_log(ctx, LOG_LEVEL_WARNING, "Queued command '%s' failed\n", c->command);
    tq_free(g);
}

static void command_free(TQFilterContext *ctx, TQFilterCommand *c)
{
    // Must come before the strings are freed, since the group's warning prints c->command.
    group_release(ctx, c);
    tq_free(c->command);
    tq_free(c->arg);
    tq_free(c);
}

void tqfi_filter_free_commands(TQFilterContext *ctx)
{
    while (ctx->command_queue) {
        // Read before command_free, which releases the entry holding it.
        TQFilterCommand *next = ctx->command_queue->next;
        command_free(ctx, ctx->command_queue);
        ctx->command_queue = next;
    }
}

void tqfi_filter_run_commands(TQFilterContext *ctx, double t)
{
    // The queue is sorted by time, so the first entry later than t ends the search.
    while (ctx->command_queue && ctx->command_queue->time <= t) {
        TQFilterCommand *c = ctx->command_queue;
        // Unhooked before it runs, so the queue no longer refers to this entry when it is freed
        // below.
        ctx->command_queue = c->next;
        // The reply to a queued command is dropped; only its return code is used.
        char res[256];
        int ret = tqfilter_process_command(ctx, c->command, c->arg, res, sizeof(res), c->flags);
        const bool answered = ret != TQERROR(ENOSYS);
        // A real failure is reported here for each filter. ENOSYS is left to the group, because
        // another filter may still take the command.
        if (ret < 0 && answered)
            tq_log(ctx, LOG_LEVEL_WARNING, "Queued command '%s' failed\n", c->command);
        if (c->group) {
            // Both marks must be set before command_free: if this is the last entry, the release
            // reads them and then frees the group.
            c->group->ran = true;
            c->group->answered = c->group->answered || answered;
        }
        command_free(ctx, c);
    }
}

static int queue_one(TQFilterContext *ctx, const char *cmd, const char *arg, int flags, double ts,
                     TQFilterCommandGroup *group)
{
    auto *c = static_cast<TQFilterCommand *>(tq_mallocz(sizeof(TQFilterCommand)));
    if (!c)
        return TQERROR(ENOMEM);
    c->time = ts;
    c->flags = flags;
    // Copies, because the command runs long after the caller's strings may be gone.
    c->command = tq_strdup(cmd);
    c->arg = tq_strdup(arg ? arg : "");
    if (!c->command || !c->arg) {
        // c->group is still null here, so this free neither lowers the group's count nor frees the
        // group, which the caller still uses.
        command_free(ctx, c);
        return TQERROR(ENOMEM);
    }
    c->group = group;
    group->pending++;
    // Kept in time order; equal times keep their arrival order.
    TQFilterCommand **p = &ctx->command_queue;
    // Passing over equal times gives arrival order: a new entry at 2 in a queue of 1, 2, 3 lands
    // after the old 2 and before 3.
    while (*p && (*p)->time <= ts)
        p = &(*p)->next;
    c->next = *p;
    *p = c;
    return 0;
}

int tqfilter_graph_queue_command(TQFilterGraph *graph, const char *target, const char *cmd, const char *arg,
                                 int flags, double ts)
{
    if (!graph || !target || !cmd)
        return TQERROR(EINVAL);
    // One group serves all entries made by this call, so that together they give at most one "no
    // filter took it" warning.
    auto *group = static_cast<TQFilterCommandGroup *>(tq_mallocz(sizeof(TQFilterCommandGroup)));
    if (!group)
        return TQERROR(ENOMEM);
    int ret = 0;
    for (unsigned i = 0; i < graph->nb_filters && ret >= 0; i++) {
        TQFilterContext *ctx = graph->filters[i];
        // Commands run when a frame reaches a filter's input: a source never meets its time.
        if (!target_matches(ctx, target) || !ctx->nb_inputs)
            continue;
        ret = queue_one(ctx, cmd, arg, flags, ts, group);
        // Stops at the first matching filter that has inputs, whether or not it turns out to know
        // the command.
        if (flags & TQFILTER_CMD_FLAG_ONE)
            break;
    }
    // With no entry holding the group, nothing else would free it. Otherwise it belongs to the
    // entries, including those queued before a failure, which stay queued. A target that matches
    // nothing is not an error.
    if (!group->pending)
        tq_free(group);
    return ret < 0 ? ret : 0;
}

// The sink furthest behind (smallest current time) that has not ended.
static TQFilterLink *oldest_sink_link(TQFilterGraph *graph)
{
    // A link without a timestamp counts as furthest behind, and the first such link is kept.
    // Otherwise times are compared across time bases: 90 at 1/30 is 3 s and 96000 at 1/48000 is 2
    // s, so the second wins. Ties keep the earlier filter.
    TQFilterLink *best = nullptr;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        TQFilterContext *f = graph->filters[i];
        // A sink here is a filter with no outputs and exactly one input, which must be linked and
        // not ended.
        if (f->nb_outputs || f->nb_inputs != 1 || !f->inputs[0] || f->inputs[0]->eof)
            continue;
        TQFilterLink *l = f->inputs[0];
        if (!best)
            best = l;
        else if (l->current_pts == NO_TIMESTAMP)
            best = best->current_pts == NO_TIMESTAMP ? best : l;
        else if (best->current_pts != NO_TIMESTAMP &&
                 tq_compare_ts(l->current_pts, l->time_base, best->current_pts, best->time_base) < 0)
            best = l;
    }
    return best;
}

int tqfilter_graph_request_oldest(TQFilterGraph *graph)
{
    if (!graph)
        return TQERROR(EINVAL);
    for (;;) {
        TQFilterLink *l = oldest_sink_link(graph);
        if (!l)
            return ERRTAG_EOF;
        int ret = tqfi_request_frame(l);
        // Success and real errors both go straight back to the caller. Going round again relies on
        // the ended link's eof being set, so that oldest_sink_link passes over it; once no sink is
        // left, the result is ERRTAG_EOF.
        if (ret != ERRTAG_EOF)
            return ret;
        // That sink ended; another one may still run.
    }
}

unsigned tqfilter_version(void) { return TQ_VERSION_INT(TQFILTER_VERSION_MAJOR, TQFILTER_VERSION_MINOR, TQFILTER_VERSION_MICRO); }
const char *tqfilter_configuration(void) { return tqutil_configuration(); }
