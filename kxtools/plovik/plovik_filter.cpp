// Filter graphs between the decoders and the output: format conversion to what the
// device and the renderer take, auto-rotation, and the user's chains.
#include "plovik/plovik_filter.h"

#include "cmdutils/cmdutils.h"
#include "plovik/plovik_display.h"
#include "tqfilter/buffersink.h"
#include "tqfilter/buffersrc.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqutil/display.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/side_data.h"

// Joins the entries as key=value pairs with colons between them; an empty dictionary gives an
// empty string. With renaming on, tqs_flags=bicubic followed by threads=2 becomes
// "flags=bicubic:threads=2".
std::string filter_option_text(const TQDictionary *opts, bool rename_scaler_flags)
{
    std::string text;
    const TQDictionaryEntry *e = nullptr;
    while ((e = tq_dict_iterate(opts, e))) {
        if (!text.empty())
            text += ':';
        text += rename_scaler_flags && !strcmp(e->key, "tqs_flags") ? "flags" : e->key;
        text += '=';
        text += e->value;
    }
    return text;
}

// Puts the chain, or a direct link when chain is null, between source and sink and configures the
// whole graph. Source and sink must already be initialised. On an error the graph is left as it
// is, for the caller to free.
int link_filter_chain(TQFilterGraph *graph, const char *chain, TQFilterContext *source, TQFilterContext *sink)
{
    // Filters from this index on are the ones the parser adds.
    unsigned old_count = graph->nb_filters;
    TQFilterInOut *outputs = nullptr, *inputs = nullptr;
    int ret;
    if (chain) {
        outputs = tqfilter_inout_alloc();
        inputs = tqfilter_inout_alloc();
        if (!outputs || !inputs) {
            ret = TQERROR(ENOMEM);
            goto fail;
        }
        // The names are seen from the chain's side: the source's open output feeds the chain's
        // "in", and the sink's open input takes its "out".
        outputs->name = tq_strdup("in");
        outputs->filter_ctx = source;
        outputs->pad_idx = 0;
        outputs->next = nullptr;
        inputs->name = tq_strdup("out");
        inputs->filter_ctx = sink;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
        if ((ret = tqfilter_graph_parse_ptr(graph, chain, &inputs, &outputs, nullptr)) < 0)
            goto fail;
    } else {
        if ((ret = tqfilter_link(source, 0, sink, 0)) < 0)
            goto fail;
    }
    // The chain's filters go first, so that they are configured before the ones the
    // player added around them.
    for (unsigned i = 0; i < graph->nb_filters - old_count; i++) {
        // With source S and sink K in place and A, B, C added, the swaps turn S K A B C into A B C
        // K S. Without a chain nothing was added and the loop does not run.
        TQFilterContext *t = graph->filters[i];
        graph->filters[i] = graph->filters[i + old_count];
        graph->filters[i + old_count] = t;
    }
    ret = tqfilter_graph_config(graph, nullptr);
// Success comes through here too, since the lists are needed just for parsing. Without a chain
// both are still null.
fail:
    tqfilter_inout_free(&outputs);
    tqfilter_inout_free(&inputs);
    return ret;
}

// Replaces the audio graph with one that turns audio_filter_params into 16-bit samples. On failure
// the new graph is freed, and audio_filter_source and audio_filter_sink are not updated, so they
// may be used only after a return of 0.
int build_audio_filters(VideoState *is, const char *chain, int force_output)
{
    tqfilter_graph_free(&is->audio_graph);
    if (!(is->audio_graph = tqfilter_graph_alloc()))
        return TQERROR(ENOMEM);
    is->audio_graph->nb_threads = player_settings.filter_threads;

    const AudioFormatParams *fp = &is->audio_filter_params;
    TQFilterContext *source = nullptr, *sink = nullptr;
    char layout[1024];
    // Declared ahead of the first goto: C++ does not allow a jump past an initialised variable
    // into its scope.
    std::string args;
    int ret = tq_opt_set(is->audio_graph, "aresample_tqr_opts",
                         filter_option_text(resample_option_dict, false).c_str(), 0);
    if (ret < 0)
        goto fail;
    tq_channel_layout_describe(&fp->ch_layout, layout, sizeof(layout));
    // Gives, for example,
    // "sample_rate=48000:sample_fmt=fltp:time_base=1/48000:channel_layout=stereo". With this time
    // base, timestamps count samples.
    args = "sample_rate=" + std::to_string(fp->sample_rate) + ":sample_fmt=" +
           tq_get_sample_fmt_name(fp->sample_format) + ":time_base=1/" + std::to_string(fp->sample_rate) +
           ":channel_layout=" + layout;
    ret = tqfilter_graph_create_filter(&source, tqfilter_get_by_name("abuffer"), "plovik_abuffer", args.c_str(),
                                       nullptr, is->audio_graph);
    if (ret < 0)
        goto fail;
    sink = tqfilter_graph_alloc_filter(is->audio_graph, tqfilter_get_by_name("abuffersink"), "plovik_abuffersink");
    if (!sink) {
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    if ((ret = tq_opt_set(sink, "sample_formats", "s16", TQ_OPT_SEARCH_CHILDREN)) < 0)
        goto fail;
    // Pins the output to the layout and rate of audio_target_params. Otherwise the sink leaves
    // both open, and whatever the chain produces comes out.
    if (force_output) {
        if ((ret = tq_opt_set_array(sink, "channel_layouts", TQ_OPT_SEARCH_CHILDREN, 0, 1, TQ_OPT_TYPE_CHLAYOUT,
                                    &is->audio_target_params.ch_layout)) < 0)
            goto fail;
        if ((ret = tq_opt_set_array(sink, "samplerates", TQ_OPT_SEARCH_CHILDREN, 0, 1, TQ_OPT_TYPE_INT,
                                    &is->audio_target_params.sample_rate)) < 0)
            goto fail;
    }
    // The sink was allocated without being initialised so that the options above could be set
    // first; they have to be in place before this call.
    if ((ret = tqfilter_init_dict(sink, nullptr)) < 0)
        goto fail;
    if ((ret = link_filter_chain(is->audio_graph, chain, source, sink)) < 0)
        goto fail;
    is->audio_filter_source = source;
    is->audio_filter_sink = sink;
    return 0;
fail:
    tqfilter_graph_free(&is->audio_graph);
    return ret;
}

// Writes at most two filters, in the order the picture passes through them, and returns their
// number. Angles within one degree of a quarter turn use transpose or flips, so 89.6 counts as 90;
// others go to the general rotate filter. Matrix entries 0, 3 and 4 tell a mirrored picture from a
// plain turn.
int rotation_filters(const int32_t *matrix, RotationFilter out[2])
{
    // The first branches read the matrix without a null test, so a null matrix relies on an angle
    // near 0 here, which leads to the last branch, where it is tested.
    double theta = display_rotation_angle(matrix);
    int n = 0;
    if (fabs(theta - 90) < 1.0) {
        out[n++] = {"transpose", matrix[3] > 0 ? "cclock_flip" : "clock"};
    } else if (fabs(theta - 180) < 1.0) {
        // Both signs negative is a true half turn, made of two flips. If one of them is negative,
        // the picture is mirrored along that axis alone.
        if (matrix[0] < 0)
            out[n++] = {"hflip", ""};
        if (matrix[4] < 0)
            out[n++] = {"vflip", ""};
    } else if (fabs(theta - 270) < 1.0) {
        out[n++] = {"transpose", matrix[3] < 0 ? "clock_flip" : "cclock"};
    } else if (fabs(theta) > 1.0) {
        char text[64];
        // The angle is in degrees and the filter takes radians, so 45 becomes the expression
        // "45.000000*PI/180".
        snprintf(text, sizeof(text), "%f*PI/180", theta);
        out[n++] = {"rotate", text};
    } else if (matrix && matrix[4] < 0) {
        out[n++] = {"vflip", ""};
    }
    return n;
}

namespace {

// A matrix on the frame wins over the stream's. Data shorter than nine 32-bit values is ignored,
// since rotation_filters indexes into it. The result points into the frame or the stream and must
// not outlive them; null means there is no matrix.
const int32_t *frame_display_matrix(VideoState *is, const TQFrame *frame)
{
    const TQFrameSideData *sd = tq_frame_get_side_data(frame, TQ_FRAME_DATA_DISPLAYMATRIX);
    if (sd && sd->size >= 9 * sizeof(int32_t))
        return (const int32_t *)sd->data;
    TQStream *st = is->video_stream;
    const TQPacketSideData *psd = tq_packet_side_data_get(st->codecpar->coded_side_data,
                                                          st->codecpar->nb_coded_side_data, TQ_PKT_DATA_DISPLAYMATRIX);
    if (psd && psd->size >= 9 * sizeof(int32_t))
        return (const int32_t *)psd->data;
    return nullptr;
}

// Inserts the rotation filters in front of *head. 0 or an error.
int insert_rotation(TQFilterGraph *graph, const int32_t *matrix, TQFilterContext **head)
{
    RotationFilter filters[2];
    int n = rotation_filters(matrix, filters);
    // Runs backwards because each filter is linked in front of the previous head: for hflip and
    // vflip, vflip is joined to the sink first and hflip to vflip, so the picture meets hflip
    // first.
    for (int i = n - 1; i >= 0; i--) {
        TQFilterContext *f = nullptr;
        std::string name = std::string("plovik_") + filters[i].name;
        int ret = tqfilter_graph_create_filter(&f, tqfilter_get_by_name(filters[i].name), name.c_str(),
                                               filters[i].args.empty() ? nullptr : filters[i].args.c_str(), nullptr,
                                               graph);
        if (ret < 0)
            return ret;
        if ((ret = tqfilter_link(f, 0, *head, 0)) < 0)
            return ret;
        *head = f;
    }
    return 0;
}

} // namespace

// Fills a graph the caller has allocated and still owns, also after an error. The order is source,
// user chain, rotation, sink, so the user's filters see the picture before it is turned.
int build_video_filters(TQFilterGraph *graph, VideoState *is, const char *chain, const TQFrame *frame)
{
    TQStream *st = is->video_stream;
    TQBufferSrcParameters *par = tq_buffersrc_parameters_alloc();
    if (!par)
        return TQERROR(ENOMEM);
    int pix_fmts[32];
    int nb_pix_fmts = sink_pixel_formats(pix_fmts, 32);
    static const int colorspaces[] = {TQCOL_SPC_BT709, TQCOL_SPC_BT470BG, TQCOL_SPC_SMPTE170M};
    static const int alphamodes[] = {TQALPHA_MODE_UNSPECIFIED, TQALPHA_MODE_STRAIGHT};
    TQFilterContext *source = nullptr, *sink = nullptr, *head = nullptr;
    std::string scaler_opts = filter_option_text(scale_option_dict, true);
    int ret;
    // The graph owns this string, so the old one is freed before it is replaced. It has to be set
    // before link_filter_chain parses the chain and configures the graph.
    tq_freep(&graph->scale_tqs_opts);
    graph->scale_tqs_opts = tq_strdup(scaler_opts.c_str());

    source = tqfilter_graph_alloc_filter(graph, tqfilter_get_by_name("buffer"), "plovik_buffer");
    if (!source) {
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    // Size, format and colour come from the decoded frame itself, while the time base and the
    // sample aspect ratio come from the stream.
    par->format = frame->format;
    par->time_base = st->time_base;
    par->width = frame->width;
    par->height = frame->height;
    par->sample_aspect_ratio = st->codecpar->sample_aspect_ratio;
    par->color_space = frame->colorspace;
    par->color_range = frame->color_range;
    par->alpha_mode = frame->alpha_mode;
    par->frame_rate = tq_guess_frame_rate(is->format_context, st, nullptr);
    // Borrowed from the frame; the cleanup at the end frees the parameter structure alone.
    par->hw_frames_ctx = frame->hw_frames_ctx;
    if ((ret = tq_buffersrc_parameters_set(source, par)) < 0 || (ret = tqfilter_init_dict(source, nullptr)) < 0)
        goto fail;

    sink = tqfilter_graph_alloc_filter(graph, tqfilter_get_by_name("buffersink"), "plovik_buffersink");
    if (!sink) {
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    if ((ret = tq_opt_set_array(sink, "pixel_formats", TQ_OPT_SEARCH_CHILDREN, 0, nb_pix_fmts,
                                TQ_OPT_TYPE_PIXEL_FMT, pix_fmts)) < 0)
        goto fail;
    // Without the GPU renderer SDL converts the YUV pictures, and it knows BT.709 and BT.601, the
    // latter listed here under its two names. The count of 3 must match the array.
    if (!player_settings.gpu_renderer_enabled &&
        (ret = tq_opt_set_array(sink, "colorspaces", TQ_OPT_SEARCH_CHILDREN, 0, 3, TQ_OPT_TYPE_INT, colorspaces)) < 0)
        goto fail;
    // Premultiplied alpha is left out, so the sink accepts just straight or unspecified alpha.
    if ((ret = tq_opt_set_array(sink, "alphamodes", TQ_OPT_SEARCH_CHILDREN, 0, 2, TQ_OPT_TYPE_INT, alphamodes)) < 0)
        goto fail;
    if ((ret = tqfilter_init_dict(sink, nullptr)) < 0)
        goto fail;

    head = sink;
    if (player_settings.auto_rotate && (ret = insert_rotation(graph, frame_display_matrix(is, frame), &head)) < 0)
        goto fail;
    if ((ret = link_filter_chain(graph, chain, source, head)) < 0)
        goto fail;
    is->video_filter_source = source;
    is->video_filter_sink = sink;
// Reached on success as well, with ret from link_filter_chain; par is temporary in either case.
fail:
    tq_freep(&par);
    return ret;
}
