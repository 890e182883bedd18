// -force_key_frames: an expression, the source's key frames, scene-change metadata, or a
// list of times (with "chapters" standing for every chapter start of the output).
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/parseutils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Turns the -force_key_frames text of each encoded video stream into one of three things: a parsed
// expression, a mode, or a sorted list of times in microseconds. force_keyframes_parse walks the
// output's streams and hands each text to keyframe_forcing_parse, which tests the fixed forms
// first and reads what remains as a comma-separated list. The list is built in a private array and
// reaches the stream's KeyframeForcing only when all its items parsed. Chapter items read the
// chapters of the muxer context, so those must be in place before the call.
int int64_ascending(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    // Compares instead of subtracting: the difference of two 64-bit times may not fit the int that
    // qsort expects and could reverse the order.
    return x < y ? -1 : x > y ? 1 : 0;
}

namespace {

const char *const keyframe_var_names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
static_assert(sizeof(keyframe_var_names) / sizeof(*keyframe_var_names) == KF_VAR_NB + 1);

// One list item into times[*n]: a duration, or "chapters[offset]" giving one time per
// chapter. 0 or an error after its message.
int keyframe_item_parse(void *logctx, const char *item, const TQFormatContext *oc, int64_t **times, int *n,
                        int *capacity)
{
    if (strncmp(item, "chapters", 8)) {
        if (tq_parse_time(&(*times)[*n], item, 1) < 0) {
            tq_log(logctx, LOG_LEVEL_ERROR, "Invalid keyframe time: %s\n", item);
            return TQERROR(EINVAL);
        }
        (*n)++;
        return 0;
    }
    // With "chapters-0.1" the offset is -100000, so a chapter starting at 10 s gives 9900000. A
    // bare "chapters" keeps 0.
    int64_t offset = 0;
    if (item[8] && tq_parse_time(&offset, item + 8, 1) < 0) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Invalid chapter time offset: %s\n", item + 8);
        return TQERROR(EINVAL);
    }
    if (!oc->nb_chapters)
        return 0;
    // The item's own slot is already counted.
    if ((int64_t)*capacity + oc->nb_chapters - 1 > INT_MAX)
        return TQERROR(ERANGE);
    // For "0,chapters,5" and four chapters the capacity goes from 3 to 6: two plain times and four
    // chapter starts.
    int new_capacity = *capacity + (int)oc->nb_chapters - 1;
    int ret = tq_realloc_array(times, (size_t)new_capacity, sizeof(**times));
    if (ret < 0)
        return ret;
    *capacity = new_capacity;
    for (unsigned c = 0; c < oc->nb_chapters; c++) {
        const TQChapter *ch = oc->chapters[c];
        (*times)[(*n)++] = tq_rescale_q(ch->start, ch->time_base, TQ_TIME_BASE_Q) + offset;
    }
    return 0;
}

int keyframe_list_parse(void *logctx, KeyframeForcing *kf, const char *text, const TQFormatContext *oc)
{
    int capacity = 1;
    // Counts one slot per item, an upper limit, since strtok_r skips empty items: "1,,2" reserves
    // 3 slots and fills 2.
    for (const char *p = text; *p; p++)
        capacity += *p == ',';
    int64_t *times = (int64_t *)tq_malloc_array((size_t)capacity, sizeof(*times));
    char *copy = tq_strdup(text);
    int n = 0, ret = 0;
    if (!times || !copy)
        ret = TQERROR(ENOMEM);
    // If either allocation failed the loop body never runs: a missing copy gives no item, and a
    // missing array has already made ret negative.
    for (char *save = nullptr, *item = copy ? strtok_r(copy, ",", &save) : nullptr; item && ret >= 0;
         item = strtok_r(nullptr, ",", &save))
        ret = keyframe_item_parse(logctx, item, oc, &times, &n, &capacity);
    tq_free(copy);
    if (ret < 0) {
        tq_free(times);
        return ret;
    }
    // Items may be given in any order, and chapter times can fall between them. Duplicates stay in
    // the list.
    qsort(times, (size_t)n, sizeof(*times), int64_ascending);
    tq_freep(&kf->times);
    kf->times = times;
    kf->nb_times = n;
    return 0;
}

}  // namespace

int keyframe_forcing_parse(void *logctx, KeyframeForcing *kf, const char *text, const TQFormatContext *oc)
{
    if (!strncmp(text, "expr:", 5)) {
        const char *expr = text + 5;
        int ret = tq_expr_parse(&kf->expression, expr, keyframe_var_names, nullptr, nullptr, nullptr, nullptr, 0,
                                logctx);
        if (ret < 0) {
            tq_log(logctx, LOG_LEVEL_ERROR, "Invalid force_key_frames expression '%s'\n", expr);
            return ret;
        }
        kf->expression_values[KF_VAR_N] = 0;
        kf->expression_values[KF_VAR_N_FORCED] = 0;
        // No key frame has been forced yet. NAN lets an expression test isnan(prev_forced_t),
        // where 0 would look like a frame forced at time zero.
        kf->expression_values[KF_VAR_PREV_FORCED_N] = NAN;
        kf->expression_values[KF_VAR_PREV_FORCED_T] = NAN;
        return 0;
    }
    if (!strcmp(text, "source")) {
        kf->mode = KF_FORCE_SOURCE;
        return 0;
    }
    if (!strcmp(text, "scd_metadata")) {
        kf->mode = KF_FORCE_SCD_METADATA;
        return 0;
    }
    // The keywords must match whole, so "source,5" ends up here and fails on the item "source".
    return keyframe_list_parse(logctx, kf, text, oc);
}

int force_keyframes_parse(OutputFile *of, const FileOptions *o)
{
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (!ost->enc || ost->type != TQMEDIA_TYPE_VIDEO)
            continue;
        const char *text = nullptr;
        stream_option_get_string(ost, &o->force_key_frames, of->muxer_context, ost->st, &text);
        if (!text)
            continue;
        int ret = keyframe_forcing_parse(ost, &ost->keyframes, text, of->muxer_context);
        if (ret < 0)
            return ret;
    }
    return 0;
}
