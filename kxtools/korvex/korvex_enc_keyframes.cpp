// Forced key frames (-force_key_frames): listed times, an expression, scene-change marks
// or the source's own key frames.
#include "korvex/korvex_enc_internal.h"
#include "korvex/korvex_mux.h"
#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/eval.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"

namespace {

// The metadata key a scene-change detecting filter sets on the frames it marks.
constexpr const char *SCENE_CHANGE_KEY = "ltqfi.scd.time";

bool expression_forces(OutputStream *ost, KeyframeForcing *kf, double t)
{
    double *v = kf->expression_values;
    v[KF_VAR_T] = t;
    double res = tq_expr_eval(kf->expression, v, nullptr);
    tq_log(ost, LOG_LEVEL_TRACE, "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f\n",
           v[KF_VAR_N], v[KF_VAR_N_FORCED], v[KF_VAR_PREV_FORCED_N], v[KF_VAR_T], v[KF_VAR_PREV_FORCED_T], res);
    v[KF_VAR_N] += 1;
    if (!res)
        return false;
    v[KF_VAR_N_FORCED] += 1;
    v[KF_VAR_PREV_FORCED_N] = v[KF_VAR_N] - 1;
    v[KF_VAR_PREV_FORCED_T] = t;
    return true;
}

} // namespace

int encoder_keyframe_forced(OutputStream *ost, const TQFrame *frame)
{
    KeyframeForcing *kf = &ost->keyframes;
    if (kf->reference_pts == NO_TIMESTAMP)
        kf->reference_pts = frame->pts;
    // In floating point: a frame without timestamp must not overflow the difference.
    double t = ((double)frame->pts - (double)kf->reference_pts) * tq_q2d(frame->time_base);
    bool forced = false;
    if (kf->next_time_index < kf->nb_times &&
        tq_compare_ts(frame->pts, frame->time_base, kf->times[kf->next_time_index], TQ_TIME_BASE_Q) >= 0) {
        kf->next_time_index++;
        forced = true;
    } else if (kf->expression) {
        forced = expression_forces(ost, kf, t);
    } else if (kf->mode == KF_FORCE_SCD_METADATA) {
        forced = tq_dict_get(frame->metadata, SCENE_CHANGE_KEY, nullptr, 0) != nullptr;
    } else if (kf->mode == KF_FORCE_SOURCE) {
        forced = (frame->flags & TQ_FRAME_FLAG_KEY) != 0;
    }
    if (forced)
        tq_log(ost, LOG_LEVEL_DEBUG, "Forced keyframe at time %f\n", t);
    return forced;
}
