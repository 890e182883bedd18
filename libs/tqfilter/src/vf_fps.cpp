// "fps": constant frame rate by duplicating or dropping frames.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>

#include "internal.h"
#include "tqutil/checked_math.h"
#include "tqutil/mathematics.h"

struct FPSContext {
    const TQClass *cls;
    TQRational framerate;
    double start_time;
    int rounding;
    int eof_action;
    TQFrame *pending;     // the frame for slot next_pts
    int64_t next_pts;     // next output slot, in the output time base
    int64_t dup, drop;
    int emitted;          // some frame has gone out
};

enum { EOF_ACTION_ROUND, EOF_ACTION_PASS };

#define OFFSET(x) offsetof(FPSContext, x)
static const TQOption fps_options[] = {
    {"fps", "A string describing desired output framerate", OFFSET(framerate), TQ_OPT_TYPE_VIDEO_RATE,
     {.str = "25"}, 0, INT_MAX, FLAGS_V, nullptr},
    {"start_time", "Assume the first PTS should be this value.", OFFSET(start_time), TQ_OPT_TYPE_DOUBLE,
     {.dbl = DBL_MAX}, -DBL_MAX, DBL_MAX, FLAGS_V, nullptr},
    {"round", "set rounding method for timestamps", OFFSET(rounding), TQ_OPT_TYPE_INT, {.i64 = TQ_ROUND_NEAR_INF},
     0, 5, FLAGS_V, "round"},
    {"zero", "round towards 0", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_ROUND_ZERO}, 0, 0, FLAGS_V, "round"},
    {"inf", "round away from 0", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_ROUND_INF}, 0, 0, FLAGS_V, "round"},
    {"down", "round towards -infty", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_ROUND_DOWN}, 0, 0, FLAGS_V, "round"},
    {"up", "round towards +infty", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_ROUND_UP}, 0, 0, FLAGS_V, "round"},
    {"near", "round to nearest", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_ROUND_NEAR_INF}, 0, 0, FLAGS_V, "round"},
    {"eof_action", "action performed for last frame", OFFSET(eof_action), TQ_OPT_TYPE_INT,
     {.i64 = EOF_ACTION_ROUND}, 0, 1, FLAGS_V, "eof_action"},
    {"round", "round similar to other frames", 0, TQ_OPT_TYPE_CONST, {.i64 = EOF_ACTION_ROUND}, 0, 0, FLAGS_V,
     "eof_action"},
    {"pass", "pass through last frame", 0, TQ_OPT_TYPE_CONST, {.i64 = EOF_ACTION_PASS}, 0, 0, FLAGS_V, "eof_action"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(fps);

static int fps_init(TQFilterContext *ctx)
{
    auto *s = static_cast<FPSContext *>(ctx->priv);
    if (s->framerate.num <= 0 || s->framerate.den <= 0)
        return TQERROR(EINVAL);
    s->next_pts = NO_TIMESTAMP;
    return 0;
}

static void fps_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<FPSContext *>(ctx->priv);
    tq_frame_free(&s->pending);
    tq_log(ctx, LOG_LEVEL_VERBOSE, "%lld frames duplicated, %lld dropped.\n", (long long)s->dup, (long long)s->drop);
}

static int fps_config_output(TQFilterLink *outlink)
{
    auto *s = static_cast<FPSContext *>(outlink->src->priv);
    outlink->time_base = tq_inv_q(s->framerate);
    outlink->frame_rate = s->framerate;
    return 0;
}

// Sends a copy of the pending frame at slot next_pts.
static int emit_pending(TQFilterContext *ctx)
{
    auto *s = static_cast<FPSContext *>(ctx->priv);
    TQFrame *f = tq_frame_clone(s->pending);
    if (!f)
        return TQERROR(ENOMEM);
    f->pts = s->next_pts++;
    f->duration = 1;
    s->emitted = 1;
    return tqfi_filter_frame(ctx->outputs[0], f);
}

// Slots one frame may fill. A jump in the timestamps or an absurd duration would
// otherwise repeat one picture without end, all in one call (about 11 hours at 25 fps).
constexpr int64_t FPS_MAX_REPEATS = 1 << 20;

// Sends the pending frame for every slot before `slot` (counting the repeats), then lets it go;
// a frame that got no slot is a drop.
static int emit_pending_until(TQFilterContext *ctx, int64_t slot)
{
    auto *s = static_cast<FPSContext *>(ctx->priv);
    int64_t gap;
    if (!tq_checked_sub(slot, s->next_pts, &gap) || gap > FPS_MAX_REPEATS) {
        tq_log(ctx, LOG_LEVEL_ERROR, "A frame would have to be repeated over more than %lld output frames\n",
               (long long)FPS_MAX_REPEATS);
        tq_frame_free(&s->pending);
        return TQERROR(ERANGE);
    }
    int ret = 0, sent = 0;
    while (s->next_pts < slot && ret >= 0) {
        ret = emit_pending(ctx);
        if (sent++)
            s->dup++;
    }
    tq_frame_free(&s->pending);
    if (!sent)
        s->drop++;
    return ret;
}

static int fps_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<FPSContext *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    if (frame->pts == NO_TIMESTAMP) {
        tq_frame_free(&frame);
        s->drop++;
        return 0;
    }
    int64_t p = tq_rescale_q_rnd(frame->pts, inlink->time_base, outlink->time_base, (TQRounding)s->rounding);
    if (s->next_pts == NO_TIMESTAMP)
        s->next_pts = s->start_time == DBL_MAX  // not given: the first frame's time
                          ? p
                          : (int64_t)llrint(s->start_time / tq_q2d(outlink->time_base));
    int ret = s->pending ? emit_pending_until(ctx, p) : 0;
    s->pending = frame;
    return ret;
}

// The last frame fills the slots up to the end of the input, rounded like every other
// frame ("round"), or is sent once whatever its slot ("pass"). An input whose only
// frame rounds to no slot still gives that frame once rather than an empty output.
static int fps_on_eof(TQFilterLink *inlink, int64_t pts)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<FPSContext *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    int ret = 0;
    if (s->pending) {
        int64_t end_slot = pts == NO_TIMESTAMP
                               ? tq_sat_add<int64_t>(s->next_pts, 1)
                               : tq_rescale_q_rnd(pts, inlink->time_base, outlink->time_base, (TQRounding)s->rounding);
        if (s->eof_action == EOF_ACTION_PASS || !s->emitted)
            end_slot = std::max(end_slot, tq_sat_add<int64_t>(s->next_pts, 1));
        ret = emit_pending_until(ctx, end_slot);
    }
    int64_t end = s->next_pts == NO_TIMESTAMP ? pts : s->next_pts;
    if (ret >= 0)
        ret = tqfi_link_set_eof(outlink, end);
    return ret;
}

static const TQFilterPad fps_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, fps_filter_frame, nullptr, nullptr}};
static const TQFilterPad fps_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, fps_config_output}};

const TQFilter tq_vf_fps = {
    "fps", "Force constant framerate.", fps_inputs, fps_outputs, 1, 1, &fps_class, TQFILTER_FLAG_METADATA_ONLY,
    sizeof(FPSContext), fps_init, fps_uninit, nullptr, fps_on_eof, nullptr,
};
