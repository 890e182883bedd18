// Opening one output: the muxer context, its scheduler node, its streams (explicit maps,
// automatic selection, attachments), the checks and the output file itself.
#include "korvex/korvex.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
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
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"
#include "tqutil/rational.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Takes one output from its options to an opened target with its streams set up. output_file_open
// drives the work in a fixed order: muxer context, scheduler node, streams, attachments, the check
// for unused codec options, the target itself, then the steps that refer to existing streams.
// Unlabeled graph outputs become streams first, followed by either the explicit maps or the
// automatic selection, and a bit mask keeps the latter from picking a type a graph already
// supplies. Errors travel up as negative codes. The output enters output_files early, so a later
// failure leaves it there partly built.
const char *error_text(int err)
{
    // The buffer is reused: a returned text holds until the same thread calls again, so two calls
    // in one log statement would print the same message.
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

// Consulted for explicit maps, where a disabled type drops the mapped stream without an error;
// automatic selection works from disabled_type_mask instead. Types not listed here count as
// enabled.
bool type_disabled(const FileOptions *o, int type)
{
    switch (type) {
    case TQMEDIA_TYPE_VIDEO: return o->video_disabled;
    case TQMEDIA_TYPE_AUDIO: return o->audio_disabled;
    case TQMEDIA_TYPE_SUBTITLE: return o->subtitle_disabled;
    case TQMEDIA_TYPE_DATA: return o->data_disabled;
    default: return false;
    }
}

// A "[label]" map: the complex graph output of that label. Binding the output drops its
// label, so a second map of the same label finds nothing.
int map_filter_output(OutputFile *of, const FileOptions *o, const char *label)
{
    for (int g = 0; g < nb_filtergraphs; g++) {
        FilterGraph *fg = filtergraphs[g];
        for (int i = 0; i < fg->nb_outputs; i++) {
            OutputFilter *ofilter = fg->outputs[i];
            if (!ofilter->linklabel || strcmp(ofilter->linklabel, label))
                continue;
            tq_log(of, LOG_LEVEL_VERBOSE,
                   "Creating output stream from an explicitly mapped complex filtergraph %d, output [%s]\n",
                   fg->index, label);
            return output_stream_add(of, o, ofilter->type, nullptr, ofilter, nullptr, nullptr);
        }
    }
    tq_log(of, LOG_LEVEL_FATAL,
           "Output with label '%s' does not exist in any defined filter graph, or was already used elsewhere.\n",
           label);
    return TQERROR(EINVAL);
}

// Turns one map into a stream. A link label takes precedence, and the file and stream numbers are
// then not read. For an input stream, a disabled type returns 0 before the unsupported-type and
// view checks, but after the discard check: mapping a discarded stream fails even when its type is
// switched off.
int map_one(OutputFile *of, const FileOptions *o, const StreamMap *map)
{
    if (map->linklabel)
        return map_filter_output(of, o, map->linklabel);
    // The file index is tested first because the last operand uses it to look into input_files.
    if (map->file_index < 0 || map->file_index >= nb_input_files ||
        map->stream_index < 0 || map->stream_index >= input_files[map->file_index]->nb_streams) {
        tq_log(of, LOG_LEVEL_FATAL, "Invalid input file index: %d.\n", map->file_index);
        return TQERROR(EINVAL);
    }
    InputStream *ist = input_files[map->file_index]->streams[map->stream_index];
    if (ist->user_set_discard == TQDISCARD_ALL) {
        tq_log(of, LOG_LEVEL_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map->file_index,
               map->stream_index);
        return TQERROR(EINVAL);
    }
    int type = ist->par->codec_type;
    if (type_disabled(o, type))
        return 0;
    // An unknown type has three outcomes: copy_unknown lets it through, ignore_unknown skips it
    // with a warning, and with neither the open fails. If both are set, copying wins.
    if (type == TQMEDIA_TYPE_UNKNOWN && !transcode_settings.copy_unknown) {
        if (transcode_settings.ignore_unknown) {
            tq_log(of, LOG_LEVEL_WARNING, "Cannot map stream #%d:%d - unsupported type.\n", map->file_index,
                   map->stream_index);
            return 0;
        }
        tq_log(of, LOG_LEVEL_FATAL, "Cannot map stream #%d:%d - unsupported type.\n", map->file_index,
               map->stream_index);
        tq_log(of, LOG_LEVEL_FATAL,
               "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\n"
               "If you want them copied, please use -copy_unknown\n");
        return TQERROR(EINVAL);
    }
    if (map->view.kind && type != TQMEDIA_TYPE_VIDEO) {
        tq_log(of, LOG_LEVEL_ERROR, "View specifier given for mapping a %s input stream\n",
               tq_get_media_type_string((TQMediaType)type));
        return TQERROR(EINVAL);
    }
    return output_stream_add(of, o, type, ist, nullptr, map->view.kind ? &map->view : nullptr, nullptr);
}

// The type must be at least 0 and below the width of unsigned, as any other shift count is
// undefined.
constexpr unsigned type_bit(int type) { return 1u << type; }

// Bits of the media types an output must not select automatically (-vn, -an, -dn, -sn).
unsigned disabled_type_mask(const FileOptions *o)
{
    unsigned mask = 0;
    if (o->video_disabled)
        mask |= type_bit(TQMEDIA_TYPE_VIDEO);
    if (o->audio_disabled)
        mask |= type_bit(TQMEDIA_TYPE_AUDIO);
    if (o->data_disabled)
        mask |= type_bit(TQMEDIA_TYPE_DATA);
    if (o->subtitle_disabled)
        mask |= type_bit(TQMEDIA_TYPE_SUBTITLE);
    return mask;
}

// Every complex graph output without a label that nothing consumes yet feeds a new stream
// of this output, which then selects no stream of that type by itself.
int add_unlabeled_graph_outputs(OutputFile *of, const FileOptions *o, unsigned *mask)
{
    // The mask is written here but not consulted: -vn does not make this loop pass over a video
    // output of a graph. Labeled outputs are left for a map to name, and bound ones already have a
    // consumer.
    for (int g = 0; g < nb_filtergraphs; g++) {
        FilterGraph *fg = filtergraphs[g];
        for (int i = 0; i < fg->nb_outputs; i++) {
            OutputFilter *ofilter = fg->outputs[i];
            if (ofilter->linklabel || ofilter->bound)
                continue;
            // A graph may have very many outputs: a signal still ends the set-up.
            if (interrupt_requested(nullptr))
                return ERRTAG_EXIT;
            tq_log(of, LOG_LEVEL_VERBOSE, "Creating output stream from unlabeled output of complex filtergraph %d.",
                   fg->index);
            if (!o->nb_stream_maps)
                tq_log(of, LOG_LEVEL_VERBOSE, " This overrides automatic %s mapping.",
                       tq_get_media_type_string((TQMediaType)ofilter->type));
            tq_log(of, LOG_LEVEL_VERBOSE, "\n");
            int ret = output_stream_add(of, o, ofilter->type, nullptr, ofilter, nullptr, nullptr);
            if (ret < 0)
                return ret;
            *mask |= type_bit(ofilter->type);
        }
    }
    return 0;
}

// The pick holds a stream group, a single stream or nothing, and the group is tried first. Its
// graph is reached through outputs[0], hence the check for exactly one output, whose failure
// counts as an internal error. With nothing picked the result is 0 and no stream is added.
int add_auto_video(OutputFile *of, const FileOptions *o)
{
    AutoVideoPick pick = auto_pick_video(of->muxer_context->oformat, input_files, nb_input_files);
    if (pick.group) {
        FilterGraph *fg = pick.group->fg;
        if (fg->nb_outputs != 1) {
            tq_log(of, LOG_LEVEL_PANIC, "A stream group's filtergraph must have exactly one output.\n");
            return ERRTAG_BUG;
        }
        tq_log(of, LOG_LEVEL_VERBOSE, "Creating output stream from stream group derived complex filtergraph %d.\n",
               fg->index);
        return output_stream_add(of, o, TQMEDIA_TYPE_VIDEO, nullptr, fg->outputs[0], nullptr, nullptr);
    }
    return pick.ist ? output_stream_add(of, o, TQMEDIA_TYPE_VIDEO, pick.ist, nullptr, nullptr, nullptr) : 0;
}

// Adds streams in the order video, audio, data, subtitle, which also sets their order in the
// output. Video, audio and subtitle give at most one stream each, while data takes all matching
// ones. A set bit in the mask skips the type. Video, audio and data are also skipped when no codec
// can be guessed for the format; subtitles have no such test here.
int auto_select_streams(OutputFile *of, const FileOptions *o, unsigned mask)
{
    const TQOutputFormat *fmt = of->muxer_context->oformat;
    const char *url = of->url;
    int ret = 0;
    if (!(mask & type_bit(TQMEDIA_TYPE_VIDEO)) &&
        tq_guess_codec(fmt, nullptr, url, nullptr, TQMEDIA_TYPE_VIDEO) != TQ_CODEC_ID_NONE &&
        (ret = add_auto_video(of, o)) < 0)
        return ret;
    if (!(mask & type_bit(TQMEDIA_TYPE_AUDIO)) &&
        tq_guess_codec(fmt, nullptr, url, nullptr, TQMEDIA_TYPE_AUDIO) != TQ_CODEC_ID_NONE) {
        InputStream *ist = auto_pick_audio(fmt, input_files, nb_input_files);
        if (ist && (ret = output_stream_add(of, o, TQMEDIA_TYPE_AUDIO, ist, nullptr, nullptr, nullptr)) < 0)
            return ret;
    }
    TQCodecID data_id = tq_guess_codec(fmt, nullptr, url, nullptr, TQMEDIA_TYPE_DATA);
    if (!(mask & type_bit(TQMEDIA_TYPE_DATA)) && data_id != TQ_CODEC_ID_NONE) {
        for (int f = 0; f < nb_input_files; f++)
            for (int i = 0; i < input_files[f]->nb_streams; i++) {
                InputStream *ist = input_files[f]->streams[i];
                // The codec must equal the guessed one: of three data streams where two carry that
                // id, two are added.
                if (ist->user_set_discard == TQDISCARD_ALL || ist->par->codec_type != TQMEDIA_TYPE_DATA ||
                    ist->par->codec_id != data_id)
                    continue;
                if ((ret = output_stream_add(of, o, TQMEDIA_TYPE_DATA, ist, nullptr, nullptr, nullptr)) < 0)
                    return ret;
            }
    }
    if (!(mask & type_bit(TQMEDIA_TYPE_SUBTITLE))) {
        // Only the presence of a codec option for subtitles, such as -c:s, is passed to the
        // picker, not the codec's name.
        int given = per_type_option_string(&o->codec, "s") != nullptr;
        InputStream *ist = auto_pick_subtitle(fmt, input_files, nb_input_files, given);
        if (ist && (ret = output_stream_add(of, o, TQMEDIA_TYPE_SUBTITLE, ist, nullptr, nullptr, nullptr)) < 0)
            return ret;
    }
    return 0;
}

// A stream with -fix_sub_duration_heartbeat wakes the decoders of the file's encoded
// subtitle streams, so that a subtitle's duration is fixed before the next one arrives.
int add_subtitle_heartbeats(OutputFile *of)
{
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *hb = of->streams[i];
        if (!hb->fix_sub_duration_heartbeat || hb->scheduler_stream_index < 0)
            continue;
        for (int j = 0; j < of->nb_streams; j++) {
            OutputStream *sub = of->streams[j];
            // Without an encoder, an input stream and a running decoder there is nothing to wake,
            // so copied subtitles are passed over. One heartbeat stream and two encoded subtitle
            // streams give two links.
            if (sub == hb || sub->type != TQMEDIA_TYPE_SUBTITLE || !sub->enc || !sub->ist ||
                !sub->ist->decoding_needed || sub->scheduler_source_index < 0)
                continue;
            int ret = scheduler_mux_add_heartbeat(of->scheduler, (unsigned)of->scheduler_index,
                                                  (unsigned)hb->scheduler_stream_index,
                                                  (unsigned)sub->scheduler_source_index);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// -apad with -shortest and a video stream pads the filtered audio up to the video's end.
// The text belongs to the options, which are freed after the open: every stream forgets
// it here, whether it was handed on or not.
int hand_over_apad(OutputFile *of, const FileOptions *o)
{
    bool has_video = false;
    for (int i = 0; i < of->nb_streams; i++)
        has_video |= of->streams[i]->type == TQMEDIA_TYPE_VIDEO;
    int ret = 0;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        // Testing ret here stops further copies after a failed one, while the loop goes on so that
        // the remaining streams still lose their borrowed pointer.
        if (ret >= 0 && o->shortest && has_video && ost->type == TQMEDIA_TYPE_AUDIO && ost->apad &&
            ost->output_filter) {
            tq_freep(&ost->output_filter->apad);
            // The filter gets its own copy because the stream's text goes away with the options.
            if (!(ost->output_filter->apad = tq_strdup(ost->apad)))
                ret = TQERROR(ENOMEM);
        }
        ost->apad = nullptr;
    }
    return ret;
}

int add_attachments(OutputFile *of, const FileOptions *o)
{
    for (int i = 0; i < o->nb_attachments; i++) {
        const char *path = o->attachments[i];
        uint8_t *data = nullptr;
        int size = 0;
        int ret = attachment_read(path, &data, &size, of);
        if (ret < 0)
            return ret;
        tq_log(of, LOG_LEVEL_VERBOSE, "Creating attachment stream from file %s\n", path);
        OutputStream *ost = nullptr;
        // Until the stream exists the file's bytes belong to this function, so a failure here has
        // to free them.
        if ((ret = output_stream_add(of, o, TQMEDIA_TYPE_ATTACHMENT, nullptr, nullptr, nullptr, &ost)) < 0) {
            tq_free(data);
            return ret;
        }
        TQCodecParameters *par = ost->st->codecpar;
        // Releases what the parameters held before. From the next assignment on the bytes belong
        // to the stream, and the later error returns must not free them.
        tq_freep(&par->extradata);
        par->extradata = data;
        par->extradata_size = size;
        if (!(ost->attachment_filename = tq_strdup(path)))
            return TQERROR(ENOMEM);
        // A filename tag already present on the stream is kept; the one derived from the path only
        // fills a gap.
        if ((ret = tq_dict_set(&ost->st->metadata, "filename", attachment_tag_name(path), TQ_DICT_DONT_OVERWRITE)) < 0)
            return ret;
    }
    return 0;
}

int open_output_io(OutputFile *of, const char *url)
{
    TQFormatContext *oc = of->muxer_context;
    const TQOutputFormat *fmt = oc->oformat;
    // Such a format writes one file per number, so a name like "img.png" is refused where
    // "img%03d.png" passes.
    if ((fmt->flags & TQFMT_NEEDNUMBER) && !tq_filename_number_test(url)) {
        tq_log(of, LOG_LEVEL_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output "
               "format '%s'.\n",
               url, fmt->name);
        return TQERROR(EINVAL);
    }
    // An image sequence writes many files itself; one without a number writes this one.
    if (fmt->flags & TQFMT_NOFILE)
        return !std::strcmp(fmt->name, "image2") && !tq_filename_number_test(url) ? output_file_check_overwrite(url)
                                                                                   : 0;
    // Has to come before the open, because opening a file for writing can truncate what it holds.
    int ret = output_file_check_overwrite(url);
    if (ret < 0)
        return ret;
    // The interrupt callback was put into the context by output_file_open, so that a signal can
    // break off an open that blocks.
    if ((ret = tqio_open2(&oc->pb, url, TQIO_FLAG_WRITE, &oc->interrupt_callback, &of->muxer_options)) < 0) {
        tq_log(of, LOG_LEVEL_FATAL, "Error opening output %s: %s\n", url, error_text(ret));
        return ret;
    }
    return 0;
}

// The description steps after the streams exist, in the order each relies on: groups and
// programs name streams, -metadata may target their chapters and programs, forced key
// frames read the chapters, and the sync queues need every stream's limits.
int output_file_finish_setup(OutputFile *of, const FileOptions *o)
{
    TQFormatContext *oc = of->muxer_context;
    int ret = output_file_copy_metadata(of, o);
    if (ret < 0 || (ret = output_stream_group_add(of, o)) < 0 || (ret = output_program_add(of, o)) < 0 ||
        (ret = metadata_spec_parse(of, oc, o)) < 0)
        return ret;
    if ((ret = output_dispositions_apply(of, o)) < 0) {
        tq_log(of, LOG_LEVEL_FATAL, "Error setting output stream dispositions\n");
        return ret;
    }
    if ((ret = force_keyframes_parse(of, o)) < 0) {
        tq_log(of, LOG_LEVEL_FATAL, "Error processing forced keyframes\n");
        return ret;
    }
    // The buffer length is given in seconds and passed in microseconds: 10 becomes 10000000. The
    // product is formed before the cast, so fractions such as 0.5 survive.
    if ((ret = output_sync_queues_setup(of, oc, (int64_t)(o->shortest_buf_duration * 1000000), o->shortest)) < 0) {
        tq_log(of, LOG_LEVEL_FATAL, "Error setting up output sync queues\n");
        return ret;
    }
    return 0;
}

}  // namespace

// Opens filename as the next output and returns 0 or a negative error. Outputs are opened one
// after another and share the filter graphs, so an unlabeled graph output goes to the first output
// that comes across it.
int output_file_open(const FileOptions *o, const char *filename, Scheduler *sch)
{
    int64_t recording_time = INT64_MAX;
    // Both checks run before anything is created, so bad limits leave the list of outputs
    // untouched.
    int ret = output_file_duration(o, &recording_time, nullptr);
    if (ret >= 0)
        ret = output_file_check_limits(o, nullptr);
    if (ret < 0)
        return ret;
    if (tq_realloc_array(&output_files, nb_output_files + 1, sizeof(*output_files)) < 0)
        return TQERROR(ENOMEM);
    OutputFile *of = output_file_new(nb_output_files);
    if (!of)
        return TQERROR(ENOMEM);
    // The index passed to output_file_new is the slot filled here. From now on error returns do
    // not free the output: it stays reachable through output_files.
    output_files[nb_output_files++] = of;
    of->recording_time = recording_time;
    of->start_time = o->start_time;
    of->size_limit = o->size_limit;
    // The output works on its own copy, since entries are added to it below and the options must
    // stay unchanged.
    if (o->group && o->group->format_opts && tq_dict_copy(&of->muxer_options, o->group->format_opts, 0) < 0)
        return TQERROR(ENOMEM);
    // A lone "-" stands for the standard streams. The replaced name is used from here on, for
    // choosing the muxer as well as for opening the target.
    const char *url = strcmp(filename, "-") ? filename : "pipe:";
    if (!(of->url = tq_strdup(url)))
        return TQERROR(ENOMEM);

    if ((ret = tqformat_alloc_output_context2(&of->muxer_context, nullptr, o->format_name, url)) < 0) {
        tq_log(of, LOG_LEVEL_FATAL, "Error initializing the muxer for %s: %s\n", url, error_text(ret));
        return ret;
    }
    TQFormatContext *oc = of->muxer_context;
    // Appends the muxer's name to the log prefix, "/mp4" for instance. The size passed is the room
    // left, so a long name is cut short.
    size_t len = strlen(of->log_name);
    snprintf(of->log_name + len, sizeof(of->log_name) - len, "/%s", oc->oformat->name);
    // INT64_MAX means no time limit, and the context's duration is then left alone.
    if (recording_time != INT64_MAX)
        oc->duration = recording_time;
    oc->interrupt_callback = korvex_interrupt_cb;
    if (o->bitexact) {
        oc->flags |= TQFMT_FLAG_BITEXACT;
        of->bitexact = 1;
    } else if (const TQDictionaryEntry *e = tq_dict_get(of->muxer_options, "fflags", nullptr, 0)) {
        // Evaluates the flags into a local value just to learn whether bitexact is among them, as
        // with "+bitexact". The entry stays in muxer_options, and a value that cannot be evaluated
        // leaves of->bitexact as it was.
        const TQOption *fflags = tq_opt_find(oc, "fflags", nullptr, 0, 0);
        int flags = 0;
        if (fflags && tq_opt_eval_flags(oc, fflags, e->value, &flags) >= 0)
            of->bitexact = !!(flags & TQFMT_FLAG_BITEXACT);
    }

    // A queue size of zero or less selects 8. The result is the node's index, or negative on
    // failure.
    ret = scheduler_add_muxer(sch, muxer_thread_main, muxer_write_header, of, !strcmp(oc->oformat->name, "rtp"),
                              (unsigned)(o->thread_queue_size > 0 ? o->thread_queue_size : 8));
    if (ret < 0)
        return ret;
    // Set before the first stream is added, because the heartbeats and the encoder sync queue
    // reach the scheduler through these fields.
    of->scheduler = sch;
    of->scheduler_index = ret;

    // The streams borrow their -apad text from o; none may keep it past this call,
    // whichever way it returns.
    struct ApadRelease {
        // hand_over_apad clears the pointers on the normal path; this destructor covers the
        // returns before it, such as a map that fails after some streams were added.
        OutputFile *of;
        ~ApadRelease()
        {
            for (int i = 0; i < of->nb_streams; i++)
                of->streams[i]->apad = nullptr;
        }
    } apad_release{of};
    unsigned mask = disabled_type_mask(o);
    if ((ret = add_unlabeled_graph_outputs(of, o, &mask)) < 0)
        return ret;
    // A single explicit map switches automatic selection off for all types, and the mask then has
    // no effect. Graph outputs were added above in either case.
    if (!o->nb_stream_maps) {
        tq_log(of, LOG_LEVEL_VERBOSE, "No explicit maps, mapping streams automatically...\n");
        ret = auto_select_streams(of, o, mask);
    } else {
        tq_log(of, LOG_LEVEL_VERBOSE, "Adding streams from explicit maps...\n");
        // The loop ends at the first failing map. Disabled entries keep their place in the list
        // but add nothing.
        for (int i = 0; i < o->nb_stream_maps && ret >= 0; i++)
            if (!o->stream_maps[i].disabled)
                ret = map_one(of, o, &o->stream_maps[i]);
    }
    // Attachments come after both kinds of selection, so they take the last stream indexes.
    if (ret >= 0)
        ret = add_attachments(of, o);
    // This step and the next look at the whole stream list, for pairs to link and for a video
    // stream, so they must follow the last addition.
    if (ret >= 0)
        ret = add_subtitle_heartbeats(of);
    if (ret >= 0)
        ret = hand_over_apad(of, o);
    if (ret < 0)
        return ret;

    // Some formats are valid without streams and say so by flag. For the others the dump shows the
    // empty output before the error.
    if (!oc->nb_streams && !(oc->oformat->flags & TQFMT_NOSTREAMS)) {
        tq_dump_format(oc, of->index, url, 1);
        tq_log(of, LOG_LEVEL_ERROR, "Output file does not contain any stream\n");
        return TQERROR(EINVAL);
    }
    // Runs once all streams exist, since an option counts as unused only if none of them took it.
    // The record is freed before ret is tested, so both paths release it.
    ret = check_unused_codec_options(o->group ? o->group->codec_opts : nullptr, of->encoder_options_used, of, 0);
    tq_dict_free(&of->encoder_options_used);
    if (ret < 0)
        return ret;
    // The target is opened only now, so a bad map or an unused option ends the call before an
    // existing file is touched.
    if ((ret = open_output_io(of, url)) < 0)
        return ret;
    // Seconds become a whole number of microseconds: 0.5 is stored as "500000", replacing a
    // preload given among the format options. At 0 the entry is not written, so such an option
    // stays in force.
    if (o->muxpreload != 0.0f) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", (int)(o->muxpreload * 1000000));
        tq_dict_set(&of->muxer_options, "preload", buf, 0);
    }
    // Converted like the preload, but assigned even when it is 0.
    oc->max_delay = (int)(o->muxdelay * 1000000);

    if ((ret = output_file_finish_setup(of, o)) < 0)
        return ret;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        // Streams without an encoder, such as copies and attachments, have no encoder to wait for
        // and are initialised here, after dispositions and metadata are settled. Encoded streams
        // are left out.
        if (!ost->enc && (ret = output_stream_init_params(of, ost, nullptr)) < 0)
            return ret;
    }
    return 0;
}

int of_open(const FileOptions *o, const char *filename, Scheduler *sch) { return output_file_open(o, filename, sch); }
