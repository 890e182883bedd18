// Opening one input file: option checks, container opening and probing, the start
// position, and one input stream per container stream; and taking a stream into use.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"

#include "tqcodec/bsf.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_par.h"
#include "tqformat/tqformat.h"
#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"

namespace {

// Opens an input file, sets up its streams, and later connects a stream to the scheduler when an
// output wants it. ifile_open runs the stages in order: open the container, force decoders, probe,
// seek, compute offsets, add streams and groups, then dump attachments. Each stage returns a
// negative error that ends the sequence. Streams start out discarded, and input_stream_use is what
// switches them on. The InputFile lives in the global input_files list from the start, so the
// error exits of ifile_open leave it there.
struct ErrText {
    char buf[TQ_ERROR_MAX_STRING_SIZE];
};
// The default argument is a temporary that lives until the end of the calling statement. The
// returned text may be used inside that statement, as in the log calls here, but must not be
// stored.
const char *err_str(int e, ErrText &&t = ErrText{}) { return tq_err2str(e, t.buf); }

int append_input_file(InputFile **out)
{
    InputFile *f = input_file_alloc(nb_input_files);
    if (!f)
        return TQERROR(ENOMEM);
    // Until the list has taken the record, this function owns it and must release it on failure.
    if (tq_dynarray_add_nofree(&input_files, &nb_input_files, f) < 0) {
        input_file_release(&f);
        return TQERROR(ENOMEM);
    }
    *out = f;
    return 0;
}

// Matches any "pipe:" URL by prefix but the other two names exactly. ifile_open stops interactive
// reading for these, since key presses and media data would share one descriptor.
bool is_console_input(const char *url)
{
    return !strncmp(url, "pipe:", 5) || !strcmp(url, "fd:") || !strcmp(url, "/dev/stdin");
}

// These options apply to the container as a whole, so the specifiers are ignored and the last one
// given wins. Null means the option was not used.
const SpecifiedOptionValue *last_value(const SpecifiedOptionList &list)
{
    return list.nb_opt ? &list.opt[list.nb_opt - 1] : nullptr;
}

bool forced_format_has_option(const TQInputFormat *fmt, const char *name)
{
    if (!fmt || !fmt->priv_class)
        return false;
    const TQClass *cls = fmt->priv_class;
    // The search works on the class alone, without a demuxer instance: with the fake-object flag,
    // the address of the class pointer stands in for an object.
    return tq_opt_find(&cls, name, nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// -ar, -ac, -ch_layout, -r, -s and -pix_fmt become options of the demuxer.
int set_format_options(const FileOptions *o, const TQInputFormat *fmt, TQDictionary **opts)
{
    char buf[32];
    int ret = 0;
    if (const SpecifiedOptionValue *v = last_value(o->sample_rate)) {
        snprintf(buf, sizeof(buf), "%d", v->u.i);
        ret = tq_dict_set(opts, "sample_rate", buf, 0);
    }
    if (forced_format_has_option(fmt, "ch_layout")) {
        // An explicit layout is set after the channel count under the same key, so it replaces the
        // count when both are given.
        if (const SpecifiedOptionValue *v = last_value(o->channels); v && ret >= 0) {
            // the layout parser of this build reads a bare count as "N channels"
            snprintf(buf, sizeof(buf), "%d channels", v->u.i);
            ret = tq_dict_set(opts, "ch_layout", buf, 0);
        }
        if (const SpecifiedOptionValue *v = last_value(o->channel_layout); v && ret >= 0)
            ret = tq_dict_set(opts, "ch_layout", v->u.str, 0);
        if (const SpecifiedOptionValue *v = last_value(o->frame_rate); v && ret >= 0)
            ret = tq_dict_set(opts, "framerate", v->u.str, 0);
    }
    if (const SpecifiedOptionValue *v = last_value(o->frame_size); v && ret >= 0)
        ret = tq_dict_set(opts, "video_size", v->u.str, 0);
    if (const SpecifiedOptionValue *v = last_value(o->pix_fmt); v && ret >= 0)
        ret = tq_dict_set(opts, "pixel_format", v->u.str, 0);
    return ret;
}

// -c:v, -c:a, -c:s and -c:d without a stream index force the decoders of the container.
int set_forced_decoders(const FileOptions *o, TQFormatContext *ic)
{
    static constexpr struct {
        const char *letter;
        int type;
        const TQCodec *TQFormatContext::*codec;
        TQCodecID TQFormatContext::*id;
    } kinds[] = {
        {"v", TQMEDIA_TYPE_VIDEO, &TQFormatContext::video_codec, &TQFormatContext::video_codec_id},
        {"a", TQMEDIA_TYPE_AUDIO, &TQFormatContext::audio_codec, &TQFormatContext::audio_codec_id},
        {"s", TQMEDIA_TYPE_SUBTITLE, &TQFormatContext::subtitle_codec, &TQFormatContext::subtitle_codec_id},
        {"d", TQMEDIA_TYPE_DATA, &TQFormatContext::data_codec, &TQFormatContext::data_codec_id},
    };
    // A failed lookup does not stop the loop, so the remaining names are tried too; the first
    // error is the one returned.
    int first_err = 0;
    for (const auto &k : kinds) {
        const char *name = per_type_option_string(&o->codec, k.letter);
        if (!name)
            continue;
        const TQCodec *c = nullptr;
        const int ret = codec_find_by_name(ic, name, k.type, 0, &c);
        if (ret < 0) {
            if (!first_err)
                first_err = ret;
            continue;
        }
        ic->*k.codec = c;
        ic->*k.id = c->id;
    }
    return first_err;
}

int open_container(InputFile *f, const FileOptions *o, const char *url, const TQInputFormat *fmt)
{
    TQFormatContext *ic = tqformat_alloc_context();
    if (!ic)
        return TQERROR(ENOMEM);
    // Must happen before the container is opened, so that the forced decoders are already in the
    // context that tqformat_open_input receives.
    int ret = set_forced_decoders(o, ic);
    if (ret < 0) {
        tqformat_close_input(&ic);
        return ret;
    }
    ic->flags |= TQFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        ic->flags |= TQFMT_FLAG_BITEXACT;
    ic->interrupt_callback = korvex_interrupt_cb;

    TQDictionary *format_opts = nullptr;
    // Works on a copy, because opening changes the dictionary and the option group keeps its own.
    ret = o->group ? tq_dict_copy(&format_opts, o->group->format_opts, 0) : 0;
    if (ret >= 0)
        ret = set_format_options(o, fmt, &format_opts);
    // Remembers whether the user chose this value. If not, it is set to 1 for the opening and
    // taken out again afterwards, so that report_leftover_option does not complain about a key the
    // user did not type.
    const bool scan_set = !!tq_dict_get(format_opts, "scan_all_pmts", nullptr, TQ_DICT_MATCH_CASE);
    if (ret >= 0 && !scan_set)
        ret = tq_dict_set(&format_opts, "scan_all_pmts", "1", TQ_DICT_DONT_OVERWRITE);
    if (ret < 0) {
        tq_dict_free(&format_opts);
        tqformat_close_input(&ic);
        return ret;
    }
    ret = tqformat_open_input(&ic, url, fmt, &format_opts);
    // Unlike the exits above, this one does not close the context: tqformat_open_input frees the
    // one it was given when it fails. f->ctx is assigned after this point for the same reason.
    if (ret < 0) {
        tq_dict_free(&format_opts);
        // An exit request is not an opening error, so it is passed on without a message.
        if (ret != ERRTAG_EXIT) {
            tq_log(f, LOG_LEVEL_ERROR, "Error opening input: %s\n", err_str(ret));
            if (ret == ERRTAG_PROTOCOL_NOT_FOUND)
                tq_log(f, LOG_LEVEL_ERROR, "Did you mean file:%s?\n", url);
        }
        return ret;
    }
    f->ctx = ic;
    if (!scan_set)
        tq_dict_set(&format_opts, "scan_all_pmts", nullptr, TQ_DICT_MATCH_CASE);
    input_file_append_format_name(f, ic->iformat ? ic->iformat->name : nullptr);
    // Codec options may sit among the format options as well. Their keys are removed before the
    // leftover check, as check_unused_codec_options deals with them once the streams exist.
    if (o->group)
        dict_remove_matching_keys(&format_opts, o->group->codec_opts);
    ret = report_leftover_option(format_opts);
    tq_dict_free(&format_opts);
    return ret;
}

// A per-stream -c names the codec the stream is probed and decoded as.
int apply_stream_decoders(InputFile *f, const FileOptions *o)
{
    for (unsigned i = 0; i < f->ctx->nb_streams; i++) {
        TQStream *st = f->ctx->streams[i];
        const char *name = nullptr;
        stream_option_get_string(f, &o->codec, f->ctx, st, &name);
        if (!name)
            continue;
        const TQCodec *dec = nullptr;
        const int ret = codec_find_by_name(f, name, st->codecpar->codec_type, 0, &dec);
        if (ret < 0)
            return ret;
        // Written into the stream before probe_streams runs, so probing already uses the codec the
        // user named. choose_decoder repeats the lookup later to fill ist->dec.
        st->codecpar->codec_id = dec->id;
        if (transcode_settings.recast_media && st->codecpar->codec_type != dec->type)
            st->codecpar->codec_type = dec->type;
    }
    return 0;
}

int probe_streams(InputFile *f, const FileOptions *o)
{
    if (!o->find_stream_info)
        return 0;
    TQDictionary **opts = nullptr;
    // Taken before probing because tqformat_find_stream_info can add streams, while opts has one
    // dictionary for each stream known now. Using the later count would run past its end.
    const int nb = (int)f->ctx->nb_streams;
    int ret = stream_info_codec_options(f->ctx, o->group ? o->group->codec_opts : nullptr, &opts);
    if (ret < 0)
        return ret;
    ret = tqformat_find_stream_info(f->ctx, opts);
    for (int i = 0; opts && i < nb; i++)
        tq_dict_free(&opts[i]);
    tq_freep(&opts);
    if (ret < 0) {
        tq_log(f, LOG_LEVEL_FATAL, "could not find codec parameters\n");
        // Failing to probe is fatal only for a container without streams. Otherwise the message is
        // logged and the file is opened with what is known.
        if (f->ctx->nb_streams == 0)
            return ret;
    }
    return 0;
}

bool has_video_delay(const TQFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->codecpar->video_delay)
            return true;
    return false;
}

// Seeks to -ss/-sseof; *timestamp gets the position the offsets are computed from.
int seek_to_start(InputFile *f, const FileOptions *o, int64_t *start, int64_t *timestamp)
{
    // May replace *start with the position worked out from the end of the file, so the caller must
    // read start after this call.
    int ret = input_resolve_sseof(f, o->start_time_from_end, f->ctx->duration, start);
    if (ret < 0)
        return ret;
    *timestamp = *start == NO_TIMESTAMP ? 0 : *start;
    // Positions count from the container's first timestamp unless -seek_timestamp is used. With
    // -ss at 10 s and a container starting at 1.4 s, *timestamp becomes 11400000 microseconds
    // while *start stays 10000000. If the sum overflows, the plain start is used.
    if (!o->seek_timestamp && f->ctx->start_time != NO_TIMESTAMP &&
        !ts_add_checked(*timestamp, f->ctx->start_time, timestamp))
        *timestamp = *start == NO_TIMESTAMP ? 0 : *start;
    // Without a start position nothing is sought, but *timestamp already holds the container's
    // start time, which initial_ts_offset needs.
    if (*start == NO_TIMESTAMP)
        return 0;
    const int64_t target = input_seek_target(*timestamp, input_format_seeks_by_dts(f->ctx->iformat),
                                             has_video_delay(f->ctx));
    // The upper limit equals the target, so the seek may land before the wanted position but not
    // after it.
    ret = tqformat_seek_file(f->ctx, -1, INT64_MIN, target, target, 0);
    // A failed seek is a warning: reading goes on from wherever the demuxer stands.
    if (ret < 0)
        tq_log(f, LOG_LEVEL_WARNING, "could not seek to position %0.3f\n", (double)*timestamp / 1000000);
    return 0;
}

// Normally the offset moves the start position to zero: with no -itsoffset and a timestamp of
// 11400000 it is -11400000. With -copyts nothing is subtracted, or just the container's start time
// under -start_at_zero. If the subtraction cannot be done, the user's offset is used alone.
int64_t initial_ts_offset(const InputFile *f, int64_t timestamp)
{
    const TranscodeSettings &s = transcode_settings;
    int64_t sub = timestamp;
    if (s.copyts)
        sub = s.start_at_zero && f->ctx->start_time != NO_TIMESTAMP ? f->ctx->start_time : 0;
    int64_t off;
    if (sub == NO_TIMESTAMP || !ts_add_checked(f->input_ts_offset, -sub, &off))
        return f->input_ts_offset;
    return off;
}

int setup_read_rate(InputFile *f, const FileOptions *o)
{
    // Resolved into a local first, so the fields of f stay untouched when the options are
    // rejected.
    ReadRate rr;
    const int ret =
        input_resolve_readrate(f, o->readrate, o->native_rate, o->readrate_initial_burst, o->readrate_catchup, &rr);
    if (ret < 0)
        return ret;
    f->readrate = rr.rate;
    f->readrate_initial_burst = rr.burst;
    f->readrate_catchup = rr.catchup;
    return 0;
}

// Types without a disabling option, such as attachments, fall to the default and count as enabled.
int media_disabled(const FileOptions *o, int type)
{
    switch (type) {
    case TQMEDIA_TYPE_VIDEO: return o->video_disabled;
    case TQMEDIA_TYPE_AUDIO: return o->audio_disabled;
    case TQMEDIA_TYPE_SUBTITLE: return o->subtitle_disabled;
    case TQMEDIA_TYPE_DATA: return o->data_disabled;
    default: return 0;
    }
}

// The first decoder of the codec that can use a device of that type, or null.
const TQCodec *hw_decoder_for(TQCodecID id, TQHWDeviceType type)
{
    // Opaque cursor of tq_codec_iterate; it has to start as null to begin with the first codec.
    void *it = nullptr;
    for (const TQCodec *c; (c = tq_codec_iterate(&it));) {
        if (c->id != id || !tq_codec_is_decoder(c))
            continue;
        for (int j = 0; const TQCodecHWConfig *cfg = tqcodec_get_hw_config(c, j); j++)
            if (cfg->device_type == type)
                return c;
    }
    return nullptr;
}

// Tries a named decoder, then one that supports the requested device, then the default for the
// codec id. Needs stream_hwaccel_options to have filled the hwaccel fields. ist->dec may end up
// null with a return of 0, because a stream without a decoder can still be copied;
// input_stream_use reports it if decoding is asked for.
int choose_decoder(const FileOptions *o, InputStream *ist, TQStream *st)
{
    const char *name = nullptr;
    stream_option_get_string(ist, &o->codec, ist->file->ctx, st, &name);
    if (name) {
        int ret = codec_find_by_name(ist, name, st->codecpar->codec_type, 0, &ist->dec);
        if (ret < 0)
            return ret;
        st->codecpar->codec_id = ist->dec->id;
        // With recast_media a decoder of another media type may be named, and the stream then
        // takes on that type for the steps that follow.
        if (transcode_settings.recast_media && st->codecpar->codec_type != ist->dec->type)
            st->codecpar->codec_type = ist->dec->type;
        return 0;
    }
    if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO && ist->hwaccel_method == HWACCEL_GENERIC &&
        ist->hwaccel_device_type != TQ_HWDEVICE_TYPE_NONE) {
        ist->dec = hw_decoder_for(st->codecpar->codec_id, (TQHWDeviceType)ist->hwaccel_device_type);
        if (ist->dec) {
            tq_log(ist, LOG_LEVEL_VERBOSE, "Selecting decoder '%s' because of requested hwaccel method %s\n",
                   ist->dec->name, tq_hwdevice_get_type_name((TQHWDeviceType)ist->hwaccel_device_type));
            return 0;
        }
    }
    ist->dec = tqcodec_find_decoder(st->codecpar->codec_id);
    return 0;
}

int stream_audio_layout(const FileOptions *o, InputStream *ist, TQStream *st)
{
    TQFormatContext *ic = ist->file->ctx;
    const char *text = nullptr;
    stream_option_get_string(ist, &o->channel_layout, ic, st, &text);
    if (!text) {
        // Without the option the limit is INT_MAX, so any channel count may be guessed.
        int guess_max = INT_MAX;
        stream_option_get_int(ist, &o->guess_layout_max, ic, st, &guess_max);
        input_stream_guess_layout(ist, st->codecpar, guess_max);
        return 0;
    }
    TQChannelLayout layout{};
    int ret = tq_channel_layout_from_string(&layout, text);
    if (ret < 0) {
        tq_log(ist, LOG_LEVEL_ERROR, "Error parsing channel layout %s.\n", text);
        return ret;
    }
    const int have = st->codecpar->ch_layout.nb_channels;
    // A count of 0 means the channels are not known, and then the given layout is accepted as it
    // is. A stereo layout for a stream with 6 channels is an error.
    if (have > 0 && have != layout.nb_channels) {
        tq_log(ist, LOG_LEVEL_ERROR, "Specified channel layout '%s' has %d channels, but input has %d channels.\n", text,
               layout.nb_channels, have);
        tq_channel_layout_uninit(&layout);
        return TQERROR(EINVAL);
    }
    tq_channel_layout_uninit(&st->codecpar->ch_layout);
    // The struct assignment hands over whatever the layout owns, so the local must not be
    // uninitialised afterwards; the old layout was released just before.
    st->codecpar->ch_layout = layout;
    return 0;
}

int stream_bitstream_filters(const FileOptions *o, InputStream *ist, TQStream *st)
{
    const char *chain = nullptr;
    stream_option_get_string(ist, &o->bsf, ist->file->ctx, st, &chain);
    if (!chain)
        return 0;
    int ret = tq_bsf_list_parse_str(chain, &ist->bsf);
    if (ret < 0) {
        tq_log(ist, LOG_LEVEL_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", chain, err_str(ret));
        return ret;
    }
    // The filters read ist->par and not st->codecpar, so ist->par has to be allocated and complete
    // before this function is called.
    ret = tqcodec_parameters_copy(ist->bsf->par_in, ist->par);
    if (ret < 0)
        return ret;
    // Parameters and time base must be in place before tq_bsf_init, which derives par_out from
    // them.
    ist->bsf->time_base_in = st->time_base;
    ret = tq_bsf_init(ist->bsf);
    if (ret < 0) {
        tq_log(ist, LOG_LEVEL_ERROR, "Error initializing bitstream filters: %s\n", err_str(ret));
        return ret;
    }
    // The stream is from now on described as it looks after filtering, which is what decoding and
    // streamcopy receive.
    return tqcodec_parameters_copy(ist->par, ist->bsf->par_out);
}

int stream_media_options(const FileOptions *o, InputStream *ist, TQStream *st)
{
    TQFormatContext *ic = ist->file->ctx;
    if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO) {
        const char *rate = nullptr;
        stream_option_get_string(ist, &o->frame_rate, ic, st, &rate);
        if (rate && tq_parse_video_rate(&ist->framerate, rate) < 0) {
            tq_log(ist, LOG_LEVEL_ERROR, "Error parsing framerate %s.\n", rate);
            return TQERROR(EINVAL);
        }
    } else if (st->codecpar->codec_type == TQMEDIA_TYPE_AUDIO) {
        return stream_audio_layout(o, ist, st);
    } else if (st->codecpar->codec_type == TQMEDIA_TYPE_SUBTITLE || st->codecpar->codec_type == TQMEDIA_TYPE_DATA) {
        stream_option_get_int(ist, &o->fix_sub_duration, ic, st, &ist->fix_sub_duration);
        const char *canvas = nullptr;
        stream_option_get_string(ist, &o->canvas_size, ic, st, &canvas);
        if (canvas) {
            // The size goes into st->codecpar, which input_stream_add copies to ist->par
            // afterwards. input_stream_subtitle_canvas reads it there as the stream's own size.
            const int ret = tq_parse_video_size(&st->codecpar->width, &st->codecpar->height, canvas);
            if (ret < 0) {
                tq_log(ist, LOG_LEVEL_FATAL, "Invalid canvas size: %s.\n", canvas);
                return ret;
            }
        }
    }
    return 0;
}

int stream_filter_options(const FileOptions *o, InputStream *ist, TQStream *st)
{
    TQFormatContext *ic = ist->file->ctx;
    stream_option_get_double(ist, &o->itsscale, ic, st, &ist->ts_scale);
    stream_option_get_int(ist, &o->autorotate, ic, st, &ist->autorotate);
    const char *crop = nullptr;
    stream_option_get_string(ist, &o->apply_cropping, ic, st, &crop);
    if (crop) {
        const int v = input_parse_apply_cropping(crop);
        if (v < 0) {
            tq_log(ist, LOG_LEVEL_ERROR, "Invalid apply_cropping value '%s'.\n", crop);
            return v;
        }
        ist->apply_cropping = v;
    }
    const char *tag = nullptr;
    stream_option_get_string(ist, &o->tag, ic, st, &tag);
    if (tag)
        st->codecpar->codec_tag = input_parse_codec_tag(tag);
    stream_option_get_int(ist, &o->reinit_filter, ic, st, &ist->reinit_filters);
    stream_option_get_int(ist, &o->drop_changed, ic, st, &ist->drop_changed);
    if (ist->drop_changed) {
        // Only a positive reinit_filters conflicts with drop_changed. Zero or a negative value is
        // overwritten with 0, so changed frames do not lead to a new filter graph.
        if (ist->reinit_filters > 0) {
            tq_log(ist, LOG_LEVEL_ERROR, "drop_changed and reinit_filters both enabled. These are mutually exclusive.\n");
            return TQERROR(EINVAL);
        }
        ist->reinit_filters = 0;
    }
    return 0;
}

int stream_hwaccel_options(const FileOptions *o, InputStream *ist, TQStream *st)
{
    if (st->codecpar->codec_type != TQMEDIA_TYPE_VIDEO)
        return 0;
    TQFormatContext *ic = ist->file->ctx;
    const char *hwaccel = nullptr, *output_format = nullptr, *device = nullptr;
    stream_option_get_string(ist, &o->hwaccel, ic, st, &hwaccel);
    stream_option_get_string(ist, &o->hwaccel_output_format, ic, st, &output_format);
    stream_option_get_string(ist, &o->hwaccel_device, ic, st, &device);
    // Called even when no -hwaccel was given, with null names, so the three result fields are
    // resolved for each video stream.
    int ret = input_parse_hwaccel(ist, hwaccel, output_format, &ist->hwaccel_method, &ist->hwaccel_device_type,
                                  &ist->hwaccel_output_format);
    if (ret < 0)
        return ret;
    // The text is duplicated and kept in ist, so it does not depend on the option storage.
    if (device && !(ist->hwaccel_device = tq_strdup(device)))
        return TQERROR(ENOMEM);
    return 0;
}

// The decoder options that follow from the stream's own options.
int stream_decoder_options(const FileOptions *o, InputStream *ist, TQStream *st)
{
    int ret = 0;
    // Appended so that flags the user gave survive: "low_delay" becomes "low_delay+bitexact".
    if (o->bitexact)
        ret = tq_dict_set(&ist->decoder_opts, "flags", "+bitexact", TQ_DICT_APPEND);
    // Values 1 and 2 let the decoder crop, 0 and 3 do not. input_stream_container_crop accepts 1
    // and 3, so 1 means both crops and 3 the container's alone. Flags of 0 make this replace an
    // earlier entry.
    if (ret >= 0)
        ret = tq_dict_set(&ist->decoder_opts, "apply_cropping", ist->apply_cropping == 1 || ist->apply_cropping == 2 ? "1" : "0", 0);
    if (ret >= 0)
        ret = input_stream_prefer_option_side_data(ist);
    // Takes frame threading out for attached pictures, which are single images and would gain
    // nothing from it.
    if (ret >= 0 && (st->disposition & TQ_DISPOSITION_ATTACHED_PIC))
        ret = tq_dict_set(&ist->decoder_opts, "thread_type", "-frame", 0);
    return ret;
}

// The order of the steps matters: options change st->codecpar, a copy of it becomes ist->par, and
// the bitstream filters then change that copy. A later edit of st->codecpar would not reach
// ist->par.
int input_stream_add(const FileOptions *o, InputFile *f, TQStream *st, TQDictionary **used_codec_opts)
{
    // Each stream starts discarded, so the demuxer drops its packets until input_stream_use
    // restores the user's level.
    st->discard = TQDISCARD_ALL;
    InputStream *ist = input_file_add_stream(f);
    if (!ist)
        return TQERROR(ENOMEM);
    ist->st = st;
    const TQCodecDescriptor *desc = tqcodec_descriptor_get(st->codecpar->codec_id);
    input_stream_set_log_name(ist, st->codecpar->codec_type, desc ? desc->name : nullptr);
    int ret = stream_filter_options(o, ist, st);
    if (ret >= 0)
        ret = input_stream_side_data_options(o, ist, st);
    if (ret >= 0)
        ret = stream_hwaccel_options(o, ist, st);
    if (ret >= 0)
        ret = choose_decoder(o, ist, st);
    if (ret < 0)
        return ret;
    if (ist->dec && o->group) {
        // Copies the codec options that apply to this stream into decoder_opts and notes them in
        // the shared dictionary. It precedes stream_decoder_options, which appends to some of
        // those entries and replaces others.
        ret = select_stream_codec_options(o->group->codec_opts, st->codecpar->codec_id, f->ctx, st, ist->dec,
                                          &ist->decoder_opts, used_codec_opts);
        if (ret < 0)
            return ret;
    }
    ist->user_set_discard = media_disabled(o, st->codecpar->codec_type) ? TQDISCARD_ALL : TQDISCARD_NONE;
    const char *discard = nullptr;
    stream_option_get_string(ist, &o->discard, f->ctx, st, &discard);
    if (discard) {
        // The option parser writes into st->discard itself. The parsed value is then moved to
        // user_set_discard and the stream is set back to discarded. An explicit -discard thus
        // overrides the level taken from the media type switches.
        if (tq_opt_set(st, "discard", discard, 0) < 0) {
            tq_log(ist, LOG_LEVEL_ERROR, "Error parsing discard %s.\n", discard);
            return TQERROR(EINVAL);
        }
        ist->user_set_discard = st->discard;
        st->discard = TQDISCARD_ALL;
    }
    ret = stream_decoder_options(o, ist, st);
    if (ret >= 0)
        ret = stream_media_options(o, ist, st);
    if (ret < 0)
        return ret;
    ist->par = tqcodec_parameters_alloc();
    if (!ist->par || tqcodec_parameters_copy(ist->par, st->codecpar) < 0) {
        tq_log(ist, LOG_LEVEL_ERROR, "Error exporting stream parameters.\n");
        return TQERROR(ENOMEM);
    }
    // The container's aspect ratio takes precedence over the codec's when it is set; a numerator
    // of 0 means unknown.
    if (st->sample_aspect_ratio.num)
        ist->par->sample_aspect_ratio = st->sample_aspect_ratio;
    ret = stream_bitstream_filters(o, ist, st);
    if (ret < 0)
        return ret;
    // Looked up after the bitstream filters, because they may have changed the codec id.
    ist->codec_desc = tqcodec_descriptor_get(ist->par->codec_id);
    return 0;
}

}  // namespace

// Replaces an unspecified channel order with the default layout for the count. With a limit of 2,
// a 6-channel stream is left alone; a layout with a known order is not touched either.
void input_stream_guess_layout(InputStream *ist, TQCodecParameters *par, int guess_layout_max)
{
    if (par->ch_layout.order != TQ_CHANNEL_ORDER_UNSPEC || par->ch_layout.nb_channels > guess_layout_max)
        return;
    // Saved first, because releasing the layout also clears its channel count.
    const int nb_channels = par->ch_layout.nb_channels;
    tq_channel_layout_uninit(&par->ch_layout);
    tq_channel_layout_default(&par->ch_layout, nb_channels);
    // No default layout exists for some counts; the order then stays unspecified and no guess is
    // announced.
    if (par->ch_layout.order == TQ_CHANNEL_ORDER_UNSPEC)
        return;
    char desc[256];
    tq_channel_layout_describe(&par->ch_layout, desc, sizeof(desc));
    tq_log(ist, LOG_LEVEL_WARNING, "Guessed Channel Layout: %s\n", desc);
}

// A null format gives false, and so does one whose flags say that it seeks by presentation time.
bool input_format_seeks_by_dts(const TQInputFormat *fmt)
{
    return fmt && (fmt->flags & TQFMT_SEEK_TO_PTS) == 0;
}

int ifile_open(const FileOptions *o, const char *filename, Scheduler *sch)
{
    InputFile *f = nullptr;
    int ret = append_input_file(&f);
    if (ret < 0)
        return ret;
    ret = scheduler_add_demuxer(sch, demuxer_thread_main, f);
    if (ret < 0)
        return ret;
    f->sch = sch;

    int64_t recording_time;
    // Done before the container is opened, so contradictory -t and -to values fail without
    // touching the input.
    ret = input_resolve_recording_time(f, o->start_time, o->duration, o->stop_time, &recording_time);
    if (ret < 0)
        return ret;
    const TQInputFormat *fmt = nullptr;
    // Without -f the format stays null and the library detects it from the input.
    if (o->format_name && !(fmt = tq_find_input_format(o->format_name))) {
        tq_log(f, LOG_LEVEL_FATAL, "Unknown input format: '%s'\n", o->format_name);
        return TQERROR(EINVAL);
    }
    // "-" is the usual name for standard input. The name as typed is kept for the format dump
    // below.
    const char *url = strcmp(filename, "-") ? filename : "fd:";
    if (is_console_input(url))
        runtime_settings.interactive_stdin = 0;
    if ((ret = open_container(f, o, url, fmt)) < 0 || (ret = apply_stream_decoders(f, o)) < 0 ||
        (ret = probe_streams(f, o)) < 0)
        return ret;

    int64_t start = o->start_time, timestamp = 0;
    if ((ret = seek_to_start(f, o, &start, &timestamp)) < 0)
        return ret;
    // start may still be NO_TIMESTAMP here, and input_stream_trim_start then applies no trim;
    // timestamp is a usable number in either case.
    f->start_time = start;
    f->start_position = timestamp;
    f->recording_time = recording_time;
    f->input_sync_ref = o->isync;
    f->input_ts_offset = o->itsoffset;
    f->ts_offset = initial_ts_offset(f, timestamp);
    f->accurate_seek = o->accurate_seek;
    f->loop = o->stream_loop;
    f->nb_streams_warn = (int)f->ctx->nb_streams;
    if ((ret = setup_read_rate(f, o)) < 0)
        return ret;
    // Shared by all streams of the file: an option counts as unused when none of them took it, so
    // the check has to wait until the loops are done.
    TQDictionary *used_codec_opts = nullptr;
    for (unsigned i = 0; ret >= 0 && i < f->ctx->nb_streams; i++)
        ret = input_stream_add(o, f, f->ctx->streams[i], &used_codec_opts);
    // Groups come after the streams because a tile grid's graph text refers to the file's streams
    // by index.
    for (unsigned i = 0; ret >= 0 && i < f->ctx->nb_stream_groups; i++)
        ret = input_stream_group_add(o, f, f->ctx->stream_groups[i], sch);
    if (ret >= 0) {
        tq_dump_format(f->ctx, f->index, filename, 0);
        if (o->group)
            ret = check_unused_codec_options(o->group->codec_opts, used_codec_opts, f, 1);
    }
    // Reached on success and failure alike, as the loops above stop on an error instead of
    // returning.
    tq_dict_free(&used_codec_opts);
    return ret < 0 ? ret : input_file_dump_attachments(o, f);
}

// Can be called several times for one stream, for instance for a copy and a decode. Registration
// and decoder opening happen once, the needs add up, and *src receives the scheduler node to read
// from.
int input_stream_use(InputStream *ist, int decoding_needed, const ViewSelector *vs, SchNodeRef *src)
{
    InputFile *f = ist->file;
    if (ist->user_set_discard == TQDISCARD_ALL) {
        tq_log(ist, LOG_LEVEL_ERROR, "Cannot %s a disabled input stream\n", decoding_needed ? "decode" : "streamcopy");
        return TQERROR(EINVAL);
    }
    if (decoding_needed && !ist->dec) {
        const TQCodecDescriptor *d = tqcodec_descriptor_get(ist->par->codec_id);
        tq_log(ist, LOG_LEVEL_ERROR, "Decoding requested, but no decoder found for: %s\n", d ? d->name : "unknown");
        return TQERROR(EINVAL);
    }
    // A negative index marks a stream that is not yet registered. Later calls skip this block,
    // which keeps nb_streams_used a count of streams and not of uses.
    if (ist->sched_idx_stream < 0) {
        const int ret = scheduler_add_demux_stream(f->sch, f->index);
        if (ret < 0)
            return ret;
        ist->sched_idx_stream = ret;
        ist->discard = 0;
        f->nb_streams_used++;
    }
    // Lifts the discard set by input_stream_add, so packets flow from here on at the level the
    // user chose.
    ist->st->discard = ist->user_set_discard;
    ist->decoding_needed |= decoding_needed;
    ist->streamcopy_needed |= !decoding_needed;
    if (decoding_needed && ist->sched_idx_dec < 0) {
        const int ret = input_stream_open_decoder(ist);
        if (ret < 0)
            return ret;
    }
    // Video may carry several views, so the decoder picks the output that fits vs and fills in
    // src. Other media take output 0.
    if (decoding_needed && ist->par->codec_type == TQMEDIA_TYPE_VIDEO)
        return decoder_bind_view_output(ist->decoder, vs, src);
    *src = decoding_needed ? SCH_DEC_OUT((unsigned)ist->sched_idx_dec, 0)
                           : SCH_DSTREAM(f->index, ist->sched_idx_stream);
    return 0;
}

// Returns the first stream of the type, in file and then stream order, that is still discarded and
// not disabled by the user. It does not claim the stream: the result stays the same until
// input_stream_use clears the discard field.
InputStream *input_stream_find_unused(int media_type)
{
    for (int i = 0; i < nb_input_files; i++)
        for (int j = 0; j < input_files[i]->nb_streams; j++) {
            InputStream *ist = input_files[i]->streams[j];
            // par can be null for a stream whose setup did not get as far as the parameter copy.
            if (ist->par && ist->par->codec_type == media_type && ist->discard && ist->user_set_discard != TQDISCARD_ALL)
                return ist;
        }
    return nullptr;
}
