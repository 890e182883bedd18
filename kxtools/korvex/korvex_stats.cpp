// Statistics writers: the format parser, the shared file list and the line writers.
#include "korvex/korvex_stats.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <new>
#include <mutex>
#include <string>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_os.h"
#include "tqcodec/packet.h"
#include "tqformat/tqio.h"
#include "tqutil/bprint.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

// One opened statistics file. Every writer of its path holds a pointer to it; the lock
// serialises whole lines from any number of encoder and muxer threads.
struct StatsFile {
    // Owned copy and the key of the list: stats_file_for_path compares it byte for byte, so two
    // spellings of the same file count as two files.
    char *path;
    TQIOContext *io;
    std::mutex lock;
};

namespace {

const char *err_text(int err)
{
    // One buffer per thread, overwritten by the next call there, so the text has to be used before
    // another error is converted; two calls within one log statement would print the same string
    // twice.
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

// The list only grows while outputs are opened (main thread) and is closed at the end.
StatsFile **stats_files;
int nb_stats_files;

// stats_line_write fills exactly one of frame and packet, so a directive that reads the other one
// must be refused while the format is parsed.
enum DirectiveUse { USE_ALL = 0, USE_FRAMES, USE_PACKETS };

struct DirectiveRow {
    const char *name;
    int use;
    // Reads the private data attached to frames and packets; without an input stream this costs a
    // warning, not a failure.
    int needs_input;
};

// In directive-number order (row i is directive i + 1).
constexpr DirectiveRow directives[] = {
    {"fidx", USE_ALL, 0},     {"sidx", USE_ALL, 0},     {"n", USE_ALL, 0},         {"ni", USE_ALL, 1},
    {"tb", USE_ALL, 0},       {"tbi", USE_ALL, 1},      {"pts", USE_ALL, 0},       {"t", USE_ALL, 0},
    {"ptsi", USE_ALL, 1},     {"ti", USE_ALL, 1},       {"dts", USE_PACKETS, 0},   {"dt", USE_PACKETS, 0},
    {"sn", USE_FRAMES, 0},    {"samp", USE_FRAMES, 0},  {"size", USE_PACKETS, 0},  {"br", USE_PACKETS, 0},
    {"abr", USE_PACKETS, 0},  {"key", USE_PACKETS, 0},
};
// Catches a missing or surplus row only. Two swapped rows still compile and would make a name
// print another directive's value.
static_assert(sizeof(directives) / sizeof(directives[0]) == STATS_KEY);

// Appends text up to one of the stop characters (or the end), taking the character after a
// backslash literally; a backslash at the very end stays. Returns where it stopped.
const char *read_escaped(const char *p, const char *stops, std::string *out)
{
    // The end test must come first, because strchr also finds the terminating zero of stops.
    while (*p && !strchr(stops, *p)) {
        // With stops "{", the text \{n} is read as the literal {n}: the backslash is skipped and
        // the brace after it is copied without being tested as a stop.
        if (*p == '\\' && p[1])
            p++;
        out->push_back(*p++);
    }
    return p;
}

// The count is raised last, so a slot whose text could not be allocated is not visited by
// stats_format_uninit, while the grown array is still freed there.
int add_component(StatsFormat *sf, int kind, const std::string &text)
{
    if (tq_realloc_array(&sf->components, sf->nb_components + 1, sizeof(*sf->components)) < 0)
        return TQERROR(ENOMEM);
    StatsComponent *c = &sf->components[sf->nb_components];
    c->kind = kind;
    c->text = nullptr;
    c->len = 0;
    if (kind == STATS_LITERAL) {
        if (!(c->text = tq_strdup(text.c_str())))
            return TQERROR(ENOMEM);
        c->len = text.size();
    }
    sf->nb_components++;
    return 0;
}

// Exact, case-sensitive match. 0 can signal an unknown name because it is the number of literal
// text, which has no row in the table.
int directive_number(const std::string &name)
{
    for (size_t i = 0; i < sizeof(directives) / sizeof(directives[0]); i++)
        if (name == directives[i].name)
            return (int)i + 1;
    return 0;
}

// Checks that directive `kind` suits the writer; EINVAL with the message when not.
int check_directive(const OutputStream *ost, int frames, int kind, const std::string &name)
{
    // kind has to come from directive_number and be nonzero; 0 would index before the table.
    const DirectiveRow &row = directives[kind - 1];
    if ((frames && row.use == USE_PACKETS) || (!frames && row.use == USE_FRAMES)) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Format directive '%s' may only be used %s-encoding\n", name.c_str(),
               frames ? "post" : "pre");
        return TQERROR(EINVAL);
    }
    if (row.needs_input && !ost->ist)
        tq_log((void *)ost, LOG_LEVEL_WARNING,
               "Format directive '%s' is unavailable, because this output stream has no associated input stream\n",
               name.c_str());
    return 0;
}

// Alternates between literal text and a braced name until the string ends: "{fidx} {n}" becomes
// STATS_FIDX, the literal " " and STATS_N. An error leaves the components added so far in sf, and
// stats_format_parse frees them.
int parse_components(const OutputStream *ost, StatsFormat *sf, int frames, const char *format)
{
    const char *p = format;
    while (*p) {
        std::string text;
        // Only an opening brace ends literal text, so a stray closing brace is printed as it
        // stands.
        p = read_escaped(p, "{", &text);
        if (!text.empty()) {
            int ret = add_component(sf, STATS_LITERAL, text);
            if (ret < 0)
                return ret;
        }
        if (!*p)
            break;
        std::string name;
        // Names go through the same escape rule, and p + 1 steps over the opening brace.
        p = read_escaped(p + 1, "}", &name);
        if (!*p) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Missing closing brace in: %s\n", format);
            return TQERROR(EINVAL);
        }
        p++;
        if (name.empty()) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Empty formatting directive in: %s\n", format);
            return TQERROR(EINVAL);
        }
        int kind = directive_number(name);
        if (!kind) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid format directive: %s\n", name.c_str());
            return TQERROR(EINVAL);
        }
        int ret = check_directive(ost, frames, kind, name);
        if (ret < 0)
            return ret;
        if ((ret = add_component(sf, kind, name)) < 0)
            return ret;
    }
    return 0;
}

// The list entry of path, opened and added when new.
int stats_file_for_path(const char *path, StatsFile **out)
{
    // A known path reuses its entry, so all its writers go through one io context and one lock.
    for (int i = 0; i < nb_stats_files; i++)
        if (!strcmp(stats_files[i]->path, path)) {
            *out = stats_files[i];
            return 0;
        }
    // The list is grown before the file is opened, so nothing can fail once the file is open and
    // no open handle has to be undone. On a later error the spare slot stays outside the count.
    if (tq_realloc_array(&stats_files, nb_stats_files + 1, sizeof(*stats_files)) < 0)
        return TQERROR(ENOMEM);
    StatsFile *f = new (std::nothrow) StatsFile();
    if (!f || !(f->path = tq_strdup(path))) {
        delete f;
        return TQERROR(ENOMEM);
    }
    int ret = tqio_open2(&f->io, path, TQIO_FLAG_WRITE, &korvex_interrupt_cb, nullptr);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error opening stats file '%s': %s\n", path, err_text(ret));
        tq_free(f->path);
        delete f;
        return ret;
    }
    stats_files[nb_stats_files++] = f;
    *out = f;
    return 0;
}

double q2d_or_zero(TQRational q) { return q.den ? (double)q.num / q.den : 0.0; }

// The buffer is cast without a check, so whatever is attached as opaque_ref to a frame or packet
// written here must hold a FramePrivateData.
const FramePrivateData *private_data_of(const TQBufferRef *ref)
{
    return ref ? (const FramePrivateData *)ref->data : nullptr;
}

// What one line describes, gathered from the frame or the packet.
struct LineItem {
    const OutputStream *ost;
    const TQFrame *frame;
    const TQPacket *pkt;
    uint64_t n;
    int64_t pts;
    TQRational tb;
    // Null when the item carries no opaque_ref; the input-side directives then print placeholders.
    const FramePrivateData *fd;
};

// Dereferences it.pkt and it.frame without testing them. It relies on check_directive having
// matched each directive to the kind of writer, so the frames argument at parse time must agree
// with what is later passed to stats_line_write.
void print_directive(TQBPrint *bp, int kind, const LineItem &it)
{
    const FramePrivateData *fd = it.fd;
    switch (kind) {
    case STATS_FIDX: tq_bprintf(bp, "%d", it.ost->file->index); break;
    case STATS_SIDX: tq_bprintf(bp, "%d", it.ost->index); break;
    case STATS_N: tq_bprintf(bp, "%" PRIu64, it.n); break;
    // The largest value stands for "no input frame", since 0 is a real index.
    case STATS_NI: tq_bprintf(bp, "%" PRIu64, fd ? (uint64_t)fd->decoder_frame_index : UINT64_MAX); break;
    case STATS_TB: tq_bprintf(bp, "%d/%d", it.tb.num, it.tb.den); break;
    case STATS_TBI:
        tq_bprintf(bp, "%d/%d", fd ? fd->decoder_time_base.num : 0, fd ? fd->decoder_time_base.den : 1);
        break;
    case STATS_PTS: tq_bprintf(bp, "%" PRId64, it.pts); break;
    // A pts of 180000 in 1/90000 prints as 2.
    case STATS_T: tq_bprintf(bp, "%g", it.pts * q2d_or_zero(it.tb)); break;
    case STATS_PTSI: tq_bprintf(bp, "%" PRId64, fd ? fd->decoder_pts : INT64_MAX); break;
    case STATS_TI:
        tq_bprintf(bp, "%g",
                   fd ? fd->decoder_pts * q2d_or_zero(fd->decoder_time_base) : std::numeric_limits<double>::infinity());
        break;
    case STATS_DTS: tq_bprintf(bp, "%" PRId64, it.pkt->dts); break;
    case STATS_DT: tq_bprintf(bp, "%g", it.pkt->dts * q2d_or_zero(it.tb)); break;
    case STATS_SN: tq_bprintf(bp, "%" PRIu64, it.ost->enc ? it.ost->enc->samples_encoded.load() : 0); break;
    case STATS_SAMP: tq_bprintf(bp, "%d", it.frame->nb_samples); break;
    case STATS_SIZE: tq_bprintf(bp, "%d", it.pkt->size); break;
    case STATS_BR: {
        // A missing or zero duration counts as one tick to keep the divisor from becoming zero.
        // 1000 bytes lasting one tick of 1/25 give 8000 / 0.04 = 200000 bits per second.
        int64_t d = it.pkt->duration > 1 ? it.pkt->duration : 1;
        tq_bprintf(bp, "%g", it.pkt->size * 8.0 / (q2d_or_zero(it.tb) * d));
        break;
    }
    case STATS_ABR: {
        // The average divides all bytes encoded by the time since zero, so it has no meaning at or
        // before timestamp 0 and prints -1 there. 250000 bytes at 2 seconds print as 1e+06.
        double t = it.pkt->dts * q2d_or_zero(it.tb);
        tq_bprintf(bp, "%g", t > 0 ? (it.ost->enc ? it.ost->enc->bytes_encoded.load() : 0) * 8.0 / t : -1.0);
        break;
    }
    case STATS_KEY: tq_bprintf(bp, "%c", (it.pkt->flags & TQ_PKT_FLAG_KEY) ? 'K' : 'N'); break;
    }
}

} // namespace

// sf must arrive zeroed, because components are appended to what it already holds. The format is
// parsed before the file is touched, so a bad format neither creates nor truncates anything. After
// a parse or open error sf is empty again, with a null file.
int stats_format_parse(const OutputStream *ost, StatsFormat *sf, int frames, const char *path,
                       const char *format)
{
    if (!ost || !sf || !path)
        return TQERROR(EINVAL);
    int ret = parse_components(ost, sf, frames, format ? format : STATS_DEFAULT_FORMAT);
    if (ret >= 0)
        ret = stats_file_for_path(path, &sf->file);
    if (ret < 0)
        stats_format_uninit(sf);
    return ret;
}

int stats_line_write(const OutputStream *ost, StatsFormat *sf, const TQFrame *frame, const TQPacket *pkt,
                     uint64_t n)
{
    // Equal negations mean that both or neither were given; both cases are refused, as is a writer
    // that was never bound to a file.
    if (!sf->file || (!frame == !pkt))
        return TQERROR(EINVAL);
    LineItem it{ost, frame, pkt, n, 0, {0, 1}, nullptr};
    if (frame) {
        it.pts = frame->pts;
        it.tb = frame->time_base;
        it.fd = private_data_of(frame->opaque_ref);
    } else {
        it.pts = pkt->pts;
        it.tb = pkt->time_base;
        it.fd = private_data_of(pkt->opaque_ref);
    }
    // Built first so that the lock covers only the write of a finished line.
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; i < sf->nb_components; i++) {
        const StatsComponent &c = sf->components[i];
        if (c.kind == STATS_LITERAL)
            tq_bprintf(&bp, "%s", c.text);
        else
            print_directive(&bp, c.kind, it);
    }
    tq_bprintf(&bp, "\n");
    // If the buffer could not grow, the text is cut short; the line is then dropped instead of
    // being written in part.
    int ret = tq_bprint_is_complete(&bp) ? 0 : TQERROR(ENOMEM);
    if (ret == 0) {
        std::lock_guard<std::mutex> hold(sf->file->lock);
        tqio_write(sf->file->io, (const uint8_t *)bp.str, (int)bp.len);
        tqio_flush(sf->file->io);
        // The results of the write and the flush are not returned by those calls here but
        // collected from the context, still under the lock because other threads use the same
        // context.
        ret = sf->file->io->error;
    }
    tq_bprint_finalize(&bp, nullptr);
    return ret;
}

// Resets the pointers and the count, so a second call finds nothing to free. The file pointer is
// only dropped, since other writers may share the file.
void stats_format_uninit(StatsFormat *sf)
{
    for (int i = 0; i < sf->nb_components; i++)
        tq_freep(&sf->components[i].text);
    tq_freep(&sf->components);
    sf->nb_components = 0;
    sf->file = nullptr;
}

// Run this after the last stats_line_write: it deletes the entries and their locks, while any
// StatsFormat still bound to one keeps a dangling pointer. A close error is logged and the
// remaining files are still closed.
void stats_files_close(void)
{
    for (int i = 0; i < nb_stats_files; i++) {
        StatsFile *f = stats_files[i];
        int ret = tqio_closep(&f->io);
        if (ret < 0)
            tq_log(nullptr, LOG_LEVEL_ERROR, "Error closing stats file '%s': %s\n", f->path, err_text(ret));
        tq_free(f->path);
        delete f;
    }
    tq_freep(&stats_files);
    nb_stats_files = 0;
}

// ---- -vstats ----

int vstats_format_line(char *buf, size_t size, const VstatsValues *v)
{
    // Without the test, -1 would be scaled too and print as -0.0.
    double q = v->quality < 0 ? -1.0 : v->quality / 118.0;
    size_t len = 0;
    // snprintf returns the length it wanted, not what it wrote, so the sum is capped. With size
    // 512, len 500 and n 40, len becomes 511 and later calls have room for the terminator only. A
    // cut line therefore loses its line end. Size 0 keeps len at 0.
    auto put = [&](int n) {
        if (n > 0)
            len = std::min(size ? size - 1 : 0, len + (size_t)n);
    };
    if (v->version < 2)
        put(snprintf(buf + len, size - len, "frame= %5" PRId64 " q= %2.1f ", v->frame_number, q));
    else
        put(snprintf(buf + len, size - len, "out= %2d st= %2d frame= %5" PRId64 " q= %2.1f ", v->file_index,
                     v->stream_index, v->frame_number, q));
    if (v->psnr_flag && v->nb_error > 0) {
        // The mean squared error relative to a peak of 255; 0.001 gives 30 dB. The casts keep the
        // product out of int range. A zero width or height yields infinity or NaN, which both fail
        // the range test below, so the field is left out.
        double e = v->error0 / ((double)v->width * v->height * 255.0 * 255.0);
        if (e >= 0 && e <= 1)
            put(snprintf(buf + len, size - len, "PSNR= %6.2f ", -10.0 * log10(e)));
    }
    put(snprintf(buf + len, size - len, "f_size= %6d ", v->size));
    // The floor keeps the average rate finite for packets at or before time zero, which print as
    // 0.010.
    double t = v->dts_seconds > 0.01 ? v->dts_seconds : 0.01;
    // Takes the packet as lasting one encoder tick: 5000 bytes at 0.04 seconds give 40000 / 0.04 /
    // 1000 = 1000 kbits/s.
    double br = v->codec_tb_seconds > 0 ? v->size * 8 / v->codec_tb_seconds / 1000.0 : 0.0;
    put(snprintf(buf + len, size - len, "s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                 v->bytes_before / 1024.0, t, br, v->bytes_before * 8 / t / 1000.0));
    put(snprintf(buf + len, size - len, "type= %c\n", v->pict_type));
    return (int)len;
}

int vstats_write_line(const char *path, const VstatsValues *v)
{
    // One lock for the first open and every line: the file is opened once and lines
    // from several encoder threads never mix.
    static std::mutex vstats_lock;
    char line[512];
    int len = vstats_format_line(line, sizeof(line), v);
    std::lock_guard<std::mutex> hold(vstats_lock);
    // Only the call that opens the file looks at path; later lines go to the open file whatever
    // path they pass. A failed open leaves the pointer null, so the next line tries again.
    if (!vstats_file) {
        vstats_file = fopen(path, "w");
        if (!vstats_file) {
            // Saved first, because perror may change errno.
            int err = errno;
            perror("fopen");
            return TQERROR(err);
        }
    }
    fwrite(line, 1, (size_t)len, vstats_file);
    return 0;
}
