// Building the library graph of one configuration: the user's description between one
// source per input (cropping, rotation, trimming) and one sink per output (cropping,
// rotation, scaling, format constraints, padding, trimming).
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_internal.h"
#include "korvex/korvex_hwdev.h"

#include "tqfilter/buffersink.h"
#include "tqfilter/buffersrc.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/bprint.h"
#include "tqutil/dict.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/side_data.h"

// Grows a filter graph from the open ends of the parsed description: filters are spliced in
// between each source and its input pad, and between each output pad and its sink. The helpers
// share a cursor, *last and *pad, naming the output pad still to be connected; a helper that adds
// a filter moves the cursor onto it, so call order is processing order. filtergraph_setup drives
// the whole: options, parsing, pads, library configuration, then reading back the sink parameters
// and replaying queued frames and ends. The filter pointers kept in inputs and outputs belong to
// the graph and are cleared before it is freed.
int filtergraph_append_filter(TQFilterContext **last, int *pad, const char *name, const char *args)
{
    const TQFilter *filter = tqfilter_get_by_name(name);
    if (!filter)
        return ERRTAG_BUG;
    TQFilterContext *ctx = nullptr;
    int ret = tqfilter_graph_create_filter(&ctx, filter, name, args, nullptr, (*last)->graph);
    if (ret < 0)
        return ret;
    if ((ret = tqfilter_link(*last, (unsigned)*pad, ctx, 0)) < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

// Limits the stream at the cursor to a start and a length in microseconds. NO_TIMESTAMP means no
// start and INT64_MAX no length limit; when both hold, nothing is inserted and the cursor stays
// where it was.
int filtergraph_append_trim(FilterGraph *fg, int64_t start_us, int64_t duration_us, TQFilterContext **last,
                            int *pad, const char *instance_name)
{
    if (duration_us == INT64_MAX && start_us == NO_TIMESTAMP)
        return 0;
    // The media type of the pad at the cursor picks the filter, so video and audio callers can
    // share this function.
    const int type = tqfilter_pad_get_type((*last)->output_pads, *pad);
    const char *name = type == TQMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const TQFilter *trim = tqfilter_get_by_name(name);
    if (!trim) {
        tq_log(fg, LOG_LEVEL_ERROR, "%s filter not present, cannot limit recording time.\n", name);
        return ERRTAG_FILTER_NOT_FOUND;
    }
    // Allocated without initialising, unlike in filtergraph_append_filter, because the options
    // below have to be in place before tqfilter_init_str runs.
    TQFilterContext *ctx = tqfilter_graph_alloc_filter((*last)->graph, trim, instance_name);
    if (!ctx)
        return TQERROR(ENOMEM);
    int ret = 0;
    // Each bound is set only when it was given. A failure on the duration skips the start, so ret
    // keeps the first error.
    if (duration_us != INT64_MAX)
        ret = tq_opt_set_int(ctx, "durationi", duration_us, TQ_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start_us != NO_TIMESTAMP)
        ret = tq_opt_set_int(ctx, "starti", start_us, TQ_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Error configuring the %s filter\n", name);
        return ret;
    }
    if ((ret = tqfilter_init_str(ctx, nullptr)) < 0)
        return ret;
    if ((ret = tqfilter_link(*last, (unsigned)*pad, ctx, 0)) < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

// Undoes the orientation a display matrix asks for.
static int append_rotation(TQFilterContext **last, int *pad, const int32_t m[9])
{
    // Already folded so that a matrix a hair short of a full turn counts as upright.
    const double theta = display_rotation_angle(m);
    int ret = 0;
    // Angles within one degree of a quarter turn use transpose, which moves pixels without
    // resampling: 89.4 lands here, 88.5 goes to the rotate filter below. The sign of m[3] tells a
    // plain quarter turn from a mirrored one, which needs the variant with a flip.
    if (fabs(theta - 90) < 1.0) {
        ret = filtergraph_append_filter(last, pad, "transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (fabs(theta - 180) < 1.0) {
        // Near a half turn m[0] and m[4] act as the horizontal and vertical scale, and each
        // negative one is undone by its own flip. Both together make a true 180-degree turn; one
        // alone is a mirror image.
        if (m[0] < 0)
            ret = filtergraph_append_filter(last, pad, "hflip", nullptr);
        if (ret >= 0 && m[4] < 0)
            ret = filtergraph_append_filter(last, pad, "vflip", nullptr);
    } else if (fabs(theta - 270) < 1.0) {
        ret = filtergraph_append_filter(last, pad, "transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (fabs(theta) > 1.0) {
        // Other angles are passed as an expression that the filter evaluates in radians: 45
        // degrees becomes "45.000000*PI/180".
        char rotate_buf[64];
        snprintf(rotate_buf, sizeof(rotate_buf), "%f*PI/180", theta);
        ret = filtergraph_append_filter(last, pad, "rotate", rotate_buf);
    } else if (fabs(theta) < 1.0) {
        // An upright angle can still hide a vertical mirror, which shows as a negative vertical
        // scale.
        if (m[4] < 0)
            ret = filtergraph_append_filter(last, pad, "vflip", nullptr);
    }
    return ret;
}

// The four values are margins to remove, not a target rectangle. Being written against iw and ih,
// they apply to whatever size arrives: left 10 and right 20 on a 640-wide picture give w =
// 640-10-20 = 610, starting at x=10.
static int append_crop(TQFilterContext **last, int *pad, unsigned top, unsigned bottom, unsigned left,
                       unsigned right)
{
    char args[128];
    snprintf(args, sizeof(args), "w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", left, right, top, bottom, left, top);
    return filtergraph_append_filter(last, pad, "crop", args);
}

// A format without a descriptor counts as a software format. Callers use this to leave hardware
// frames alone, since the software rotation and scaling filters cannot read them.
static bool is_hw_format(int format)
{
    const TQPixFmtDescriptor *desc = tq_pix_fmt_desc_get(format);
    return desc && (desc->flags & TQ_PIX_FMT_FLAG_HWACCEL);
}

// ---- inputs ----

static int configure_video_input(FilterGraph *fg, TQFilterGraph *graph, InputFilter *ifp, TQFilterInOut *in)
{
    // Restarts the canvas timing for the new source. With initialize set, the next heartbeat
    // paints a blank picture that starts at the heartbeat's own time, as there is no earlier
    // end_pts to continue from.
    if (ifp->type_src == TQMEDIA_TYPE_SUBTITLE) {
        ifp->sub2video.last_pts = ifp->sub2video.end_pts = NO_TIMESTAMP;
        ifp->sub2video.initialize = 1;
    }
    char name[255];
    snprintf(name, sizeof(name), "graph %d input from stream %s", fg->index, ifp->name);
    ifp->filter = tqfilter_graph_alloc_filter(graph, tqfilter_get_by_name("buffer"), name);
    if (!ifp->filter)
        return TQERROR(ENOMEM);

    // The source is described by a struct, which can carry a hardware frames context and side data
    // that an argument text cannot. It has to be applied before tqfilter_init_str.
    TQBufferSrcParameters *par = tq_buffersrc_parameters_alloc();
    if (!par)
        return TQERROR(ENOMEM);
    par->format = ifp->format;
    par->time_base = ifp->time_base;
    par->width = ifp->width;
    par->height = ifp->height;
    // An aspect ratio without a positive denominator is replaced by 0/1, the usual form of
    // "unknown".
    par->sample_aspect_ratio = ifp->sample_aspect_ratio.den > 0 ? ifp->sample_aspect_ratio : TQRational{0, 1};
    par->frame_rate = ifp->opts.framerate;
    par->color_space = ifp->color_space;
    par->color_range = ifp->color_range;
    par->alpha_mode = ifp->alpha_mode;
    par->hw_frames_ctx = ifp->hw_frames_ctx;
    par->side_data = ifp->side_data;
    par->nb_side_data = ifp->nb_side_data;
    int ret = tq_buffersrc_parameters_set(ifp->filter, par);
    tq_freep(&par);
    if (ret < 0 || (ret = tqfilter_init_str(ifp->filter, nullptr)) < 0)
        return ret;

    TQFilterContext *last = ifp->filter;
    int pad = 0;
    // Cropping precedes rotation, so the margins refer to the picture as it arrives. After a
    // quarter turn the left margin would be cut from a different edge.
    if (ifp->opts.flags & IFILTER_FLAG_CROP) {
        ret = append_crop(&last, &pad, ifp->opts.crop_top, ifp->opts.crop_bottom, ifp->opts.crop_left,
                          ifp->opts.crop_right);
        if (ret < 0)
            return ret;
    }
    if ((ifp->opts.flags & IFILTER_FLAG_AUTOROTATE) && !is_hw_format(ifp->format)) {
        if (ifp->displaymatrix_present && (ret = append_rotation(&last, &pad, ifp->displaymatrix)) < 0)
            return ret;
        // Tells replay_queues to strip the display matrix from queued frames. If it stayed on them
        // after the pixels were turned, a later reader could turn the picture a second time.
        ifp->displaymatrix_applied = 1;
    }
    snprintf(name, sizeof(name), "trim_in_%s", ifp->name);
    if ((ret = filtergraph_append_trim(fg, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name)) < 0)
        return ret;
    // The chain meets the description's open input pad only here, so cropping, rotation and
    // trimming all run ahead of the user's own filters.
    return tqfilter_link(last, (unsigned)pad, in->filter_ctx, (unsigned)in->pad_idx);
}

// Here the format travels as an argument text when the source is created; the parameter struct
// applied afterwards is filled with side data alone.
static int configure_audio_input(FilterGraph *fg, TQFilterGraph *graph, InputFilter *ifp, TQFilterInOut *in)
{
    TQBPrint args;
    tq_bprint_init(&args, 0, TQ_BPRINT_SIZE_AUTOMATIC);
    tq_bprintf(&args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", ifp->time_base.num, ifp->time_base.den,
               ifp->sample_rate, tq_get_sample_fmt_name(ifp->format));
    // A layout of unspecified order says how many channels there are but not which, so just the
    // count is passed: six such channels give ":channels=6".
    if (tq_channel_layout_check(&ifp->ch_layout) && ifp->ch_layout.order != TQ_CHANNEL_ORDER_UNSPEC) {
        char layout[256];
        tq_channel_layout_describe(&ifp->ch_layout, layout, sizeof(layout));
        tq_bprintf(&args, ":channel_layout=%s", layout);
    } else {
        tq_bprintf(&args, ":channels=%d", ifp->ch_layout.nb_channels);
    }
    char *text = nullptr;
    int ret = tq_bprint_finalize(&args, &text);
    if (ret < 0)
        return ret;
    char name[255];
    snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifp->name);
    ret = tqfilter_graph_create_filter(&ifp->filter, tqfilter_get_by_name("abuffer"), name, text, nullptr, graph);
    // Released before ret is looked at, so that a failed creation does not leak the text.
    tq_free(text);
    if (ret < 0)
        return ret;

    TQBufferSrcParameters *par = tq_buffersrc_parameters_alloc();
    if (!par)
        return TQERROR(ENOMEM);
    par->side_data = ifp->side_data;
    par->nb_side_data = ifp->nb_side_data;
    ret = tq_buffersrc_parameters_set(ifp->filter, par);
    tq_freep(&par);
    if (ret < 0)
        return ret;

    TQFilterContext *last = ifp->filter;
    int pad = 0;
    snprintf(name, sizeof(name), "trim for input stream %s", ifp->name);
    if ((ret = filtergraph_append_trim(fg, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name)) < 0)
        return ret;
    return tqfilter_link(last, (unsigned)pad, in->filter_ctx, (unsigned)in->pad_idx);
}

// ---- outputs ----

// Appends "key=value|value|...:" for a single value or an allowed list; nothing when
// neither exists. name_of turns a value into its text.
template <typename NameFn>
static void print_choice(TQBPrint *bp, const char *key, int value, int unset, const int *list, int end, NameFn name_of)
{
    // A chosen value takes precedence over the list. With key "pix_fmts", no value and a list of
    // yuv420p and nv12, the result is "pix_fmts=yuv420p|nv12:"; the closing colon separates it
    // from the next key.
    if (value == unset && !list)
        return;
    tq_bprintf(bp, "%s=", key);
    if (value != unset) {
        tq_bprintf(bp, "%s", name_of(value));
    } else {
        for (const int *p = list; *p != end; p++)
            tq_bprintf(bp, "%s%s", p == list ? "" : "|", name_of(*p));
    }
    tq_bprintf(bp, ":");
}

// A missing name is replaced by a fixed word because a null pointer must not reach a %s
// conversion. The four functions that follow do the same for their own kinds of value.
static const char *pix_fmt_text(int v)
{
    const char *s = tq_get_pix_fmt_name(v);
    return s ? s : "none";
}
static const char *sample_fmt_text(int v)
{
    const char *s = tq_get_sample_fmt_name(v);
    return s ? s : "none";
}
static const char *color_space_text(int v)
{
    const char *s = tq_color_space_name(v);
    return s ? s : "unknown";
}
static const char *color_range_text(int v)
{
    const char *s = tq_color_range_name(v);
    return s ? s : "unknown";
}
static const char *alpha_mode_text(int v)
{
    const char *s = tq_alpha_mode_name(v);
    return s ? s : "unknown";
}

// The format constraints of an output as filter arguments, or an empty text.
static int output_format_args(const OutputFilter *ofp, char **out)
{
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_AUTOMATIC);
    if (ofp->type == TQMEDIA_TYPE_VIDEO) {
        // The end marker has to match the list: formats end with -1, colour ranges and alpha modes
        // with 0. A wrong marker would let print_choice read past the end.
        print_choice(&bp, "pix_fmts", ofp->format, -1, ofp->formats, -1, pix_fmt_text);
        print_choice(&bp, "color_spaces", ofp->color_space, TQCOL_SPC_UNSPECIFIED, ofp->color_spaces,
                     TQCOL_SPC_UNSPECIFIED, color_space_text);
        print_choice(&bp, "color_ranges", ofp->color_range, TQCOL_RANGE_UNSPECIFIED, ofp->color_ranges, 0,
                     color_range_text);
        print_choice(&bp, "alpha_modes", ofp->alpha_mode, TQALPHA_MODE_UNSPECIFIED, ofp->alpha_modes, 0,
                     alpha_mode_text);
    } else {
        print_choice(&bp, "sample_fmts", ofp->format, -1, ofp->formats, -1, sample_fmt_text);
        // Rates are plain numbers, so they are written directly instead of through print_choice,
        // which expects names. Zero serves both as "no rate chosen" and as the end of the list.
        if (ofp->sample_rate || ofp->sample_rates) {
            tq_bprintf(&bp, "sample_rates=");
            if (ofp->sample_rate)
                tq_bprintf(&bp, "%d", ofp->sample_rate);
            else
                for (const int *p = ofp->sample_rates; *p; p++)
                    tq_bprintf(&bp, "%s%d", p == ofp->sample_rates ? "" : "|", *p);
            tq_bprintf(&bp, ":");
        }
        // A layout that fails the check means that none was chosen, and the allowed list is used
        // instead. That list ends at an entry with zero channels.
        if (tq_channel_layout_check(&ofp->ch_layout) || ofp->ch_layouts) {
            char layout[256];
            tq_bprintf(&bp, "channel_layouts=");
            if (tq_channel_layout_check(&ofp->ch_layout)) {
                tq_channel_layout_describe(&ofp->ch_layout, layout, sizeof(layout));
                tq_bprintf(&bp, "%s", layout);
            } else {
                for (const TQChannelLayout *l = ofp->ch_layouts; l->nb_channels; l++) {
                    tq_channel_layout_describe(l, layout, sizeof(layout));
                    tq_bprintf(&bp, "%s%s", l == ofp->ch_layouts ? "" : "|", layout);
                }
            }
            tq_bprintf(&bp, ":");
        }
    }
    // An incomplete buffer holds a text cut short by a failed allocation. It is discarded, since a
    // shortened list would be a different constraint.
    if (!tq_bprint_is_complete(&bp)) {
        tq_bprint_finalize(&bp, nullptr);
        return TQERROR(ENOMEM);
    }
    return tq_bprint_finalize(&bp, out);
}

static int append_output_format(TQFilterContext **last, int *pad, const OutputFilter *ofp, const char *filter,
                                const char *instance)
{
    char *args = nullptr;
    int ret = output_format_args(ofp, &args);
    if (ret < 0)
        return ret;
    // An empty text means nothing to constrain: no filter is added and the cursor stays, so the
    // preceding filter feeds the next step directly.
    if (*args) {
        TQFilterContext *ctx = nullptr;
        ret = tqfilter_graph_create_filter(&ctx, tqfilter_get_by_name(filter), instance, args, nullptr,
                                           (*last)->graph);
        if (ret >= 0 && (ret = tqfilter_link(*last, (unsigned)*pad, ctx, 0)) >= 0) {
            *last = ctx;
            *pad = 0;
        }
    }
    tq_free(args);
    return ret;
}

static int configure_video_output(FilterGraph *fg, TQFilterGraph *graph, OutputFilter *ofp, TQFilterInOut *out)
{
    char name[255];
    snprintf(name, sizeof(name), "out_%s", ofp->output_name ? ofp->output_name : ofp->name);
    // The sink is created first but linked last. Filters are added from the description's open
    // output pad towards it, and the final link closes the chain.
    int ret = tqfilter_graph_create_filter(&ofp->filter, tqfilter_get_by_name("buffersink"), name, nullptr, nullptr,
                                           graph);
    if (ret < 0)
        return ret;
    TQFilterContext *last = out->filter_ctx;
    int pad = out->pad_idx;

    if (ofp->flags & OFILTER_FLAG_CROP) {
        ret = append_crop(&last, &pad, ofp->crop_top, ofp->crop_bottom, ofp->crop_left, ofp->crop_right);
        if (ret < 0)
            return ret;
    }
    if (ofp->flags & OFILTER_FLAG_AUTOROTATE) {
        if ((ret = append_rotation(&last, &pad, ofp->displaymatrix)) < 0)
            return ret;
        // The orientation is now in the pixels, so the matrix must leave the side data or a player
        // would turn the picture again. The copy in ofp->displaymatrix stays, which lets a later
        // configuration insert the same rotation.
        tq_frame_side_data_remove(&ofp->side_data, &ofp->nb_side_data, TQ_FRAME_DATA_DISPLAYMATRIX);
    }
    // Scaling follows rotation, so width and height describe the picture after turning. One of the
    // two is enough: width 1280 alone gives "1280:0", where the scale filter reads 0 as the
    // input's size. Hardware formats skip this software scaler.
    if ((ofp->flags & OFILTER_FLAG_AUTOSCALE) && (ofp->width || ofp->height) &&
        (ofp->format < 0 || !is_hw_format(ofp->format))) {
        char args[255];
        snprintf(args, sizeof(args), "%d:%d", ofp->width, ofp->height);
        const TQDictionaryEntry *e = nullptr;
        // Options are appended behind the size as ":key=value", so 640 by 360 with flags=bicubic
        // becomes "640:360:flags=bicubic".
        while ((e = tq_dict_iterate(ofp->scale_opts, e))) {
            size_t len = strlen(args);
            snprintf(args + len, sizeof(args) - len, ":%s=%s", e->key, e->value);
        }
        snprintf(name, sizeof(name), "scaler_out_%s", ofp->output_name ? ofp->output_name : ofp->name);
        TQFilterContext *scale = nullptr;
        if ((ret = tqfilter_graph_create_filter(&scale, tqfilter_get_by_name("scale"), name, args, nullptr, graph)) < 0 ||
            (ret = tqfilter_link(last, (unsigned)pad, scale, 0)) < 0)
            return ret;
        last = scale;
        pad = 0;
    }
    // Placed after the scaler so that the constraint binds what leaves it on the way to the sink.
    if ((ret = append_output_format(&last, &pad, ofp, "format", "format")) < 0)
        return ret;
    snprintf(name, sizeof(name), "trim_out_%s", ofp->output_name ? ofp->output_name : ofp->name);
    if ((ret = filtergraph_append_trim(fg, ofp->trim_start_us, ofp->trim_duration_us, &last, &pad, name)) < 0)
        return ret;
    return tqfilter_link(last, (unsigned)pad, ofp->filter, 0);
}

static int configure_audio_output(FilterGraph *fg, TQFilterGraph *graph, OutputFilter *ofp, TQFilterInOut *out)
{
    const char *oname = ofp->output_name ? ofp->output_name : ofp->name;
    char name[255];
    snprintf(name, sizeof(name), "out_%s", oname);
    int ret = tqfilter_graph_create_filter(&ofp->filter, tqfilter_get_by_name("abuffersink"), name, nullptr, nullptr,
                                           graph);
    if (ret < 0)
        return ret;
    TQFilterContext *last = out->filter_ctx;
    int pad = out->pad_idx;

    snprintf(name, sizeof(name), "format_out_%s", oname);
    if ((ret = append_output_format(&last, &pad, ofp, "aformat", name)) < 0)
        return ret;
    if (ofp->apad) {
        tq_log(fg, LOG_LEVEL_INFO, "-apad is forwarded to ltqfi similarly to -af apad=%s.\n", ofp->apad);
        if ((ret = filtergraph_append_filter(&last, &pad, "apad", ofp->apad)) < 0)
            return ret;
    }
    snprintf(name, sizeof(name), "trim for output %s", oname);
    // The trim has to come after apad. Padding may continue without end, and the length limit is
    // what stops it; in the reverse order silence would be added behind the cut.
    if ((ret = filtergraph_append_trim(fg, ofp->trim_start_us, ofp->trim_duration_us, &last, &pad, name)) < 0)
        return ret;
    return tqfilter_link(last, (unsigned)pad, ofp->filter, 0);
}

// ---- the whole graph ----

static int dict_to_option_text(const TQDictionary *d, char **out)
{
    *out = nullptr;
    // An empty dictionary returns 0 with *out null, which callers read as "no option to set"
    // rather than as an error.
    if (!tq_dict_count(d))
        return 0;
    return tq_dict_get_string(d, out, '=', ':');
}

static int graph_set_options(FilterGraph *fg, TQFilterGraph *graph)
{
    int ret = 0;
    // A simple graph takes its scaling and resampling options from its first output and applies
    // them graph-wide. Other graphs get just a thread count here.
    if (fg->is_simple) {
        const OutputFilter *ofp = fg->outputs[0];
        // The global setting is a text and wins over the graph's own number. If it is absent and
        // nb_threads is negative, the library's default stays.
        if (runtime_settings.filter_threads)
            ret = tq_opt_set(graph, "threads", runtime_settings.filter_threads, 0);
        else if (fg->nb_threads >= 0) {
            char threads[16];
            snprintf(threads, sizeof(threads), "%d", fg->nb_threads);
            ret = tq_opt_set(graph, "threads", threads, 0);
        }
        if (ret < 0)
            return ret;
        char *text = nullptr;
        if ((ret = dict_to_option_text(ofp->scale_opts, &text)) < 0)
            return ret;
        if (text) {
            // The graph takes over this text: its old string is freed first and the new one is not
            // freed here. The resampler text below is different, because tq_opt_set makes a copy
            // and the original must be released.
            tq_freep(&graph->scale_tqs_opts);
            graph->scale_tqs_opts = text;
        }
        if ((ret = dict_to_option_text(ofp->resample_opts, &text)) < 0)
            return ret;
        if (text) {
            ret = tq_opt_set(graph, "aresample_tqr_opts", text, 0);
            tq_free(text);
            if (ret < 0)
                return ret;
        }
    } else {
        graph->nb_threads = runtime_settings.filter_complex_threads;
    }
    // Zero leaves the library's own limit in place.
    if (runtime_settings.filter_buffered_frames)
        graph->max_buffered_frames = (unsigned)runtime_settings.filter_buffered_frames;
    return 0;
}

// True when no filter can change frame data: each one is flagged metadata-only, has no outputs, or
// is one of the two buffer sources. Other sources make the graph non-meta because they bring in
// data of their own.
static bool graph_is_meta(const TQFilterGraph *graph)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const TQFilterContext *f = graph->filters[i];
        const char *n = f->filter->name;
        if (!(f->filter->flags & TQFILTER_FLAG_METADATA_ONLY) && f->nb_outputs &&
            !(f->nb_inputs == 0 && (!strcmp(n, "buffer") || !strcmp(n, "abuffer"))))
            return false;
    }
    return true;
}

// Replaces the requested values by what the library negotiated. They remain in the output, and
// output_format_args prefers a set value to a list, so unless they are changed a later
// configuration asks for the same format again. output_send_parameters_frame also describes the
// stream from them.
static int read_sink_parameters(OutputFilter *ofp)
{
    TQFilterContext *sink = ofp->filter;
    ofp->format = tq_buffersink_get_format(sink);
    ofp->width = tq_buffersink_get_w(sink);
    ofp->height = tq_buffersink_get_h(sink);
    ofp->color_space = tq_buffersink_get_colorspace(sink);
    ofp->color_range = tq_buffersink_get_color_range(sink);
    ofp->alpha_mode = tq_buffersink_get_alpha_mode(sink);
    // A locked time base must not move, as timestamps may already be counted in it. Until then the
    // sink's value is taken at each configuration, while its frame rate is used only if none was
    // set and the sink reports a valid one.
    if (!ofp->tb_out_locked) {
        TQRational fr = tq_buffersink_get_frame_rate(sink);
        if (ofp->fps.framerate.num <= 0 && ofp->fps.framerate.den <= 0 && fr.num > 0 && fr.den > 0)
            ofp->fps.framerate = fr;
        ofp->tb_out = tq_buffersink_get_time_base(sink);
    }
    ofp->sample_aspect_ratio = tq_buffersink_get_sample_aspect_ratio(sink);
    ofp->sample_rate = tq_buffersink_get_sample_rate(sink);
    // A layout can own memory, so the old one is released before it is overwritten.
    tq_channel_layout_uninit(&ofp->ch_layout);
    int ret = tq_buffersink_get_ch_layout(sink, &ofp->ch_layout);
    if (ret < 0)
        return ret;
    int nb = 0;
    const TQFrameSideData *const *sd = tq_buffersink_get_side_data(sink, &nb);
    // The sink's list goes away with the graph, so the output keeps clones. Freeing the previous
    // list first stops repeated configurations from piling up entries.
    tq_frame_side_data_free(&ofp->sink_side_data, &ofp->nb_sink_side_data);
    for (int i = 0; i < nb; i++)
        if ((ret = tq_frame_side_data_clone(&ofp->sink_side_data, &ofp->nb_sink_side_data, sd[i], 0)) < 0)
            return ret;
    return 0;
}

// Pushes what arrived before this configuration into the new sources.
static int replay_queues(FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        TQFrame *frame;
        // Each input is emptied completely before the next one, keeping arrival order within an
        // input but not between inputs. A failing read means that the queue is empty.
        while (tq_fifo_read(ifp->frame_queue, &frame, 1) >= 0) {
            int ret;
            if (ifp->type_src == TQMEDIA_TYPE_SUBTITLE) {
                // The 0 sends the frame on to the canvas. A nonzero value would put it back into
                // the queue being drained, and this loop would not end.
                ret = input_filter_send_frame(ifp, frame, 0);
            } else {
                if (ifp->type == TQMEDIA_TYPE_VIDEO && ifp->displaymatrix_applied)
                    tq_frame_remove_side_data(frame, TQ_FRAME_DATA_DISPLAYMATRIX);
                // Queued frames still count in their own time base; the source counts in
                // the input's (1/rate for audio, the forced rate for constant-rate video).
                if (frame->time_base.num > 0 && frame->time_base.den > 0) {
                    // For example, pts 3000 in 1/90000 becomes 1 in 1/30. The pts uses the helper
                    // that keeps a missing timestamp missing.
                    frame->pts = filter_rescale_ts(frame->pts, frame->time_base, ifp->time_base);
                    frame->duration = tq_rescale_q(frame->duration, frame->time_base, ifp->time_base);
                    frame->time_base = ifp->time_base;
                }
                ret = tq_buffersrc_add_frame(ifp->filter, frame);
            }
            // A frame read from the queue belongs to this loop, so it is freed whether or not the
            // push succeeded.
            tq_frame_free(&frame);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// The pointers are cleared along with the graph that owns the filters, so none is left dangling. A
// null filter also means "not configured": replay_eofs skips such inputs, and
// parameters_frame_side_data falls back to the output's own side data.
static void forget_filters(FilterGraph *fg, FilterGraphThread *fgt)
{
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;
    tqfilter_graph_free(&fgt->graph);
}

// Open ends are paired with inputs and outputs by position, so both parsed lists must be in the
// same order as the arrays. A negative ret ends the loops, and the first error is returned.
static int configure_pads(FilterGraph *fg, TQFilterGraph *graph, TQFilterInOut *inputs, TQFilterInOut *outputs)
{
    int ret = 0;
    TQFilterInOut *cur = inputs;
    for (int i = 0; cur && i < fg->nb_inputs && ret >= 0; i++, cur = cur->next) {
        InputFilter *ifp = fg->inputs[i];
        // A subtitle-fed input takes the video branch as well: its type is video, and just
        // type_src tells that subtitles feed it.
        ret = ifp->type == TQMEDIA_TYPE_VIDEO ? configure_video_input(fg, graph, ifp, cur)
                                              : configure_audio_input(fg, graph, ifp, cur);
    }
    cur = outputs;
    for (int i = 0; cur && i < fg->nb_outputs && ret >= 0; i++, cur = cur->next) {
        OutputFilter *ofp = fg->outputs[i];
        ret = ofp->type == TQMEDIA_TYPE_VIDEO ? configure_video_output(fg, graph, ofp, cur)
                                              : configure_audio_output(fg, graph, ofp, cur);
    }
    return ret;
}

// The ends that arrived before configuration travel through the new graph.
static int replay_eofs(FilterGraph *fg, FilterGraphThread *fgt)
{
    bool any = false;
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        // Inputs that have not ended keep their sources open for further frames.
        if (!fgt->eof_in[i] || !ifp->filter)
            continue;
        int ret = tq_buffersrc_add_frame(ifp->filter, nullptr);
        if (ret < 0)
            return ret;
        any = true;
    }
    if (any) {
        // One request makes the filters notice the ends and start flushing. End of stream and
        // EAGAIN are normal answers here, meaning nothing is left or more input is needed.
        int ret = tqfilter_graph_request_oldest(fgt->graph);
        if (ret < 0 && ret != ERRTAG_EOF && ret != TQERROR(EAGAIN))
            return ret;
    }
    return 0;
}

// Builds from scratch each time, discarding any previous graph first. On failure no graph remains
// and the filter pointers are null, but frames already replayed have been consumed.
int filtergraph_setup(FilterGraph *fg, FilterGraphThread *fgt)
{
    TQFilterInOut *inputs = nullptr, *outputs = nullptr;
    forget_filters(fg, fgt);
    fgt->graph = tqfilter_graph_alloc();
    if (!fgt->graph)
        return TQERROR(ENOMEM);

    int ret = graph_set_options(fg, fgt->graph);
    if (ret < 0)
        goto fail;
    if ((ret = filtergraph_parse(fg, fgt->graph, fg->graph_desc, &inputs, &outputs, hwdev_pick_for_filters())) < 0)
        goto fail;
    if ((ret = configure_pads(fg, fgt->graph, inputs, outputs)) < 0)
        goto fail;
    // The lists merely describe open ends, which are linked by now. Freeing also nulls the
    // pointers, so a later jump to fail can free them again without harm.
    tqfilter_inout_free(&inputs);
    tqfilter_inout_free(&outputs);

    // Has to precede tqfilter_graph_config, the step in which the library would insert its
    // conversion filters.
    if (fg->disable_conversions)
        tqfilter_graph_set_auto_convert(fgt->graph, (unsigned)TQFILTER_AUTO_CONVERT_NONE);
    if ((ret = tqfilter_graph_config(fgt->graph, nullptr)) < 0)
        goto fail;
    fg->is_meta = graph_is_meta(fgt->graph);

    // Formats and time bases are settled only by the configuration above, and they are read before
    // any queued frame enters the graph.
    for (int i = 0; i < fg->nb_outputs; i++)
        if ((ret = read_sink_parameters(fg->outputs[i])) < 0)
            goto fail;
    // Frames go in before the ends: a source that has received its end accepts no more frames.
    if ((ret = replay_queues(fg)) < 0 || (ret = replay_eofs(fg, fgt)) < 0)
        goto fail;
    return 0;
fail:
    tqfilter_inout_free(&inputs);
    tqfilter_inout_free(&outputs);
    forget_filters(fg, fgt);
    return ret;
}
