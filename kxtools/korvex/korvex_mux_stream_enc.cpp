// The encoder of an output stream: which one (-c, the muxer's default or stream copy) and
// the options it gets (codec options, -pre presets, statistics writers, time base).
#include "korvex/korvex_mux_enc.h"

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_opt.h"
#include "korvex/korvex_stats.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// The text lives in a per-thread buffer that the next call on this thread overwrites.
const char *error_text(int err)
{
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

// *codec stays null for stream copy and points to an encoder otherwise. For video, audio and
// subtitles a name given with -c wins over the muxer's default. Other types can only be copied, so
// a missing -c means copy for them, whereas on a video stream it leads to the default encoder.
int choose(OutputFile *of, const FileOptions *o, OutputStream *ost, const TQCodec **codec)
{
    TQFormatContext *oc = of->muxer_context;
    const char *name = nullptr;
    stream_option_get_string(ost, &o->codec, oc, ost->st, &name);
    *codec = nullptr;
    if (ost->type != TQMEDIA_TYPE_VIDEO && ost->type != TQMEDIA_TYPE_AUDIO && ost->type != TQMEDIA_TYPE_SUBTITLE) {
        if (name && strcmp(name, "copy")) {
            tq_log(ost, LOG_LEVEL_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
                   name, tq_get_media_type_string((TQMediaType)ost->type));
            return TQERROR(ENOSYS);
        }
        return 0;
    }
    if (name && !strcmp(name, "copy"))
        return 0;
    if (name) {
        int ret = codec_find_by_name(ost, name, ost->type, 1, codec);
        if (ret < 0)
            return ret;
        ost->st->codecpar->codec_id = (*codec)->id;
        return 0;
    }
    // The output URL takes part in the guess along with the format, so the file name can influence
    // the default.
    TQCodecID id = tq_guess_codec(oc->oformat, nullptr, of->url, nullptr, (TQMediaType)ost->type);
    ost->st->codecpar->codec_id = id;
    if (!(*codec = tqcodec_find_encoder(id))) {
        tq_log(ost, LOG_LEVEL_FATAL,
               "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably disabled. "
               "Please choose an encoder manually.\n",
               oc->oformat->name, tqcodec_get_name(id));
        return ERRTAG_ENCODER_NOT_FOUND;
    }
    return 0;
}

// Hands the dictionary to the preset reader instead of touching the context, so preset options go
// through the same application and leftover check as directly given ones. The file is looked up by
// preset and encoder name, which is why the encoder must already exist. An absent or empty name
// does nothing.
int apply_preset(OutputStream *ost, const FileOptions *o, TQDictionary **options)
{
    const char *name = nullptr;
    if (!stream_option_get_string(ost, &o->preset, ost->file->muxer_context, ost->st, &name) || !*name)
        return 0;
    TQIOContext *io = nullptr;
    int ret = preset_file_open(name, ost->enc->enc_ctx->codec->name, &io);
    if (ret < 0) {
        tq_log(ost, LOG_LEVEL_FATAL, "Preset %s specified, but could not be opened.\n", name);
        return ret;
    }
    ret = preset_file_read(ost, io, options);
    tqio_closep(&io);
    return ret;
}

// Without a path for this stream no statistics are set up, and a format given alone has no effect.
// frames is 1 for stats_enc_pre and 0 for the other two.
int open_stats(OutputStream *ost, const SpecifiedOptionList *path_list,
               const SpecifiedOptionList *fmt_list, StatsFormat *sf, int frames)
{
    const TQFormatContext *oc = ost->file->muxer_context;
    const char *path = nullptr;
    if (!stream_option_get_string(ost, path_list, oc, ost->st, &path))
        return 0;
    const char *format = STATS_DEFAULT_FORMAT;
    stream_option_get_string(ost, fmt_list, oc, ost->st, &format);
    return stats_format_parse(ost, sf, frames, path, format);
}

}  // namespace

int output_stream_choose_encoder(OutputFile *of, const FileOptions *o, OutputStream *ost, const TQCodec **codec)
{
    int ret = choose(of, o, ost, codec);
    if (ret < 0)
        tq_log(ost, LOG_LEVEL_FATAL, "Error selecting an encoder\n");
    return ret;
}

// The keywords become pairs with a zero denominator, -1/0 for "demux" and -2/0 for "filter". They
// cannot collide with a parsed ratio, which needs a denominator of at least 1 and a numerator of
// at least 0: "1/90000" is stored as it is, "-1/25" is refused. *tb is untouched on error.
int enc_time_base_parse(void *logctx, const char *text, TQRational *tb)
{
    if (!strcmp(text, "demux")) {
        *tb = TQRational{-1, 0};
        return 0;
    }
    if (!strcmp(text, "filter")) {
        *tb = TQRational{-2, 0};
        return 0;
    }
    TQRational q{0, 0};
    int ret = tq_parse_ratio(&q, text, INT_MAX, 0, nullptr);
    if (ret < 0 || q.num < 0 || q.den < 1) {
        tq_log(logctx, LOG_LEVEL_FATAL, "Invalid time base: %s\n", text);
        return ret < 0 ? ret : TQERROR(EINVAL);
    }
    *tb = q;
    return 0;
}

int output_stream_encoder_options(OutputFile *of, const FileOptions *o, OutputStream *ost, TQDictionary **options,
                                  EncoderRequest *req)
{
    const TQFormatContext *oc = of->muxer_context;
    TQCodecContext *ctx = ost->enc->enc_ctx;
    int ret = apply_preset(ost, o, options);
    if (ret < 0)
        return ret;
    req->autoscale = 1;
    stream_option_get_int(ost, &o->autoscale, oc, ost->st, &req->autoscale);
    if (ost->type == TQMEDIA_TYPE_VIDEO || ost->type == TQMEDIA_TYPE_AUDIO) {
        if ((ret = open_stats(ost, &o->stats_enc_pre, &o->stats_enc_pre_fmt, &ost->stats_enc_pre, 1)) < 0 ||
            (ret = open_stats(ost, &o->stats_enc_post, &o->stats_enc_post_fmt, &ost->stats_enc_post, 0)) < 0 ||
            (ret = open_stats(ost, &o->stats_mux_pre, &o->stats_mux_pre_fmt, &ost->stats_mux_pre, 0)) < 0)
            return ret;
    }
    const char *text = nullptr;
    // 0/0 stands for no request and differs from both keyword pairs.
    req->enc_time_base = TQRational{0, 0};
    if (stream_option_get_string(ost, &o->enc_time_base, oc, ost->st, &text)) {
        if (ost->type == TQMEDIA_TYPE_SUBTITLE)
            tq_log(ost, LOG_LEVEL_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
        else if ((ret = enc_time_base_parse(ost, text, &req->enc_time_base)) < 0)
            return ret;
    }
    // Asked before the options are applied, because tq_opt_set_dict2 takes the entries it
    // recognises out of the dictionary. The preset has been read by now, so a threads entry from
    // there counts too.
    req->threads_given = tq_dict_get(*options, "threads", nullptr, 0) != nullptr;
    if ((ret = tq_opt_set_dict2(ctx, options, TQ_OPT_SEARCH_CHILDREN)) < 0) {
        tq_log(ost, LOG_LEVEL_ERROR, "Error applying encoder options: %s\n", error_text(ret));
        return ret;
    }
    if ((ret = report_leftover_option(*options)) < 0)
        return ret;
    // A thread count of 0 lets the codec library choose the number itself; an explicit value, even
    // 1, is kept.
    if (!req->threads_given)
        ctx->thread_count = 0;
    return 0;
}
