// Binding graph inputs to their producers (input streams, loopback decoders, other graphs'
// outputs) and graph outputs to their consumers (encoders, other graphs' inputs).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex/korvex_dec.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_internal.h"
#include "korvex/korvex_input.h"

#include "tqcodec/codec.h"
#include "tqcodec/codec_par.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

// Frees the old text before copying, so src must not point into *dst. A null src leaves *dst null
// and still counts as success; a failed copy also leaves it null but returns ENOMEM.
static int replace_text(char **dst, const char *src)
{
    tq_freep(dst);
    if (!src)
        return 0;
    *dst = tq_strdup(src);
    return *dst ? 0 : TQERROR(ENOMEM);
}

// Sets up the input's options, name and scheduler edge from ist. `bound` is set before the first
// check, so an input whose binding failed still counts as bound; callers have to pass the error up
// rather than try again.
int input_filter_bind_input_stream(InputFilter *ifp, InputStream *ist, const ViewSelector *vs)
{
    FilterGraph *fg = ifp->graph;
    const int st_type = ist->par->codec_type;
    ifp->bound = 1;
    // The types must match, with one exception: a video pad accepts a subtitle stream, whose
    // canvas is prepared at the end of this function.
    if (st_type != ifp->type && !(ifp->type == TQMEDIA_TYPE_VIDEO && st_type == TQMEDIA_TYPE_SUBTITLE)) {
        tq_log(fg, LOG_LEVEL_ERROR, "Tried to connect %s stream to %s filtergraph input\n", tq_media_type_name(st_type),
               tq_media_type_name(ifp->type));
        return TQERROR(EINVAL);
    }
    // For a subtitle-fed pad this is the only field that tells the two apart: `type` stays video
    // while `type_src` becomes subtitle.
    ifp->type_src = st_type;

    // The frame has to exist before input_stream_bind_filter receives the options it belongs to.
    // From here on the options own it, also when a later step fails.
    ifp->opts.fallback = tq_frame_alloc();
    if (!ifp->opts.fallback)
        return TQERROR(ENOMEM);
    SchNodeRef src{};
    int ret = input_stream_bind_filter(ist, ifp, fg->is_simple, vs, &ifp->opts, &src);
    if (ret < 0)
        return ret;
    // From now on logs show the producer's name for the input instead of the one it had as a pad.
    if ((ret = replace_text(&ifp->name, ifp->opts.name)) < 0)
        return ret;
    if ((ret = scheduler_connect(fg->sch, src, SCH_FILTER_IN(fg->sch_idx, ifp->index))) < 0)
        return ret;

    // The canvas parameters are fixed here, not taken from a first frame. With a time base of
    // 1/1000000 timestamps count microseconds, so 1.5 seconds is 1500000.
    if (st_type == TQMEDIA_TYPE_SUBTITLE) {
        ifp->sub2video.frame = tq_frame_alloc();
        if (!ifp->sub2video.frame)
            return TQERROR(ENOMEM);
        ifp->format = TQ_PIX_FMT_BGRA;
        ifp->width = ifp->opts.sub2video_width;
        ifp->height = ifp->opts.sub2video_height;
        ifp->time_base = TQRational{1, 1000000};
        tq_log(fg, LOG_LEVEL_VERBOSE, "sub2video: using %dx%d canvas\n", ifp->width, ifp->height);
    }
    return 0;
}

// Joins output out_idx of fg_src to this input. out_idx serves both as the position in
// fg_src->outputs and as the output's number in the scheduler, so the two numberings must agree.
int input_filter_bind_output_filter(InputFilter *ifp, FilterGraph *fg_src, int out_idx)
{
    FilterGraph *fg = ifp->graph;
    OutputFilter *ofp = fg_src->outputs[out_idx];
    ifp->bound = 1;
    if (ofp->type != ifp->type) {
        tq_log(fg, LOG_LEVEL_ERROR, "Tried to connect %s output to %s input\n", tq_media_type_name(ofp->type),
               tq_media_type_name(ifp->type));
        return TQERROR(EINVAL);
    }
    ifp->type_src = ifp->type;

    // `bound` stops find_free_output from offering this output again, and `needed` lets it pass
    // check_outputs.
    ofp->bound = 1;
    ofp->needed = 1;
    tq_freep(&ofp->linklabel);
    tq_freep(&ofp->output_name);
    // The consumer's name is built from graph and input index: input 0 of graph 1 gives "fg:1:0".
    ofp->output_name = tq_asprintf("fg:%d:%d", fg->index, ifp->index);
    if (!ofp->output_name)
        return TQERROR(ENOMEM);
    // Appends to the existing name, so "vo0" becomes "vo0->fg:1:0". The size passed is what
    // remains of the buffer after the old text; longer names are cut, not overrun.
    size_t len = strlen(ofp->log_name);
    snprintf(ofp->log_name + len, sizeof(ofp->log_name) - len, "->%s", ofp->output_name);
    ifp->ofilter_src = ofp;

    return scheduler_connect(fg->sch, SCH_FILTER_OUT(fg_src->sch_idx, out_idx), SCH_FILTER_IN(fg->sch_idx, ifp->index));
}

// The layout an audio output asks for: the request when its order is known, else the
// first allowed layout with that many channels, else the default one for the count.
static int choose_channel_layout(OutputFilter *ofp, const OutputFilterOptions *opts)
{
    const TQChannelLayout *req = &opts->ch_layout;
    // Copied rather than assigned, because the output owns its layout while the one in the options
    // may borrow its channel map.
    if (req->order != TQ_CHANNEL_ORDER_UNSPEC)
        return tq_channel_layout_copy(&ofp->ch_layout, req);
    // Only the channel count is known here. A request for 6 channels skips mono and stereo entries
    // and takes the first 6-channel one. A null list goes straight to the default layout.
    for (const TQChannelLayout *l = opts->ch_layouts; l && l->nb_channels; l++)
        if (l->nb_channels == req->nb_channels)
            return tq_channel_layout_copy(&ofp->ch_layout, l);
    tq_channel_layout_default(&ofp->ch_layout, req->nb_channels);
    return 0;
}

// Stores either the single value or the list for each property, so a fixed request leaves the list
// field untouched. The lists are kept as borrowed pointers and must outlive the output.
static int bind_video_constraints(OutputFilter *ofp, const OutputFilterOptions *opts)
{
    FilterGraph *fg = ofp->graph;
    ofp->width = opts->width;
    ofp->height = opts->height;
    // Zero is a real format, hence the test against -1 by sign and not for non-zero.
    if (opts->format >= 0)
        ofp->format = opts->format;
    else
        ofp->formats = opts->formats;
    if (opts->color_space != TQCOL_SPC_UNSPECIFIED)
        ofp->color_space = opts->color_space;
    else
        ofp->color_spaces = opts->color_spaces;
    if (opts->color_range != TQCOL_RANGE_UNSPECIFIED)
        ofp->color_range = opts->color_range;
    else
        ofp->color_ranges = opts->color_ranges;
    if (opts->alpha_mode != TQALPHA_MODE_UNSPECIFIED)
        ofp->alpha_mode = opts->alpha_mode;
    else
        ofp->alpha_modes = opts->alpha_modes;
    // The flag comes from one output but switches conversions off for the whole graph, and nothing
    // here switches them back on.
    if (opts->flags & OFILTER_FLAG_DISABLE_CONVERT)
        fg->disable_conversions = 1;

    ofp->fps.last_frame = tq_frame_alloc();
    if (!ofp->fps.last_frame)
        return TQERROR(ENOMEM);
    ofp->fps.mode = opts->fps_mode;
    ofp->fps.framerate = opts->frame_rate;
    ofp->fps.framerate_max = opts->max_frame_rate;
    ofp->fps.framerate_supported = opts->frame_rates;
    // Rate terms above 16 bits do not fit this encoder's time base fields.
    if (opts->enc && opts->enc->id == TQ_CODEC_ID_MPEG4)
        ofp->fps.framerate_clip = 65535;
    ofp->fps.dup_warning = 1000;
    return 0;
}

// Works like the video counterpart, except that "not requested" is 0 for the sample rate and a
// zero channel count for the layout.
static int bind_audio_constraints(OutputFilter *ofp, const OutputFilterOptions *opts)
{
    if (opts->format >= 0)
        ofp->format = opts->format;
    else
        ofp->formats = opts->formats;
    if (opts->sample_rate)
        ofp->sample_rate = opts->sample_rate;
    else
        ofp->sample_rates = opts->sample_rates;
    // Any non-zero channel count is a request, even when the channel order is unspecified;
    // choose_channel_layout then settles the order.
    if (opts->ch_layout.nb_channels)
        return choose_channel_layout(ofp, opts);
    ofp->ch_layouts = opts->ch_layouts;
    return 0;
}

// Copies the consumer's requests into the output and connects it to the encoder as the last step,
// once the constraints are in place.
int output_filter_bind_encoder(OutputFilter *ofp, unsigned sch_idx_enc, const OutputFilterOptions *opts)
{
    FilterGraph *fg = ofp->graph;
    // Refuses a second binding and an encoder of another media type before any field changes.
    // Without an encoder in the options the type is not compared.
    if (ofp->bound || (opts->enc && opts->enc->type != ofp->type))
        return TQERROR(EINVAL);
    ofp->bound = 1;
    ofp->needed = 1;
    ofp->sch_idx_enc = sch_idx_enc;
    tq_freep(&ofp->linklabel);
    // OR-ed in, so flags set on the output earlier survive.
    ofp->flags |= opts->flags;
    ofp->ts_offset = opts->ts_offset;
    ofp->output_tb = opts->output_tb;
    ofp->trim_start_us = opts->trim_start_us;
    ofp->trim_duration_us = opts->trim_duration_us;
    int ret = replace_text(&ofp->output_name, opts->name);
    if (ret < 0)
        return ret;
    // The output gets its own dictionaries, because the ones in the options are borrowed and
    // const.
    if ((ret = tq_dict_copy(&ofp->scale_opts, opts->scale_opts, 0)) < 0 ||
        (ret = tq_dict_copy(&ofp->resample_opts, opts->resample_opts, 0)) < 0)
        return ret;
    // Has to follow the copy above: the entry goes into the output's own dictionary and leaves the
    // caller's unchanged.
    if ((opts->flags & OFILTER_FLAG_AUDIO_24BIT) && (ret = tq_dict_set(&ofp->resample_opts, "output_sample_bits", "24", 0)) < 0)
        return ret;

    // A simple graph logs under its own name without a parent. An output of a complex graph keeps
    // its name and gets "->" and the consumer's name appended.
    if (fg->is_simple) {
        ofp->log_parent = nullptr;
        snprintf(ofp->log_name, sizeof(ofp->log_name), "%s", fg->log_name);
    } else {
        size_t len = strlen(ofp->log_name);
        snprintf(ofp->log_name + len, sizeof(ofp->log_name) - len, "->%s", ofp->output_name ? ofp->output_name : "");
    }

    if (ofp->type == TQMEDIA_TYPE_VIDEO)
        ret = bind_video_constraints(ofp, opts);
    else if (ofp->type == TQMEDIA_TYPE_AUDIO)
        ret = bind_audio_constraints(ofp, opts);
    if (ret < 0)
        return ret;

    return scheduler_connect(fg->sch, SCH_FILTER_OUT(fg->sch_idx, ofp->index), SCH_ENC(sch_idx_enc));
}

// ---- complex graphs ----

// "dec:N[:view]": a loopback decoder.
static int bind_to_decoder(InputFilter *ifp, const char *spec)
{
    FilterGraph *fg = ifp->graph;
    char *end;
    // Base 0 also accepts hexadecimal and octal. For "dec:1" spec is "1" and end stops at the
    // terminator; end == spec means that there was no number at all.
    long idx = strtol(spec, &end, 0);
    if (end == spec || idx < 0 || idx >= nb_standalone_decoders) {
        tq_log(fg, LOG_LEVEL_ERROR, "Invalid decoder index %d in filtergraph description %s\n", (int)idx,
               fg->graph_desc);
        return TQERROR(EINVAL);
    }
    ViewSelector vs{};
    // Only video has views, so the rest of the label is read just for video inputs. A bare "dec:1"
    // hands an empty string to the selector parser.
    if (ifp->type == TQMEDIA_TYPE_VIDEO) {
        const char *p = end;
        if (*p == ':')
            p++;
        int ret = parse_view_selector(&p, &vs);
        if (ret < 0)
            return ret;
    }
    Decoder *dec = standalone_decoders[idx];
    if (dec->type != ifp->type) {
        tq_log(fg, LOG_LEVEL_ERROR, "Tried to connect %s decoder to %s filtergraph input\n", tq_media_type_name(dec->type),
               tq_media_type_name(ifp->type));
        return TQERROR(EINVAL);
    }
    // Marked only after index, view selector and type have been accepted, unlike in the other two
    // binding functions, which mark the input first.
    ifp->bound = 1;
    ifp->type_src = ifp->type;
    SchNodeRef src{};
    int ret = decoder_bind_filter_input(dec, ifp, &ifp->opts, &vs, &src);
    if (ret >= 0)
        ret = replace_text(&ifp->name, ifp->opts.name);
    if (ret >= 0)
        ret = scheduler_connect(fg->sch, src, SCH_FILTER_IN(fg->sch_idx, ifp->index));
    if (ret < 0)
        tq_log(fg, LOG_LEVEL_ERROR, "Error binding a decoder to filtergraph input %s\n", ifp->name);
    return ret;
}

// The first unbound output of another graph, with this label (or any, for null).
static OutputFilter *find_free_output(const FilterGraph *self, const char *label, FilterGraph **owner)
{
    for (int i = 0; i < nb_filtergraphs; i++) {
        FilterGraph *fg = filtergraphs[i];
        // A graph is never offered its own outputs, so an input cannot be fed directly by the
        // graph it belongs to.
        if (fg == self)
            continue;
        for (int j = 0; j < fg->nb_outputs; j++) {
            OutputFilter *ofp = fg->outputs[j];
            // Tests `bound`, not `needed`: an output that the first pass merely marked must still
            // be found when the second pass commits.
            if (ofp->bound)
                continue;
            // An output without a label never matches a named request.
            if (!label || (ofp->linklabel && !strcmp(ofp->linklabel, label))) {
                *owner = fg;
                return ofp;
            }
        }
    }
    return nullptr;
}

static int bind_to_graph_output(InputFilter *ifp, FilterGraph *src_fg, OutputFilter *ofp, int commit)
{
    FilterGraph *fg = ifp->graph;
    // The first pass only records that somebody will take this output. It stays unbound and keeps
    // its label, so the committing pass can find it again.
    if (!commit) {
        ofp->needed = 1;
        return 0;
    }
    if (ifp->linklabel)
        tq_log(fg, LOG_LEVEL_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n",
               ifp->linklabel, src_fg->index, ofp->index);
    else
        tq_log(fg, LOG_LEVEL_VERBOSE, "Binding unlabeled filtergraph input to filtergraph output %d:%d\n",
               src_fg->index, ofp->index);
    int ret = input_filter_bind_output_filter(ifp, src_fg, ofp->index);
    if (ret < 0) {
        if (ifp->linklabel)
            tq_log(fg, LOG_LEVEL_ERROR, "Error binding filtergraph input %s\n", ifp->linklabel);
        else
            tq_log(fg, LOG_LEVEL_ERROR, "Error binding filtergraph input %d:%d\n", src_fg->index, ofp->index);
    }
    return ret;
}

static int bind_stream(InputFilter *ifp, InputStream *ist, const ViewSelector *vs)
{
    int ret = input_filter_bind_input_stream(ifp, ist, vs);
    if (ret < 0)
        tq_log(ifp->graph, LOG_LEVEL_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
               ifp->name);
    return ret;
}

static bool stream_fits_input(const InputStream *ist, const InputFilter *ifp)
{
    const int t = ist->par->codec_type;
    return t == ifp->type || (ifp->type == TQMEDIA_TYPE_VIDEO && t == TQMEDIA_TYPE_SUBTITLE);
}

// "file[:specifier]": a stream of an input file.
static int bind_to_file_stream(InputFilter *ifp, int commit)
{
    FilterGraph *fg = ifp->graph;
    const char *label = ifp->linklabel;
    char *end;
    // Splits the label at the end of the number: "1:a:0" gives file 1 and the specifier "a:0",
    // while a bare "1" gives file 1 and an empty specifier.
    long file_idx = strtol(label, &end, 0);
    if (end == label) {
        // No number to read: the label was meant as the name of another graph's output.
        tq_log(fg, LOG_LEVEL_FATAL,
               "Input label [%s] in filtergraph description %s names no filtergraph output and no input file.\n",
               label, fg->graph_desc);
        return TQERROR(EINVAL);
    }
    if (file_idx < 0 || file_idx >= nb_input_files) {
        tq_log(fg, LOG_LEVEL_FATAL, "Invalid file index %ld in filtergraph description %s.\n", file_idx,
               fg->graph_desc);
        return TQERROR(EINVAL);
    }
    InputFile *f = input_files[file_idx];
    ParsedStreamSpec ss = stream_spec_fresh();
    const char *rest = *end == ':' ? end + 1 : end;
    // Only a video input may carry a view selector after the specifier.
    int ret = stream_spec_parse_text(&ss, rest, ifp->type == TQMEDIA_TYPE_VIDEO, fg);
    if (ret < 0) {
        tq_log(fg, LOG_LEVEL_ERROR, "Invalid stream specifier: %s\n", rest);
        return ret;
    }
    ViewSelector vs{};
    if (ifp->type == TQMEDIA_TYPE_VIDEO && ss.remainder) {
        // p points into the parsed specifier, so the selector must be read before
        // stream_spec_reset releases it.
        const char *p = ss.remainder;
        if (*p == ':')
            p++;
        if ((ret = parse_view_selector(&p, &vs)) < 0) {
            stream_spec_reset(&ss);
            return ret;
        }
    }
    // The first fitting stream in file order wins. For a video input that may be a subtitle
    // stream, if it matches the specifier and comes before the video.
    InputStream *ist = nullptr;
    for (int i = 0; i < f->nb_streams && !ist; i++)
        if (stream_fits_input(f->streams[i], ifp) && stream_spec_matches(&ss, f->ctx, f->streams[i]->st, fg))
            ist = f->streams[i];
    stream_spec_reset(&ss);
    if (!ist) {
        tq_log(fg, LOG_LEVEL_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n",
               rest, fg->graph_desc);
        return TQERROR(EINVAL);
    }
    // The label has been fully checked by now, so a bad one already fails in the first pass.
    // Nothing is marked, since check_outputs looks only at graph outputs.
    if (!commit)
        return 0;
    tq_log(fg, LOG_LEVEL_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n", label, ist->file->index,
           ist->index);
    return bind_stream(ifp, ist, &vs);
}

// Free outputs of other graphs take precedence over unused input streams.
static int bind_unlabeled(InputFilter *ifp, int commit)
{
    FilterGraph *fg = ifp->graph;
    FilterGraph *src_fg = nullptr;
    OutputFilter *ofp = find_free_output(fg, nullptr, &src_fg);
    if (ofp && ofp->type == ifp->type)
        return bind_to_graph_output(ifp, src_fg, ofp, commit);
    InputStream *ist = input_stream_find_unused(ifp->type);
    if (!ist) {
        tq_log(fg, LOG_LEVEL_FATAL, "Cannot find an unused %s input stream to feed the unlabeled input pad %s.\n",
               tq_media_type_name(ifp->type), ifp->name);
        return TQERROR(EINVAL);
    }
    if (!commit)
        return 0;
    tq_log(fg, LOG_LEVEL_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n", ifp->index, ist->file->index,
           ist->index);
    ViewSelector vs{};
    return bind_stream(ifp, ist, &vs);
}

// The order of the tests decides what a label means: the "dec:" prefix first, then another graph's
// output, then a file. An output labelled [0:v] therefore hides the video of file 0 for as long as
// it is unbound.
static int bind_input(InputFilter *ifp, int commit)
{
    const char *label = ifp->linklabel;
    if (!label)
        return bind_unlabeled(ifp, commit);
    // commit is not passed on: a decoder is bound for real in the first pass, and the second pass
    // skips the input because it is already bound.
    if (!strncmp(label, "dec:", 4))
        return bind_to_decoder(ifp, label + 4);
    FilterGraph *src_fg = nullptr;
    OutputFilter *ofp = find_free_output(ifp->graph, label, &src_fg);
    if (ofp)
        return bind_to_graph_output(ifp, src_fg, ofp, commit);
    return bind_to_file_stream(ifp, commit);
}

// Stops at the first error and leaves the inputs before it as they are. Skipping bound inputs lets
// the function run twice over the same graph.
int filtergraph_bind_inputs(FilterGraph *fg, int commit)
{
    for (int i = 0; i < fg->nb_inputs; i++) {
        if (fg->inputs[i]->bound)
            continue;
        int ret = bind_input(fg->inputs[i], commit);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// An unused output fails the program, except in a graph made for a stream group, which
// is dropped instead. 0 when the graph stays, 1 when it was removed, or an error.
static int check_outputs(int idx)
{
    FilterGraph *fg = filtergraphs[idx];
    for (int j = 0; j < fg->nb_outputs; j++) {
        OutputFilter *ofp = fg->outputs[j];
        if (ofp->needed)
            continue;
        const char *label = ofp->linklabel ? ofp->linklabel : "unlabeled";
        if (!fg->is_internal) {
            tq_log(fg, LOG_LEVEL_FATAL, "Filter '%s' has output %d (%s) unconnected\n", ofp->name, j, label);
            return TQERROR(EINVAL);
        }
        tq_log(fg, LOG_LEVEL_DEBUG, "Internal filter '%s' has output %d (%s) unconnected. Removing graph\n",
               ofp->name, j, label);
        // The scheduler goes first because its index is read from the graph, which the next call
        // frees.
        scheduler_remove_filtergraph(fg->sch, fg->sch_idx);
        filtergraph_free(&filtergraphs[idx]);
        // Closes the gap by moving the later pointers down one place. With 4 graphs and idx 1 that
        // is 4 - 1 - 1 = 2 pointers; for the last graph it is none.
        memmove(&filtergraphs[idx], &filtergraphs[idx + 1], (nb_filtergraphs - idx - 1) * sizeof(*filtergraphs));
        nb_filtergraphs--;
        return 1;
    }
    return 0;
}

// Marking comes before the check because an output may be consumed by a graph that stands later in
// the list; binding comes last so that it runs only on the graphs that remain.
int filtergraphs_bind_all(void)
{
    for (int i = 0; i < nb_filtergraphs; i++) {
        int ret = filtergraph_bind_inputs(filtergraphs[i], 0);
        if (ret < 0)
            return ret;
    }
    // Runs backwards because check_outputs may remove entry i. Only entries above i move down
    // then, and those have already been checked, so none is skipped.
    for (int i = nb_filtergraphs - 1; i >= 0; i--) {
        int ret = check_outputs(i);
        if (ret < 0)
            return ret;
    }
    for (int i = 0; i < nb_filtergraphs; i++) {
        int ret = filtergraph_bind_inputs(filtergraphs[i], 1);
        if (ret < 0)
            return ret;
    }
    return 0;
}
