// Opening one output: the muxer context, its scheduler node, its streams (explicit maps,
// automatic selection, attachments), the checks and the output file itself.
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

// Opens one output from its parsed options, in a fixed order. output_file_open puts the OutputFile
// in the global list, makes the muxer context and registers the muxer with the scheduler. Then
// map_one or auto_select_streams, followed by add_attachments, create streams through
// output_stream_add, which needs that scheduler index. The output itself is opened only after the
// stream and codec option checks, and metadata, dispositions and stream parameters come last
// because they work on the finished stream list. Errors travel up as negative codes.
const char *error_text(int err)
{
    // One buffer per thread: the next call on the same thread overwrites the text, so use the
    // result at once and not twice in one log call.
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

// Types without a switch of their own, such as attachments and unknown ones, count as enabled, so
// map_one still gets to judge unknown streams by its own rules.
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

// Returns 0 both when a stream was added and when the map was skipped on purpose; a negative value
// makes output_file_open give up. The checks run from the map itself to the stream it names.
int map_one(OutputFile *of, const FileOptions *o, const StreamMap *map)
{
    if (map->linklabel) {
        tq_log(of, LOG_LEVEL_FATAL,
               "Output with label '%s' does not exist in any defined filter graph, or was already used elsewhere.\n",
               map->linklabel);
        return TQERROR(EINVAL);
    }
    // The file index is tested first because it is then used to index input_files for the stream
    // count.
    if (map->file_index < 0 || map->file_index >= nb_input_files ||
        map->stream_index < 0 || map->stream_index >= input_files[map->file_index]->nb_streams) {
        tq_log(of, LOG_LEVEL_FATAL, "Invalid input file index: %d.\n", map->file_index);
        return TQERROR(EINVAL);
    }
    InputStream *ist = input_files[map->file_index]->streams[map->stream_index];
    // A stream the user discarded is an error here, since it was asked for by name; the automatic
    // data selection passes over such streams quietly.
    if (ist->user_set_discard == TQDISCARD_ALL) {
        tq_log(of, LOG_LEVEL_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map->file_index,
               map->stream_index);
        return TQERROR(EINVAL);
    }
    int type = ist->par->codec_type;
    // A disabled type wins over an explicit map without a message. It is tested before the
    // unknown-type rules, so it can't trigger their errors.
    if (type_disabled(o, type))
        return 0;
    // Unknown types have three outcomes: with copy_unknown they go on to be added, with only
    // ignore_unknown they are skipped with a warning, and with neither the output fails.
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
    return output_stream_add(of, o, type, ist, nullptr);
}

// Adds at most one video, one audio and one subtitle stream, but every matching data stream. The
// order of the blocks sets the order of the output streams: video, audio, data, subtitle.
int auto_select_streams(OutputFile *of, const FileOptions *o)
{
    const TQOutputFormat *fmt = of->muxer_context->oformat;
    const char *url = of->url;
    int ret = 0;
    // TQ_CODEC_ID_NONE means that the format has no default codec for video, so no input is even
    // scored. Audio and data are gated in the same way.
    if (!o->video_disabled && tq_guess_codec(fmt, nullptr, url, nullptr, TQMEDIA_TYPE_VIDEO) != TQ_CODEC_ID_NONE) {
        AutoVideoPick pick = auto_pick_video(fmt, input_files, nb_input_files);
        // The pick may be a whole tile grid instead of a stream. It is refused here rather than
        // replaced by a lesser stream.
        if (pick.group) {
            tq_log(of, LOG_LEVEL_FATAL, "Tile-grid stream groups are not available in this build yet.\n");
            return TQERROR(ENOSYS);
        }
        if (pick.ist && (ret = output_stream_add(of, o, TQMEDIA_TYPE_VIDEO, pick.ist, nullptr)) < 0)
            return ret;
    }
    if (!o->audio_disabled && tq_guess_codec(fmt, nullptr, url, nullptr, TQMEDIA_TYPE_AUDIO) != TQ_CODEC_ID_NONE) {
        InputStream *ist = auto_pick_audio(fmt, input_files, nb_input_files);
        if (ist && (ret = output_stream_add(of, o, TQMEDIA_TYPE_AUDIO, ist, nullptr)) < 0)
            return ret;
    }
    TQCodecID data_id = tq_guess_codec(fmt, nullptr, url, nullptr, TQMEDIA_TYPE_DATA);
    if (!o->data_disabled && data_id != TQ_CODEC_ID_NONE) {
        // No best stream is chosen for data: each one whose codec equals the format's data codec
        // is added, file by file and in stream order.
        for (int f = 0; f < nb_input_files; f++)
            for (int i = 0; i < input_files[f]->nb_streams; i++) {
                InputStream *ist = input_files[f]->streams[i];
                if (ist->user_set_discard == TQDISCARD_ALL || ist->par->codec_type != TQMEDIA_TYPE_DATA ||
                    ist->par->codec_id != data_id)
                    continue;
                if ((ret = output_stream_add(of, o, TQMEDIA_TYPE_DATA, ist, nullptr)) < 0)
                    return ret;
            }
    }
    if (!o->subtitle_disabled) {
        // Only the presence of a subtitle codec option matters here, not its value. It lets
        // auto_pick_subtitle accept any kind of subtitle instead of matching text or bitmap to the
        // muxer's default encoder.
        int given = per_type_option_string(&o->codec, "s") != nullptr;
        InputStream *ist = auto_pick_subtitle(fmt, input_files, nb_input_files, given);
        if (ist && (ret = output_stream_add(of, o, TQMEDIA_TYPE_SUBTITLE, ist, nullptr)) < 0)
            return ret;
    }
    return 0;
}

// Each attachment becomes a stream without an input, with the file's bytes stored as its codec
// extradata.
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
        if ((ret = output_stream_add(of, o, TQMEDIA_TYPE_ATTACHMENT, nullptr, &ost)) < 0) {
            // The buffer still belongs to this function here. Once it is assigned to
            // par->extradata below, the stream parameters own it, so the later error returns must
            // not free it.
            tq_free(data);
            return ret;
        }
        TQCodecParameters *par = ost->st->codecpar;
        // Releases whatever extradata the parameters already hold before the pointer is replaced.
        tq_freep(&par->extradata);
        par->extradata = data;
        par->extradata_size = size;
        if (!(ost->attachment_filename = tq_strdup(path)))
            return TQERROR(ENOMEM);
        // Sets only a default name: "fonts/a.ttf" gives "a.ttf". apply_metadata runs later and
        // overwrites, so a user's own filename tag wins.
        if ((ret = tq_dict_set(&ost->st->metadata, "filename", attachment_tag_name(path), TQ_DICT_DONT_OVERWRITE)) < 0)
            return ret;
    }
    return 0;
}

// -metadata: "key=value" for the file (no specifier or "g") or for the streams of "s[:spec]".
int apply_metadata(OutputFile *of, const FileOptions *o)
{
    TQFormatContext *oc = of->muxer_context;
    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const SpecifiedOptionValue *v = &o->metadata.opt[i];
        // The split is at the first '=', so "title=a=b" has the key "title" and the value "a=b".
        const char *eq = strchr(v->u.str, '=');
        if (!eq) {
            tq_log(of, LOG_LEVEL_FATAL, "No '=' character in metadata string %s.\n", v->u.str);
            return TQERROR(EINVAL);
        }
        char *key = tq_strndup(v->u.str, (size_t)(eq - v->u.str));
        if (!key)
            return TQERROR(ENOMEM);
        // "title=" has nothing after the sign and passes a null value on, not an empty string.
        const char *value = eq[1] ? eq + 1 : nullptr;
        const char *spec = v->specifier ? v->specifier : "";
        int ret = 0;
        if (!*spec || !strcmp(spec, "g")) {
            ret = tq_dict_set(&oc->metadata, key, value, 0);
        } else if (spec[0] == 's' && (spec[1] == 0 || spec[1] == ':')) {
            // Drops the "s:" prefix: "s:a:0" leaves "a:0", while a plain "s" leaves an empty
            // specifier.
            const char *sspec = spec[1] ? spec + 2 : "";
            // An error from the matcher or the dictionary ends the loop through ret, so control
            // still reaches the tq_free of key below.
            for (unsigned s = 0; s < oc->nb_streams && ret >= 0; s++) {
                int m = tqformat_match_stream_specifier(oc, oc->streams[s], sspec);
                if (m < 0)
                    ret = m;
                else if (m)
                    ret = tq_dict_set(&oc->streams[s]->metadata, key, value, 0);
            }
        } else {
            tq_log(of, LOG_LEVEL_FATAL, "Invalid metadata specifier %s.\n", spec);
            ret = TQERROR(EINVAL);
        }
        tq_free(key);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Copied streams keep their input's dispositions; -disposition replaces them per stream.
int apply_dispositions(OutputFile *of, const FileOptions *o)
{
    // Attachments have no input stream, so they inherit nothing and change only when -disposition
    // matches them.
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (ost->ist)
            ost->st->disposition = ost->ist->st->disposition;
        const char *text = nullptr;
        if (!stream_option_get_string(ost, &o->disposition, of->muxer_context, ost->st, &text))
            continue;
        int ret = tq_opt_set(ost->st, "disposition", text, 0);
        if (ret < 0) {
            tq_log(of, LOG_LEVEL_FATAL, "Error setting output stream dispositions\n");
            return ret;
        }
    }
    return 0;
}

// Checks the name, then asks about overwriting, then opens. The interrupt callback passed to
// tqio_open2 must already be set on the context, which output_file_open does early on.
int open_output_io(OutputFile *of, const char *url)
{
    TQFormatContext *oc = of->muxer_context;
    const TQOutputFormat *fmt = oc->oformat;
    if ((fmt->flags & TQFMT_NEEDNUMBER) && !tq_filename_number_test(url)) {
        tq_log(of, LOG_LEVEL_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output "
               "format '%s'.\n",
               url, fmt->name);
        return TQERROR(EINVAL);
    }
    // Formats with this flag do without a file opened here, so there is no overwrite check either
    // and oc->pb is left alone.
    if (fmt->flags & TQFMT_NOFILE)
        return 0;
    int ret = output_file_check_overwrite(url);
    if (ret < 0)
        return ret;
    if ((ret = tqio_open2(&oc->pb, url, TQIO_FLAG_WRITE, &oc->interrupt_callback, &of->muxer_options)) < 0) {
        tq_log(of, LOG_LEVEL_FATAL, "Error opening output %s: %s\n", url, error_text(ret));
        return ret;
    }
    return 0;
}

}  // namespace

int output_file_open(const FileOptions *o, const char *filename, Scheduler *sch)
{
    int64_t recording_time = INT64_MAX;
    // Worked out before anything is allocated, so a bad -t or -to leaves no entry in output_files.
    // There is no OutputFile to log on yet, hence the null context.
    int ret = output_file_duration(o, &recording_time, nullptr);
    if (ret < 0)
        return ret;
    // The slot is made before the object, and the count rises only once the object is stored. A
    // failure in between leaves the list as long as it was, and the index given to output_file_new
    // equals its slot.
    if (tq_realloc_array(&output_files, nb_output_files + 1, sizeof(*output_files)) < 0)
        return TQERROR(ENOMEM);
    OutputFile *of = output_file_new(nb_output_files);
    if (!of)
        return TQERROR(ENOMEM);
    output_files[nb_output_files++] = of;
    of->recording_time = recording_time;
    of->start_time = o->start_time;
    of->size_limit = o->size_limit;
    if (o->group && o->group->format_opts && tq_dict_copy(&of->muxer_options, o->group->format_opts, 0) < 0)
        return TQERROR(ENOMEM);
    const char *url = strcmp(filename, "-") ? filename : "pipe:";
    if (!(of->url = tq_strdup(url)))
        return TQERROR(ENOMEM);

    if ((ret = tqformat_alloc_output_context2(&of->muxer_context, nullptr, o->format_name, url)) < 0) {
        tq_log(of, LOG_LEVEL_FATAL, "Error initializing the muxer for %s: %s\n", url, error_text(ret));
        return ret;
    }
    TQFormatContext *oc = of->muxer_context;
    // Appends the format name to the existing log name; snprintf gets only the space that is left,
    // so a long name is cut.
    size_t len = strlen(of->log_name);
    snprintf(of->log_name + len, sizeof(of->log_name) - len, "/%s", oc->oformat->name);
    if (recording_time != INT64_MAX)
        oc->duration = recording_time;
    oc->interrupt_callback = korvex_interrupt_cb;
    if (o->bitexact) {
        oc->flags |= TQFMT_FLAG_BITEXACT;
        of->bitexact = 1;
    } else if (const TQDictionaryEntry *e = tq_dict_get(of->muxer_options, "fflags", nullptr, 0)) {
        // Without -bitexact, a user's fflags value is evaluated into a local variable just to
        // learn whether it contains the bitexact flag. The context's own flags are not changed by
        // this.
        const TQOption *fflags = tq_opt_find(oc, "fflags", nullptr, 0, 0);
        int flags = 0;
        if (fflags && tq_opt_eval_flags(oc, fflags, e->value, &flags) >= 0)
            of->bitexact = !!(flags & TQFMT_FLAG_BITEXACT);
    }

    // Returns the muxer's index or a negative error. It must run before any stream is added,
    // because output_stream_add attaches its streams to of->scheduler_index. A queue size of 0 or
    // less becomes 8.
    ret = scheduler_add_muxer(sch, muxer_thread_main, muxer_write_header, of, !strcmp(oc->oformat->name, "rtp"),
                              (unsigned)(o->thread_queue_size > 0 ? o->thread_queue_size : 8));
    if (ret < 0)
        return ret;
    of->scheduler = sch;
    of->scheduler_index = ret;

    // The number of maps decides, not whether they are enabled: if all maps are disabled,
    // automatic selection still doesn't run, and the output can end up without streams.
    if (!o->nb_stream_maps) {
        tq_log(of, LOG_LEVEL_VERBOSE, "No explicit maps, mapping streams automatically...\n");
        ret = auto_select_streams(of, o);
    } else {
        tq_log(of, LOG_LEVEL_VERBOSE, "Adding streams from explicit maps...\n");
        // ret still holds the scheduler index here, which is not negative, so the loop condition
        // lets the first map through.
        for (int i = 0; i < o->nb_stream_maps && ret >= 0; i++)
            if (!o->stream_maps[i].disabled)
                ret = map_one(of, o, &o->stream_maps[i]);
    }
    // Attachments follow the mapped or chosen streams, so they take the last stream indexes.
    if (ret >= 0)
        ret = add_attachments(of, o);
    if (ret < 0)
        return ret;

    if (!oc->nb_streams && !(oc->oformat->flags & TQFMT_NOSTREAMS)) {
        tq_dump_format(oc, of->index, url, 1);
        tq_log(of, LOG_LEVEL_ERROR, "Output file does not contain any stream\n");
        return TQERROR(EINVAL);
    }
    // Has to wait until all streams exist, as each one adds the options it used to
    // encoder_options_used. That record is freed whether or not the check succeeds.
    ret = check_unused_codec_options(o->group ? o->group->codec_opts : nullptr, of->encoder_options_used, of, 0);
    tq_dict_free(&of->encoder_options_used);
    if (ret < 0)
        return ret;
    // Opened this late so that a wrong map or codec option fails before an existing file is
    // touched.
    if ((ret = open_output_io(of, url)) < 0)
        return ret;
    if (o->muxpreload != 0.0f) {
        char buf[32];
        // Seconds become whole microseconds, so 0.5 is stored as "500000". The entry is added
        // after tqio_open2 has run, so that call doesn't see it.
        snprintf(buf, sizeof(buf), "%d", (int)(o->muxpreload * 1000000));
        tq_dict_set(&of->muxer_options, "preload", buf, 0);
    }
    oc->max_delay = (int)(o->muxdelay * 1000000);

    // Stream specifiers in these options are matched against the container's streams, so all
    // streams, attachments included, must have been added by now.
    if ((ret = apply_metadata(of, o)) < 0 || (ret = apply_dispositions(of, o)) < 0)
        return ret;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        // Streams with an encoder are left out here; copied streams and attachments have none.
        if (!ost->enc && (ret = output_stream_init_params(of, ost, nullptr)) < 0)
            return ret;
    }
    return 0;
}

// Passes its arguments on unchanged, so the results and the half-set-up state on failure are those
// of output_file_open.
int of_open(const FileOptions *o, const char *filename, Scheduler *sch) { return output_file_open(o, filename, sch); }
