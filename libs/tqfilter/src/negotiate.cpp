// Graph configuration: every filter is configured once all of its inputs are; each input
// link is offered to the destination's negotiation hook, and where the destination wants
// other properties a converter ("scale" for video, "aresample" for audio) is put between.
// A converter finds the properties it must produce already written on its output link.
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "internal.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Configures a graph in dependency order and puts converters where two neighbours disagree. After
// checking that filters are initialised and pads linked, it sweeps the filter list until nothing
// is waiting. Configuring one filter settles its input links, runs the input hooks and then the
// output hooks; marking the output links as configured is what releases the filters downstream. A
// new converter is configured on the spot by the same code, through recursion, and joins the set
// of finished filters so that the sweep passes over it.
static const char *instance_name(const TQFilterContext *f) { return f->name ? f->name : f->filter->name; }

// Has to run before the sweep, which reads through the link pointers without testing them: one
// unlinked input would make inputs_configured follow a null pointer.
static int check_pads_linked(TQFilterGraph *graph, void *log_ctx)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        TQFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++) {
            if (!f->inputs[j]) {
                tq_log(log_ctx, LOG_LEVEL_ERROR, "Input pad \"%s\" with type %s of the filter instance \"%s\" of "
                       "%s not connected to any source\n", f->input_pads[j].name,
                       tq_media_type_name(f->input_pads[j].type), instance_name(f), f->filter->name);
                return TQERROR(EINVAL);
            }
        }
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            if (!f->outputs[j]) {
                tq_log(log_ctx, LOG_LEVEL_ERROR, "Output pad \"%s\" with type %s of the filter instance \"%s\" of "
                       "%s not connected to any destination\n", f->output_pads[j].name,
                       tq_media_type_name(f->output_pads[j].type), instance_name(f), f->filter->name);
                return TQERROR(EINVAL);
            }
        }
    }
    return 0;
}

// Releases only what a link's properties own. The links passed here are local variables, so the
// structure itself is not freed.
static void want_uninit(TQFilterLink *want)
{
    tq_channel_layout_uninit(&want->ch_layout);
    tq_buffer_unref(&want->hw_frames_ctx);
    tq_frame_side_data_free(&want->side_data, &want->nb_side_data);
}

// Describes what differs between have and want, for the error message.
static std::string describe_difference(const TQFilterLink *have, const TQFilterLink *want)
{
    // Each difference adds a piece that starts with a blank, such as " size 640x480 -> 320x240",
    // so pieces join without separators. Both links must be of the same media type, since only
    // have's type is looked at.
    std::string s;
    auto name_or = [](const char *n) { return std::string(n ? n : "?"); };
    if (have->type == TQMEDIA_TYPE_VIDEO) {
        if (have->format != want->format)
            s += " format " + name_or(tq_get_pix_fmt_name(have->format)) + " -> " +
                 name_or(tq_get_pix_fmt_name(want->format));
        if (have->w != want->w || have->h != want->h)
            s += " size " + std::to_string(have->w) + "x" + std::to_string(have->h) + " -> " +
                 std::to_string(want->w) + "x" + std::to_string(want->h);
        if (have->colorspace != want->colorspace)
            s += " colour space " + name_or(tq_color_space_name(have->colorspace)) + " -> " +
                 name_or(tq_color_space_name(want->colorspace));
        if (have->color_range != want->color_range)
            s += " colour range " + name_or(tq_color_range_name(have->color_range)) + " -> " +
                 name_or(tq_color_range_name(want->color_range));
        if (have->alpha_mode != want->alpha_mode)
            s += " alpha mode " + name_or(tq_alpha_mode_name(have->alpha_mode)) + " -> " +
                 name_or(tq_alpha_mode_name(want->alpha_mode));
    } else {
        if (have->format != want->format)
            s += " sample format " + name_or(tq_get_sample_fmt_name(have->format)) + " -> " +
                 name_or(tq_get_sample_fmt_name(want->format));
        if (have->sample_rate != want->sample_rate)
            s += " sample rate " + std::to_string(have->sample_rate) + " -> " + std::to_string(want->sample_rate);
        if (tq_channel_layout_compare(&have->ch_layout, &want->ch_layout)) {
            char a[64] = "?", b[64] = "?";
            tq_channel_layout_describe(&have->ch_layout, a, sizeof(a));
            tq_channel_layout_describe(&want->ch_layout, b, sizeof(b));
            s += std::string(" channel layout ") + a + " -> " + b;
        }
    }
    return s;
}

// Puts a converter between link's source and destination and writes the wanted properties on its
// output link. *out is set only on success, and the caller still has to configure the converter.
static int insert_converter(TQFilterGraph *graph, TQFilterLink *link, const TQFilterLink *want, void *log_ctx,
                            TQFilterContext **out)
{
    TQFilterContext *src = link->src, *dst = link->dst;
    const int video = link->type == TQMEDIA_TYPE_VIDEO;
    const char *kind_name = video ? "scale" : "aresample";
    // Taken before any link is changed, as both the refusal and the verbose message need it.
    std::string diff = describe_difference(link, want);
    const TQFilter *kind = tqfilter_get_by_name(kind_name);
    const TQPixFmtDescriptor *desc = video ? tq_pix_fmt_desc_get(link->format) : nullptr;
    // The first reason that applies is the one reported. Audio has no descriptor, so the hardware
    // test concerns video links only.
    const char *why = graph->disable_auto_convert ? "automatic conversions are disabled"
                      : !kind                     ? "no converter is available"
                      : (desc && (desc->flags & TQ_PIX_FMT_FLAG_HWACCEL)) ? "hardware frames cannot be converted"
                                                                          : nullptr;
    if (why) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Impossible to convert between the formats supported by the filter '%s' "
               "and the filter '%s' (%s:%s)\n", instance_name(src), instance_name(dst), why, diff.c_str());
        return TQERROR(ENOSYS);
    }
    // The filter count at this moment serves as the number: in a graph of five filters, a video
    // converter is named "auto_scale_5".
    std::string name = std::string("auto_") + kind_name + "_" + std::to_string(graph->nb_filters);
    TQFilterContext *conv = tqfilter_graph_alloc_filter(graph, kind, name.c_str());
    if (!conv)
        return TQERROR(ENOMEM);
    int ret = tqfilter_init_str(conv, video ? graph->scale_tqs_opts : graph->aresample_tqr_opts);
    // Pad 0 on both sides is used below, so a converter without them is useless. The old link has
    // not been touched yet, and freeing the converter leaves the graph connected as before.
    if (ret < 0 || conv->nb_inputs < 1 || conv->nb_outputs < 1) {
        tqfilter_free(conv);
        return ret < 0 ? ret : TQERROR(EINVAL);
    }
    tq_log(log_ctx, LOG_LEVEL_VERBOSE, "Inserting '%s' between '%s' and '%s':%s\n", kind_name, instance_name(src),
           instance_name(dst), diff.c_str());
    // The existing link now ends at the converter; a new one joins it to dst.
    unsigned dstpad = (unsigned)(link->dstpad - dst->input_pads);
    // The old link leaves this slot and becomes the converter's input; tqfilter_link then joins
    // the converter to the same pad of dst.
    dst->inputs[dstpad] = nullptr;
    link->dst = conv;
    link->dstpad = &conv->input_pads[0];
    conv->inputs[0] = link;
    if ((ret = tqfilter_link(conv, 0, dst, dstpad)) < 0)
        return ret;
    TQFilterLink *outlink = conv->outputs[0];
    // The target has to be on the link before the converter is configured. configure_outputs
    // copies input properties only over a negative format, so a format written here is not
    // overwritten by the input's.
    if ((ret = tqfi_link_copy_props(outlink, want)) < 0)
        return ret;
    *out = conv;
    return 0;
}

// Declared ahead because configure_filter and negotiate_input call each other: settling an input
// may create a converter, which must itself be configured.
static int negotiate_input(TQFilterGraph *graph, TQFilterContext *f, unsigned i, void *log_ctx,
                           std::unordered_set<TQFilterContext *> &done);

// Palette formats count as RGB too. An unknown format has no descriptor and counts as not RGB.
static bool is_rgb(int format)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(format);
    return d && (d->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL));
}

// RGB pictures turned into YUV take limited range, or the range asked for upstream, unless
// the destination asked for one itself (it then changed the range it was offered).
static void choose_yuv_range(const TQFilterLink *in, TQFilterLink *want)
{
    // An unchanged range is read as the destination having no wish of its own. RGB offered as full
    // range and wanted as yuv420p with that range untouched therefore becomes limited, unless
    // yuv_range on the input link names another.
    if (in->type != TQMEDIA_TYPE_VIDEO || !is_rgb(in->format) || is_rgb(want->format) ||
        want->color_range != in->color_range)
        return;
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(want->format);
    if (d && !std::strncmp(d->name, "yuvj", 4))
        return;  // full range by definition
    want->color_range = in->yuv_range != TQCOL_RANGE_UNSPECIFIED ? in->yuv_range : TQCOL_RANGE_MPEG;
}

// Copies the first input's properties before calling the pad's hook, so a hook only needs to set
// what the filter changes. A filter without inputs gets no copy and depends on its hook.
static int configure_outputs(TQFilterContext *f)
{
    for (unsigned o = 0; o < f->nb_outputs; o++) {
        TQFilterLink *out = f->outputs[o];
        int ret = 0;
        // Converters come with their target already on the link.
        if (f->nb_inputs > 0 && !out->configured && out->format < 0)
            ret = tqfi_link_copy_props(out, f->inputs[0]);
        if (ret >= 0 && out->srcpad->config_props)
            ret = out->srcpad->config_props(out);
        if (ret < 0) {
            tq_log(f, LOG_LEVEL_ERROR, "Failed to configure output pad on %s\n", instance_name(f));
            return ret;
        }
        // Set only after the hook has succeeded, because inputs_configured lets the next filter
        // start as soon as it sees this mark.
        out->configured = 1;
    }
    return 0;
}

static int configure_filter(TQFilterGraph *graph, TQFilterContext *f, void *log_ctx,
                            std::unordered_set<TQFilterContext *> &done)
{
    // All inputs are settled before the first input hook runs, so a hook that looks at several
    // inputs sees their final properties.
    for (unsigned i = 0; i < f->nb_inputs; i++) {
        int ret = negotiate_input(graph, f, i, log_ctx, done);
        if (ret < 0)
            return ret;
    }
    for (unsigned i = 0; i < f->nb_inputs; i++) {
        // Read again from the filter, since negotiation may have replaced the link with a
        // converter's output.
        TQFilterLink *in = f->inputs[i];
        if (in->dstpad->config_props) {
            int ret = in->dstpad->config_props(in);
            if (ret < 0) {
                tq_log(f, LOG_LEVEL_ERROR, "Failed to configure input pad on %s\n", instance_name(f));
                return ret;
            }
        }
    }
    int ret = configure_outputs(f);
    // Only a filter whose hooks have all succeeded is entered. For a converter this also stops the
    // main sweep from running its hooks a second time.
    if (ret >= 0)
        done.insert(f);
    return ret;
}

// An RGB input's range says nothing of the YUV it becomes: a destination that took the
// input's full range as one it accepts may still refuse the limited range chosen for the
// conversion. It is asked again about the converter's planned output, and what it then
// wants is what the converter makes.
static int ask_again_for_range(TQFilterContext *f, unsigned i, TQFilterLink *want)
{
    TQFilterLink planned{}, again{};
    int ret = tqfi_link_copy_props(&planned, want);
    if (ret >= 0)
        ret = tqfi_link_copy_props(&again, want);
    planned.type = again.type = want->type;
    // Only an answer of 0, a wish for something else, changes the plan, and only the colour range
    // is taken from it. Other changes the hook makes to again are dropped.
    if (ret >= 0 && (ret = f->filter->negotiate(f, (int)i, &planned, &again)) == 0)
        want->color_range = again.color_range;
    // Both links start out zeroed, so they can be released here even when a copy failed part way.
    want_uninit(&planned);
    want_uninit(&again);
    return ret < 0 ? ret : 0;
}

// The hook answers with a negative error, 0 when it wants other properties, or a positive value
// when it accepts the link. Callers of this function see only an error or 0.
static int negotiate_input(TQFilterGraph *graph, TQFilterContext *f, unsigned i, void *log_ctx,
                           std::unordered_set<TQFilterContext *> &done)
{
    if (!f->filter->negotiate)
        return 0;
    TQFilterLink *in = f->inputs[i];
    TQFilterLink want{};
    // want starts as a copy of the offer, so the hook only edits what it would have otherwise and
    // the rest passes through the converter unchanged.
    int ret = tqfi_link_copy_props(&want, in);
    want.type = in->type;
    if (ret >= 0)
        ret = f->filter->negotiate(f, (int)i, in, &want);
    if (ret == 0) {
        choose_yuv_range(in, &want);
        if ((ret = ask_again_for_range(f, i, &want)) < 0) {
            want_uninit(&want);
            return ret;
        }
        TQFilterContext *conv = nullptr;
        ret = insert_converter(graph, in, &want, log_ctx, &conv);
        // Configured at once rather than in a later sweep, because the question below is about the
        // real output of the converter. Its input link is already configured, as the sweep only
        // reaches f after its inputs are.
        if (ret >= 0)
            ret = configure_filter(graph, conv, log_ctx, done);
        if (ret >= 0) {
            // f->inputs[i] is now the converter's output link. A second answer of 0 is an error
            // rather than a reason for another converter, which keeps the chain from growing
            // without end.
            ret = f->filter->negotiate(f, (int)i, f->inputs[i], &want);
            if (ret == 0) {
                tq_log(log_ctx, LOG_LEVEL_ERROR, "The converter '%s' did not produce what '%s' needs\n",
                       instance_name(conv), instance_name(f));
                ret = TQERROR(ENOSYS);
            }
        }
    }
    want_uninit(&want);
    return ret < 0 ? ret : 0;
}

// A filter without inputs passes trivially, which is how sources get configured first and start
// the sweep.
static int inputs_configured(const TQFilterContext *f)
{
    for (unsigned i = 0; i < f->nb_inputs; i++)
        if (!f->inputs[i]->configured)
            return 0;
    return 1;
}

int tqfilter_graph_config(TQFilterGraph *graph, void *log_ctx)
{
    if (!graph)
        return TQERROR(EINVAL);
    if (!log_ctx)
        log_ctx = graph;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        if (!graph->filters[i]->initialized) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "Filter %s was not initialized\n", instance_name(graph->filters[i]));
            return TQERROR(EINVAL);
        }
    }
    int ret = check_pads_linked(graph, log_ctx);
    if (ret < 0)
        return ret;
    // Filters are tracked by address. This includes the converters that configure_filter finishes
    // while a sweep is under way.
    std::unordered_set<TQFilterContext *> done;
    // List order does not matter for the result, only for the number of sweeps: with sink, middle,
    // source in the list, the first sweep configures the source, the second the middle and the
    // third the sink.
    for (;;) {
        int progress = 0, pending = 0;
        // Converters are appended while this runs, so the count is read every time.
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            TQFilterContext *f = graph->filters[i];
            if (done.count(f))
                continue;
            if (!inputs_configured(f)) {
                pending = 1;
                continue;
            }
            if ((ret = configure_filter(graph, f, log_ctx, done)) < 0)
                return ret;
            progress = 1;
        }
        if (!pending)
            return 0;
        // If filters are waiting and a whole sweep configured none, each of them waits on a link
        // that only another waiting filter can configure, so further sweeps would change nothing.
        if (!progress) {
            tq_log(log_ctx, LOG_LEVEL_ERROR, "The filter graph has a cycle\n");
            return TQERROR(EINVAL);
        }
    }
}
