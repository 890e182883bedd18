// Human-readable descriptions of contexts and packets, written to the log.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal.h"
#include "tqcodec/codec_desc.h"
#include "tqutil/bprint.h"
#include "tqutil/media_names.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// The dump is the file as the user sees it, not a message about a context: its lines are
// logged without one, so that they carry no "[name @ address]" prefix.
void dump_metadata(const TQDictionary *m, const char *indent)
{
    // Both tests come before the heading, so an absent, empty or language-only dictionary prints
    // nothing at all.
    if (!m || !tq_dict_count(m))
        return;
    // A lone "language" tag is shown in the stream line instead.
    if (tq_dict_count(m) == 1 && tq_dict_get(m, "language", nullptr, 0))
        return;
    tq_log(nullptr, LOG_LEVEL_INFO, "%sMetadata:\n", indent);
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(m, e));) {
        // A language tag that stands beside other tags is still left out here, because the stream
        // line has already shown it in brackets.
        if (!std::strcmp(e->key, "language"))
            continue;
        // A line is built from several log calls without a newline; the one after the value loop
        // ends it. An empty value skips the loop and leaves just the key column.
        tq_log(nullptr, LOG_LEVEL_INFO, "%s  %-16s: ", indent, e->key);
        // Multi-line values continue under the value column.
        for (const char *p = e->value; *p;) {
            // For "one\r\ntwo" the first pass prints "one", then steps over both the CR and the
            // LF, so the pair gives one break and not two. A CR with no LF after it is dropped and
            // the text runs on in the same line.
            size_t len = std::strcspn(p, "\r\n");
            tq_log(nullptr, LOG_LEVEL_INFO, "%.*s", (int)len, p);
            p += len;
            if (*p == '\r')
                p++;
            if (*p == '\n') {
                p++;
                // The empty string padded to 16 columns takes the place of the key, which lines
                // the continuation up with the text above it.
                tq_log(nullptr, LOG_LEVEL_INFO, "\n%s  %-16s: ", indent, "");
            }
        }
        tq_log(nullptr, LOG_LEVEL_INFO, "\n");
    }
}

// Appends to the caller's buffer and logs nothing itself, so the stream line can carry on after it
// with rates and dispositions. Fields that are unset are left out, separator included.
void describe_codec(TQBPrint *bp, const TQCodecParameters *par)
{
    const char *type = tq_get_media_type_string(par->codec_type);
    const TQCodecDescriptor *d = tqcodec_descriptor_get(par->codec_id);
    // Subtracting 32 turns a lower-case ASCII letter into its capital: "video" becomes 'V' plus
    // "ideo". With no type name the same two slots give 'U' plus "nknown".
    tq_bprintf(bp, "%c%s: %s", type ? type[0] - 32 : 'U', type ? type + 1 : "nknown",
               d ? d->name : (par->codec_id == TQ_CODEC_ID_NONE ? "none" : "unknown"));
    const char *profile = tqcodec_profile_name(par->codec_id, par->profile);
    if (profile)
        tq_bprintf(bp, " (%s)", profile);
    if (par->codec_tag) {
        char tag[TQ_FOURCC_MAX_STRING_SIZE];
        tq_bprintf(bp, " (%s / 0x%04X)", tq_fourcc_make_string(tag, par->codec_tag), par->codec_tag);
    }
    if (par->codec_type == TQMEDIA_TYPE_VIDEO) {
        // par->format is one integer with two meanings: a pixel format for video and a sample
        // format for audio. It must therefore be looked up only after codec_type has been tested.
        const char *pix = tq_get_pix_fmt_name(par->format);
        tq_bprintf(bp, ", %s", pix ? pix : "none");
        if (par->width)
            tq_bprintf(bp, ", %dx%d", par->width, par->height);
        if (par->sample_aspect_ratio.num)
            tq_bprintf(bp, " [SAR %d:%d]", par->sample_aspect_ratio.num, par->sample_aspect_ratio.den);
    } else if (par->codec_type == TQMEDIA_TYPE_AUDIO) {
        if (par->sample_rate)
            tq_bprintf(bp, ", %d Hz", par->sample_rate);
        char layout[128];
        if (par->ch_layout.nb_channels && tq_channel_layout_describe(&par->ch_layout, layout, sizeof(layout)) >= 0)
            tq_bprintf(bp, ", %s", layout);
        const char *sf = tq_get_sample_fmt_name(par->format);
        if (sf)
            tq_bprintf(bp, ", %s", sf);
    } else if (par->codec_type == TQMEDIA_TYPE_SUBTITLE && par->width) {
        tq_bprintf(bp, ", %dx%d", par->width, par->height);
    }
    if (par->bit_rate > 0)
        tq_bprintf(bp, ", %" PRId64 " kb/s", par->bit_rate / 1000);
}

// Picks the shortest form that keeps the useful digits: 29.97 prints as "29.97", 25 as "25" and
// 90000 as "90k".
void print_rate(TQBPrint *bp, double v, const char *unit)
{
    // Working in rounded hundredths avoids testing a double for wholeness. 23.976 gives 2398,
    // which has a remainder modulo 100 and so prints two decimals; 25 gives 2500, which has none;
    // 90000 gives 9000000, a multiple of 100000, and takes the "k" form.
    uint64_t scaled = (uint64_t)(v * 100 + 0.5);
    if (scaled % 100)
        tq_bprintf(bp, ", %3.2f %s", v, unit);
    else if (scaled % 100000)  // not a whole number of thousands
        tq_bprintf(bp, ", %3.5g %s", v, unit);
    else
        tq_bprintf(bp, ", %1.0fk %s", v / 1000, unit);
}

// Builds the whole line in one buffer and logs it in a single call, then lists the stream's tags
// below it. i is the position in ic->streams and must be below nb_streams; index is just the file
// number to print.
void dump_stream(TQFormatContext *ic, unsigned i, int index, int is_output)
{
    TQStream *st = ic->streams[i];
    TQBPrint bp;
    tq_bprint_init(&bp, 1, 65536);
    tq_bprintf(&bp, "  Stream #%d:%u", index, i);
    // Container ids are shown for inputs alone, and only when the demuxer's flags ask for them.
    int show_ids = is_output ? 0 : (ic->iformat && (ic->iformat->flags & TQFMT_SHOW_IDS));
    if (show_ids)
        tq_bprintf(&bp, "[0x%x]", st->id);
    const TQDictionaryEntry *lang = tq_dict_get(st->metadata, "language", nullptr, 0);
    if (lang)
        tq_bprintf(&bp, "(%s)", lang->value);
    tq_bprintf(&bp, ": ");
    describe_codec(&bp, st->codecpar);
    if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO) {
        // Both halves of a fraction are tested before it is used, which keeps a zero denominator,
        // or a zero time base about to be inverted, out of the division.
        if (st->avg_frame_rate.num && st->avg_frame_rate.den)
            print_rate(&bp, tq_q2d(st->avg_frame_rate), "fps");
        if (st->r_frame_rate.num && st->r_frame_rate.den)
            print_rate(&bp, tq_q2d(st->r_frame_rate), "tbr");
        // The time base is inverted to read as ticks per second: 1/90000 is shown as "90k tbn".
        if (st->time_base.num && st->time_base.den)
            print_rate(&bp, 1 / tq_q2d(st->time_base), "tbn");
    }
    static const struct {
        int bit;
        const char *text;
    } dispositions[] = {
        {TQ_DISPOSITION_DEFAULT, "default"},         {TQ_DISPOSITION_DUB, "dub"},
        {TQ_DISPOSITION_ORIGINAL, "original"},       {TQ_DISPOSITION_COMMENT, "comment"},
        {TQ_DISPOSITION_LYRICS, "lyrics"},           {TQ_DISPOSITION_KARAOKE, "karaoke"},
        {TQ_DISPOSITION_FORCED, "forced"},           {TQ_DISPOSITION_HEARING_IMPAIRED, "hearing impaired"},
        {TQ_DISPOSITION_VISUAL_IMPAIRED, "visual impaired"}, {TQ_DISPOSITION_CLEAN_EFFECTS, "clean effects"},
        {TQ_DISPOSITION_ATTACHED_PIC, "attached pic"}, {TQ_DISPOSITION_TIMED_THUMBNAILS, "timed thumbnails"},
        {TQ_DISPOSITION_CAPTIONS, "captions"},       {TQ_DISPOSITION_DESCRIPTIONS, "descriptions"},
        {TQ_DISPOSITION_METADATA, "metadata"},       {TQ_DISPOSITION_DEPENDENT, "dependent"},
        {TQ_DISPOSITION_STILL_IMAGE, "still image"}, {TQ_DISPOSITION_NON_DIEGETIC, "non-diegetic"},
        {TQ_DISPOSITION_MULTILAYER, "multilayer"},
    };
    // Dispositions are a bit mask, so several can be printed for one stream, in table order.
    for (const auto &d : dispositions)
        if (st->disposition & d.bit)
            tq_bprintf(&bp, " (%s)", d.text);
    tq_log(nullptr, LOG_LEVEL_INFO, "%s\n", bp.str);
    // Finalizing has to follow the log call, which still reads bp.str.
    tq_bprint_finalize(&bp, nullptr);
    dump_metadata(st->metadata, "    ");
}

void print_time(int64_t t)
{
    // The marker for an unset time is handled before any arithmetic, so it is never negated or
    // split into fields.
    if (t == NO_TIMESTAMP) {
        tq_log(nullptr, LOG_LEVEL_INFO, "N/A");
        return;
    }
    // The sign is printed separately and the fields come from the magnitude, since division and
    // remainder of a negative number would put a minus in several of them. 3661500000 microseconds
    // gives 3661 seconds and prints 01:01:01.50. Hours do not wrap at 24, and hundredths are cut
    // off, not rounded.
    int64_t us = t < 0 ? -t : t;
    int64_t secs = us / MICROSECONDS_PER_SECOND;
    tq_log(nullptr, LOG_LEVEL_INFO, "%s%02d:%02d:%02d.%02d", t < 0 ? "-" : "", (int)(secs / 3600),
           (int)(secs / 60 % 60), (int)(secs % 60), (int)(us % MICROSECONDS_PER_SECOND * 100 / MICROSECONDS_PER_SECOND));
}

} // namespace

void tq_dump_format(TQFormatContext *ic, int index, const char *url, int is_output)
{
    if (!ic)
        return;
    const char *name = is_output ? (ic->oformat ? ic->oformat->name : "?") : (ic->iformat ? ic->iformat->name : "?");
    tq_log(nullptr, LOG_LEVEL_INFO, "%s #%d, %s, %s '%s':\n", is_output ? "Output" : "Input", index, name,
           is_output ? "to" : "from", url ? url : "");
    dump_metadata(ic->metadata, "  ");
    if (!is_output) {
        tq_log(nullptr, LOG_LEVEL_INFO, "  Duration: ");
        print_time(ic->duration);
        if (ic->start_time != NO_TIMESTAMP) {
            int64_t st = ic->start_time;
            // The explicit sign matters for starts between -1 and 0 seconds: -500000 has a whole
            // part of 0, which alone would lose the minus, and prints as -0.500000.
            tq_log(nullptr, LOG_LEVEL_INFO, ", start: %s%d.%06d", st < 0 ? "-" : "",
                   (int)((st < 0 ? -st : st) / MICROSECONDS_PER_SECOND),
                   (int)((st < 0 ? -st : st) % MICROSECONDS_PER_SECOND));
        }
        // Either branch supplies the newline that ends the line begun with "Duration:".
        if (ic->bit_rate > 0)
            tq_log(nullptr, LOG_LEVEL_INFO, ", bitrate: %" PRId64 " kb/s\n", ic->bit_rate / 1000);
        else
            tq_log(nullptr, LOG_LEVEL_INFO, ", bitrate: N/A\n");
    }
    if (ic->nb_chapters)
        tq_log(nullptr, LOG_LEVEL_INFO, "  Chapters:\n");
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const TQChapter *c = ic->chapters[i];
        tq_log(nullptr, LOG_LEVEL_INFO, "    Chapter #%d:%u: start %f, end %f\n", index, i,
               c->start * tq_q2d(c->time_base), c->end * tq_q2d(c->time_base));
        dump_metadata(c->metadata, "      ");
    }
    // One zeroed flag per stream records what has been listed under a program or group, so that
    // the last loop adds just the rest. If the allocation fails the pointer stays null, and that
    // loop lists all streams.
    unsigned char *printed = ic->nb_streams ? new (std::nothrow) unsigned char[ic->nb_streams]() : nullptr;
    for (unsigned j = 0; j < ic->nb_programs; j++) {
        const TQProgram *p = ic->programs[j];
        if (!p)
            continue;
        const TQDictionaryEntry *pn = tq_dict_get(p->metadata, "name", nullptr, 0);
        tq_log(nullptr, LOG_LEVEL_INFO, "  Program %d %s\n", p->id, pn ? pn->value : "");
        dump_metadata(p->metadata, "    ");
        for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
            // An index beyond the stream array is passed over, as it would otherwise be used on
            // both ic->streams and printed.
            if (p->stream_index[k] >= ic->nb_streams)
                continue;
            dump_stream(ic, p->stream_index[k], index, is_output);
            if (printed)
                printed[p->stream_index[k]] = 1;
        }
    }
    // The flags are set here but not consulted, so a stream that belongs to a program and a group
    // appears under both.
    for (unsigned g = 0; g < ic->nb_stream_groups; g++) {
        const TQStreamGroup *grp = ic->stream_groups[g];
        const char *gname = tqformat_stream_group_name(grp->type);
        tq_log(nullptr, LOG_LEVEL_INFO, "  Stream group #%d:%u[0x%" PRIx64 "]: %s\n", index, g, (uint64_t)grp->id,
               gname ? gname : "unknown");
        dump_metadata(grp->metadata, "    ");
        for (unsigned k = 0; k < grp->nb_streams; k++) {
            dump_stream(ic, (unsigned)grp->streams[k]->index, index, is_output);
            if (printed)
                printed[grp->streams[k]->index] = 1;
        }
    }
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (!printed || !printed[i])
            dump_stream(ic, i, index, is_output);
    delete[] printed;
}

void tq_hex_dump_log(void *log_ctx, int level, const uint8_t *buf, int size)
{
    // Twenty bytes give two rows, at offsets 00000000 and 00000010; a size of zero gives none.
    for (int i = 0; i < size; i += 16) {
        // A full row needs 9 characters for the offset, 48 for the hex, 1 space and 16 for the
        // text, 74 plus the terminator, so it fits.
        char line[100];
        int o = std::snprintf(line, sizeof(line), "%08x ", i);
        // Past the end of the data three blanks stand in for a byte, which keeps the text column
        // of a short last row aligned. The index test also guards the read of buf.
        for (int j = 0; j < 16; j++)
            o += std::snprintf(line + o, sizeof(line) - o, i + j < size ? " %02x" : "   ", i + j < size ? buf[i + j] : 0);
        o += std::snprintf(line + o, sizeof(line) - o, " ");
        for (int j = 0; j < 16 && i + j < size; j++) {
            uint8_t c = buf[i + j];
            // Bytes outside printable ASCII become dots, so control characters never reach the
            // log.
            line[o++] = c < ' ' || c > '~' ? '.' : (char)c;
        }
        line[o] = '\0';
        tq_log(log_ctx, level, "%s\n", line);
    }
}

void tq_pkt_dump_log2(void *log_ctx, int level, const TQPacket *pkt, int dump_payload, const TQStream *st)
{
    if (!pkt)
        return;
    // A given stream's time base takes precedence over the packet's own. With a zero denominator
    // the factor is 0 and times print as 0.000; with 1/90000, a pts of 3003 prints as 0.033.
    TQRational tb = st ? st->time_base : pkt->time_base;
    double q = tb.den ? tq_q2d(tb) : 0;
    tq_log(log_ctx, level, "stream #%d:\n", pkt->stream_index);
    tq_log(log_ctx, level, "  keyframe=%d\n", (pkt->flags & TQ_PKT_FLAG_KEY) != 0);
    tq_log(log_ctx, level, "  duration=%0.3f\n", pkt->duration * q);
    if (pkt->dts == NO_TIMESTAMP)
        tq_log(log_ctx, level, "  dts=N/A\n");
    else
        tq_log(log_ctx, level, "  dts=%0.3f\n", pkt->dts * q);
    if (pkt->pts == NO_TIMESTAMP)
        tq_log(log_ctx, level, "  pts=N/A\n");
    else
        tq_log(log_ctx, level, "  pts=%0.3f\n", pkt->pts * q);
    tq_log(log_ctx, level, "  size=%d\n", pkt->size);
    if (dump_payload)
        tq_hex_dump_log(log_ctx, level, pkt->data, pkt->size);
}
