// The container context: its class and generic options, allocation and release.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// Byte offset of a context field, as the int that the option table stores; undefined again after
// the table.
#define OFF(x) (int)offsetof(TQFormatContext, x)
constexpr int D = TQ_OPT_FLAG_DECODING_PARAM;
constexpr int E = TQ_OPT_FLAG_ENCODING_PARAM;
constexpr int BYTES = TQ_OPT_FLAG_BYTES;

// Each row gives name, help, field offset, type, default, minimum, maximum, flags and unit. Rows
// of type CONST have offset 0 because they set no field: they name a value for the option that has
// the same unit string, so "genpts" belongs to "fflags". That is also why "flush_packets" can
// appear twice, once as a flag in that unit and once as an option with its own field. The row with
// a null name ends the table.
const TQOption format_options[] = {
    {"probesize", "bytes of input to probe for the format", OFF(probesize), TQ_OPT_TYPE_INT64, {.i64 = 5000000}, 32,
     (double)INT64_MAX, D | BYTES, nullptr},
    {"formatprobesize", "bytes to probe for the format", OFF(format_probesize), TQ_OPT_TYPE_INT, {.i64 = 1 << 20},
     0, INT_MAX - 1, D | BYTES, nullptr},
    {"packetsize", "packet size", OFF(packet_size), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, INT_MAX, E | BYTES, nullptr},
    {"fflags", "container flags", OFF(flags), TQ_OPT_TYPE_FLAGS, {.i64 = TQFMT_FLAG_AUTO_BSF}, INT_MIN, INT_MAX, D | E,
     "fflags"},
    {"flush_packets", "flush the I/O after each packet", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_FLUSH_PACKETS},
     INT_MIN, INT_MAX, E, "fflags"},
    {"ignidx", "ignore the index", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_IGNIDX}, INT_MIN, INT_MAX, D, "fflags"},
    {"genpts", "generate missing pts", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_GENPTS}, INT_MIN, INT_MAX, D,
     "fflags"},
    {"nofillin", "do not fill in missing values", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_NOFILLIN}, INT_MIN,
     INT_MAX, D, "fflags"},
    {"noparse", "do not parse packets", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_NOPARSE}, INT_MIN, INT_MAX, D,
     "fflags"},
    {"igndts", "ignore dts", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_IGNDTS}, INT_MIN, INT_MAX, D, "fflags"},
    {"discardcorrupt", "discard corrupted packets", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_DISCARD_CORRUPT},
     INT_MIN, INT_MAX, D, "fflags"},
    {"sortdts", "interleave outputs by dts", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_SORT_DTS}, INT_MIN, INT_MAX, D,
     "fflags"},
    {"fastseek", "fast but inaccurate seeks", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_FAST_SEEK}, INT_MIN, INT_MAX,
     D, "fflags"},
    {"nobuffer", "reduce the latency of probing", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_NOBUFFER}, INT_MIN,
     INT_MAX, D, "fflags"},
    {"bitexact", "write no build-dependent values", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_BITEXACT}, INT_MIN,
     INT_MAX, E, "fflags"},
    {"autobsf", "add needed bitstream filters", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_FLAG_AUTO_BSF}, INT_MIN, INT_MAX,
     E, "fflags"},
    {"analyzeduration", "microseconds of input to analyse", OFF(max_analyze_duration), TQ_OPT_TYPE_INT64,
     {.i64 = 0}, 0, (double)INT64_MAX, D, nullptr},
    {"fpsprobesize", "frames used to probe the frame rate", OFF(fps_probe_size), TQ_OPT_TYPE_INT, {.i64 = -1}, -1,
     INT_MAX - 1, D, nullptr},
    {"start_time_realtime", "wall-clock time of the start (microseconds)", OFF(start_time_realtime),
     TQ_OPT_TYPE_INT64, {.i64 = NO_TIMESTAMP}, (double)INT64_MIN, (double)INT64_MAX, E, nullptr},
    {"max_delay", "maximum muxing or demuxing delay (microseconds)", OFF(max_delay), TQ_OPT_TYPE_INT, {.i64 = -1},
     -1, INT_MAX, D | E, nullptr},
    {"use_wallclock_as_timestamps", "use the wall clock as timestamps", OFF(use_wallclock_as_timestamps),
     TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"avoid_negative_ts", "shift timestamps so that they start at or above zero", OFF(avoid_negative_ts),
     TQ_OPT_TYPE_INT, {.i64 = TQFMT_AVOID_NEG_TS_AUTO}, -1, 2, E, "avoid_negative_ts"},
    {"auto", "as the muxer needs", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_AVOID_NEG_TS_AUTO}, INT_MIN, INT_MAX, E,
     "avoid_negative_ts"},
    {"disabled", "leave timestamps alone", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_AVOID_NEG_TS_DISABLED}, INT_MIN,
     INT_MAX, E, "avoid_negative_ts"},
    {"make_non_negative", "shift negative timestamps to 0", 0, TQ_OPT_TYPE_CONST,
     {.i64 = TQFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE}, INT_MIN, INT_MAX, E, "avoid_negative_ts"},
    {"make_zero", "shift timestamps to start at 0", 0, TQ_OPT_TYPE_CONST, {.i64 = TQFMT_AVOID_NEG_TS_MAKE_ZERO},
     INT_MIN, INT_MAX, E, "avoid_negative_ts"},
    {"max_interleave_delta", "longest wait for interleaving (microseconds)", OFF(max_interleave_delta),
     TQ_OPT_TYPE_INT64, {.i64 = 10000000}, 0, (double)INT64_MAX, E, nullptr},
    {"strict", "how strictly to follow the standards", OFF(strict_std_compliance), TQ_OPT_TYPE_INT, {.i64 = 0},
     INT_MIN, INT_MAX, D | E, "strict"},
    {"seek2any", "allow seeking to non-key frames", OFF(seek2any), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"skip_initial_bytes", "bytes to skip before the header", OFF(skip_initial_bytes), TQ_OPT_TYPE_INT64,
     {.i64 = 0}, 0, (double)INT64_MAX, D | BYTES, nullptr},
    {"correct_ts_overflow", "correct single timestamp overflows", OFF(correct_ts_overflow), TQ_OPT_TYPE_BOOL,
     {.i64 = 1}, 0, 1, D, nullptr},
    {"scan_all_pmts", "scan every program table (stream-based formats)", OFF(scan_all_pmts), TQ_OPT_TYPE_BOOL,
     {.i64 = -1}, -1, 1, D, nullptr},
    {"metadata_header_padding", "bytes to pad the metadata header with", OFF(metadata_header_padding),
     TQ_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, E | BYTES, nullptr},
    {"output_ts_offset", "offset added to output timestamps", OFF(output_ts_offset), TQ_OPT_TYPE_DURATION,
     {.i64 = 0}, (double)INT64_MIN, (double)INT64_MAX, E, nullptr},
    {"max_streams", "most streams a demuxer may create", OFF(max_streams), TQ_OPT_TYPE_INT, {.i64 = 1000}, 0,
     INT_MAX, D, nullptr},
    {"flush_packets", "flush the I/O after each packet (-1: as the format likes)", OFF(flush_packets),
     TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 1, E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

// Chooses the category for one context: a set iformat means demuxer. A context with neither format
// counts as a muxer, the same answer as the fixed category in format_context_class.
TQClassCategory format_category(void *ctx)
{
    const TQFormatContext *s = static_cast<const TQFormatContext *>(ctx);
    if (s->iformat)
        return TQ_CLASS_CATEGORY_DEMUXER;
    return TQ_CLASS_CATEGORY_MUXER;
}

// Yields the private data first, then the I/O context, then null. A null prev starts the walk; if
// there is no usable private data, it starts directly with the I/O context. Any prev other than
// the private data ends it.
void *format_child_next(void *obj, void *prev)
{
    TQFormatContext *s = static_cast<TQFormatContext *>(obj);
    // The private data counts only if its first pointer, the class, is set. A muxer without a
    // private class, such as FLAC, has zeroed memory there and is skipped.
    void *priv = s->priv_data && *static_cast<const TQClass **>(s->priv_data) ? s->priv_data : nullptr;
    void *pb = s->pb && s->pb->tq_class ? s->pb : nullptr;
    if (!prev)
        return priv ? priv : pb;
    return prev == priv ? pb : nullptr;
}

// Walks the private classes of every demuxer, then every muxer.
const TQClass *format_child_class_iterate(void **iter)
{
    // *iter holds a number, not an address: how many classes have been returned so far. Each call
    // scans again from the start. With 2 stored, the first two classes raise k to 2, the third
    // matches and 3 is stored. Formats without a class do not advance k, as the && stops before
    // the increment.
    uintptr_t want = reinterpret_cast<uintptr_t>(*iter);
    uintptr_t k = 0;
    void *it = nullptr;
    for (const TQInputFormat *f; (f = tq_demuxer_iterate(&it));)
        if (f->priv_class && k++ == want) {
            *iter = reinterpret_cast<void *>(want + 1);
            return f->priv_class;
        }
    // The muxer scan starts afresh, but k runs on, so one number covers both lists.
    it = nullptr;
    for (const TQOutputFormat *f; (f = tq_muxer_iterate(&it));)
        if (f->priv_class && k++ == want) {
            *iter = reinterpret_cast<void *>(want + 1);
            return f->priv_class;
        }
    return nullptr;
}

// tqformat_alloc_context puts this into every context it creates; the option table above is
// reached through it.
const TQClass format_context_class = {
    "TQFormatContext", format_context_item_name, format_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, format_category,
    format_child_next, format_child_class_iterate,
};

// Also called by tqformat_new_stream for a stream whose setup failed, so internal or codecpar may
// still be null here.
void free_stream(TQStream **pst)
{
    TQStream *st = *pst;
    if (!st)
        return;
    tqcodec_parameters_free(&st->codecpar);
    tq_dict_free(&st->metadata);
    tq_packet_unref(&st->attached_pic);
    tq_freep(&st->parser);
    // Has to run before internal is released, and only when there is one.
    if (st->internal)
        demux_free_timestamps(st);
    tq_freep(&st->internal);
    tq_freep(&st->priv_data);
    tq_freep(pst);
}

// stream_index holds plain stream numbers, so releasing a program leaves the streams themselves
// alone.
void free_program(TQProgram **pp)
{
    if (!*pp)
        return;
    tq_dict_free(&(*pp)->metadata);
    tq_freep(&(*pp)->stream_index);
    tq_freep(pp);
}

void free_chapter(TQChapter **pc)
{
    if (!*pc)
        return;
    tq_dict_free(&(*pc)->metadata);
    tq_freep(pc);
}

} // namespace

// Declared outside the unnamed namespace, which would give it internal linkage.
void stream_group_free(TQStreamGroup **pg);

// Returns the short name of the format in use, with iformat looked at first. With neither set the
// result is the text "NULL", not a null pointer, so it can be printed directly.
const char *format_context_item_name(void *ctx)
{
    const TQFormatContext *s = static_cast<const TQFormatContext *>(ctx);
    if (s->iformat)
        return s->iformat->name;
    if (s->oformat)
        return s->oformat->name;
    return "NULL";
}

const TQClass *tqformat_get_class(void) { return &format_context_class; }

// The memory starts zeroed, so all arrays are null and all counts 0; only fields whose neutral
// value is not zero are set afterwards. Returns null if either allocation fails, with nothing left
// behind. Release the result with tqformat_free_context.
TQFormatContext *tqformat_alloc_context(void)
{
    TQFormatContext *s = static_cast<TQFormatContext *>(tq_mallocz(sizeof(TQFormatContext)));
    if (!s)
        return nullptr;
    s->internal = static_cast<TQFormatInternal *>(tq_mallocz(sizeof(TQFormatInternal)));
    if (!s->internal) {
        tq_free(s);
        return nullptr;
    }
    // The class has to be in place before the defaults are set, since the option table is found
    // through it.
    s->tq_class = &format_context_class;
    tq_opt_set_defaults(s);
    // Zero would be a valid time, so an unknown one needs its own marker.
    s->start_time = NO_TIMESTAMP;
    s->duration = NO_TIMESTAMP;
    s->internal->wallclock_start = NO_TIMESTAMP;
    return s;
}

// Releases the context and what it owns, from the format's own state inwards. Null is accepted.
// This function does not close s->pb itself.
void tqformat_free_context(TQFormatContext *s)
{
    if (!s)
        return;
    // Runs before anything else is released because a deinit callback still needs the context;
    // flac_deinit, for one, reads priv_data. It is skipped unless the initialized flag is set.
    if (s->oformat && s->oformat->deinit && s->internal && s->internal->initialized)
        s->oformat->deinit(s);
    if (s->internal) {
        packet_list_free(&s->internal->packet_buffer);
        tq_buffer_pool_uninit(&s->internal->payload_pool);
        demux_free_sized_pools(s);
    }
    // Only after deinit, which may free objects that the private data points to, as flac_deinit
    // does with its pictures.
    format_free_priv_data(&s->priv_data);
    // For streams, groups, programs and chapters alike, the elements go first and then the array
    // of pointers that leads to them.
    for (unsigned i = 0; i < s->nb_streams; i++)
        free_stream(&s->streams[i]);
    tq_freep(&s->streams);
    s->nb_streams = 0;
    for (unsigned i = 0; i < s->nb_stream_groups; i++)
        stream_group_free(&s->stream_groups[i]);
    tq_freep(&s->stream_groups);
    for (unsigned i = 0; i < s->nb_programs; i++)
        free_program(&s->programs[i]);
    tq_freep(&s->programs);
    for (unsigned i = 0; i < s->nb_chapters; i++)
        free_chapter(&s->chapters[i]);
    tq_freep(&s->chapters);
    tq_dict_free(&s->metadata);
    tq_freep(&s->url);
    // Needs the class pointer and the option fields, so it comes before the context itself is
    // released.
    tq_opt_free(s);
    tq_freep(&s->internal);
    tq_free(s);
}

// Allocates a format's zeroed private data. A size of 0 or less is a success with *priv null, for
// formats that keep no state. On a failed allocation *priv is null as well.
int format_alloc_priv_data(void **priv, int size, const TQClass *priv_class)
{
    *priv = nullptr;
    if (size <= 0)
        return 0;
    *priv = tq_mallocz(size);
    if (!*priv)
        return TQERROR(ENOMEM);
    // With a class, its pointer is written to the start of the block before the defaults are
    // applied. Without one, the first pointer stays null, which format_free_priv_data later relies
    // on.
    if (priv_class) {
        *static_cast<const TQClass **>(*priv) = priv_class;
        tq_opt_set_defaults(*priv);
    }
    return 0;
}

// Every private struct has to begin with a class pointer, even if it has no options, because the
// first pointer is read here without knowing the type.
void format_free_priv_data(void **priv)
{
    if (!*priv)
        return;
    if (*static_cast<const TQClass **>(*priv))
        tq_opt_free(*priv);
    tq_freep(priv);
}

// Looks a stream up by index; a negative index or one past the end gives null.
TQStream *format_stream(TQFormatContext *s, int index)
{
    return index >= 0 && (unsigned)index < s->nb_streams ? s->streams[index] : nullptr;
}

// Sets the unit of the stream's timestamps, reduced to lowest terms: 2/50 is stored as 1/25. An
// invalid ratio is logged and leaves the former time base and wrap bits in place; the caller gets
// no error.
void tqformat_set_pts_info(TQStream *st, int pts_wrap_bits, unsigned num, unsigned den)
{
    int n = 0, d = 0;
    // With a zero on either side the reduction is skipped and n and d stay 0, so the check below
    // rejects them along with anything tq_reduce leaves at 0 or less.
    if (num && den)
        tq_reduce(&n, &d, num, den, INT_MAX);
    if (n <= 0 || d <= 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Ignoring attempt to set invalid timebase %u/%u for st:%d\n", num, den,
               st->index);
        return;
    }
    st->time_base = TQRational{n, d};
    st->pts_wrap_bits = pts_wrap_bits;
}

// Appends an empty stream and returns it; the context keeps ownership. On any failure the result
// is null and nb_streams is unchanged. The codec argument has no effect.
TQStream *tqformat_new_stream(TQFormatContext *s, const TQCodec *c)
{
    (void)c;
    if (!s)
        return nullptr;
    // A max_streams of 0 or less means no limit. With the default of 1000, the call that finds
    // 1000 streams already present fails.
    if (s->max_streams > 0 && s->nb_streams >= (unsigned)s->max_streams) {
        tq_log(s, LOG_LEVEL_ERROR, "Number of streams exceeds max_streams parameter (%d)\n", s->max_streams);
        return nullptr;
    }
    // The array grows before the stream exists. If a later step fails, only a spare slot remains,
    // which the count does not include.
    if (tq_realloc_array(&s->streams, s->nb_streams + 1, sizeof(TQStream *)) < 0)
        return nullptr;
    TQStream *st = static_cast<TQStream *>(tq_mallocz(sizeof(TQStream)));
    if (!st)
        return nullptr;
    st->internal = static_cast<TQStreamInternal *>(tq_mallocz(sizeof(TQStreamInternal)));
    st->codecpar = tqcodec_parameters_alloc();
    // Both allocations are tested together, as free_stream copes with either one missing.
    if (!st->internal || !st->codecpar) {
        free_stream(&st);
        return nullptr;
    }
    st->tq_class = tq_stream_get_class();
    // The index equals the slot in s->streams, which is what format_stream looks up.
    st->index = (int)s->nb_streams;
    st->start_time = NO_TIMESTAMP;
    st->duration = NO_TIMESTAMP;
    // 0/1 stands for "not set": tqformat_set_pts_info never stores a zero numerator, so the two
    // cannot be confused.
    st->time_base = TQRational{0, 1};
    st->sample_aspect_ratio = TQRational{0, 1};
    st->avg_frame_rate = TQRational{0, 1};
    st->r_frame_rate = TQRational{0, 1};
    st->pts_wrap_bits = 64;
    st->discard = TQDISCARD_DEFAULT;
    tq_packet_unref(&st->attached_pic);  // resets the fields to their defaults
    // The zeroed memory would read as real timestamps of 0, so each of these is marked unknown.
    st->internal->cur_dts = NO_TIMESTAMP;
    st->internal->last_pts_muxed = NO_TIMESTAMP;
    st->internal->info_first_dts = NO_TIMESTAMP;
    st->internal->info_last_dts = NO_TIMESTAMP;
    st->internal->pts_wrap_reference = NO_TIMESTAMP;
    // The stream joins the list only once it is complete, so the failure paths above have nothing
    // to take back.
    s->streams[s->nb_streams++] = st;
    return st;
}

// Ids are unique within a context: asking for one that exists returns that program unchanged, so a
// caller may repeat the request. Null means no context or no memory.
TQProgram *tq_new_program(TQFormatContext *s, int id)
{
    if (!s)
        return nullptr;
    for (unsigned i = 0; i < s->nb_programs; i++)
        if (s->programs[i] && s->programs[i]->id == id)
            return s->programs[i];
    if (tq_realloc_array(&s->programs, s->nb_programs + 1, sizeof(TQProgram *)) < 0)
        return nullptr;
    TQProgram *p = static_cast<TQProgram *>(tq_mallocz(sizeof(TQProgram)));
    if (!p)
        return nullptr;
    p->id = id;
    p->discard = TQDISCARD_NONE;
    // 0 is a possible PID and version number, so -1 marks these as not known yet.
    p->pmt_pid = -1;
    p->pcr_pid = -1;
    p->pmt_version = -1;
    p->start_time = NO_TIMESTAMP;
    p->end_time = NO_TIMESTAMP;
    s->programs[s->nb_programs++] = p;
    return p;
}

// Adds a stream to the program with this id. The stream must already exist, since idx is checked
// against nb_streams. An unknown program, an index out of range and a failed allocation are all
// ignored without notice.
void tq_program_add_stream_index(TQFormatContext *s, int progid, unsigned idx)
{
    if (!s || idx >= s->nb_streams)
        return;
    for (unsigned i = 0; i < s->nb_programs; i++) {
        TQProgram *p = s->programs[i];
        if (!p || p->id != progid)
            continue;
        // A stream is listed once per program; adding it again changes nothing.
        for (unsigned j = 0; j < p->nb_stream_indexes; j++)
            if (p->stream_index[j] == idx)
                return;
        if (tq_realloc_array(&p->stream_index, p->nb_stream_indexes + 1, sizeof(unsigned)) < 0)
            return;
        p->stream_index[p->nb_stream_indexes++] = idx;
        return;
    }
}

// Steps through the programs that contain stream s: pass null first, then the previous result. If
// stream 1 is in the first and third of three programs, the calls return the first, then the
// third, then null.
TQProgram *tq_find_program_from_stream(TQFormatContext *ic, TQProgram *last, int s)
{
    if (!ic)
        return nullptr;
    unsigned i = 0;
    if (last) {
        while (i < ic->nb_programs && ic->programs[i] != last)
            i++;
        // Moves past last itself. If last was not found, i is now beyond the end, the loop below
        // does not run and the result is null.
        i++;
    }
    for (; i < ic->nb_programs; i++) {
        TQProgram *p = ic->programs[i];
        if (!p)
            continue;
        for (unsigned j = 0; j < p->nb_stream_indexes; j++)
            if ((int)p->stream_index[j] == s)
                return p;
    }
    return nullptr;
}

// Creates the chapter with this id or, if there is one already, updates it in place. Its times and
// time base are always overwritten, while a null title keeps an earlier one. The context owns the
// result.
TQChapter *tq_new_chapter(TQFormatContext *s, int64_t id, TQRational time_base, int64_t start, int64_t end,
                          const char *title)
{
    if (!s)
        return nullptr;
    // The order can only be judged when both times are known. Equal times pass, giving a chapter
    // of zero length.
    if (end != NO_TIMESTAMP && start != NO_TIMESTAMP && end < start) {
        tq_log(s, LOG_LEVEL_ERROR, "Chapter end time %lld before start %lld\n", (long long)end, (long long)start);
        return nullptr;
    }
    TQChapter *c = nullptr;
    for (unsigned i = 0; i < s->nb_chapters; i++)
        if (s->chapters[i]->id == id)
            c = s->chapters[i];
    if (!c) {
        if (tq_realloc_array(&s->chapters, s->nb_chapters + 1, sizeof(TQChapter *)) < 0)
            return nullptr;
        c = static_cast<TQChapter *>(tq_mallocz(sizeof(TQChapter)));
        if (!c)
            return nullptr;
        // From here on the context owns the chapter, and tqformat_free_context releases it.
        s->chapters[s->nb_chapters++] = c;
    }
    if (title)
        tq_dict_set(&c->metadata, "title", title, 0);
    c->id = id;
    c->time_base = time_base;
    c->start = start;
    c->end = end;
    return c;
}
