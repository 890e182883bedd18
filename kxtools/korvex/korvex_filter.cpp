// Filter graph records: creation from a description, parsing (with option values loaded
// from files), freeing, log names and commands.
#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex/korvex_hwdev.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_os.h"

#include "tqcodec/codec_par.h"

#include "tqfilter/tqfilter.h"
#include "tqutil/buffer.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/side_data.h"

// These callbacks cast the object directly, so each class may only be put on the record type it
// was written for.
static const char *fg_item_name(void *obj) { return static_cast<FilterGraph *>(obj)->log_name; }
static const char *ofilter_item_name(void *obj) { return static_cast<OutputFilter *>(obj)->log_name; }

static constexpr TQClass filtergraph_class = {
    "FilterGraph", fg_item_name, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_FILTER, nullptr, nullptr, nullptr};
// The class carries the offset of log_parent, which output_filter_alloc points at the graph, tying
// messages of an output to the graph it belongs to.
static constexpr TQClass ofilter_class = {"OutputFilter", ofilter_item_name, nullptr, 0, 0,
                                          (int)offsetof(OutputFilter, log_parent), TQ_CLASS_CATEGORY_FILTER,
                                          nullptr, nullptr, nullptr};

// Used to build log names: if the type's name is "video", the first output is called "vo0". A type
// without a name gives '?'.
char filtergraph_media_letter(int type)
{
    const char *s = tq_get_media_type_string(type);
    return s ? s[0] : '?';
}

// How a pad appears in logs: "type:pad" when the filter has a single pad on that side,
// else the filter's type name alone.
static char *describe_pad(const TQFilterInOut *io, int is_output)
{
    // The caller owns the returned string, which is null when memory runs out. Inputs and outputs
    // differ only in which pad array and count are looked at.
    const TQFilterContext *ctx = io->filter_ctx;
    const unsigned nb_pads = is_output ? ctx->nb_outputs : ctx->nb_inputs;
    const TQFilterPad *pads = is_output ? ctx->output_pads : ctx->input_pads;
    if (nb_pads > 1)
        return tq_strdup(ctx->filter->name);
    return tq_asprintf("%s:%s", ctx->filter->name, tqfilter_pad_get_name(pads, io->pad_idx));
}

// The new record is not yet in the graph's array: index is the slot it will take, so
// graph_add_input must append it before another one is allocated.
static InputFilter *input_filter_alloc(FilterGraph *fg)
{
    InputFilter *ifp = new (std::nothrow) InputFilter{};
    if (!ifp)
        return nullptr;
    ifp->graph = fg;
    ifp->index = fg->nb_inputs;
    // Zero is a possible format value, so -1 marks the format as not known yet.
    ifp->format = -1;
    ifp->color_space = TQCOL_SPC_UNSPECIFIED;
    ifp->color_range = TQCOL_RANGE_UNSPECIFIED;
    ifp->opts.trim_start_us = NO_TIMESTAMP;
    ifp->opts.trim_end_us = INT64_MAX;
    // Holds pointers to frames, not frames. It starts with room for 8 and grows on demand;
    // whatever is left in it is freed by input_filter_free.
    ifp->frame_queue = tq_fifo_alloc2(8, sizeof(TQFrame *), TQ_FIFO_FLAG_AUTO_GROW);
    if (!ifp->frame_queue) {
        delete ifp;
        return nullptr;
    }
    return ifp;
}

static OutputFilter *output_filter_alloc(FilterGraph *fg, int type)
{
    OutputFilter *ofp = new (std::nothrow) OutputFilter{};
    if (!ofp)
        return nullptr;
    ofp->log_class = &ofilter_class;
    ofp->graph = fg;
    // The same graph is stored twice: graph is for the code here, log_parent is the field the log
    // class refers to by offset.
    ofp->log_parent = fg;
    ofp->index = fg->nb_outputs;
    ofp->type = type;
    ofp->format = -1;
    ofp->color_space = TQCOL_SPC_UNSPECIFIED;
    // The start is unset and the duration unlimited until options say otherwise.
    ofp->trim_start_us = NO_TIMESTAMP;
    ofp->trim_duration_us = INT64_MAX;
    snprintf(ofp->log_name, sizeof(ofp->log_name), "%co%d", filtergraph_media_letter(type), ofp->index);
    return ofp;
}

static int graph_add_input(FilterGraph *fg, TQFilterInOut *io)
{
    InputFilter *ifp = input_filter_alloc(fg);
    if (!ifp)
        return TQERROR(ENOMEM);
    // Until the record is in the array nobody else will free it, so this failure has to release
    // the queue and the record by hand. After the append, errors simply return and
    // filtergraph_free cleans up.
    if (tq_grow_array(&fg->inputs, (size_t)fg->nb_inputs, sizeof(*fg->inputs)) < 0) {
        tq_fifo_freep2(&ifp->frame_queue);
        delete ifp;
        return TQERROR(ENOMEM);
    }
    fg->inputs[fg->nb_inputs++] = ifp;

    // The label is moved, not copied. Clearing io->name keeps tqfilter_inout_free from freeing a
    // string that the record now owns.
    ifp->linklabel = io->name;
    io->name = nullptr;
    ifp->type = tqfilter_pad_get_type(io->filter_ctx->input_pads, io->pad_idx);
    ifp->type_src = ifp->type;
    // The record is already in the graph at this point, so an unsupported type returns without
    // freeing it.
    if (ifp->type != TQMEDIA_TYPE_VIDEO && ifp->type != TQMEDIA_TYPE_AUDIO) {
        tq_log(fg, LOG_LEVEL_FATAL, "Only video and audio filters supported currently.\n");
        return TQERROR(ENOSYS);
    }
    ifp->name = describe_pad(io, 0);
    return ifp->name ? 0 : TQERROR(ENOMEM);
}

static int graph_add_output(FilterGraph *fg, TQFilterInOut *io, const OutputFilterOptions *opts)
{
    const int type = tqfilter_pad_get_type(io->filter_ctx->output_pads, io->pad_idx);
    OutputFilter *ofp = output_filter_alloc(fg, type);
    if (!ofp)
        return TQERROR(ENOMEM);
    // As for inputs, only a failure before the append frees the record here. An output has no
    // queue at this stage, so deleting it is enough.
    if (tq_grow_array(&fg->outputs, (size_t)fg->nb_outputs, sizeof(*fg->outputs)) < 0) {
        delete ofp;
        return TQERROR(ENOMEM);
    }
    fg->outputs[fg->nb_outputs++] = ofp;

    ofp->linklabel = io->name;
    io->name = nullptr;
    ofp->name = describe_pad(io, 1);
    if (!ofp->name)
        return TQERROR(ENOMEM);
    // Options may be null, as they are for a single-stream graph, and then the output keeps its
    // defaults.
    if (opts) {
        ofp->flags = opts->flags;
        ofp->crop_top = opts->crop_top;
        ofp->crop_bottom = opts->crop_bottom;
        ofp->crop_left = opts->crop_left;
        ofp->crop_right = opts->crop_right;
        // Cloned into a list of the output's own, which output_filter_free releases independently
        // of the options.
        int ret = tq_frame_side_data_clone_list(&ofp->side_data, &ofp->nb_side_data, opts->side_data,
                                                opts->nb_side_data, 0);
        if (ret < 0)
            return ret;
        const TQFrameSideData *sd =
            tq_frame_side_data_get(ofp->side_data, ofp->nb_side_data, TQ_FRAME_DATA_DISPLAYMATRIX);
        // The size check ensures that a shorter entry is not read past its end; the matrix then
        // stays zero from the value initialisation.
        if (sd && sd->size >= sizeof(ofp->displaymatrix))
            memcpy(ofp->displaymatrix, sd->data, sizeof(ofp->displaymatrix));
    }
    return 0;
}

// The index is the position in the global list and also the number in the graph's log name. On
// failure neither the list's count nor the graph changes, so the caller still owns fg.
static int graph_append_to_list(FilterGraph *fg)
{
    if (tq_realloc_array(&filtergraphs, (size_t)nb_filtergraphs + 1, sizeof(*filtergraphs)) < 0)
        return TQERROR(ENOMEM);
    fg->index = nb_filtergraphs;
    filtergraphs[nb_filtergraphs++] = fg;
    return 0;
}

// Learns the open inputs and outputs from a throw-away, single-threaded parse.
static int graph_discover_pads(FilterGraph *fg, const OutputFilterOptions *opts)
{
    TQFilterInOut *inputs = nullptr, *outputs = nullptr;
    TQFilterGraph *graph = tqfilter_graph_alloc();
    if (!graph)
        return TQERROR(ENOMEM);
    // This graph is only parsed for its open pads and never run, so more threads would be of no
    // use.
    graph->nb_threads = 1;

    // Goes through the same parser as a real set-up, including options and hardware device, so a
    // bad description or option value already fails here.
    int ret = filtergraph_parse(fg, graph, fg->graph_desc, &inputs, &outputs, hwdev_pick_for_filters());
    if (ret < 0)
        goto fail;
    // A graph may have very many pads: a signal still ends the set-up.
    for (TQFilterInOut *cur = inputs; cur; cur = cur->next)
        if ((ret = interrupt_requested(nullptr) ? ERRTAG_EXIT : graph_add_input(fg, cur)) < 0)
            goto fail;
    for (TQFilterInOut *cur = outputs; cur; cur = cur->next)
        if ((ret = interrupt_requested(nullptr) ? ERRTAG_EXIT : graph_add_output(fg, cur, opts)) < 0)
            goto fail;
    // Checked after both lists are walked; a graph without inputs is accepted, one without outputs
    // is not.
    if (!fg->nb_outputs) {
        tq_log(fg, LOG_LEVEL_FATAL, "A filtergraph has zero outputs, this is not supported\n");
        ret = TQERROR(ENOSYS);
    }
// Success also ends here. The pad lists and the parsed graph are temporary, and the labels moved
// into the records are no longer part of them.
fail:
    tqfilter_inout_free(&inputs);
    tqfilter_inout_free(&outputs);
    tqfilter_graph_free(&graph);
    return ret;
}

// Takes over the description string in every case, even on failure, and sets the caller's pointer
// to null. With pfg the new graph goes to the caller; without it the graph joins the global list.
// After that hand-over an error leaves the half-built graph with its new owner, who must free it
// with filtergraph_free.
int filtergraph_create(FilterGraph **pfg, char **graph_desc, Scheduler *sch, const OutputFilterOptions *opts)
{
    FilterGraph *fg = new (std::nothrow) FilterGraph{};
    if (!fg) {
        tq_freep(graph_desc);
        return TQERROR(ENOMEM);
    }
    fg->log_class = &filtergraph_class;
    fg->graph_desc = *graph_desc;
    *graph_desc = nullptr;
    fg->sch = sch;
    // Stays -1 for a graph handed to the caller, as only graph_append_to_list assigns a position.
    fg->index = -1;
    fg->nb_threads = -1;
    fg->disable_conversions = !runtime_settings.auto_conversion_filters;

    int ret = 0;
    if (pfg)
        *pfg = fg;
    else if ((ret = graph_append_to_list(fg)) < 0) {
        // The one failure at which nobody else holds the graph yet, so it is freed here, together
        // with the description.
        filtergraph_free(&fg);
        return ret;
    }
    snprintf(fg->log_name, sizeof(fg->log_name), "fc#%d", fg->index);

    fg->frame = tq_frame_alloc();
    fg->frame_enc = tq_frame_alloc();
    if (!fg->frame || !fg->frame_enc)
        return TQERROR(ENOMEM);

    // Must come before the graph is registered, since the scheduler is told the number of inputs
    // and outputs found here.
    if ((ret = graph_discover_pads(fg, opts)) < 0)
        return ret;

    // The result is either a negative error or the graph's index in the scheduler, which
    // filtergraph_send_command later uses to address it.
    ret = scheduler_add_filtergraph(sch, fg->nb_inputs, fg->nb_outputs, filtergraph_thread_main, fg);
    if (ret < 0)
        return ret;
    fg->sch_idx = (unsigned)ret;
    return 0;
}

// Builds the graph for one input stream and one encoder, then checks its shape before connecting
// anything. On an error after creation the graph stays in *pfg for the caller to free.
int single_stream_graph_create(FilterGraph **pfg, InputStream *ist, char **graph_desc, Scheduler *sch,
                               unsigned sch_idx_enc, const OutputFilterOptions *opts)
{
    // No options are passed at this point; the output receives them from
    // output_filter_bind_encoder further down.
    int ret = filtergraph_create(pfg, graph_desc, sch, nullptr);
    if (ret < 0)
        return ret;
    FilterGraph *fg = *pfg;
    fg->is_simple = 1;
    // Replaces the name given at creation, which for a graph outside the global list would read
    // "fc#-1".
    snprintf(fg->log_name, sizeof(fg->log_name), "%cf%s", filtergraph_media_letter(ist->par->codec_type),
             opts->name ? opts->name : "");

    if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
        tq_log(fg, LOG_LEVEL_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %d "
               "input(s) and %d output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
               fg->graph_desc, fg->nb_inputs, fg->nb_outputs);
        return TQERROR(EINVAL);
    }
    // A graph can change the media type between its ends, so the output is compared with the
    // stream as well.
    if (fg->outputs[0]->type != ist->par->codec_type) {
        tq_log(fg, LOG_LEVEL_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
               tq_get_media_type_string(fg->outputs[0]->type), tq_get_media_type_string(ist->par->codec_type));
        return TQERROR(EINVAL);
    }

    if ((ret = input_filter_bind_input_stream(fg->inputs[0], ist, &opts->vs)) < 0)
        return ret;
    if ((ret = output_filter_bind_encoder(fg->outputs[0], sch_idx_enc, opts)) < 0)
        return ret;
    // A negative count means none was requested and leaves the -1 from filtergraph_create.
    if (opts->nb_threads >= 0)
        fg->nb_threads = opts->nb_threads;
    return 0;
}

// ---- parsing ----

static int load_file_bytes(const char *path, uint8_t **data, int *size)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        int err = TQERROR(errno);
        tq_log(nullptr, LOG_LEVEL_ERROR, "Cannot open file '%s': %s\n", path, err_text(err).buf);
        return err;
    }
    int ret = 0;
    // Stays -1 if seeking fails, so that one test below covers a failed seek, a failed ftell and a
    // size beyond int.
    long len = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        len = ftell(f);
    if (len < 0 || len > INT_MAX || fseek(f, 0, SEEK_SET) != 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Cannot obtain size of file %s\n", path);
        fclose(f);
        return TQERROR(EIO);
    }
    *data = static_cast<uint8_t *>(tq_malloc(len ? (size_t)len : 1));
    // An empty file still gets one byte allocated, so null here can only mean that memory ran out.
    if (!*data) {
        fclose(f);
        return TQERROR(ENOMEM);
    }
    if (fread(*data, 1, (size_t)len, f) != (size_t)len) {
        // A short read without a stream error, for example when the file shrank after it was
        // measured, has no errno to report and becomes EIO.
        ret = ferror(f) && errno ? TQERROR(errno) : TQERROR(EIO);
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error reading file %s\n", path);
        // Resets the caller's pointer to null too, so after an error there is nothing left to
        // free.
        tq_freep(data);
    }
    *size = (int)len;
    fclose(f);
    return ret;
}

// Sets one option whose value is the content of the file named by value.
static int filter_opt_from_file(TQFilterContext *f, const char *name, const char *path)
{
    // The option is looked up first because its type decides how the file is read: binary options
    // take the raw bytes with their length, all others take the content as a string.
    const TQOption *o = tq_opt_find2(f, name, nullptr, 0, TQ_OPT_SEARCH_CHILDREN, nullptr);
    if (!o) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error applying option '%s' to filter '%s': %s\n", name, f->filter->name,
               err_text(ERRTAG_OPTION_NOT_FOUND).buf);
        return ERRTAG_OPTION_NOT_FOUND;
    }
    int ret;
    if (o->type == TQ_OPT_TYPE_BINARY) {
        uint8_t *data = nullptr;
        int size = 0;
        ret = load_file_bytes(path, &data, &size);
        if (ret >= 0) {
            // The buffer is freed right after the call whatever the result, so the option must not
            // rely on it afterwards.
            ret = tq_opt_set_bin(f, name, data, size, TQ_OPT_SEARCH_CHILDREN);
            tq_free(data);
            if (ret < 0)
                tq_log(nullptr, LOG_LEVEL_ERROR, "Error applying option '%s' to filter '%s': %s\n", name,
                       f->filter->name, err_text(ret).buf);
            return ret;
        }
    } else {
        char *text = read_file_to_string(path);
        ret = text ? 0 : TQERROR(EIO);
        if (text) {
            ret = tq_opt_set(f, name, text, TQ_OPT_SEARCH_CHILDREN);
            tq_free(text);
            if (ret < 0)
                tq_log(nullptr, LOG_LEVEL_ERROR, "Error applying option '%s' to filter '%s': %s\n", name,
                       f->filter->name, err_text(ret).buf);
            return ret;
        }
    }
    // Reached only when the file could not be read. A value that was read but refused has already
    // been reported and returned above.
    tq_log(nullptr, LOG_LEVEL_ERROR, "Error loading value for option '%s' from file '%s'\n", name, path);
    return ret;
}

// Applies the options in order and stops at the first that fails. The dictionary is freed only
// when all were set; after an error it stays with the segment.
static int filter_apply_opts(TQFilterContext *f, TQDictionary **opts)
{
    const TQDictionaryEntry *e = nullptr;
    while ((e = tq_dict_iterate(*opts, e))) {
        int ret = tq_opt_set(f, e->key, e->value, TQ_OPT_SEARCH_CHILDREN);
        // The plain name is tried first, so an option whose real name starts with a slash still
        // works. Otherwise "/text" with value "a.txt" sets "text" to the content of a.txt.
        if (ret == ERRTAG_OPTION_NOT_FOUND && e->key[0] == '/')
            ret = filter_opt_from_file(f, e->key + 1, e->value);
        else if (ret < 0)
            tq_log(nullptr, LOG_LEVEL_ERROR, "Error applying option '%s' to filter '%s': %s\n", e->key,
                   f->filter->name, err_text(ret).buf);
        if (ret < 0)
            return ret;
    }
    tq_dict_free(opts);
    return 0;
}

// Parses in steps instead of one call, because devices and file-loaded option values must reach
// the filters between their creation and the final apply. The caller owns the lists returned in
// inputs and outputs.
int filtergraph_parse(FilterGraph *, TQFilterGraph *graph, const char *desc, TQFilterInOut **inputs,
                      TQFilterInOut **outputs, TQBufferRef *hw_device)
{
    TQFilterGraphSegment *seg = nullptr;
    int ret = tqfilter_graph_segment_parse(graph, desc, 0, &seg);
    if (ret < 0)
        return ret;
    if ((ret = tqfilter_graph_segment_create_filters(seg, 0)) < 0)
        goto fail;

    for (size_t i = 0; i < seg->nb_chains; i++) {
        const TQFilterChain *ch = seg->chains[i];
        for (size_t j = 0; j < ch->nb_filters; j++) {
            TQFilterParams *p = ch->filters[j];
            // Only filters flagged as needing a device get one, each with its own reference; a
            // null hw_device skips this for all.
            if (hw_device && (p->filter->filter->flags & TQFILTER_FLAG_HWDEVICE)) {
                p->filter->hw_device_ctx = tq_buffer_ref(hw_device);
                if (!p->filter->hw_device_ctx) {
                    ret = TQERROR(ENOMEM);
                    goto fail;
                }
            }
            if ((ret = filter_apply_opts(p->filter, &p->opts)) < 0)
                goto fail;
        }
    }
    // Runs last, when every filter has its device and options, and fills the lists of open pads.
    ret = tqfilter_graph_segment_apply(seg, 0, inputs, outputs);
// The segment is only a parsing aid and is freed on success as well; the filters were created in
// the caller's graph.
fail:
    tqfilter_graph_segment_free(&seg);
    return ret;
}

// ---- freeing, names, commands ----

static void input_filter_free(InputFilter **pifp)
{
    InputFilter *ifp = *pifp;
    if (!ifp)
        return;
    // The queue may be null, and it stores bare pointers, so freeing it alone would leak the
    // frames still waiting. They are read out and freed one by one first.
    if (ifp->frame_queue) {
        TQFrame *frame;
        while (tq_fifo_read(ifp->frame_queue, &frame, 1) >= 0)
            tq_frame_free(&frame);
        tq_fifo_freep2(&ifp->frame_queue);
    }
    tq_frame_free(&ifp->sub2video.frame);
    tq_frame_free(&ifp->opts.fallback);
    tq_buffer_unref(&ifp->hw_frames_ctx);
    tq_channel_layout_uninit(&ifp->ch_layout);
    tq_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    tq_freep(&ifp->name);
    tq_freep(&ifp->opts.name);
    tq_freep(&ifp->linklabel);
    // The record was made with new and must go with delete, after the members that came from the
    // library's allocator have been released one by one.
    delete ifp;
    *pifp = nullptr;
}

// Accepts a null record like its input counterpart. A new owning member of OutputFilter has to be
// released here too, as delete does not free what raw pointers refer to.
static void output_filter_free(OutputFilter **pofp)
{
    OutputFilter *ofp = *pofp;
    if (!ofp)
        return;
    tq_frame_free(&ofp->fps.last_frame);
    tq_dict_free(&ofp->scale_opts);
    tq_dict_free(&ofp->resample_opts);
    tq_freep(&ofp->linklabel);
    tq_freep(&ofp->name);
    tq_freep(&ofp->output_name);
    tq_freep(&ofp->apad);
    tq_channel_layout_uninit(&ofp->ch_layout);
    tq_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
    tq_frame_side_data_free(&ofp->sink_side_data, &ofp->nb_sink_side_data);
    delete ofp;
    *pofp = nullptr;
}

// Works on a half-built graph as well, since filtergraph_create may stop at any step: the counts
// cover only records that were really appended. A graph in the global list is not taken out of it
// here.
void filtergraph_free(FilterGraph **pfg)
{
    FilterGraph *fg = *pfg;
    if (!fg)
        return;
    // The records go before the arrays that hold the pointers to them.
    for (int i = 0; i < fg->nb_inputs; i++)
        input_filter_free(&fg->inputs[i]);
    tq_freep(&fg->inputs);
    for (int i = 0; i < fg->nb_outputs; i++)
        output_filter_free(&fg->outputs[i]);
    tq_freep(&fg->outputs);
    tq_freep(&fg->graph_desc);
    tq_freep(&fg->graph_print_text);
    tq_frame_free(&fg->frame);
    tq_frame_free(&fg->frame_enc);
    delete fg;
    *pfg = nullptr;
}

int is_simple_filtergraph(const FilterGraph *fg) { return fg->is_simple; }
const char *filtergraph_log_name(const FilterGraph *fg) { return fg->log_name; }
const char *output_filter_log_name(const OutputFilter *ofp) { return ofp->log_name; }

// Called when the last reference to the buffer goes. It must cope with strings that are still
// null, as a command may be dropped after only some were copied.
static void filter_command_free(void *, uint8_t *data)
{
    FilterGraphCommand *cmd = reinterpret_cast<FilterGraphCommand *>(data);
    tq_freep(&cmd->target);
    tq_freep(&cmd->command);
    tq_freep(&cmd->arg);
    tq_free(cmd);
}

// Packs the command into a reference-counted buffer and sends it to the graph on a frame marked
// with a special opaque value. The strings are copied, so the caller keeps its own. Running out of
// memory drops the command silently, as there is no result to report it.
void filtergraph_send_command(FilterGraph *fg, const char *target, const char *command, const char *arg,
                              int all_filters, double time)
{
    FilterGraphCommand *cmd = static_cast<FilterGraphCommand *>(tq_mallocz(sizeof(*cmd)));
    if (!cmd)
        return;
    TQBufferRef *buf = tq_buffer_create(reinterpret_cast<uint8_t *>(cmd), sizeof(*cmd), filter_command_free,
                                        nullptr, 0);
    if (!buf) {
        // The strings are not copied yet, so freeing the bare structure is enough. From here on
        // the buffer owns it and must be unreferenced instead.
        tq_free(cmd);
        return;
    }
    cmd->target = tq_strdup(target);
    cmd->command = tq_strdup(command);
    cmd->arg = tq_strdup(arg ? arg : "");
    cmd->time = time;
    cmd->all_filters = all_filters;
    // The structure was allocated zeroed and the three copies are checked together; the free
    // callback releases those that succeeded.
    if (!cmd->target || !cmd->command || !cmd->arg) {
        tq_buffer_unref(&buf);
        return;
    }
    // The graph's one spare frame is reused for every command, so it is emptied before and after.
    // The frame takes over the buffer reference, and the last unref drops whatever the scheduler
    // left in it.
    tq_frame_unref(fg->frame);
    fg->frame->opaque = FRAME_OPAQUE_SEND_COMMAND;
    fg->frame->opaque_ref = buf;
    scheduler_filter_command(fg->sch, fg->sch_idx, fg->frame);
    tq_frame_unref(fg->frame);
}

// Two walks are needed because single-stream graphs hang on their output streams and are not in
// the global list. No graph is met twice, since creation either returns a graph to the caller or
// appends it to the list.
void filtergraph_send_command_all(const FilterCommand *cmd, int all_filters)
{
    for (int i = 0; i < nb_output_files; i++) {
        OutputFile *of = output_files[i];
        for (int j = 0; j < of->nb_streams; j++) {
            // Null for streams without a graph of their own, such as those fed from a graph in the
            // global list.
            FilterGraph *fg = of->streams[j]->simple_filtergraph;
            if (fg)
                filtergraph_send_command(fg, cmd->target, cmd->command, cmd->arg, all_filters, cmd->time);
        }
    }
    for (int i = 0; i < nb_filtergraphs; i++)
        filtergraph_send_command(filtergraphs[i], cmd->target, cmd->command, cmd->arg, all_filters, cmd->time);
}
