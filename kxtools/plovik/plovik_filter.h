// The player's audio and video filter graphs.
#pragma once

#include <string>

#include "plovik/plovik_state.h"

// Builds is->audio_graph from audio_filter_params to an s16 sink (with force_output also
// the layout and rate of audio_target_params). 0 or an error; the graph is freed on failure.
int build_audio_filters(VideoState *is, const char *chain, int force_output);
// Builds graph for pictures like frame. 0 or an error (the caller frees the graph).
int build_video_filters(TQFilterGraph *graph, VideoState *is, const char *chain, const TQFrame *frame);
// Joins source to sink directly or through the chain, moves the chain's filters to the
// front of the graph and configures it.
int link_filter_chain(TQFilterGraph *graph, const char *chain, TQFilterContext *source, TQFilterContext *sink);
// "key=value:key=value" of every entry of opts; "tqs_flags" is written as "flags" when
// rename_scaler_flags is set.
std::string filter_option_text(const TQDictionary *opts, bool rename_scaler_flags);

// One upright-turning filter in front of the sink, from a display matrix.
struct RotationFilter {
    const char *name;
    std::string args;
};
// The filters auto-rotation inserts for a matrix (null: none), in the order they run
// from the sink backwards (the first one is linked straight to the sink).
int rotation_filters(const int32_t *matrix, RotationFilter out[2]);
