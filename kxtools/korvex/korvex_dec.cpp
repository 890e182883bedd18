// Decoder records: allocation, opening of the codec and release.
#include <climits>
#include <cstdio>
#include <cstring>

#include "korvex/korvex_dec.h"

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/side_data.h"
#include "tqutil/tqstring.h"

// Creates, opens and frees decoder records. decoder_open_for_stream calls decoder_alloc, which
// registers the record as a scheduler node, and then decoder_open_codec, which copies the
// settings, attaches a hardware device, applies the options and opens the codec.
// decoder_open_codec undoes nothing when it fails; its caller hands the half-built record to
// decoder_free. The codec context points back to the record through its opaque field, so the
// callbacks find their state there.
const char *decoder_log_name(void *ctx) { return static_cast<Decoder *>(ctx)->log_name; }

static const TQClass decoder_class = {"Decoder", decoder_log_name, nullptr, 0, 0, offsetof(Decoder, log_parent),
                                      TQ_CLASS_CATEGORY_DECODER, nullptr, nullptr, nullptr};

// Also used on records that decoder_alloc or decoder_open_codec left half-filled. An owned field
// added to Decoder must therefore stay null until it is filled, and must be released here before
// the record itself.
void decoder_free(Decoder **pdec)
{
    Decoder *d = *pdec;
    if (!d)
        return;
    tqcodec_free_context(&d->dec_ctx);
    tq_frame_free(&d->frame);
    tq_frame_free(&d->frame_tmp_ref);
    tq_packet_free(&d->pkt);
    tq_dict_free(&d->standalone_opts);
    // Iterating by reference passes the address of the array slot, so the slot is cleared and not
    // a copy of it.
    for (TQFrame *&f : d->sub_prev)
        tq_frame_free(&f);
    tq_frame_free(&d->sub_heartbeat);
    tq_freep(&d->subtitle_header);
    tq_freep(&d->parent_name);
    tq_freep(&d->views_requested);
    tq_freep(&d->view_map);
    tq_freep(pdec);
}

int decoder_alloc(Decoder **pdec, Scheduler *sch, int send_end_ts)
{
    auto *d = static_cast<Decoder *>(tq_mallocz(sizeof(Decoder)));
    if (!d)
        return TQERROR(ENOMEM);
    d->cls = &decoder_class;
    d->frame = tq_frame_alloc();
    d->pkt = tq_packet_alloc();
    if (!d->frame || !d->pkt) {
        decoder_free(&d);
        return TQERROR(ENOMEM);
    }
    // Zeroed memory is not the idle state of these fields: index 0, for example, would name a
    // loopback decoder.
    d->type = TQMEDIA_TYPE_UNKNOWN;
    d->index = -1;
    d->hwaccel_pix_fmt = -1;
    d->hwaccel_output_format = -1;
    d->last_frame_pts = NO_TIMESTAMP;
    // Keeps this a valid rational before the first frame; the zeroed field would have a
    // denominator of 0.
    d->last_frame_tb = {1, 1};
    d->last_filter_in_rescale_delta = NO_TIMESTAMP;
    snprintf(d->log_name, sizeof(d->log_name), "dec");
    // A negative result is an error; otherwise it is the node index, kept below as sch_idx. The
    // record itself is the argument the thread will get.
    const int ret = scheduler_add_decoder(sch, decoder_thread_main, d, send_end_ts);
    if (ret < 0) {
        decoder_free(&d);
        return ret;
    }
    d->sch = sch;
    d->sch_idx = (unsigned)ret;
    *pdec = d;
    return 0;
}

void decoder_warn_view_ids(Decoder *d, const TQDictionary *opts)
{
    if (!tq_dict_get(opts, "view_ids", nullptr, 0))
        return;
    tq_log(d, LOG_LEVEL_WARNING,
           "Manually selecting views with -view_ids is not recommended, use view specifiers instead\n");
    d->multiview_user_config = 1;
}

int decoder_open_for_stream(Decoder **pdec, Scheduler *sch, TQDictionary **dec_opts, const DecoderOptions *o,
                            TQFrame *param_out)
{
    Decoder *d = nullptr;
    // The flag has the value 16, so the double negation turns it into a plain 1 or 0.
    int ret = decoder_alloc(&d, sch, !!(o->flags & DECODER_FLAG_SEND_END_TS));
    if (ret < 0)
        return ret;
    // Must come before the open, which removes the entries it uses from dec_opts.
    decoder_warn_view_ids(d, *dec_opts);
    ret = decoder_open_codec(d, dec_opts, o, param_out);
    if (ret < 0) {
        decoder_free(&d);
        return ret;
    }
    *pdec = d;
    return (int)d->sch_idx;
}

// Runs before the device set-up, which reads the acceleration method and type from d. If an
// allocation fails, what was already made stays in d for decoder_free.
static int copy_settings(Decoder *d, const DecoderOptions *o)
{
    d->flags = o->flags;
    d->log_parent = o->log_parent;
    d->type = o->codec->type;
    d->framerate_in = o->framerate;
    d->hwaccel_id = o->hwaccel_id;
    d->hwaccel_device_type = o->hwaccel_device_type;
    d->hwaccel_output_format = o->hwaccel_output_format;
    // With 32 bytes for the name, 4 for the prefix and 1 for the terminator, codec names beyond 27
    // characters are cut.
    snprintf(d->log_name, sizeof(d->log_name), "dec:%s", o->codec->name);
    tq_freep(&d->parent_name);
    d->parent_name = tq_strdup(o->name ? o->name : "");
    if (!d->parent_name)
        return TQERROR(ENOMEM);
    // The flag is derived from a stream option without regard to the media type, so the type is
    // tested as well. Frames that already exist are kept.
    if (d->type == TQMEDIA_TYPE_SUBTITLE && (d->flags & DECODER_FLAG_FIX_SUB_DURATION)) {
        for (TQFrame *&f : d->sub_prev)
            if (!f && !(f = tq_frame_alloc()))
                return TQERROR(ENOMEM);
        if (!d->sub_heartbeat && !(d->sub_heartbeat = tq_frame_alloc()))
            return TQERROR(ENOMEM);
    }
    d->sar_override = o->par->sample_aspect_ratio;
    return 0;
}

// Sets a default thread count unless the caller gave one, then lets the context take the entries
// it knows. What remains in the dictionary goes to report_leftover_option, whose result decides
// whether the open continues.
static int apply_codec_options(Decoder *d, TQDictionary **dec_opts)
{
    if (!tq_dict_get(*dec_opts, "threads", nullptr, 0))
        tq_dict_set(dec_opts, "threads", "auto", 0);
    int ret = tq_opt_set_dict2(d->dec_ctx, dec_opts, TQ_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        char e[TQ_ERROR_MAX_STRING_SIZE];
        tq_log(d, LOG_LEVEL_ERROR, "Error applying decoder options: %s\n", tq_err2str(ret, e));
        return ret;
    }
    return report_leftover_option(*dec_opts);
}

// Describes the expected output before any frame exists; fill_fallback later copies these values
// for filter inputs. Types other than video and audio get just side data and a time base.
static int export_decoded_params(const TQCodecContext *ctx, TQFrame *param_out, TQRational time_base)
{
    if (ctx->codec_type == TQMEDIA_TYPE_VIDEO) {
        param_out->format = ctx->pix_fmt;
        param_out->width = ctx->width;
        param_out->height = ctx->height;
        param_out->sample_aspect_ratio = ctx->sample_aspect_ratio;
        param_out->colorspace = ctx->colorspace;
        param_out->color_range = ctx->color_range;
        param_out->alpha_mode = ctx->alpha_mode;
    } else if (ctx->codec_type == TQMEDIA_TYPE_AUDIO) {
        param_out->format = ctx->sample_fmt;
        param_out->sample_rate = ctx->sample_rate;
        const int ret = tq_channel_layout_copy(&param_out->ch_layout, &ctx->ch_layout);
        if (ret < 0)
            return ret;
    }
    // param_out may have been filled by an earlier open, so the old list goes before the new one
    // is cloned.
    tq_frame_side_data_free(&param_out->side_data, &param_out->nb_side_data);
    const int ret = tq_frame_side_data_clone_list(&param_out->side_data, &param_out->nb_side_data,
                                                  ctx->decoded_side_data, ctx->nb_decoded_side_data, 0);
    if (ret < 0)
        return ret;
    param_out->time_base = time_base;
    return 0;
}

// The order matters: stream parameters fill the context first, options may then override them, and
// the codec is opened once everything it reads is in place. Expects a d without a codec context,
// since the pointer is overwritten.
int decoder_open_codec(Decoder *d, TQDictionary **dec_opts, const DecoderOptions *o, TQFrame *param_out)
{
    int ret = copy_settings(d, o);
    if (ret < 0)
        return ret;
    d->dec_ctx = tqcodec_alloc_context3(o->codec);
    if (!d->dec_ctx)
        return TQERROR(ENOMEM);
    if ((ret = tqcodec_parameters_to_context(d->dec_ctx, o->par)) < 0) {
        tq_log(d, LOG_LEVEL_ERROR, "Error initializing the decoder context.\n");
        return ret;
    }
    TQCodecContext *ctx = d->dec_ctx;
    ctx->opaque = d;
    ctx->get_format = decoder_get_format;
    ctx->get_buffer2 = decoder_get_buffer;
    ctx->pkt_timebase = o->time_base;

    char e[TQ_ERROR_MAX_STRING_SIZE];
    // The device reference has to be in the context before tqcodec_open2.
    if ((ret = decoder_hw_device_setup(d, ctx, o->codec, o->hwaccel_device)) < 0) {
        tq_log(d, LOG_LEVEL_ERROR, "Hardware device setup failed for decoder: %s\n", tq_err2str(ret, e));
        return ret;
    }
    if ((ret = apply_codec_options(d, dec_opts)) < 0)
        return ret;

    // Set after the options, so that a user's flags option cannot drop it. It makes the codec pass
    // the opaque data of a packet on to its frames.
    ctx->flags |= TQ_CODEC_FLAG_COPY_OPAQUE;
    if (d->flags & DECODER_FLAG_BITEXACT)
        ctx->flags |= TQ_CODEC_FLAG_BITEXACT;
    // The decoder crops after the timestamps are known, so the codec must not.
    d->apply_cropping = ctx->apply_cropping;
    // Cleared after apply_codec_options, so the value saved in d includes a user's choice.
    ctx->apply_cropping = 0;

    if ((ret = tqcodec_open2(ctx, o->codec, nullptr)) < 0) {
        tq_log(d, LOG_LEVEL_ERROR, "Error while opening decoder: %s\n", tq_err2str(ret, e));
        return ret;
    }
    // A negative value counts as unset: -1 and 0 both give 2, while 3 gives 5.
    if (ctx->hw_device_ctx)
        ctx->extra_hw_frames = ctx->extra_hw_frames < 0 ? 2 : ctx->extra_hw_frames + 2;

    // The copy gets one zero byte more than subtitle_header_size says, so the text can also be
    // read as a terminated string.
    if (ctx->subtitle_header) {
        tq_freep(&d->subtitle_header);
        d->subtitle_header = static_cast<uint8_t *>(tq_mallocz((size_t)ctx->subtitle_header_size + 1));
        if (!d->subtitle_header)
            return TQERROR(ENOMEM);
        memcpy(d->subtitle_header, ctx->subtitle_header, (size_t)ctx->subtitle_header_size);
        d->subtitle_header_size = ctx->subtitle_header_size;
    }
    return param_out ? export_decoded_params(ctx, param_out, o->time_base) : 0;
}
