// The streams of an output: the container stream, its scheduler connections, the choice
// between stream copy and an encoder, the per-stream settings and the stream-copy set-up.
#include <cinttypes>

#include "korvex/korvex.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_enc.h"
#include "korvex/korvex_mux_init.h"
#include "korvex/korvex_opt.h"
#include "korvex/korvex_os.h"
#include "tqcodec/bsf.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"
#include "tqutil/rational.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The text sits in a per-thread buffer, so threads do not disturb one another, but the next call
// on the same thread overwrites it. Do not use two results in one log call.
const char *error_text(int err)
{
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

// The -tag value (read as on inputs); a number that does not fit 32 bits is refused
// instead of being cut.
int parse_codec_tag(const char *text, uint32_t *tag)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    // The range test applies when the whole text is a number: "0x1FFFFFFFF" exceeds UINT32_MAX and
    // is refused, while "avc1" leaves a remainder at end and goes on to input_parse_codec_tag.
    // errno is cleared beforehand because strtoll sets it on overflow but does not reset it.
    if (*text && !*end && (errno || v < 0 || v > (long long)UINT32_MAX))
        return TQERROR(EINVAL);
    *tag = input_parse_codec_tag(text);
    return 0;
}

// -streamid: the container stream id for this stream's index, range-checked to 32 bits.
int apply_stream_id(OutputStream *ost, const FileOptions *o)
{
    char key[16];
    snprintf(key, sizeof(key), "%d", ost->index);
    const TQDictionaryEntry *e = tq_dict_get(o->streamid, key, nullptr, 0);
    if (!e)
        return 0;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(e->value, &end, 0);
    // Base 0 accepts hexadecimal and octal too, so "0x101" gives 257. An empty value needs its own
    // test, because strtoll then consumes nothing and *end is already the terminator.
    if (!*e->value || *end || errno || v < INT32_MIN || v > INT32_MAX) {
        tq_log(ost, LOG_LEVEL_FATAL, "Invalid stream id: %s\n", e->value);
        return TQERROR(EINVAL);
    }
    ost->st->id = (int)v;
    return 0;
}

// The warning about a -frames without specifier on a non-video stream is given once.
bool unspecific_frames_warned = false;

bool has_unspecific_value(const SpecifiedOptionList *list)
{
    for (int i = 0; i < list->nb_opt; i++)
        if (!list->opt[i].specifier || !*list->opt[i].specifier)
            return true;
    return false;
}

// -q: the encoder's fixed quality; huge values are clamped so that the conversion stays
// defined.
void apply_qscale(OutputStream *ost, double qscale)
{
    // Written as a negation so that NaN is turned away along with negative values. The caller
    // starts from -1.0, which therefore stands for no matching -q.
    if (!ost->enc || !(qscale >= 0))
        return;
    TQCodecContext *ctx = ost->enc->enc_ctx;
    double q = qscale * 118.0;
    ctx->flags |= TQ_CODEC_FLAG_QSCALE;
    ctx->global_quality = q >= (double)INT_MAX ? INT_MAX : (int)q;
}

// Stores the tag on the container stream, on the encoder context if there is one, and on
// copy_parameters, where copy_stream_setup later picks it up as the user's choice. It must
// therefore run before that function.
int apply_tag(OutputStream *ost, const char *text)
{
    uint32_t tag = 0;
    if (parse_codec_tag(text, &tag) < 0) {
        tq_log(ost, LOG_LEVEL_FATAL, "Invalid codec tag: %s\n", text);
        return TQERROR(EINVAL);
    }
    ost->st->codecpar->codec_tag = tag;
    ost->copy_parameters->codec_tag = tag;
    if (ost->enc)
        ost->enc->enc_ctx->codec_tag = tag;
    return 0;
}

// Per-stream settings of every stream, copied or encoded.
int apply_common_settings(OutputFile *of, OutputStream *ost, const FileOptions *o)
{
    // Runs after encoder_setup, so the flags set below are added to what the codec options wrote
    // into the encoder context. In the other order, options that assign the flags could wipe them.
    TQFormatContext *oc = of->muxer_context;
    TQStream *st = ost->st;
    const char *text = nullptr;
    if (stream_option_get_string(ost, &o->time_base, oc, st, &text)) {
        TQRational q{0, 0};
        // Zero and negative terms are refused, so a time base stored here is positive.
        // copy_stream_setup tests for that and then keeps it instead of deriving one from the
        // input.
        if (tq_parse_ratio(&q, text, INT_MAX, 0, nullptr) < 0 || q.num < 1 || q.den < 1) {
            tq_log(ost, LOG_LEVEL_FATAL, "Invalid time base: %s\n", text);
            return TQERROR(EINVAL);
        }
        st->time_base = q;
    }
    stream_option_get_int64(ost, &o->frames, oc, st, &ost->max_frames);
    if (ost->max_frames < 0) {
        // A limit below zero would otherwise read as no limit at all.
        tq_log(ost, LOG_LEVEL_FATAL, "-frames value %" PRId64 " must be non-negative; aborting.\n", ost->max_frames);
        return TQERROR(EINVAL);
    }
    if (ost->type != TQMEDIA_TYPE_VIDEO && !unspecific_frames_warned && has_unspecific_value(&o->frames)) {
        tq_log(ost, LOG_LEVEL_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
        unspecific_frames_warned = true;
    }
    stream_option_get_int(ost, &o->copypriorss, oc, st, &ost->copypriorss);
    text = nullptr;
    if (stream_option_get_string(ost, &o->bsf, oc, st, &text) && *text) {
        int ret = tq_bsf_list_parse_str(text, &ost->bsf);
        if (ret < 0) {
            tq_log(ost, LOG_LEVEL_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", text, error_text(ret));
            return ret;
        }
    }
    text = nullptr;
    if (stream_option_get_string(ost, &o->tag, oc, st, &text)) {
        int ret = apply_tag(ost, text);
        if (ret < 0)
            return ret;
    }
    double qscale = -1.0;
    stream_option_get_double(ost, &o->qscale, oc, st, &qscale);
    apply_qscale(ost, qscale);
    // Streams with neither an input stream nor a filter output were not registered with the
    // scheduler and have no queue to configure.
    if (ost->scheduler_stream_index >= 0) {
        int max_packets = 128;
        int threshold = 52428800;  // the option is an int
        stream_option_get_int(ost, &o->max_muxing_queue_size, oc, st, &max_packets);
        stream_option_get_int(ost, &o->muxing_queue_data_threshold, oc, st, &threshold);
        // A negative threshold becomes 0 before the cast, since converted directly to size_t it
        // would turn into a huge limit.
        scheduler_mux_stream_buffering(of->scheduler, (unsigned)of->scheduler_index,
                                       (unsigned)ost->scheduler_stream_index, (size_t)(threshold > 0 ? threshold : 0),
                                       max_packets);
    }
    stream_option_get_int(ost, &o->bits_per_raw_sample, oc, st, &ost->bits_per_raw_sample);
    stream_option_get_int(ost, &o->fix_sub_duration_heartbeat, oc, st, &ost->fix_sub_duration_heartbeat);
    if (ost->enc) {
        if (oc->oformat->flags & TQFMT_GLOBALHEADER)
            ost->enc->enc_ctx->flags |= TQ_CODEC_FLAG_GLOBAL_HEADER;
        if (oc->oformat->flags & TQFMT_FIXED_FRAME_SIZE)
            ost->enc->enc_ctx->flags2 |= TQ_CODEC_FLAG2_FIXED_FRAME_SIZE;
    }
    stream_option_get_int(ost, &o->copyinkf, oc, st, &ost->copyinkf);
    return 0;
}

}  // namespace

// Fills copy_parameters from the input and the container stream from copy_parameters. The input's
// parameters go into a temporary codec context, the codec options are applied to it and the result
// is read back, so options can change copied parameters without an encoder. The values of -tag and
// the time base option must already have been stored by apply_common_settings.
int copy_stream_setup(const FileOptions *o, OutputFile *of, OutputStream *ost, TQDictionary **options)
{
    TQFormatContext *oc = of->muxer_context;
    InputStream *ist = ost->ist;
    TQStream *st = ost->st;
    const TQStream *ist_st = ist->st;
    const char *filter = nullptr;
    if (stream_option_get_string(ost, &o->filter, oc, st, &filter)) {
        tq_log(ost, LOG_LEVEL_ERROR,
               "Filtergraph '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be "
               "used together.\n",
               filter);
        return TQERROR(EINVAL);
    }
    // Saved first, because tqcodec_parameters_from_context overwrites copy_parameters, the tag
    // included. A tag of 0 counts as not given further down.
    uint32_t user_tag = ost->copy_parameters->codec_tag;
    TQCodecContext *ctx = tqcodec_alloc_context3(nullptr);
    if (!ctx)
        return TQERROR(ENOMEM);
    int ret = tqcodec_parameters_to_context(ctx, ist->par);
    if (ret >= 0 && options && *options)
        ret = tq_opt_set_dict(ctx, options);
    if (ret < 0) {
        tq_log(ost, LOG_LEVEL_FATAL, "Error setting up codec context options.\n");
        tqcodec_free_context(&ctx);
        return ret;
    }
    ret = tqcodec_parameters_from_context(ost->copy_parameters, ctx);
    tqcodec_free_context(&ctx);
    if (ret < 0) {
        tq_log(ost, LOG_LEVEL_FATAL, "Error getting reference codec parameters.\n");
        return ret;
    }
    TQCodecParameters *par = ost->copy_parameters;
    par->codec_tag = user_tag ? user_tag
                              : copy_codec_tag(oc->oformat, par->codec_id, ist->par->codec_tag);

    // An input -r is the copied stream's rate; without one the input's average rate and
    // time base carry over.
    TQRational rate = ist->framerate;
    bool rate_known = rate.num > 0 && rate.den > 0;
    st->avg_frame_rate = rate_known ? rate : ist_st->avg_frame_rate;
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        // The time base is the inverse of the rate: 30000/1001 gives 1001/30000. tq_reduce then
        // brings it, or the input's own time base, to lowest terms.
        st->time_base = rate_known ? TQRational{rate.den, rate.num} : ist_st->time_base;
        tq_reduce(&st->time_base.num, &st->time_base.den, st->time_base.num, st->time_base.den, INT32_MAX);
    }
    // With copyts the input keeps its own time origin, so the later of the two starts wins: an
    // input start_time of 10000000 with a ts_offset of 0 and no output start gives 10000000, not
    // 0.
    if (ost->copypriorss == 0) {
        int64_t start = of->start_time == NO_TIMESTAMP ? 0 : of->start_time;
        InputFile *ifile = ist->file;
        if (transcode_settings.copyts && ifile->start_time != NO_TIMESTAMP && ifile->start_time + ifile->ts_offset > start)
            start = ifile->start_time + ifile->ts_offset;
        ost->copy_start_time = start;
    }
    // Side data that came through the context round trip is kept; the input's list is cloned only
    // when none did, so existing entries are not overwritten.
    if (par->nb_coded_side_data == 0 && ist->par->nb_coded_side_data > 0 &&
        tqcodec_side_data_list_clone(&par->coded_side_data, &par->nb_coded_side_data, ist->par->coded_side_data,
                                     ist->par->nb_coded_side_data) < 0)
        return TQERROR(ENOMEM);
    if (ost->type == TQMEDIA_TYPE_VIDEO) {
        TQRational sar = ist_st->sample_aspect_ratio.num > 0 ? ist_st->sample_aspect_ratio : par->sample_aspect_ratio;
        par->sample_aspect_ratio = sar;
        st->sample_aspect_ratio = sar;
        st->r_frame_rate = ist_st->r_frame_rate;
    } else if (ost->type == TQMEDIA_TYPE_AUDIO) {
        par->block_align = copy_block_align(par->codec_id, par->block_align);
    }
    // The container stream carries what the muxer writes.
    return tqcodec_parameters_copy(st->codecpar, par);
}

namespace {

// Adds the stream to the scheduler and records its index in scheduler_stream_map. Streams without
// a source are not registered, so positions in the map and stream indexes can differ: if stream 0
// is an attachment and stream 1 the first one registered, map[0] is 1. The count grows after the
// scheduler has accepted the stream, so a refusal adds no entry.
int register_mux_stream(OutputFile *of, OutputStream *ost)
{
    int *map = of->scheduler_stream_map;
    if (tq_grow_array(&map, of->nb_scheduler_streams, sizeof(*map)) < 0)
        return TQERROR(ENOMEM);
    of->scheduler_stream_map = map;
    int idx = scheduler_add_mux_stream(of->scheduler, (unsigned)of->scheduler_index);
    if (idx < 0)
        return idx;
    map[of->nb_scheduler_streams++] = ost->index;
    ost->scheduler_stream_index = idx;
    return 0;
}

// Video streams start from their source's dispositions and -disposition, but keep only the
// attached-picture bit here: the encoder and the muxer need it early, the rest is applied
// once every stream exists.
int video_dispositions_precopy(OutputStream *ost, const FileOptions *o)
{
    TQStream *st = ost->st;
    if (ost->ist)
        st->disposition = ost->ist->st->disposition;
    const char *text = nullptr;
    if (stream_option_get_string(ost, &o->disposition, ost->file->muxer_context, st, &text)) {
        int ret = tq_opt_set(st, "disposition", text, 0);
        if (ret < 0)
            return ret;
    }
    st->disposition &= TQ_DISPOSITION_ATTACHED_PIC;
    return 0;
}

// The scheduler node comes first because encoder_alloc needs its index. Subtitle encoders are
// registered without an open callback. The codec id is put on the context here since later set-up
// steps, such as output_stream_setup_subtitle and filter_flags, read it from there.
int create_encoder(OutputFile *of, OutputStream *ost, const TQCodec *codec)
{
    SchEncOpenFunc open_cb = ost->type == TQMEDIA_TYPE_SUBTITLE ? nullptr : encoder_open;
    int idx = scheduler_add_encoder(of->scheduler, encoder_thread_main, ost, open_cb);
    if (idx < 0)
        return idx;
    ost->scheduler_encoder_index = idx;
    int ret = encoder_alloc(&ost->enc, codec, of->scheduler, (unsigned)idx, ost);
    if (ret < 0)
        return ret;
    ost->enc->enc_ctx->codec_type = (TQMediaType)ost->type;
    ost->enc->enc_ctx->codec_id = codec->id;
    return 0;
}

// Writes from the current terminator on, with the size reduced by the same amount, so a long
// suffix is cut rather than written past log_name.
void append_log_name(OutputStream *ost, const char *suffix)
{
    size_t len = strlen(ost->log_name);
    snprintf(ost->log_name + len, sizeof(ost->log_name) - len, "/%s", suffix);
}

int connect_to_mux(OutputFile *of, OutputStream *ost, SchNodeRef src)
{
    return scheduler_connect(of->scheduler, src,
                             SCH_MSTREAM((unsigned)of->scheduler_index, (unsigned)ost->scheduler_stream_index));
}

// Copied streams, subtitles and data read their input stream directly.
int connect_input_stream(OutputFile *of, OutputStream *ost)
{
    // A copy is linked from source to muxer directly; with an encoder the chain is source,
    // encoder, muxer. The muxer end exists only if register_mux_stream ran before.
    SchNodeRef src{};
    int ret = input_stream_use(ost->ist, ost->enc ? 1 : 0, nullptr, &src);
    if (ret < 0) {
        tq_log(ost, LOG_LEVEL_ERROR, "Error binding an input stream\n");
        return ret;
    }
    ost->scheduler_source_index = (int)src.idx;
    if (!ost->enc)
        return connect_to_mux(of, ost, src);
    SchNodeRef enc = SCH_ENC((unsigned)ost->scheduler_encoder_index);
    if ((ret = scheduler_connect(of->scheduler, src, enc)) < 0)
        return ret;
    return connect_to_mux(of, ost, enc);
}

// The bitexact flag may have come from the encoder options, so ost->bitexact is worked out again
// once they are applied, and set_encoder_tag follows when that value is settled.
int encoder_setup(OutputFile *of, const FileOptions *o, OutputStream *ost, TQDictionary **options,
                  EncoderRequest *req)
{
    int ret = output_stream_encoder_options(of, o, ost, options, req);
    if (ret < 0)
        return ret;
    TQCodecContext *ctx = ost->enc->enc_ctx;
    ost->bitexact = of->bitexact ? 1 : !!(ctx->flags & TQ_CODEC_FLAG_BITEXACT);
    return set_encoder_tag(ost, ctx->codec->name);
}

// Types without settings of their own succeed with no work. Only the video branch receives
// keep_pix_fmt and fps_mode; for the others the caller's defaults stand.
int setup_by_type(OutputFile *of, const FileOptions *o, OutputStream *ost, int *keep_pix_fmt, int *fps_mode)
{
    switch (ost->type) {
    case TQMEDIA_TYPE_VIDEO: return output_stream_setup_video(of->muxer_context, o, ost, keep_pix_fmt, fps_mode);
    case TQMEDIA_TYPE_AUDIO: return output_stream_setup_audio(of->muxer_context, o, ost);
    case TQMEDIA_TYPE_SUBTITLE: return output_stream_setup_subtitle(of, o, ost);
    default: return 0;
    }
}

}  // namespace

// Builds one stream from an input stream, an output of a complex graph or neither, as for attached
// files. The order carries the data: codec first, then its options, the common settings, the
// settings by type, and the connection to the source last, since binding a filter reads what the
// earlier steps left on the encoder context. On failure the error is returned and *out is not
// written; out may be null.
int output_stream_add(OutputFile *of, const FileOptions *o, int type, InputStream *ist, OutputFilter *ofilter,
                      const ViewSelector *view, OutputStream **out)
{
    TQFormatContext *oc = of->muxer_context;
    TQStream *st = tqformat_new_stream(oc, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    OutputStream *ost = output_stream_new(of, type);
    if (!ost)
        return TQERROR(ENOMEM);
    ost->st = st;
    ost->ist = ist;
    int ret = 0;
    // The scheduler index stored here is needed by the buffering set-up in apply_common_settings
    // and by connect_to_mux.
    if ((ist || ofilter) && (ret = register_mux_stream(of, ost)) < 0)
        return ret;
    if ((ret = apply_stream_id(ost, o)) < 0)
        return ret;
    if (!(ost->copy_parameters = tqcodec_parameters_alloc()))
        return TQERROR(ENOMEM);
    ost->copy_parameters->codec_type = (TQMediaType)type;
    st->codecpar->codec_type = (TQMediaType)type;
    if (type == TQMEDIA_TYPE_VIDEO && (ret = video_dispositions_precopy(ost, o)) < 0)
        return ret;

    ost->bitexact = of->bitexact;
    const TQCodec *codec = nullptr;
    if ((ret = output_stream_choose_encoder(of, o, ost, &codec)) < 0)
        return ret;
    if (!codec && ofilter) {
        tq_log(ost, LOG_LEVEL_ERROR,
               "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
               "cannot be used together.\n");
        return TQERROR(EINVAL);
    }
    if (codec && (ret = create_encoder(of, ost, codec)) < 0)
        return ret;
    append_log_name(ost, codec ? codec->name : "copy");
    output_stream_log_source(ost, ofilter);

    // From here on a failure is carried in ret instead of being returned at once, so that the
    // dictionary is freed in one place below.
    TQDictionary *options = nullptr;
    EncoderRequest req{};
    int keep_pix_fmt = 0, fps_mode = FRAME_RATE_MODE_AUTO;
    ret = select_stream_codec_options(o->group ? o->group->codec_opts : nullptr, codec ? codec->id : 0, oc, st,
                                      codec, &options, &of->encoder_options_used);
    if (ret >= 0 && codec)
        ret = encoder_setup(of, o, ost, &options, &req);
    if (ret >= 0)
        ret = apply_common_settings(of, ost, o);
    if (ret >= 0)
        ret = setup_by_type(of, o, ost, &keep_pix_fmt, &fps_mode);
    // Encoded video and audio pass through a filter graph even when no filter was asked for. A
    // stream with neither kind of source matches neither branch and gets no connection.
    if (ret >= 0 && codec && (type == TQMEDIA_TYPE_VIDEO || type == TQMEDIA_TYPE_AUDIO) && (ist || ofilter)) {
        ret = output_stream_bind_filter(of, ost, ofilter, o, req.enc_time_base, fps_mode, keep_pix_fmt, req.autoscale,
                                        req.threads_given, view);
        if (ret >= 0)
            ret = connect_to_mux(of, ost, SCH_ENC((unsigned)ost->scheduler_encoder_index));
    } else if (ret >= 0 && ist) {
        ret = connect_input_stream(of, ost);
    }
    if (ret >= 0 && ist) {
        if (!codec)
            ret = copy_stream_setup(o, of, ost, &options);
        // Stored together with its time base, without which the number has no unit. Unknown and
        // zero durations leave both fields as they were.
        if (ret >= 0 && ist->st->duration != NO_TIMESTAMP && ist->st->duration > 0) {
            ost->source_duration = ist->st->duration;
            ost->source_duration_tb = ist->st->time_base;
        }
    }
    tq_dict_free(&options);
    if (ret < 0)
        return ret;
    if (out)
        *out = ost;
    return 0;
}
