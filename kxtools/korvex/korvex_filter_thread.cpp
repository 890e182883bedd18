// The thread of one filter graph: frames, ends and commands in; configuration on the first
// frame of every input and again on parameter changes; filtered frames out.
#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_dec.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_internal.h"
#include "korvex/korvex_graphprint.h"

#include "tqfilter/buffersink.h"
#include "tqfilter/buffersrc.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/bprint.h"
#include "tqutil/buffer.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/side_data.h"
#include "tqutil/time.h"

// Drives one filter graph on a thread of its own. filtergraph_thread_main builds the
// FilterGraphThread state and hands it to thread_loop, which alternates between taking one item
// from the scheduler and draining the sinks. Until the format of each input is known there is no
// graph and arriving frames are queued; after that they are pushed straight into the buffer
// sources. The reading side sets next_in, which tells the scheduler which input to serve next, and
// eof_in and eof_out record which ends were handled. After a successful loop, leftover data is
// flushed and the outputs are closed before the state is freed.
void filtergraph_thread_cleanup(FilterGraphThread *fgt)
{
    tq_frame_free(&fgt->frame);
    tq_frame_free(&fgt->frame_in);
    tq_frame_free(&fgt->frame_out);
    tq_freep(&fgt->eof_in);
    tq_freep(&fgt->eof_out);
    tqfilter_graph_free(&fgt->graph);
    *fgt = FilterGraphThread{};
}

// Either every allocation succeeds or the partly filled state is released again, so a caller that
// gets an error has nothing to clean up.
static int thread_init(FilterGraphThread *fgt, const FilterGraph *fg)
{
    *fgt = FilterGraphThread{};
    fgt->frame = tq_frame_alloc();
    fgt->frame_in = tq_frame_alloc();
    fgt->frame_out = tq_frame_alloc();
    // One flag byte per input, zeroed so that no input counts as ended. The extra byte keeps the
    // size above zero for a graph without inputs, so a null result can only mean lack of memory.
    fgt->eof_in = static_cast<uint8_t *>(tq_mallocz(fg->nb_inputs + 1));
    fgt->eof_out = static_cast<uint8_t *>(tq_mallocz(fg->nb_outputs + 1));
    if (!fgt->frame || !fgt->frame_in || !fgt->frame_out || !fgt->eof_in || !fgt->eof_out) {
        filtergraph_thread_cleanup(fgt);
        return TQERROR(ENOMEM);
    }
    return 0;
}

static void thread_set_name(const FilterGraph *fg)
{
    // Linux limits thread names to 15 characters plus the terminator, and pthread_setname_np
    // rejects longer ones. snprintf cuts the text to fit, so a long output name is shortened
    // rather than refused.
    char name[16];
    if (fg->is_simple) {
        const OutputFilter *ofp = fg->outputs[0];
        snprintf(name, sizeof(name), "%cf%s", filtergraph_media_letter(ofp->type),
                 ofp->output_name ? ofp->output_name : "");
    } else {
        // A complex graph with index 3 gets the name "fc3".
        snprintf(name, sizeof(name), "fc%d", fg->index);
    }
    pthread_setname_np(pthread_self(), name);
}

// A negative format marks an input that has seen neither a frame nor a usable fallback. A graph
// without inputs passes at once, so filtergraph_thread_main configures it before the loop starts.
static bool all_formats_known(const FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->format < 0)
            return false;
    return true;
}

// Tells the scheduler that this input takes no more data. thread_loop may call it again on later
// passes for the same input, because nothing here records that it was already done.
static void input_close(FilterGraph *fg, InputFilter *ifp)
{
    scheduler_filter_receive_finish(fg->sch, fg->sch_idx, (unsigned)ifp->index);
}

// A null frame is the end marker for output_filter_send_frame. The eof_out test makes repeated
// calls harmless, which matters because both a sink at its end and the final pass in
// filtergraph_thread_main come here.
int output_filter_close(OutputFilter *ofp, FilterGraphThread *fgt)
{
    if (fgt->eof_out[ofp->index])
        return 0;
    return output_filter_send_frame(ofp, fgt, nullptr);
}

// ---- frames into an input ----

struct ParamChange {
    // hw is kept apart from the other flags because input_send_frame can mask those when reinit is
    // off, while a changed hardware context still forces a new configuration.
    bool audio, video, matrix, downmix, hw;
    bool any() const { return audio || video || matrix || downmix || hw; }
};

// Compares the frame with what take_parameters last stored. On an input that has had no frame yet,
// the negative format differs from that of a real frame, so the first frame counts as a change.
static ParamChange compare_parameters(const InputFilter *ifp, const TQFrame *frame)
{
    ParamChange c{};
    if (ifp->type == TQMEDIA_TYPE_AUDIO) {
        c.audio = ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
                  tq_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout) != 0;
    } else {
        c.video = ifp->format != frame->format || ifp->width != frame->width || ifp->height != frame->height ||
                  ifp->color_space != frame->colorspace || ifp->color_range != frame->color_range ||
                  ifp->alpha_mode != frame->alpha_mode;
    }
    const TQFrameSideData *sd = tq_frame_get_side_data(frame, TQ_FRAME_DATA_DISPLAYMATRIX);
    // Side data too small for the stored matrix is treated as absent. A change is therefore a
    // matrix that appears, one that disappears, or one whose bytes differ; two frames without a
    // matrix compare equal.
    if (sd && sd->size >= sizeof(ifp->displaymatrix))
        c.matrix = !ifp->displaymatrix_present || memcmp(sd->data, ifp->displaymatrix, sizeof(ifp->displaymatrix));
    else
        c.matrix = ifp->displaymatrix_present;
    sd = tq_frame_get_side_data(frame, TQ_FRAME_DATA_DOWNMIX_INFO);
    if (sd && sd->size >= sizeof(ifp->downmixinfo))
        c.downmix = !ifp->downmixinfo_present || memcmp(sd->data, &ifp->downmixinfo, sizeof(ifp->downmixinfo));
    else
        c.downmix = ifp->downmixinfo_present;
    // The contexts are compared by the address of their data, not by content. Two references to
    // the same context count as equal even when the reference objects differ, and having a context
    // on one side only counts as a change.
    const uint8_t *hw_old = ifp->hw_frames_ctx ? ifp->hw_frames_ctx->data : nullptr;
    const uint8_t *hw_new = frame->hw_frames_ctx ? frame->hw_frames_ctx->data : nullptr;
    c.hw = hw_old != hw_new;
    return c;
}

// The global side data of the frame become the input's; a display matrix that the graph
// applies itself is kept apart so that it is not applied twice.
static int take_side_data(InputFilter *ifp, const TQFrame *frame)
{
    tq_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    // Cleared first so that a frame without this data resets the input. Otherwise
    // compare_parameters would report a change on every later frame that lacks it.
    ifp->displaymatrix_present = 0;
    ifp->downmixinfo_present = 0;
    for (int i = 0; i < frame->nb_side_data; i++) {
        const TQFrameSideData *sd = frame->side_data[i];
        const TQSideDataDescriptor *desc = tq_frame_side_data_desc(sd->type);
        if (!desc || !(desc->props & TQ_SIDE_DATA_PROP_GLOBAL))
            continue;
        if (sd->type == TQ_FRAME_DATA_DISPLAYMATRIX && sd->size >= sizeof(ifp->displaymatrix)) {
            // Stored before the autorotate test because compare_parameters needs the matrix in
            // either case; only the copy in the side data list is skipped.
            memcpy(ifp->displaymatrix, sd->data, sizeof(ifp->displaymatrix));
            ifp->displaymatrix_present = 1;
            if (ifp->opts.flags & IFILTER_FLAG_AUTOROTATE)
                continue;
        }
        int ret = tq_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, 0);
        if (ret < 0)
            return ret;
    }
    const TQFrameSideData *dm = tq_frame_get_side_data(frame, TQ_FRAME_DATA_DOWNMIX_INFO);
    if (dm && dm->size >= sizeof(ifp->downmixinfo)) {
        memcpy(&ifp->downmixinfo, dm->data, sizeof(ifp->downmixinfo));
        ifp->downmixinfo_present = 1;
        // The loop above has already cloned the downmix data if its type is flagged global. This
        // check adds it in the other case without making a second entry.
        if (!tq_frame_side_data_get(ifp->side_data, ifp->nb_side_data, TQ_FRAME_DATA_DOWNMIX_INFO)) {
            int ret = tq_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, dm, 0);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Makes the frame the new reference for compare_parameters and the source of the values the graph
// is configured from. It must run before the frame is queued or pushed, since both can take the
// frame's contents away.
static int take_parameters(InputFilter *ifp, const TQFrame *frame)
{
    tq_buffer_unref(&ifp->hw_frames_ctx);
    if (frame->hw_frames_ctx && !(ifp->hw_frames_ctx = tq_buffer_ref(frame->hw_frames_ctx)))
        return TQERROR(ENOMEM);

    // Audio counts in samples, so 48000 Hz gives 1/48000. Constant frame rate input counts in
    // frames, so 25 fps gives 1/25. Other input keeps the time base of the frame.
    if (ifp->type == TQMEDIA_TYPE_AUDIO)
        ifp->time_base = TQRational{1, frame->sample_rate};
    else if (ifp->opts.flags & IFILTER_FLAG_CFR)
        ifp->time_base = tq_inv_q(ifp->opts.framerate);
    else
        ifp->time_base = frame->time_base;

    ifp->format = frame->format;
    ifp->width = frame->width;
    ifp->height = frame->height;
    ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
    ifp->color_space = frame->colorspace;
    ifp->color_range = frame->color_range;
    ifp->alpha_mode = frame->alpha_mode;
    ifp->sample_rate = frame->sample_rate;
    tq_channel_layout_uninit(&ifp->ch_layout);
    int ret = tq_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
    if (ret < 0 || (ret = take_side_data(ifp, frame)) < 0)
        return ret;

    // A graph feeding this input tells it its rate and stream side data.
    const OutputFilter *src = ifp->ofilter_src;
    if (src) {
        // A rate already present in the options wins over that of the feeding graph. Once a rate
        // has been copied its numerator is set, so later calls leave it alone.
        if (!ifp->opts.framerate.num) {
            ifp->opts.framerate = src->fps.framerate;
            if (src->fps.framerate.num > 0 && src->fps.framerate.den > 0)
                ifp->opts.flags |= IFILTER_FLAG_CFR;
        }
        // Added after the frame's own side data with the replace flag, so for the same type the
        // entry from the feeding graph takes precedence.
        for (int i = 0; i < src->nb_sink_side_data; i++)
            if ((ret = tq_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, src->sink_side_data[i],
                                                TQ_FRAME_SIDE_DATA_FLAG_REPLACE)) < 0)
                return ret;
    }
    return 0;
}

static const char *name_or_unknown(const char *s) { return s ? s : "unknown"; }

static void log_reconfiguration(FilterGraph *fg, const TQFrame *frame, const ParamChange &c)
{
    TQBPrint reason;
    tq_bprint_init(&reason, 0, TQ_BPRINT_SIZE_AUTOMATIC);
    if (c.audio) {
        char layout[128];
        tq_channel_layout_describe(&frame->ch_layout, layout, sizeof(layout));
        tq_bprintf(&reason, "audio parameters changed to %d Hz, %s, %s, ", frame->sample_rate, layout,
                   name_or_unknown(tq_get_sample_fmt_name(frame->format)));
    } else if (c.video) {
        tq_bprintf(&reason, "video parameters changed to %s(%s, %s), %dx%d, %s alpha, ",
                   name_or_unknown(tq_get_pix_fmt_name(frame->format)),
                   name_or_unknown(tq_color_range_name(frame->color_range)),
                   name_or_unknown(tq_color_space_name(frame->colorspace)), frame->width, frame->height,
                   name_or_unknown(tq_alpha_mode_name(frame->alpha_mode)));
    }
    if (c.matrix)
        tq_bprintf(&reason, "display matrix changed, ");
    if (c.downmix)
        tq_bprintf(&reason, "downmix medatata changed, ");
    if (c.hw)
        tq_bprintf(&reason, "hwaccel changed, ");
    // Each reason ends in a comma and a space, and cutting at the second last character removes
    // both. "hwaccel changed, " has 17 characters, so index 15, the comma, becomes the terminator.
    if (reason.len > 1)
        reason.str[reason.len - 2] = '\0';
    tq_log(fg, LOG_LEVEL_INFO, "Reconfiguring filter graph%s%s\n", reason.len ? " because " : "", reason.str);
    tq_bprint_finalize(&reason, nullptr);
}

// Holds a frame back until the graph can be configured. The contents move into a new frame owned
// by the queue, leaving the caller's frame empty for reuse; if the write fails, the new frame and
// its contents are freed.
static int queue_frame(InputFilter *ifp, TQFrame *frame)
{
    TQFrame *copy = tq_frame_alloc();
    if (!copy)
        return TQERROR(ENOMEM);
    tq_frame_move_ref(copy, frame);
    int ret = tq_fifo_write(ifp->frame_queue, &copy, 1);
    if (ret < 0)
        tq_frame_free(&copy);
    return ret;
}

static int push_frame(InputFilter *ifp, TQFrame *frame)
{
    // Timestamp and duration are both converted from the frame's old time base, so that field is
    // overwritten last. A duration of 20 in 1/1000 becomes 960 in 1/48000.
    frame->pts = filter_rescale_ts(frame->pts, frame->time_base, ifp->time_base);
    frame->duration = tq_rescale_q(frame->duration, frame->time_base, ifp->time_base);
    frame->time_base = ifp->time_base;
    // The graph has already applied the matrix to the picture. Leaving it attached would let a
    // later consumer apply it a second time.
    if (ifp->displaymatrix_applied)
        tq_frame_remove_side_data(frame, TQ_FRAME_DATA_DISPLAYMATRIX);
    FramePrivateData *fd = frame_private_data_writable(frame);
    if (!fd)
        return TQERROR(ENOMEM);
    fd->wallclock[LATENCY_FILTER_IN] = tq_gettime_relative();

    int ret = tq_buffersrc_add_frame_flags(ifp->filter, frame, TQ_BUFFERSRC_FLAG_PUSH);
    if (ret < 0) {
        tq_frame_unref(frame);
        // End of stream is not logged as an error: it means the source accepts no more data, and
        // thread_loop answers it by closing the input.
        if (ret != ERRTAG_EOF)
            tq_log(ifp->graph, LOG_LEVEL_ERROR, "Error while filtering: %s\n", err_text(ret).buf);
    }
    return ret;
}

static int input_send_frame(FilterGraph *fg, FilterGraphThread *fgt, InputFilter *ifp, TQFrame *frame)
{
    ParamChange c = compare_parameters(ifp, frame);
    // Tested before the reinit mask below, so with this flag any difference, a hardware context
    // included, drops the frame and keeps the running graph. Returning 0 lets the loop go on as if
    // the frame had been consumed.
    if (c.any() && fgt->graph && (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED)) {
        ifp->nb_dropped++;
        tq_log_once(fg, LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG, &ifp->drop_warned,
                    "Avoiding reinit; dropping frame pts: %s bound for %s\n",
                    frame->pts == NO_TIMESTAMP ? "NOPTS" : tq_ts2str(frame->pts).str, ifp->name);
        tq_frame_unref(frame);
        return 0;
    }
    // Without the reinit flag a running graph ignores everything but a hardware change. Before the
    // first configuration nothing is masked, because the parameters are needed to build the graph.
    if (!(ifp->opts.flags & IFILTER_FLAG_REINIT) && fgt->graph)
        c.audio = c.video = c.matrix = c.downmix = false;

    int ret;
    if (c.any() && (ret = take_parameters(ifp, frame)) < 0)
        return ret;

    // Also reached without a change: the second frame of a known input arrives here while another
    // input is still unknown, and it has to be queued behind the first.
    if (c.any() || !fgt->graph) {
        if (!all_formats_known(fg))
            return queue_frame(ifp, frame);
        if (fgt->graph) {
            // Takes out what the old graph has ready before it is reconfigured, so those frames
            // still reach the outputs.
            if ((ret = filtergraph_read_outputs(fg, fgt, fgt->frame_out)) < 0)
                return ret;
            log_reconfiguration(fg, frame, c);
        } else {
            scheduler_filter_choke_inputs(fg->sch, fg->sch_idx);
        }
        if ((ret = filtergraph_setup(fg, fgt)) < 0) {
            tq_log(fg, LOG_LEVEL_ERROR, "Error reinitializing filters!\n");
            return ret;
        }
    }
    return push_frame(ifp, frame);
}

// Stands in for take_parameters when an input ends without delivering a frame. Without a fallback
// the format stays negative, which the caller checks.
static void copy_fallback(InputFilter *ifp)
{
    const TQFrame *fb = ifp->opts.fallback;
    if (!fb)
        return;
    ifp->format = fb->format;
    ifp->sample_rate = fb->sample_rate;
    ifp->width = fb->width;
    ifp->height = fb->height;
    ifp->sample_aspect_ratio = fb->sample_aspect_ratio;
    ifp->color_space = fb->colorspace;
    ifp->color_range = fb->color_range;
    ifp->alpha_mode = fb->alpha_mode;
    ifp->time_base = fb->time_base;
    tq_channel_layout_uninit(&ifp->ch_layout);
    tq_channel_layout_copy(&ifp->ch_layout, &fb->ch_layout);
    tq_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    tq_frame_side_data_clone_list(&ifp->side_data, &ifp->nb_side_data, fb->side_data, fb->nb_side_data, 0);
}

static int input_send_eof(FilterGraph *fg, FilterGraphThread *fgt, InputFilter *ifp, int64_t pts, TQRational tb)
{
    if (fgt->eof_in[ifp->index])
        return 0;
    // Set before any work is done, so a repeated end is ignored and choose_next_input stops asking
    // for this input.
    fgt->eof_in[ifp->index] = 1;
    if (ifp->filter) {
        // The end time has to be in the time base of the source, as the frame timestamps are. The
        // min-max flag passes the extreme integer values through instead of scaling them.
        pts = tq_rescale_q_rnd(pts, tb, ifp->time_base, (TQRounding)(TQ_ROUND_NEAR_INF | TQ_ROUND_PASS_MINMAX));
        return tq_buffersrc_close(ifp->filter, pts, TQ_BUFFERSRC_FLAG_PUSH);
    }
    if (ifp->format < 0) {
        copy_fallback(ifp);
        // This may have been the last input the graph was waiting for, in which case no later
        // frame would trigger the configuration.
        if (ifp->format >= 0 && all_formats_known(fg)) {
            int ret = filtergraph_setup(fg, fgt);
            if (ret < 0) {
                tq_log(fg, LOG_LEVEL_ERROR, "Error initializing filters!\n");
                return ret;
            }
        }
    }
    // Reached with no frame and no usable fallback. The graph can never be configured then, so
    // this ends the thread with an error.
    if (ifp->format < 0) {
        tq_log(fg, LOG_LEVEL_ERROR, "Cannot determine format of input %s after EOF\n", ifp->name);
        return ERRTAG_INVALID_DATA;
    }
    return 0;
}

// ---- frames out ----

static int lock_output_time_base(OutputFilter *ofp, TQFrame *frame)
{
    TQRational tb = ofp->output_tb;
    // A numerator of -1 asks for the decoder's time base, which travels with the frame, and -2 for
    // the time base the frame has on leaving the sink. Any other value is used as it stands if
    // positive, and otherwise leaves the choice to the code below.
    if (tb.num == -1) {
        const FramePrivateData *fd = frame_private_data(frame);
        if (!fd || fd->decoder_time_base.num <= 0 || fd->decoder_time_base.den <= 0) {
            tq_log(ofp, LOG_LEVEL_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
            tq_log(ofp, LOG_LEVEL_ERROR, "Could not choose an output time base\n");
            tq_frame_unref(frame);
            return TQERROR(EINVAL);
        }
        tb = fd->decoder_time_base;
    } else if (tb.num == -2) {
        tb = frame->time_base;
    }
    const bool tb_valid = tb.num > 0 && tb.den > 0;

    if (ofp->type == TQMEDIA_TYPE_AUDIO) {
        ofp->tb_out = tb_valid ? tb : TQRational{1, frame->sample_rate};
        ofp->tb_out_locked = 1;
        return 0;
    }

    FrameRateState *fps = &ofp->fps;
    TQRational fr = fps->framerate;
    // An explicitly set rate comes first; the rate reported by the sink only fills the gap.
    if (!fr.num) {
        TQRational sink_fr = tq_buffersink_get_frame_rate(ofp->filter);
        if (sink_fr.num > 0 && sink_fr.den > 0)
            fr = sink_fr;
    }
    if (fps->mode == FRAME_RATE_MODE_CFR || fps->mode == FRAME_RATE_MODE_VSCFR) {
        if (!fr.num && !fps->framerate_max.num) {
            fr = TQRational{25, 1};
            tq_log(ofp, LOG_LEVEL_WARNING,
                   "No information about the input framerate is available. Falling back to a default value of "
                   "25fps. Use the -r option if you want a different framerate.\n");
        }
        // The maximum acts as a cap and also as the value when no rate is known. With a maximum of
        // 25, a rate of 30000/1001 becomes 25 and a rate of 24 stays.
        if (fps->framerate_max.num && (!fr.den || tq_cmp_q(fr, fps->framerate_max) > 0))
            fr = fps->framerate_max;
    }
    if (fr.num > 0 && fr.den > 0) {
        // Rounding to the supported list comes after the cap, and the clip then limits the size of
        // numerator and denominator, so the time base below is derived from the final rate.
        if (fps->framerate_supported)
            fr = fps->framerate_supported[tq_find_nearest_q_idx(fr, fps->framerate_supported)];
        if (fps->framerate_clip)
            tq_reduce(&fr.num, &fr.den, fr.num, fr.den, fps->framerate_clip);
    }
    if (tb_valid)
        ofp->tb_out = tb;
    else if (fr.num > 0 && fr.den > 0)
        ofp->tb_out = tq_inv_q(fr);
    else
        ofp->tb_out = frame->time_base;
    // Stored even when the time base came from elsewhere, since prepare_output_frame copies this
    // rate into each video frame.
    fps->framerate = fr;
    ofp->tb_out_locked = 1;
    return 0;
}

// Turns a raw sink frame into one ready for output_filter_send_frame. The time base must be set
// first because choosing the output time base, the log and the duration all read it.
static int prepare_output_frame(FilterGraph *fg, FilterGraphThread *fgt, OutputFilter *ofp, TQFrame *frame)
{
    frame->time_base = tq_buffersink_get_time_base(ofp->filter);
    if (runtime_settings.debug_ts)
        tq_log(ofp, LOG_LEVEL_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n", tq_ts2str(frame->pts).str,
               tq_ts2timestr(frame->pts, frame->time_base).str, frame->time_base.num, frame->time_base.den);
    int ret;
    // Done once, on the first frame of this output, as the choice may depend on properties of a
    // real frame.
    if (!ofp->tb_out_locked && (ret = lock_output_time_base(ofp, frame)) < 0)
        return ret;

    FramePrivateData *fd = frame_private_data_writable(frame);
    if (!fd)
        return TQERROR(ENOMEM);
    // Drops the list that came in with the frame. The side data of the sink is attached in its
    // place only while got_frame is still unset, so later frames do not carry it again.
    tq_frame_side_data_free(&fd->side_data, &fd->side_data_count);
    if (!fgt->got_frame && ofp->nb_sink_side_data &&
        (ret = tq_frame_side_data_clone_list(&fd->side_data, &fd->side_data_count, ofp->sink_side_data,
                                             ofp->nb_sink_side_data, 0)) < 0)
        return ret;
    fd->wallclock[LATENCY_FILTER_OUT] = tq_gettime_relative();
    if (!fg->is_meta)
        fd->bits_per_raw_sample = 0;

    if (ofp->type == TQMEDIA_TYPE_VIDEO) {
        TQRational sink_fr = tq_buffersink_get_frame_rate(ofp->filter);
        // Fills in a missing duration as one frame at the sink's rate: at 25 fps in a time base of
        // 1/1000 that is 40.
        if (!frame->duration && sink_fr.num > 0 && sink_fr.den > 0)
            frame->duration = tq_rescale_q(1, tq_inv_q(sink_fr), frame->time_base);
        fd->filter_frame_rate = ofp->fps.framerate;
    }
    return 0;
}

// Everything the sink of ofp already holds. 0 or an error.
static int drain_output(FilterGraph *fg, FilterGraphThread *fgt, OutputFilter *ofp, TQFrame *frame)
{
    for (;;) {
        // The flag limits this to frames already in the sink. Asking the filters for more is left
        // to tqfilter_graph_request_oldest, which lets the callers learn when input is lacking.
        int ret = tq_buffersink_get_frame_flags(ofp->filter, frame, TQ_BUFFERSINK_FLAG_NO_REQUEST);
        if (ret == TQERROR(EAGAIN))
            return 0;
        if (ret == ERRTAG_EOF)
            return output_filter_close(ofp, fgt);
        if (ret < 0) {
            tq_log(fg, LOG_LEVEL_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
                   err_text(ret).buf);
            return ret;
        }
        // A finished output may still receive frames from the graph. They are taken out and
        // discarded so that the loop can go on to the sink's end or its empty state.
        if (fgt->eof_out[ofp->index]) {
            tq_frame_unref(frame);
            continue;
        }
        if ((ret = prepare_output_frame(fg, fgt, ofp, frame)) < 0) {
            tq_frame_unref(frame);
            return ret;
        }
        ret = output_filter_send_frame(ofp, fgt, frame);
        tq_frame_unref(frame);
        if (ret < 0)
            return ret;
    }
}

static int drain_all_outputs(FilterGraph *fg, FilterGraphThread *fgt)
{
    for (int i = 0; i < fg->nb_outputs; i++) {
        int ret = drain_output(fg, fgt, fg->outputs[i], fgt->frame_out);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// The input the graph starves on most: the scheduler should feed it next.
static unsigned choose_next_input(const FilterGraph *fg, const FilterGraphThread *fgt)
{
    // nb_inputs stands for no choice and is returned when all inputs have ended. The comparison is
    // strict, so the lowest index wins a tie: with 0, 3 and 3 failed requests input 1 is chosen.
    unsigned best = (unsigned)fg->nb_inputs;
    unsigned best_requests = 0;
    for (int i = 0; i < fg->nb_inputs; i++) {
        if (fgt->eof_in[i])
            continue;
        unsigned requests = fg->inputs[i]->filter ? tq_buffersrc_get_nb_failed_requests(fg->inputs[i]->filter) : 0;
        if (best == (unsigned)fg->nb_inputs || requests > best_requests) {
            best = (unsigned)i;
            best_requests = requests;
        }
    }
    return best;
}

// Empties the sinks, asks the graph for one more step and leaves in next_in the input to feed
// next. Returns 0 to continue, end of stream when the outputs or the graph are finished, or
// another error.
int filtergraph_read_outputs(FilterGraph *fg, FilterGraphThread *fgt, TQFrame *frame)
{
    if (!fgt->graph) {
        fgt->next_in = (unsigned)fg->nb_inputs;
        // Without a graph the only useful input is one whose format is still unknown, as its first
        // frame is what the configuration is waiting for.
        for (int i = 0; i < fg->nb_inputs; i++)
            if (fg->inputs[i]->format < 0 && !fgt->eof_in[i]) {
                fgt->next_in = (unsigned)i;
                break;
            }
        return 0;
    }
    if (fg->nb_outputs_done >= fg->nb_outputs)
        return ERRTAG_EOF;

    for (int i = 0; i < fg->nb_outputs; i++) {
        int ret = drain_output(fg, fgt, fg->outputs[i], frame);
        if (ret < 0)
            return ret;
    }

    int ret = tqfilter_graph_request_oldest(fgt->graph);
    // The graph cannot advance without new data, so this is the one case where a particular input
    // is requested from the scheduler.
    if (ret == TQERROR(EAGAIN)) {
        fgt->next_in = choose_next_input(fg, fgt);
        return 0;
    }
    // The request made progress. Any new frames stay in the sinks until the next call, and no
    // particular input is asked for.
    if (ret >= 0) {
        fgt->next_in = (unsigned)fg->nb_inputs;
        return 0;
    }
    if (ret == ERRTAG_EOF) {
        // The last request may have moved the final frames into the sinks.
        for (int i = 0; i < fg->nb_outputs; i++) {
            int err = drain_output(fg, fgt, fg->outputs[i], frame);
            if (err < 0)
                return err;
        }
        tq_log(fg, LOG_LEVEL_VERBOSE, "Filtergraph returned EOF, finishing\n");
        return ERRTAG_EOF;
    }
    tq_log(fg, LOG_LEVEL_ERROR, "Error requesting a frame from the filtergraph: %s\n", err_text(ret).buf);
    return ret;
}

// ---- the loop ----

static void run_command(FilterGraph *fg, FilterGraphThread *fgt, TQFrame *frame)
{
    // Frames without the command marker, with a payload smaller than the command structure, or
    // arriving before the graph exists are ignored without a reply.
    if (frame->opaque != FRAME_OPAQUE_SEND_COMMAND || !frame->opaque_ref ||
        frame->opaque_ref->size < sizeof(FilterGraphCommand) || !fgt->graph)
        return;
    const FilterGraphCommand *cmd = reinterpret_cast<const FilterGraphCommand *>(frame->opaque_ref->data);
    // A negative time means run now and print the reply; otherwise the command is queued for that
    // time, which is accepted only when it targets all filters.
    if (cmd->time < 0) {
        char reply[4096] = "";
        int ret = tqfilter_graph_send_command(fgt->graph, cmd->target, cmd->command, cmd->arg, reply, sizeof(reply),
                                              cmd->all_filters ? 0 : TQFILTER_CMD_FLAG_ONE);
        fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, reply);
    } else if (cmd->all_filters) {
        int ret = tqfilter_graph_queue_command(fgt->graph, cmd->target, cmd->command, cmd->arg, 0, cmd->time);
        if (ret < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", err_text(ret).buf);
    } else {
        fprintf(stderr, "Queuing commands only on filters supporting the specific command is unsupported\n");
    }
}

static int handle_input_frame(FilterGraph *fg, FilterGraphThread *fgt, InputFilter *ifp, TQFrame *frame)
{
    // Decided by the type of the source, not of the input. A heartbeat has no buffer but is still
    // passed on as a frame, whereas any other empty frame marks the end.
    if (ifp->type_src == TQMEDIA_TYPE_SUBTITLE) {
        const bool has_data = frame->buf[0] || frame->opaque == FRAME_OPAQUE_SUB_HEARTBEAT;
        if (!has_data)
            fgt->eof_in[ifp->index] = 1;
        return input_filter_send_frame(ifp, has_data ? frame : nullptr, !fgt->graph);
    }
    if (frame->buf[0])
        return input_send_frame(fg, fgt, ifp, frame);
    // An empty frame is an end marker whose timestamp and time base say where the stream stops.
    return input_send_eof(fg, fgt, ifp, frame->pts, frame->time_base);
}

static void log_dropped_totals(const FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_inputs; i++) {
        const InputFilter *ifp = fg->inputs[i];
        if (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED)
            tq_log(const_cast<FilterGraph *>(fg), LOG_LEVEL_INFO, "Total changed input frames dropped : %" PRId64 "\n",
                   ifp->nb_dropped);
    }
}

static int thread_loop(FilterGraph *fg, FilterGraphThread *fgt)
{
    const unsigned nb_inputs = (unsigned)fg->nb_inputs;
    for (;;) {
        unsigned in_idx = fgt->next_in;
        // in_idx goes in as the wanted input and comes back as the one served, which may differ; a
        // returned value of nb_inputs marks a command.
        int ret = scheduler_filter_receive(fg->sch, fg->sch_idx, &in_idx, fgt->frame_in);
        if (ret == ERRTAG_EOF) {
            tq_log(fg, LOG_LEVEL_VERBOSE, "Filtering thread received EOF\n");
            return 0;
        }
        if (ret >= 0 && in_idx == nb_inputs) {
            run_command(fg, fgt, fgt->frame_in);
            tq_frame_unref(fgt->frame_in);
            continue;
        }
        if (ret >= 0) {
            InputFilter *ifp = fg->inputs[in_idx];
            ret = handle_input_frame(fg, fgt, ifp, fgt->frame_in);
            tq_frame_unref(fgt->frame_in);
            // Only this input is finished, not the graph, so the loop continues with the others.
            // Any other error ends the thread.
            if (ret == ERRTAG_EOF) {
                tq_log(fg, LOG_LEVEL_VERBOSE, "Input %u no longer accepts new data\n", in_idx);
                input_close(fg, ifp);
                continue;
            }
            if (ret < 0)
                return ret;
        } else if (ret != TQERROR(EAGAIN)) {
            return ret;
        }

        ret = filtergraph_read_outputs(fg, fgt, fgt->frame_out);
        if (ret == ERRTAG_EOF) {
            tq_log(fg, LOG_LEVEL_VERBOSE, "All consumers returned EOF\n");
            log_dropped_totals(fg);
            return 0;
        }
        if (ret < 0) {
            tq_log(fg, LOG_LEVEL_ERROR, "Error sending frames to consumers: %s\n", err_text(ret).buf);
            return ret;
        }
        // A source can stop accepting data while the outputs are read, without a frame having been
        // sent to it. Checking each one here informs the scheduler without waiting for a push to
        // fail.
        if (fgt->graph)
            for (int i = 0; i < fg->nb_inputs; i++)
                if (fg->inputs[i]->filter && tq_buffersrc_get_status(fg->inputs[i]->filter) < 0)
                    input_close(fg, fg->inputs[i]);
    }
}

// Inputs fed by another graph end without an end-of-stream frame: their queue simply
// finishes. Ending their sources and draining lets what the filters still hold (resampler
// tails, frames held for duplication) reach the outputs instead of being dropped.
static int flush_unended_inputs(FilterGraph *fg, FilterGraphThread *fgt)
{
    bool any = false;
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        if (fgt->eof_in[i] || !ifp->filter)
            continue;
        fgt->eof_in[i] = 1;
        // A null frame ends the source. A source that is already closed answers with end of
        // stream, which is fine here.
        int ret = tq_buffersrc_add_frame_flags(ifp->filter, nullptr, TQ_BUFFERSRC_FLAG_PUSH);
        if (ret < 0 && ret != ERRTAG_EOF)
            return ret;
        any = true;
    }
    // Alternates between emptying the sinks and asking for another step until the outputs are done
    // or the graph ends. No input is left to supply, so EAGAIN ends the flush normally instead of
    // waiting.
    while (any && fg->nb_outputs_done < fg->nb_outputs) {
        int ret = drain_all_outputs(fg, fgt);
        if (ret < 0)
            return ret;
        ret = tqfilter_graph_request_oldest(fgt->graph);
        if (ret >= 0)
            continue;
        if (ret == ERRTAG_EOF)
            return drain_all_outputs(fg, fgt);
        return ret == TQERROR(EAGAIN) ? 0 : ret;
    }
    return 0;
}

int filtergraph_thread_main(void *arg)
{
    FilterGraph *fg = static_cast<FilterGraph *>(arg);
    FilterGraphThread fgt;
    int ret = thread_init(&fgt, fg);
    // Returns without the shared exit below, since thread_init has already released its state.
    if (ret < 0)
        return ret;
    thread_set_name(fg);

    if (all_formats_known(fg) && (ret = filtergraph_setup(fg, &fgt)) < 0) {
        tq_log(fg, LOG_LEVEL_ERROR, "Error configuring filter graph: %s\n", err_text(ret).buf);
        goto finish;
    }
    ret = thread_loop(fg, &fgt);
    // Flushing comes before the outputs are closed, because output_filter_close sends the end
    // marker and the remaining frames have to go out ahead of it.
    if (ret >= 0 && fgt.graph)
        ret = flush_unended_inputs(fg, &fgt);
    if (ret >= 0 && fgt.graph) {
        for (int i = 0; i < fg->nb_outputs && ret >= 0; i++)
            ret = output_filter_close(fg->outputs[i], &fgt);
    }
finish:
    // Described with the configuration it ended with, whatever the outcome; the inputs and
    // outputs still name their buffer sources and sinks here.
    if (runtime_settings.print_graphs || runtime_settings.print_graphs_file)
        graph_print_filtergraph(fg, fgt.graph);
    // These pointers refer to filters inside the graph, so they are cleared before the cleanup
    // frees it; the inputs and outputs live on in fg after this thread ends.
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;
    filtergraph_thread_cleanup(&fgt);
    // End of stream is a normal way to finish and is reported as success.
    return ret == ERRTAG_EOF ? 0 : ret;
}
