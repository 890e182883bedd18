// Encoder settings of output streams by media type: video (rates, aspect, size, pixel
// format, matrices, rate-control overrides, two-pass logs, frame-rate mode), audio and
// subtitles.
#include "korvex/korvex_mux_enc.h"

#include "cmdutils/cmdutils.h"
#include "cmdutils/cmdutils_os.h"
#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_opt.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One decimal int of an override triple; the scan stops at end.
bool scan_int(const char **p, const char *end, int *out)
{
    // With "12,5" this yields 12 and leaves *p on the comma. Neither *p nor *out changes on
    // failure. The INT range test matters where long is wider than int.
    char *stop = nullptr;
    errno = 0;
    long v = strtol(*p, &stop, 10);
    if (stop == *p || stop > end || errno || v < INT_MIN || v > INT_MAX)
        return false;
    *out = (int)v;
    *p = stop;
    return true;
}

// Reads three integers separated by commas, such as "0,250,20". v may be partly written when the
// result is false.
bool parse_triple(const char *p, const char *end, int v[3])
{
    for (int i = 0; i < 3; i++) {
        if (i) {
            if (p >= end || *p != ',')
                return false;
            p++;
        }
        if (!scan_int(&p, end, &v[i]))
            return false;
    }
    return true;
}

// The list ends with TQ_PIX_FMT_NONE. A null list gives false, so a caller that takes null for no
// restriction has to test for it beforehand.
bool supports_pix_fmt(const int *list, int fmt)
{
    for (; list && *list != TQ_PIX_FMT_NONE; list++)
        if (*list == fmt)
            return true;
    return false;
}

// The same format with the other byte order, or NONE.
int swap_endianness(int fmt)
{
    // Works on the name: "yuv420p10le" becomes "yuv420p10be" and is looked up again. Another
    // ending, or a swapped name the library does not know, gives NONE.
    const char *name = tq_get_pix_fmt_name(fmt);
    size_t len = name ? strlen(name) : 0;
    if (len < 2)
        return TQ_PIX_FMT_NONE;
    std::string other(name);
    if (other.compare(len - 2, 2, "be") == 0)
        other.replace(len - 2, 2, "le");
    else if (other.compare(len - 2, 2, "le") == 0)
        other.replace(len - 2, 2, "be");
    else
        return TQ_PIX_FMT_NONE;
    return tq_get_pix_fmt(other.c_str());
}

int parse_rate(OutputStream *ost, const TQFormatContext *oc, const SpecifiedOptionList *list, const char *what,
               TQRational *out)
{
    // *out keeps its value when the option is absent; the video set-up relies on this when it
    // takes a zero numerator for no rate given.
    const char *text = nullptr;
    if (!stream_option_get_string(ost, list, oc, ost->st, &text))
        return 0;
    if (tq_parse_video_rate(out, text) < 0) {
        tq_log(ost, LOG_LEVEL_FATAL, "Invalid %s value: %s\n", what, text);
        return TQERROR(EINVAL);
    }
    return 0;
}

int parse_matrix_option(OutputStream *ost, const TQFormatContext *oc, const SpecifiedOptionList *list,
                        uint16_t **table)
{
    const char *text = nullptr;
    if (!stream_option_get_string(ost, list, oc, ost->st, &text))
        return 0;
    // The table hangs on the encoder context from the moment it is allocated, so a parse failure
    // leaves nothing to free here. A table that already exists is reused.
    if (!*table && !(*table = (uint16_t *)tq_mallocz(sizeof(uint16_t) * 64)))
        return TQERROR(ENOMEM);
    return matrix_parse(ost, *table, text);
}

// The stream's position over every output stream created so far.
int global_stream_position(const OutputStream *ost)
{
    // Counts the streams of the files up to and including this one, which is right while ost is
    // the newest stream of its file. With 2 streams in file 0 and ost the second in file 1, the
    // sum is 4 and the position 3. Called after more streams were added, it would lead to another
    // log name.
    int n = 0;
    for (int i = 0; i < nb_output_files && i <= ost->file->index; i++)
        n += output_files[i]->nb_streams;
    return n - 1;
}

// Turns -pass into encoder flags and provides the statistics log; a value of 3 sets both flags.
// Encoders with a file option of their own are given the log name, while for the rest the log is
// read or opened here. It must follow the encoder options, which may already have set the pass
// flags or that file option.
int setup_two_pass(const FileOptions *o, const TQFormatContext *oc, OutputStream *ost, TQCodecContext *ctx)
{
    int pass = 0;
    stream_option_get_int(ost, &o->pass, oc, ost->st, &pass);
    if (pass & 1)
        ctx->flags |= TQ_CODEC_FLAG_PASS1;
    if (pass & 2)
        ctx->flags |= TQ_CODEC_FLAG_PASS2;
    const char *prefix = nullptr;
    if (stream_option_get_string(ost, &o->passlogfile, oc, ost->st, &prefix)) {
        tq_freep(&ost->passlogfile);
        if (!(ost->passlogfile = tq_strdup(prefix)))
            return TQERROR(ENOMEM);
    }
    // Tests the context's flags and not pass, so a pass flag that came through the codec options
    // counts too.
    if (!(ctx->flags & (TQ_CODEC_FLAG_PASS1 | TQ_CODEC_FLAG_PASS2)))
        return 0;
    char logname[1024];
    pass_log_name(logname, sizeof(logname), ost->passlogfile, global_stream_position(ost));
    const char *name = ctx->codec ? ctx->codec->name : "";
    const char *stats_option = nullptr;
    if (!strcmp(name, "libx264") || !strcmp(name, "libvvenc"))
        stats_option = "stats";
    else if (!strcmp(name, "libx265"))
        stats_option = "x265-stats";
    if (stats_option) {
        // A log name already set through the codec options is left alone.
        if (tq_opt_is_set_to_default_by_name(ctx, stats_option, TQ_OPT_SEARCH_CHILDREN) == 1)
            tq_opt_set(ctx, stats_option, logname, TQ_OPT_SEARCH_CHILDREN);
        return 0;
    }
    // Has to come before the pass-1 branch: with both passes requested they share one name, and
    // opening it with "wb" truncates the file.
    if (ctx->flags & TQ_CODEC_FLAG_PASS2) {
        char *logbuffer = read_file_to_string(logname);
        if (!logbuffer) {
            tq_log(ost, LOG_LEVEL_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logname);
            return TQERROR(EIO);
        }
        tq_free(ctx->stats_in);
        ctx->stats_in = logbuffer;
    }
    if (ctx->flags & TQ_CODEC_FLAG_PASS1) {
        FILE *f = utf8_fopen_long_path(logname, "wb");
        if (!f) {
            // Saved at once, because logging may change errno before the message and the return
            // value use it.
            int err = errno;
            tq_log(ost, LOG_LEVEL_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", logname,
                   strerror(err));
            return TQERROR(err);
        }
        if (ost->pass1_log)
            fclose(ost->pass1_log);
        ost->pass1_log = f;
    }
    return 0;
}

}  // namespace

// Appends one entry per slash-separated triple of start frame, end frame and quality.
// "0,100,20/101,200,-50" gives a first entry with qscale 20 and factor 1.0 and a second with
// qscale 0 and factor 0.5. An empty text or a trailing slash fails, since an empty triple cannot
// be parsed.
int rc_override_parse(void *logctx, const char *text, TQRcOverride **list, int *count)
{
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, '/');
        if (!end)
            end = p + strlen(p);
        int v[3];
        if (!parse_triple(p, end, v)) {
            tq_log(logctx, LOG_LEVEL_FATAL, "error parsing rc_override\n");
            return TQERROR(EINVAL);
        }
        if (tq_realloc_array(list, (size_t)*count + 1, sizeof(**list)) < 0) {
            tq_log(logctx, LOG_LEVEL_FATAL, "Could not (re)allocate memory for rc_override.\n");
            return TQERROR(ENOMEM);
        }
        TQRcOverride *r = &(*list)[(*count)++];
        r->start_frame = v[0];
        r->end_frame = v[1];
        if (v[2] > 0) {
            r->qscale = v[2];
            r->quality_factor = 1.0f;
        } else {
            r->qscale = 0;
            // The cast binds before the minus, so even INT_MIN is negated as a float, without
            // integer overflow.
            r->quality_factor = -(float)v[2] / 100.0f;
        }
        if (!*end)
            return 0;
        p = end + 1;
    }
}

// Without a prefix, index 0 gives "korvex2pass-0.log". A name that does not fit is cut and still
// terminated.
void pass_log_name(char *buf, size_t size, const char *prefix, int index)
{
    snprintf(buf, size, "%s-%d.log", prefix ? prefix : "korvex2pass", index);
}

// Tries the requested format, then the same one with swapped byte order, then the closest the
// encoder supports. A leading "+" sets *keep, which later withholds the format list from the graph
// and disables conversion there; a bare "+" leaves *fmt as it was. With a null codec, or one that
// states no list, the request is taken unchecked.
int encoder_pix_fmt_choose(void *logctx, const TQCodec *codec, const char *text, int *keep, int *fmt)
{
    if (*text == '+') {
        *keep = 1;
        text++;
        if (!*text)
            return 0;
    }
    int req = tq_get_pix_fmt(text);
    if (req == TQ_PIX_FMT_NONE) {
        tq_log(logctx, LOG_LEVEL_FATAL, "Unknown pixel format requested: %s.\n", text);
        return TQERROR(EINVAL);
    }
    const void *cfg = nullptr;
    int ret = codec ? tqcodec_get_supported_config(nullptr, codec, TQ_CODEC_CONFIG_PIX_FORMAT, 0, &cfg, nullptr) : 0;
    if (ret < 0)
        return ret;
    const int *list = (const int *)cfg;
    if (!list || supports_pix_fmt(list, req)) {
        *fmt = req;
        return 0;
    }
    int swapped = swap_endianness(req);
    if (swapped != TQ_PIX_FMT_NONE && supports_pix_fmt(list, swapped)) {
        tq_log(logctx, LOG_LEVEL_VERBOSE, "Mapping pixel format %s->%s\n", tq_get_pix_fmt_name(req),
               tq_get_pix_fmt_name(swapped));
        *fmt = swapped;
        return 0;
    }
    const TQPixFmtDescriptor *desc = tq_pix_fmt_desc_get(req);
    int has_alpha = desc ? !!(desc->flags & TQ_PIX_FMT_FLAG_ALPHA) : 0;
    int best = TQ_PIX_FMT_NONE;
    // Carries the better of the previous winner and the next candidate along. An empty list leaves
    // NONE, and the request is then used as it is.
    for (const int *p = list; *p != TQ_PIX_FMT_NONE; p++)
        best = tq_find_best_pix_fmt_of_2(best, *p, req, has_alpha, nullptr);
    if (best == TQ_PIX_FMT_NONE) {
        *fmt = req;
        return 0;
    }
    tq_log(logctx, LOG_LEVEL_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
           tq_get_pix_fmt_name(req), codec->name, tq_get_pix_fmt_name(best));
    *fmt = best;
    return 0;
}

// An explicit mode is kept, but passthrough and VFR are refused next to a given rate. An automatic
// one becomes CFR with a rate and otherwise follows the muxer, where the name "avi" is tested
// before the flags. A derived CFR turns into VSCFR for a single-stream source or with copyts: an
// automatic mode with -r 25 then ends as VSCFR, while a requested CFR stays CFR. *mode is written
// only on success.
int frame_rate_mode_choose(void *logctx, const FrameRateModeInput *in, int *mode)
{
    int m = in->requested;
    bool derived = m == FRAME_RATE_MODE_AUTO;
    if (in->rate_given) {
        if (m == FRAME_RATE_MODE_PASSTHROUGH || m == FRAME_RATE_MODE_VFR) {
            tq_log(logctx, LOG_LEVEL_FATAL,
                   "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory.\n");
            return TQERROR(EINVAL);
        }
        if (derived)
            m = FRAME_RATE_MODE_CFR;
    } else if (derived) {
        if (in->muxer && !strcmp(in->muxer, "avi"))
            m = FRAME_RATE_MODE_VFR;
        else if (in->muxer_flags & TQFMT_VARIABLE_FPS)
            m = (in->muxer_flags & TQFMT_NOTIMESTAMPS) ? FRAME_RATE_MODE_PASSTHROUGH : FRAME_RATE_MODE_VFR;
        else
            m = FRAME_RATE_MODE_CFR;
    }
    // Only a rate the set-up chose itself may drop the duplication of the first frames.
    if (derived && m == FRAME_RATE_MODE_CFR && (in->single_stream_source || in->copyts))
        m = FRAME_RATE_MODE_VSCFR;
    *mode = m;
    return 0;
}

int output_stream_setup_video(TQFormatContext *oc, const FileOptions *o, OutputStream *ost, int *keep_pix_fmt,
                              int *fps_mode)
{
    TQStream *st = ost->st;
    int ret;
    // Parsed ahead of the encoder test, so an invalid rate is refused for copied streams as well.
    if ((ret = parse_rate(ost, oc, &o->frame_rate, "framerate", &ost->frame_rate)) < 0 ||
        (ret = parse_rate(ost, oc, &o->fpsmax, "maximum framerate", &ost->max_frame_rate)) < 0)
        return ret;
    if (ost->frame_rate.num && ost->max_frame_rate.num) {
        tq_log(ost, LOG_LEVEL_ERROR, "Only one of -fpsmax and -r can be set for a stream.\n");
        return TQERROR(EINVAL);
    }
    const char *text = nullptr;
    if (stream_option_get_string(ost, &o->aspect, oc, st, &text)) {
        TQRational q{0, 0};
        if (tq_parse_ratio(&q, text, 255, 0, nullptr) < 0 || q.num < 1 || q.den < 1) {
            tq_log(ost, LOG_LEVEL_FATAL, "Invalid aspect ratio: %s\n", text);
            return TQERROR(EINVAL);
        }
        ost->frame_aspect_ratio = q;
    }
    if (!ost->enc)
        return 0;
    TQCodecContext *ctx = ost->enc->enc_ctx;

    text = nullptr;
    if (stream_option_get_string(ost, &o->frame_size, oc, st, &text) &&
        tq_parse_video_size(&ctx->width, &ctx->height, text) < 0) {
        tq_log(ost, LOG_LEVEL_FATAL, "Invalid frame size: %s.\n", text);
        return TQERROR(EINVAL);
    }
    text = nullptr;
    if (stream_option_get_string(ost, &o->pix_fmt, oc, st, &text) &&
        (ret = encoder_pix_fmt_choose(ost, ctx->codec, text, keep_pix_fmt, &ctx->pix_fmt)) < 0)
        return ret;

    if ((ret = parse_matrix_option(ost, oc, &o->intra_matrix, &ctx->intra_matrix)) < 0 ||
        (ret = parse_matrix_option(ost, oc, &o->chroma_intra_matrix, &ctx->chroma_intra_matrix)) < 0 ||
        (ret = parse_matrix_option(ost, oc, &o->inter_matrix, &ctx->inter_matrix)) < 0)
        return ret;

    text = nullptr;
    if (stream_option_get_string(ost, &o->rc_override, oc, st, &text) &&
        (ret = rc_override_parse(ost, text, &ctx->rc_override, &ctx->rc_override_count)) < 0)
        return ret;

    if ((ret = setup_two_pass(o, oc, ost, ctx)) < 0)
        return ret;
    // Has to be known before the filter is bound, because fill_video_lists then withholds the
    // encoder's frame rates.
    stream_option_get_int(ost, &o->force_fps, oc, st, &ost->force_fps);

    FrameRateModeInput in{};
    in.requested = FRAME_RATE_MODE_AUTO;
    text = nullptr;
    if (stream_option_get_string(ost, &o->fps_mode, oc, st, &text) &&
        (ret = fps_mode_parse(text, &in.requested, ost->file->index, ost->index)) < 0)
        return ret;
    in.rate_given = ost->frame_rate.num || ost->max_frame_rate.num;
    in.muxer = oc->oformat->name;
    in.muxer_flags = oc->oformat->flags;
    // A stream from a complex graph has no input stream and so does not count as a single-stream
    // source; neither does an input with a time offset.
    in.single_stream_source = ost->ist && ost->ist->file->nb_streams == 1 && ost->ist->file->input_ts_offset == 0;
    in.copyts = transcode_settings.copyts;
    return frame_rate_mode_choose(ost, &in, fps_mode);
}

int output_stream_setup_audio(TQFormatContext *oc, const FileOptions *o, OutputStream *ost)
{
    if (!ost->enc)
        return 0;
    TQCodecContext *ctx = ost->enc->enc_ctx;
    TQStream *st = ost->st;
    int channels = 0;
    if (stream_option_get_int(ost, &o->channels, oc, st, &channels)) {
        if (channels < 0) {
            // The filters would take a negative count as none given and keep the input's layout.
            tq_log(ost, LOG_LEVEL_FATAL, "-ac value %d must be non-negative; aborting.\n", channels);
            return TQERROR(EINVAL);
        }
        // A count does not say which channels are meant, hence the unspecified order: -ac 2 gives
        // two channels without positions. The old layout is released first, as it may own memory.
        // A named layout is handled afterwards and replaces this result.
        tq_channel_layout_uninit(&ctx->ch_layout);
        ctx->ch_layout.order = TQ_CHANNEL_ORDER_UNSPEC;
        ctx->ch_layout.nb_channels = channels;
    }
    const char *text = nullptr;
    if (stream_option_get_string(ost, &o->channel_layout, oc, st, &text)) {
        tq_channel_layout_uninit(&ctx->ch_layout);
        if (tq_channel_layout_from_string(&ctx->ch_layout, text) < 0) {
            tq_log(ost, LOG_LEVEL_FATAL, "Unknown channel layout: %s\n", text);
            return TQERROR(EINVAL);
        }
    }
    text = nullptr;
    if (stream_option_get_string(ost, &o->sample_fmt, oc, st, &text) &&
        (ctx->sample_fmt = tq_get_sample_fmt(text)) == TQ_SAMPLE_FMT_NONE) {
        tq_log(ost, LOG_LEVEL_FATAL, "Invalid sample format '%s'\n", text);
        return TQERROR(EINVAL);
    }
    if (stream_option_get_int(ost, &o->sample_rate, oc, st, &ctx->sample_rate) && ctx->sample_rate < 0) {
        tq_log(ost, LOG_LEVEL_FATAL, "-ar value %d must be non-negative; aborting.\n", ctx->sample_rate);
        return TQERROR(EINVAL);
    }
    stream_option_get_string(ost, &o->apad, oc, st, &ost->apad);
    return 0;
}

// Input and output codec are both reduced to their text and bitmap bits and compared. Text into a
// bitmap encoder fails. A kind of 0 on either side, as for a stream without an input stream, is
// let through, since there is nothing to compare.
int output_stream_setup_subtitle(OutputFile *of, const FileOptions *o, OutputStream *ost)
{
    if (!ost->enc)
        return 0;
    TQCodecContext *ctx = ost->enc->enc_ctx;
    const char *text = nullptr;
    if (stream_option_get_string(ost, &o->frame_size, of->muxer_context, ost->st, &text)) {
        int ret = tq_parse_video_size(&ctx->width, &ctx->height, text);
        if (ret < 0) {
            tq_log(ost, LOG_LEVEL_FATAL, "Invalid frame size: %s.\n", text);
            return ret;
        }
    }
    const int kinds = TQ_CODEC_PROP_BITMAP_SUB | TQ_CODEC_PROP_TEXT_SUB;
    const TQCodecDescriptor *in = ost->ist ? tqcodec_descriptor_get(ost->ist->par->codec_id) : nullptr;
    const TQCodecDescriptor *out = tqcodec_descriptor_get(ctx->codec_id);
    int in_kind = in ? in->props & kinds : 0;
    int out_kind = out ? out->props & kinds : 0;
    if (in_kind && out_kind && in_kind != out_kind) {
        tq_log(ost, LOG_LEVEL_ERROR,
               "Subtitle encoding currently only possible from text to text or bitmap to bitmap\n");
        return TQERROR(EINVAL);
    }
    return 0;
}
