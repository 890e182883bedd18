// Taking frames out of a graph through "buffersink" (video) and "abuffersink" (audio).
// Sinks accept every format unless their array options ("pixel_formats", "colorspaces",
// "colorranges", "alphamodes"; "sample_formats", "samplerates", "channel_layouts") narrow it.
#pragma once

#include "tqfilter/tqfilter.h"

// Only take what is already buffered: never ask the graph for more.
#define TQ_BUFFERSINK_FLAG_PEEK       1
#define TQ_BUFFERSINK_FLAG_NO_REQUEST 2

// Moves the next frame into frame (which must be clean). 0, EAGAIN, ERRTAG_EOF or an error.
int tq_buffersink_get_frame_flags(TQFilterContext *ctx, TQFrame *frame, int flags);
int tq_buffersink_get_frame(TQFilterContext *ctx, TQFrame *frame);
// Makes every later audio frame hold frame_size samples (the last one may be shorter).
void tq_buffersink_set_frame_size(TQFilterContext *ctx, unsigned frame_size);

// Properties of the sink's input, valid after tqfilter_graph_config.
TQMediaType tq_buffersink_get_type(const TQFilterContext *ctx);
TQRational tq_buffersink_get_time_base(const TQFilterContext *ctx);
int tq_buffersink_get_format(const TQFilterContext *ctx);
TQRational tq_buffersink_get_frame_rate(const TQFilterContext *ctx);
int tq_buffersink_get_w(const TQFilterContext *ctx);
int tq_buffersink_get_h(const TQFilterContext *ctx);
TQRational tq_buffersink_get_sample_aspect_ratio(const TQFilterContext *ctx);
TQColorSpace tq_buffersink_get_colorspace(const TQFilterContext *ctx);
TQColorRange tq_buffersink_get_color_range(const TQFilterContext *ctx);
TQAlphaMode tq_buffersink_get_alpha_mode(const TQFilterContext *ctx);
int tq_buffersink_get_channels(const TQFilterContext *ctx);
// Copies the layout into *ch_layout (which must hold no map). 0 or ENOMEM.
int tq_buffersink_get_ch_layout(const TQFilterContext *ctx, TQChannelLayout *ch_layout);
int tq_buffersink_get_sample_rate(const TQFilterContext *ctx);
// The side data of the sink's input link.
const TQFrameSideData *const *tq_buffersink_get_side_data(const TQFilterContext *ctx, int *nb_side_data);
