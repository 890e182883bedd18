// The streams of an output: the container stream, its scheduler connections, the choice
// between stream copy and an encoder, the per-stream settings and the stream-copy set-up.
#include "korvex.h"
#include "korvex_files.h"
#include "korvex_input.h"
#include "korvex_mux.h"
#include "korvex_mux_init.h"
#include "korvex_opt.h"
#include "korvex_os.h"
#include "tqcodec/bsf.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"
#include "tqutil/rational.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Builds the streams of an output, each as a pair of container stream and OutputStream.
// output_stream_add drives the work: it reserves a scheduler slot for streams with an input,
// applies the stream id, insists on stream copy, collects codec options and applies the common
// settings. Streams with an input are then connected to it and pass through copy_stream_setup. The
// common settings must come before that step, since it reads the tag and time base they leave
// behind. Objects already attached to the output are not freed on failure.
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
    // strtoll reports overflow only through errno and doesn't clear it on success, so an old value
    // must be wiped first.
    errno = 0;
    long long v = strtoll(text, &end, 0);
    // Only text that is a number from end to end is range-checked: 4294967295 passes, 4294967296
    // and -1 are refused. "avc1" stops the number parser at once and goes on to
    // input_parse_codec_tag.
    if (*text && !*end && (errno || v < 0 || v > (long long)UINT32_MAX))
        return TQERROR(EINVAL);
    *tag = input_parse_codec_tag(text);
    return 0;
}

// -streamid: the container stream id for this stream's index, range-checked to 32 bits.
int apply_stream_id(OutputStream *ost, const FileOptions *o)
{
    char key[16];
    // The dictionary is keyed by the stream index written in decimal, so the third stream looks up
    // "2".
    snprintf(key, sizeof(key), "%d", ost->index);
    const TQDictionaryEntry *e = tq_dict_get(o->streamid, key, nullptr, 0);
    if (!e)
        return 0;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(e->value, &end, 0);
    // Refuses empty text, trailing characters and values outside 32 bits. Base 0 also takes
    // hexadecimal, so "0x101" gives the id 257.
    if (!*e->value || *end || errno || v < INT32_MIN || v > INT32_MAX) {
        tq_log(ost, LOG_LEVEL_FATAL, "Invalid stream id: %s\n", e->value);
        return TQERROR(EINVAL);
    }
    ost->st->id = (int)v;
    return 0;
}

// 0 when the per-stream -c asks for stream copy; ENOSYS (with its message) when the stream
// needs an encoder, since this build has none.
int require_stream_copy(OutputFile *of, OutputStream *ost, const FileOptions *o)
{
    const char *name = nullptr;
    stream_option_get_string(ost, &o->codec, of->muxer_context, ost->st, &name);
    // Data and attachment streams are copied by default, so a missing codec name is fine for them.
    // Video, audio and subtitle streams must name "copy" outright, or they would need an encoder.
    if (ost->type == TQMEDIA_TYPE_DATA || ost->type == TQMEDIA_TYPE_ATTACHMENT) {
        if (name && strcmp(name, "copy")) {
            tq_log(ost, LOG_LEVEL_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
                   name, tq_get_media_type_string((TQMediaType)ost->type));
            tq_log(ost, LOG_LEVEL_FATAL, "Error selecting an encoder\n");
            return TQERROR(ENOSYS);
        }
        return 0;
    }
    if (name && !strcmp(name, "copy"))
        return 0;
    tq_log(ost, LOG_LEVEL_FATAL, "Encoding is not available in this build yet.\n");
    return TQERROR(ENOSYS);
}

// Per-stream settings common to every stream copy.
int apply_common_settings(OutputFile *of, OutputStream *ost, const FileOptions *o)
{
    TQFormatContext *oc = of->muxer_context;
    TQStream *st = ost->st;
    const char *text = nullptr;
    if (stream_option_get_string(ost, &o->time_base, oc, st, &text)) {
        TQRational q{0, 0};
        // Both parts must be at least 1: "1/25" is accepted, while "0" is refused because a zero
        // time base can't scale timestamps.
        if (tq_parse_ratio(&q, text, INT_MAX, 0, nullptr) < 0 || q.num < 1 || q.den < 1) {
            tq_log(ost, LOG_LEVEL_FATAL, "Invalid time base: %s\n", text);
            return TQERROR(EINVAL);
        }
        // copy_stream_setup keeps a positive time base it finds here and derives one only if there
        // is none.
        st->time_base = q;
    }
    stream_option_get_int64(ost, &o->frames, oc, st, &ost->max_frames);
    stream_option_get_int(ost, &o->copypriorss, oc, st, &ost->copypriorss);
    stream_option_get_int(ost, &o->copyinkf, oc, st, &ost->copyinkf);
    text = nullptr;
    // An empty filter string is skipped and leaves ost->bsf as it was.
    if (stream_option_get_string(ost, &o->bsf, oc, st, &text) && *text) {
        int ret = tq_bsf_list_parse_str(text, &ost->bsf);
        if (ret < 0) {
            tq_log(ost, LOG_LEVEL_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", text, error_text(ret));
            return ret;
        }
    }
    text = nullptr;
    if (stream_option_get_string(ost, &o->tag, oc, st, &text)) {
        uint32_t tag = 0;
        if (parse_codec_tag(text, &tag) < 0) {
            tq_log(ost, LOG_LEVEL_FATAL, "Invalid codec tag: %s\n", text);
            return TQERROR(EINVAL);
        }
        st->codecpar->codec_tag = tag;
        // Stored here as well because copy_stream_setup picks the user's tag up from
        // copy_parameters. A tag of 0 counts there as no tag given.
        ost->copy_parameters->codec_tag = tag;
    }
    // Attachments get no scheduler slot in output_stream_add, so there is no queue to size for
    // them.
    if (ost->scheduler_stream_index >= 0) {
        // These two are the starting values for a stream that no queue option matches. A negative
        // threshold is turned into 0 below, because the cast to size_t would make it huge.
        int max_packets = 128;
        int64_t threshold = 52428800;
        stream_option_get_int(ost, &o->max_muxing_queue_size, oc, st, &max_packets);
        stream_option_get_int64(ost, &o->muxing_queue_data_threshold, oc, st, &threshold);
        scheduler_mux_stream_buffering(of->scheduler, (unsigned)of->scheduler_index,
                                       (unsigned)ost->scheduler_stream_index, (size_t)(threshold > 0 ? threshold : 0),
                                       max_packets);
    }
    return 0;
}

}  // namespace

// Takes the input's parameters through a temporary codec context, so that codec options can alter
// them, and then adds the tag, timing, side data and aspect ratio. apply_common_settings must have
// run first.
int copy_stream_setup(const FileOptions *o, OutputFile *of, OutputStream *ost, TQDictionary **options)
{
    TQFormatContext *oc = of->muxer_context;
    InputStream *ist = ost->ist;
    TQStream *st = ost->st;
    const TQStream *ist_st = ist->st;
    const char *filter = nullptr;
    // Copied packets are never decoded, so a filter could not act on them; asking for one is an
    // error rather than being ignored.
    if (stream_option_get_string(ost, &o->filter, oc, st, &filter)) {
        tq_log(ost, LOG_LEVEL_ERROR,
               "Filtergraph '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be "
               "used together.\n",
               filter);
        return TQERROR(EINVAL);
    }
    // Saved now because tqcodec_parameters_from_context below overwrites copy_parameters, tag
    // included.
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
    // The user's tag goes first; without one, copy_codec_tag decides whether the input's tag suits
    // this muxer.
    par->codec_tag = user_tag ? user_tag
                              : copy_codec_tag(oc->oformat, par->codec_id, ist->par->codec_tag);

    // An input -r is the copied stream's rate; without one the input's average rate and
    // time base carry over.
    TQRational rate = ist->framerate;
    bool rate_known = rate.num > 0 && rate.den > 0;
    st->avg_frame_rate = rate_known ? rate : ist_st->avg_frame_rate;
    // Without a time base from the user, one tick is one frame at a forced rate: 30000/1001 gives
    // 1001/30000, and 50/2 gives 2/50, reduced to 1/25. With no forced rate the input's time base
    // is used.
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        st->time_base = rate_known ? TQRational{rate.den, rate.num} : ist_st->time_base;
        tq_reduce(&st->time_base.num, &st->time_base.den, st->time_base.num, st->time_base.den, INT32_MAX);
    }
    // The later of two starts wins. With copyts, an output start of 0, an input start of 4000000
    // and an offset of 1000000, the copy starts at 5000000. A nonzero copypriorss leaves
    // copy_start_time untouched.
    if (ost->copypriorss == 0) {
        int64_t start = of->start_time == NO_TIMESTAMP ? 0 : of->start_time;
        InputFile *ifile = ist->file;
        if (transcode_settings.copyts && ifile->start_time != NO_TIMESTAMP && ifile->start_time + ifile->ts_offset > start)
            start = ifile->start_time + ifile->ts_offset;
        ost->copy_start_time = start;
    }
    // Cloned only when the trip through the context brought no side data along, so entries are not
    // doubled.
    if (par->nb_coded_side_data == 0 && ist->par->nb_coded_side_data > 0 &&
        tqcodec_side_data_list_clone(&par->coded_side_data, &par->nb_coded_side_data, ist->par->coded_side_data,
                                     ist->par->nb_coded_side_data) < 0)
        return TQERROR(ENOMEM);
    if (ost->type == TQMEDIA_TYPE_VIDEO) {
        // The container's aspect ratio wins if its numerator is positive, else the codec's. Both
        // places get the same value so that they can't disagree.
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

int output_stream_add(OutputFile *of, const FileOptions *o, int type, InputStream *ist, OutputStream **out)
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
    if (ist) {
        int *map = of->scheduler_stream_map;
        if (tq_realloc_array(&map, of->nb_scheduler_streams + 1, sizeof(*map)) < 0)
            return TQERROR(ENOMEM);
        // Growing may move the block, so the new address is stored before the next call that can
        // return early.
        of->scheduler_stream_map = map;
        int idx = scheduler_add_mux_stream(of->scheduler, (unsigned)of->scheduler_index);
        if (idx < 0)
            return idx;
        // Links the scheduler's stream order to output stream indexes. Only streams with an input
        // are entered, so the two counts differ once there are attachments.
        map[of->nb_scheduler_streams++] = ost->index;
        ost->scheduler_stream_index = idx;
    }
    int ret = apply_stream_id(ost, o);
    if (ret < 0)
        return ret;
    if (!(ost->copy_parameters = tqcodec_parameters_alloc()))
        return TQERROR(ENOMEM);
    ost->copy_parameters->codec_type = (TQMediaType)type;
    // The type must be set before the option lookups that follow, because they are given st and a
    // specifier may select by stream type.
    st->codecpar->codec_type = (TQMediaType)type;

    if ((ret = require_stream_copy(of, ost, o)) < 0)
        return ret;
    // The bound is the space left after the current text, less one for the terminating zero.
    strncat(ost->log_name, "/copy", sizeof(ost->log_name) - strlen(ost->log_name) - 1);
    if (ist)
        tq_log(ost, LOG_LEVEL_VERBOSE, "Created %s stream from input stream %d:%d\n",
               tq_get_media_type_string((TQMediaType)type), ist->file->index, ist->index);
    else
        tq_log(ost, LOG_LEVEL_VERBOSE, "Created %s stream from attached file\n",
               tq_get_media_type_string((TQMediaType)type));

    TQDictionary *options = nullptr;
    // Also notes the options it used in of->encoder_options_used, which output_file_open checks
    // once all streams exist.
    ret = select_stream_codec_options(o->group ? o->group->codec_opts : nullptr, 0, oc, st,
                                      nullptr, &options, &of->encoder_options_used);
    if (ret >= 0)
        ret = apply_common_settings(of, ost, o);
    if (ret >= 0 && ist) {
        SchNodeRef src{};
        // Fills src with the scheduler node that supplies this input's packets. Only after that
        // can the connection to the muxer stream be made.
        if ((ret = input_stream_use(ist, 0, &src)) < 0) {
            tq_log(ost, LOG_LEVEL_ERROR, "Error binding an input stream\n");
        } else {
            ost->scheduler_source_index = (int)src.idx;
            ret = scheduler_connect(of->scheduler, src,
                                    SCH_MSTREAM((unsigned)of->scheduler_index, (unsigned)ost->scheduler_stream_index));
        }
        if (ret >= 0)
            ret = copy_stream_setup(o, of, ost, &options);
        if (ret >= 0 && ist->st->duration != NO_TIMESTAMP && ist->st->duration > 0) {
            ost->source_duration = ist->st->duration;
            ost->source_duration_tb = ist->st->time_base;
        }
    }
    // Reached on success and on failure alike, so every path after the options were collected
    // frees them. The early returns above come before there is anything to free.
    tq_dict_free(&options);
    if (ret < 0)
        return ret;
    if (out)
        *out = ost;
    return 0;
}

