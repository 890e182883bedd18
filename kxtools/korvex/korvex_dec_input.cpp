// The decoding side of input streams: the decoder an input stream gets on its first
// decoded use, and what a filter graph input learns from the stream it binds to.
#include <cstdio>

#include "korvex/korvex_dec.h"

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"

#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

namespace {

// Ties input streams to their decoders and to the filter inputs fed by them.
// input_stream_open_decoder turns the stream's settings into DecoderOptions, opens the decoder and
// connects the demuxed stream to it in the scheduler. It also leaves the stream's name and
// expected output parameters in ist, which input_stream_bind_filter copies into the filter
// options, so the decoder has to be open by then. decoder_bind_filter_input does the smaller job
// for a decoder that has no input stream.
int decoder_flags(const InputStream *ist)
{
    const InputFile *f = ist->file;
    int flags = 0;
    if (ist->fix_sub_duration)
        flags |= DECODER_FLAG_FIX_SUB_DURATION;
    const TQInputFormat *ifmt = f->ctx ? f->ctx->iformat : nullptr;
    // Wallclock stamps make up for a format that has none, so the flag is left off when they are
    // in use.
    if (ifmt && (ifmt->flags & TQFMT_NOTIMESTAMPS) && !f->ctx->use_wallclock_as_timestamps)
        flags |= DECODER_FLAG_TS_UNRELIABLE;
    // A looping file needs the audio end time to continue its timestamps.
    if (ist->par->codec_type == TQMEDIA_TYPE_AUDIO && f->loop)
        flags |= DECODER_FLAG_SEND_END_TS;
    if (ist->framerate.num)
        flags |= DECODER_FLAG_FRAMERATE_FORCED;
    return flags;
}

// Acts when bit 1 of decoding_needed is set: a value of 3 sets the option and warns, 1 just sets
// the option, and 2 changes nothing.
void prepare_dvb_subtitles(InputStream *ist)
{
    if (ist->par->codec_id != TQ_CODEC_ID_DVB_SUBTITLE || !(ist->decoding_needed & 1))
        return;
    // A compute_edt value given by the user is kept.
    tq_dict_set(&ist->decoder_opts, "compute_edt", "1", TQ_DICT_DONT_OVERWRITE);
    if (ist->decoding_needed & 2)
        tq_log(ist, LOG_LEVEL_WARNING,
               "Warning using DVB subtitles for filtering and output at the same time is not fully supported, "
               "also see -compute_edt [0|1]\n");
}

}  // namespace

// Needs ist->dec to be chosen already, because its type and name are read during the open. After a
// failed connection the opened decoder stays in ist->decoder.
int input_stream_open_decoder(InputStream *ist)
{
    InputFile *f = ist->file;
    DecoderOptions o = {};
    o.flags = decoder_flags(ist);
    // A zero numerator means that no rate was forced, and the container's average is used.
    o.framerate = ist->framerate.num ? ist->framerate : ist->st->avg_frame_rate;
    // Must precede the open, which consumes decoder_opts.
    prepare_dvb_subtitles(ist);
    // File 0 and stream 2 give "0:2". The buffer belongs to ist, and input_stream_bind_filter
    // reuses it as the filter input's name.
    snprintf(ist->dec_name, sizeof(ist->dec_name), "%d:%d", f->index, ist->index);
    o.name = ist->dec_name;
    o.log_parent = ist;
    o.codec = ist->dec;
    o.par = ist->par;
    o.hwaccel_id = ist->hwaccel_method;
    o.hwaccel_device_type = (TQHWDeviceType)ist->hwaccel_device_type;
    o.hwaccel_device = ist->hwaccel_device;
    o.hwaccel_output_format = ist->hwaccel_output_format;
    o.time_base = ist->st->time_base;

    if (!ist->decoded_params && !(ist->decoded_params = tq_frame_alloc()))
        return TQERROR(ENOMEM);
    int ret = decoder_open_for_stream(&ist->decoder, f->sch, &ist->decoder_opts, &o, ist->decoded_params);
    if (ret < 0)
        return ret;
    // A non-negative result is the scheduler's decoder index, which the connection below needs.
    ist->sched_idx_dec = ret;
    if ((ret = scheduler_connect(f->sch, SCH_DSTREAM(f->index, ist->sched_idx_stream), SCH_DEC_IN(ret))) < 0)
        return ret;
    if (ist->par->codec_type == TQMEDIA_TYPE_AUDIO)
        f->have_audio_dec = 1;
    return 0;
}

// Gives the filter input the stream's expected parameters. Copying the properties leaves out
// format, size and channel layout, so these are set separately.
static int fill_fallback(const InputStream *ist, InputFilterOptions *opts)
{
    if (!opts->fallback && !(opts->fallback = tq_frame_alloc()))
        return TQERROR(ENOMEM);
    const TQFrame *params = ist->decoded_params;
    TQFrame *fb = opts->fallback;
    int ret = tq_frame_copy_props(fb, params);
    if (ret < 0)
        return ret;
    fb->format = params->format;
    fb->width = params->width;
    fb->height = params->height;
    return tq_channel_layout_copy(&fb->ch_layout, &params->ch_layout);
}

int input_stream_bind_filter(InputStream *ist, InputFilter *ifilter, int is_simple, const ViewSelector *vs,
                             InputFilterOptions *opts, SchNodeRef *src)
{
    // Comes first because it fills src, and because the steps below read what opening the decoder
    // stored in ist.
    int ret = input_stream_use(ist, is_simple ? 1 : 2, vs, src);
    if (ret < 0)
        return ret;
    // The count rises after the new slot exists, so a failed allocation leaves the list as it was.
    if ((ret = tq_grow_array(&ist->filters, (size_t)ist->nb_filters, sizeof(*ist->filters))) < 0)
        return ret;
    ist->filters[ist->nb_filters++] = ifilter;

    InputFile *f = ist->file;
    if (ist->par->codec_type == TQMEDIA_TYPE_VIDEO) {
        // A forced rate also asks for constant frame rate; a guessed one is passed on without that
        // flag.
        if (ist->framerate.num) {
            opts->framerate = ist->framerate;
            opts->flags |= IFILTER_FLAG_CFR;
        } else {
            opts->framerate = tq_guess_frame_rate(f->ctx, ist->st, nullptr);
        }
        InputCrop crop;
        // The crop values are stored either way, and the flag tells whether they apply.
        const bool apply = input_stream_container_crop(ist, &crop);
        opts->crop_top = crop.top;
        opts->crop_bottom = crop.bottom;
        opts->crop_left = crop.left;
        opts->crop_right = crop.right;
        if (apply)
            opts->flags |= IFILTER_FLAG_CROP;
    } else if (ist->par->codec_type == TQMEDIA_TYPE_SUBTITLE) {
        input_stream_subtitle_canvas(ist, &opts->sub2video_width, &opts->sub2video_height);
        // The packet belongs to the file, so its subtitle streams share one.
        if (!f->heartbeat_pkt && !(f->heartbeat_pkt = tq_packet_alloc()))
            return TQERROR(ENOMEM);
        ist->have_sub2video = 1;
    }
    if ((ret = fill_fallback(ist, opts)) < 0)
        return ret;

    opts->trim_start_us = input_stream_trim_start(ist, runtime_settings);
    opts->trim_end_us = f->recording_time;
    // The options may already carry a name, which would leak if it were overwritten.
    tq_freep(&opts->name);
    if (!(opts->name = tq_strdup(ist->dec_name)))
        return TQERROR(ENOMEM);
    if (ist->autorotate)
        opts->flags |= IFILTER_FLAG_AUTOROTATE;
    if (ist->reinit_filters)
        opts->flags |= IFILTER_FLAG_REINIT;
    if (ist->drop_changed)
        opts->flags |= IFILTER_FLAG_DROPCHANGED;
    return 0;
}

int decoder_bind_filter_input(Decoder *d, InputFilter *, InputFilterOptions *opts, const ViewSelector *vs,
                              SchNodeRef *src)
{
    tq_freep(&opts->name);
    // Large enough for any int: "dec", up to 11 characters for the number and the terminator make
    // 15 bytes.
    char name[16];
    snprintf(name, sizeof(name), "dec%d", d->index);
    if (!(opts->name = tq_strdup(name)))
        return TQERROR(ENOMEM);
    return decoder_bind_view_output(d, vs, src);
}
