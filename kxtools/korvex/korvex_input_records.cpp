// Allocation, release and log names of the input records.
#include <cstdio>
#include <cstring>

#include "korvex/korvex_input.h"

#include "tqcodec/bsf.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

// Creates the input file, stream and stream group records, names them for the log and frees them.
// Each allocator attaches a class whose callback returns the name buffer inside the record, so the
// name can change later without touching the class. Streams and groups are appended to arrays in
// their file, which owns them, and they keep a plain pointer back to it. Names start with "?"
// placeholders that are replaced or extended once the codec or format is known.
const char *input_file_log_name(void *ctx) { return static_cast<InputFile *>(ctx)->log_name; }
const char *input_stream_log_name(void *ctx) { return static_cast<InputStream *>(ctx)->log_name; }
const char *input_stream_group_log_name(void *ctx) { return static_cast<InputStreamGroup *>(ctx)->log_name; }

// The callback casts its context without a check, so each class must only be attached to its own
// record type.
static const TQClass input_file_class = {"InputFile", input_file_log_name, nullptr, 0, 0, 0,
                                         TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr};
static const TQClass input_stream_class = {"InputStream", input_stream_log_name, nullptr, 0, 0, 0,
                                           TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr};
static const TQClass input_stream_group_class = {"InputStreamGroup", input_stream_group_log_name, nullptr, 0, 0, 0,
                                                 TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr};

InputFile *input_file_alloc(int index)
{
    auto *f = static_cast<InputFile *>(tq_mallocz(sizeof(InputFile)));
    if (!f)
        return nullptr;
    f->cls = &input_file_class;
    f->index = index;
    f->input_sync_ref = -1;
    // These use the same "not given" markers that the option resolvers test for: NO_TIMESTAMP for
    // positions and INT64_MAX for the recording time.
    f->start_time_effective = NO_TIMESTAMP;
    f->start_time = NO_TIMESTAMP;
    f->last_ts = NO_TIMESTAMP;
    f->recording_time = INT64_MAX;
    f->accurate_seek = 1;
    f->duration = {0, {1, 1}};
    f->min_pts = {NO_TIMESTAMP, {1, 1}};
    f->max_pts = {NO_TIMESTAMP, {1, 1}};
    snprintf(f->log_name, sizeof(f->log_name), "in#%d", index);
    return f;
}

InputStream *input_file_add_stream(InputFile *f)
{
    auto *ist = static_cast<InputStream *>(tq_mallocz(sizeof(InputStream)));
    if (!ist)
        return nullptr;
    ist->cls = &input_stream_class;
    ist->file = f;
    // Taken before the append, so the index equals the stream's position in the file's array.
    ist->index = f->nb_streams;
    ist->framerate = {0, 0};
    ist->sched_idx_stream = -1;
    ist->sched_idx_dec = -1;
    ist->ts_scale = 1.0;
    ist->discard = 1;
    ist->reinit_filters = -1;
    ist->autorotate = 1;
    ist->apply_cropping = 1;
    ist->first_dts = NO_TIMESTAMP;
    ist->next_dts = NO_TIMESTAMP;
    // Means no format chosen, as in input_parse_hwaccel; zero would not read as unset there.
    ist->hwaccel_output_format = -1;
    snprintf(ist->log_name, sizeof(ist->log_name), "?ist#%d:%d/?", f->index, ist->index);
    // A stream that failed to join the array would not be reached by input_file_release, so it is
    // freed here. It owns nothing else yet.
    if (tq_dynarray_add_nofree(&f->streams, &f->nb_streams, ist) < 0) {
        tq_free(ist);
        return nullptr;
    }
    return ist;
}

InputStreamGroup *input_file_add_stream_group(InputFile *f)
{
    auto *istg = static_cast<InputStreamGroup *>(tq_mallocz(sizeof(InputStreamGroup)));
    if (!istg)
        return nullptr;
    istg->cls = &input_stream_group_class;
    istg->file = f;
    istg->index = f->nb_stream_groups;
    snprintf(istg->log_name, sizeof(istg->log_name), "istg#%d:%d/?", f->index, istg->index);
    if (tq_dynarray_add_nofree(&f->stream_groups, &f->nb_stream_groups, istg) < 0) {
        tq_free(istg);
        return nullptr;
    }
    return istg;
}

// Rewrites the whole name, so it may be called again when the codec changes. It reads the file's
// index, so the stream must still be attached to its file. For stream 1 of file 0, type "video"
// and codec "h264" give "vist#0:1/h264".
void input_stream_set_log_name(InputStream *ist, int media_type, const char *codec_name)
{
    const char *type = tq_get_media_type_string(media_type);
    snprintf(ist->log_name, sizeof(ist->log_name), "%cist#%d:%d/%s", type ? type[0] : '?', ist->file->index,
             ist->index, codec_name ? codec_name : "?");
}

// Extends the current name, so "in#0" becomes "in#0/mov"; a second call would add another suffix.
// Text that does not fit is cut off.
void input_file_append_format_name(InputFile *f, const char *format_name)
{
    size_t len = strlen(f->log_name);
    snprintf(f->log_name + len, sizeof(f->log_name) - len, "/%s", format_name ? format_name : "?");
}

// Frees what the stream owns before the stream itself. The back pointer to the file is left alone,
// as the file is the owner.
static void input_stream_release(InputStream **pist)
{
    InputStream *ist = *pist;
    if (!ist)
        return;
    tq_dict_free(&ist->decoder_opts);
    tq_freep(&ist->filters);
    tq_freep(&ist->hwaccel_device);
    tqcodec_parameters_free(&ist->par);
    tq_frame_free(&ist->decoded_params);
    tq_bsf_free(&ist->bsf);
    tq_freep(pist);
}

void input_file_release(InputFile **pf)
{
    InputFile *f = *pf;
    if (!f)
        return;
    // The elements go before the array that holds their pointers, and the file record goes last
    // because all the other pointers are read from it.
    for (int i = 0; i < f->nb_streams; i++)
        input_stream_release(&f->streams[i]);
    tq_freep(&f->streams);
    for (int i = 0; i < f->nb_stream_groups; i++)
        tq_freep(&f->stream_groups[i]);
    tq_freep(&f->stream_groups);
    tqformat_close_input(&f->ctx);
    tq_packet_free(&f->heartbeat_pkt);
    tq_freep(pf);
}
