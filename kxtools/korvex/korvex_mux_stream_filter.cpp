// How an encoded video or audio stream is fed: what its encoder asks of the filter graph
// output (formats, sizes, rates, trims) and which graph that is, its own simple graph or
// an output of a complex one.
#include "korvex/korvex_mux_enc.h"

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_opt.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

#include <cstdio>

namespace {

// Fetches one capability list of the encoder. T must match the element type the library uses for
// kind, since the pointer is cast without a check. The list belongs to the library and is not
// freed here; a null list states no restriction. Non-negative results are folded into 0.
template <typename T>
int supported(const TQCodecContext *ctx, TQCodecConfig kind, const T **list)
{
    const void *cfg = nullptr;
    int ret = tqcodec_get_supported_config(ctx, ctx->codec, kind, 0, &cfg, nullptr);
    *list = (const T *)cfg;
    return ret < 0 ? ret : 0;
}

// A skipped list stays null from the caller's zeroed options: the pixel formats when the format is
// to be kept, the frame rates when ost->force_fps is set. That field is filled in by
// output_stream_setup_video, which therefore has to run first.
int fill_video_lists(const OutputStream *ost, const TQCodecContext *ctx, int keep_pix_fmt, OutputFilterOptions *opts)
{
    int ret = 0;
    if (!keep_pix_fmt && (ret = supported(ctx, TQ_CODEC_CONFIG_PIX_FORMAT, &opts->formats)) < 0)
        return ret;
    if (!ost->force_fps && (ret = supported(ctx, TQ_CODEC_CONFIG_FRAME_RATE, &opts->frame_rates)) < 0)
        return ret;
    if ((ret = supported(ctx, TQ_CODEC_CONFIG_COLOR_SPACE, &opts->color_spaces)) < 0 ||
        (ret = supported(ctx, TQ_CODEC_CONFIG_COLOR_RANGE, &opts->color_ranges)) < 0)
        return ret;
    return supported(ctx, TQ_CODEC_CONFIG_ALPHA_MODE, &opts->alpha_modes);
}

// Sample formats go into the same opts->formats field that holds pixel formats for video; the
// stream's type decides how it is to be read.
int fill_audio_lists(const TQCodecContext *ctx, OutputFilterOptions *opts)
{
    int ret;
    if ((ret = supported(ctx, TQ_CODEC_CONFIG_SAMPLE_FORMAT, &opts->formats)) < 0 ||
        (ret = supported(ctx, TQ_CODEC_CONFIG_SAMPLE_RATE, &opts->sample_rates)) < 0)
        return ret;
    return supported(ctx, TQ_CODEC_CONFIG_CHANNEL_LAYOUT, &opts->ch_layouts);
}

unsigned filter_flags(const TQCodecContext *ctx, int keep_pix_fmt, int autoscale)
{
    unsigned flags = 0;
    if (keep_pix_fmt)
        flags |= OFILTER_FLAG_DISABLE_CONVERT;
    if (tq_get_exact_bits_per_sample(ctx->codec_id) == 24)
        flags |= OFILTER_FLAG_AUDIO_24BIT;
    if (autoscale)
        flags |= OFILTER_FLAG_AUTOSCALE;
    return flags;
}

}  // namespace

void output_stream_log_source(OutputStream *ost, const OutputFilter *ofilter)
{
    const char *type = tq_get_media_type_string((TQMediaType)ost->type);
    if (ost->ist)
        tq_log(ost, LOG_LEVEL_VERBOSE, "Created %s stream from input stream %d:%d\n", type, ost->ist->file->index,
               ost->ist->index);
    else if (ofilter)
        tq_log(ost, LOG_LEVEL_VERBOSE, "Created %s stream from complex filtergraph %d:[%s]\n", type,
               ofilter->graph->index, ofilter->name ? ofilter->name : "");
    else
        tq_log(ost, LOG_LEVEL_VERBOSE, "Created %s stream from attached file\n", type);
}

// Gathers what the encoder wants and gives it to a graph: a new simple one if the stream has an
// input stream, otherwise the complex graph's output in ofilter. Sizes, formats and rates are
// copied from the encoder context and ost, so the encoder options and the settings by type must be
// complete before the call.
int output_stream_bind_filter(OutputFile *of, OutputStream *ost, OutputFilter *ofilter, const FileOptions *o,
                              TQRational enc_time_base, int fps_mode, int keep_pix_fmt, int autoscale,
                              int threads_given, const ViewSelector *view)
{
    TQCodecContext *ctx = ost->enc->enc_ctx;
    char name[32];
    snprintf(name, sizeof(name), "#%d:%d", of->index, ost->index);

    OutputFilterOptions opts{};
    // opts borrows this local buffer, so the pointer is good only until this function returns.
    opts.name = name;
    opts.enc = ctx->codec;
    opts.trim_start_us = of->start_time;
    opts.trim_duration_us = of->recording_time;
    // The trim point may be NO_TIMESTAMP, but the offset has to be a usable number: a start of
    // 5000000 puts 5000000 in both fields, no start gives an offset of 0.
    opts.ts_offset = of->start_time == NO_TIMESTAMP ? 0 : of->start_time;
    opts.output_tb = enc_time_base;
    opts.scale_opts = o->group ? o->group->scale_opts : nullptr;
    opts.resample_opts = o->group ? o->group->resample_opts : nullptr;
    // -1 marks that no thread count was requested, which keeps it apart from an explicit 0. The
    // number is read back from the context because its dictionary entry was consumed when the
    // options were applied.
    opts.nb_threads = -1;
    int64_t threads = 0;
    if (threads_given && tq_opt_get_int(ctx, "threads", 0, &threads) >= 0)
        opts.nb_threads = (int)threads;
    opts.flags = filter_flags(ctx, keep_pix_fmt, autoscale);
    opts.format = ost->type == TQMEDIA_TYPE_VIDEO ? ctx->pix_fmt : ctx->sample_fmt;
    opts.width = ctx->width;
    opts.height = ctx->height;
    opts.color_space = ctx->colorspace;
    opts.color_range = ctx->color_range;
    opts.alpha_mode = ctx->alpha_mode;
    opts.sample_rate = ctx->sample_rate;
    opts.ch_layout = ctx->ch_layout;
    opts.fps_mode = fps_mode;
    opts.frame_rate = ost->frame_rate;
    opts.max_frame_rate = ost->max_frame_rate;
    if (view)
        opts.vs = *view;
    int ret = ost->type == TQMEDIA_TYPE_VIDEO ? fill_video_lists(ost, ctx, keep_pix_fmt, &opts)
                                              : fill_audio_lists(ctx, &opts);
    if (ret < 0)
        return ret;

    const char *filter = nullptr;
    stream_option_get_string(ost, &o->filter, of->muxer_context, ost->st, &filter);
    unsigned enc_idx = (unsigned)ost->scheduler_encoder_index;
    if (ost->ist) {
        // "null" and "anull" are the pass-through filters for video and audio, so an unfiltered
        // stream still gets a graph. The description is a heap copy passed by address, and this
        // function does not free it afterwards.
        char *desc = tq_strdup(filter ? filter : ost->type == TQMEDIA_TYPE_VIDEO ? "null" : "anull");
        if (!desc)
            return TQERROR(ENOMEM);
        if ((ret = single_stream_graph_create(&ost->simple_filtergraph, ost->ist, &desc, of->scheduler, enc_idx,
                                              &opts)) < 0)
            return ret;
        ost->output_filter = ost->simple_filtergraph->outputs[0];
        return 0;
    }
    if (filter) {
        tq_log(ost, LOG_LEVEL_ERROR,
               "Filtergraph '%s' was specified for a stream fed from a complex filtergraph. Simple and complex "
               "filtering cannot be used together for the same stream.\n",
               filter);
        return TQERROR(EINVAL);
    }
    ost->output_filter = ofilter;
    return output_filter_bind_encoder(ofilter, enc_idx, &opts);
}
