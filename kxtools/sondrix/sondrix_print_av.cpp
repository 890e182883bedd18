// The printers called while reading: one packet, frame or subtitle section each, and the
// pixel-format name rule they share with the stream printer.
#include <cstring>
#include <string>

#include "sondrix/sondrix.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/buffer.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Writes a section of output for each packet, frame or subtitle it is given, guided by the global
// settings and show decisions. The packet and frame printers put the general fields first, then
// call helpers for timing, media-specific fields, tags, logs and side data. Sections nest, so each
// one opened must be closed before its parent ends. Many values that are unknown become optional
// entries instead of vanishing. Frame logs come from the shared captured_log, which is emptied
// under its mutex. The name, layout and pixel-format rules are also offered to other printers.
void put_media_type(TQTextContext *tfc, const char *key, int type)
{
    put_name_or_optional(tfc, key, tq_get_media_type_string(type), false, "unknown");
}

// Puts the number as a string entry, not as an integer entry, so a format that tells the two apart
// shows it as text. The longest 64-bit value takes 20 characters plus the terminator, well within
// the buffer.
void put_lld(TQTextContext *tfc, const char *key, long long value)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%lld", value);
    tqtext_put_string(tfc, key, buf, 0);
}

void put_bytes(TQTextContext *tfc, const char *key, int64_t value)
{
    tqtext_put_unit_integer(tfc, key, value, TQ_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
}

void print_packet_side_data(TQTextContext *tfc, const TQPacket *pkt, const TQStream *st)
{
    // Governs only the unpacked tag section. The side data list further down still includes the
    // raw metadata element, because its loop skips nothing.
    if (show.packet_tags) {
        size_t size;
        const uint8_t *tags = tq_packet_get_side_data(pkt, TQ_PKT_DATA_STRINGS_METADATA, &size);
        TQDictionary *dict = nullptr;
        if (tags && tq_packet_unpack_dictionary(tags, size, &dict) >= 0 && dict)
            print_tags(tfc, dict, SECTION_ID_PACKET_TAGS);
        // Reached on all paths: with null when there were no tags, and with whatever was unpacked
        // otherwise.
        tq_dict_free(&dict);
    }
    // The caller comes here only when the packet has side data, so the list is not opened empty.
    tqtext_begin_section(tfc, nullptr, SECTION_ID_PACKET_SIDE_DATA_LIST);
    for (int i = 0; i < pkt->side_data_elems; i++) {
        print_side_data(tfc, st->codecpar->width, st->codecpar->height, &pkt->side_data[i],
                        SECTION_ID_PACKET_SIDE_DATA);
        // Closes the section that print_side_data opened for this element and left open.
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

void print_frame_timing(TQTextContext *tfc, const TQFrame *frame, const TQStream *st)
{
    // Each timestamp is put twice, raw and as a time worked out from the stream's time base. With
    // a base of 1/90000, a pts of 180000 stands for 2 seconds.
    tqtext_put_ts(tfc, "pts", frame->pts, 0);
    tqtext_put_time(tfc, "pts_time", frame->pts, &st->time_base, 0);
    tqtext_put_ts(tfc, "pkt_dts", frame->pkt_dts, 0);
    tqtext_put_time(tfc, "pkt_dts_time", frame->pkt_dts, &st->time_base, 0);
    tqtext_put_ts(tfc, "best_effort_timestamp", frame->best_effort_timestamp, 0);
    tqtext_put_time(tfc, "best_effort_timestamp_time", frame->best_effort_timestamp, &st->time_base, 0);
    // The final 1 marks the value as a duration; the timestamps pass 0.
    tqtext_put_ts(tfc, "duration", frame->duration, 1);
    tqtext_put_time(tfc, "duration_time", frame->duration, &st->time_base, 1);

    // The decoder carries the packet's record over to the frame in opaque_ref. It may be absent,
    // and the size is checked before the cast so that a shorter buffer is not read as a full
    // record.
    const FramePacketInfo *info = nullptr;
    if (frame->opaque_ref && frame->opaque_ref->size >= sizeof(FramePacketInfo))
        info = (const FramePacketInfo *)frame->opaque_ref->data;
    // -1 means the position is unknown. That and a missing record give the same optional "N/A",
    // and the size is treated likewise.
    if (info && info->pkt_pos != -1)
        put_lld(tfc, "pkt_pos", info->pkt_pos);
    else
        put_optional_na(tfc, "pkt_pos");
    if (info && info->pkt_size != -1)
        put_bytes(tfc, "pkt_size", info->pkt_size);
    else
        put_optional_na(tfc, "pkt_size");
}

void print_audio_frame(TQTextContext *tfc, const TQFrame *frame)
{
    put_name_or_optional(tfc, "sample_fmt", tq_get_sample_fmt_name(frame->format), false, "unknown");
    tqtext_put_integer(tfc, "nb_samples", frame->nb_samples, 0);
    tqtext_put_integer(tfc, "channels", frame->ch_layout.nb_channels, 0);
    put_channel_layout(tfc, "channel_layout", &frame->ch_layout);
}

void print_video_frame(TQTextContext *tfc, const TQFrame *frame, TQStream *st, TQFormatContext *fmt_ctx)
{
    tqtext_put_integer(tfc, "width", frame->width, 0);
    tqtext_put_integer(tfc, "height", frame->height, 0);
    tqtext_put_integer(tfc, "crop_top", (int64_t)frame->crop_top, 0);
    tqtext_put_integer(tfc, "crop_bottom", (int64_t)frame->crop_bottom, 0);
    tqtext_put_integer(tfc, "crop_left", (int64_t)frame->crop_left, 0);
    tqtext_put_integer(tfc, "crop_right", (int64_t)frame->crop_right, 0);
    print_pixel_format_name(tfc, "pix_fmt", frame->format);
    // Asks for a guess that takes container, stream and frame into account, instead of reading the
    // frame's own field. A zero numerator means the ratio is unknown, so 0:1 is put as "N/A".
    TQRational sar = tq_guess_sample_aspect_ratio(fmt_ctx, st, frame);
    if (sar.num)
        tqtext_put_rational(tfc, "sample_aspect_ratio", sar.num, sar.den, ':');
    else
        put_optional_na(tfc, "sample_aspect_ratio");
    // The picture type is a single character, so it is given a terminator to make it a string.
    char pict_type[2] = {tq_get_picture_type_char(frame->pict_type), 0};
    tqtext_put_string(tfc, "pict_type", pict_type, 0);
    // The double negation turns a flag bit of whatever weight into 0 or 1.
    tqtext_put_integer(tfc, "interlaced_frame", !!(frame->flags & TQ_FRAME_FLAG_INTERLACED), 0);
    tqtext_put_integer(tfc, "top_field_first", !!(frame->flags & TQ_FRAME_FLAG_TOP_FIELD_FIRST), 0);
    tqtext_put_integer(tfc, "lossless", !!(frame->flags & TQ_FRAME_FLAG_LOSSLESS), 0);
    tqtext_put_integer(tfc, "repeat_pict", frame->repeat_pict, 0);
    // The unspecified value is tested separately because the library may have a name for it, and
    // that name must not pass for real information.
    put_name_or_optional(tfc, "color_range", tq_color_range_name(frame->color_range),
                frame->color_range == TQCOL_RANGE_UNSPECIFIED, "unknown");
    put_name_or_optional(tfc, "color_space", tq_color_space_name(frame->colorspace),
                frame->colorspace == TQCOL_SPC_UNSPECIFIED, "unknown");
    put_name_or_optional(tfc, "color_primaries", tq_color_primaries_name(frame->color_primaries),
                frame->color_primaries == TQCOL_PRI_UNSPECIFIED, "unknown");
    put_name_or_optional(tfc, "color_transfer", tq_color_transfer_name(frame->color_trc),
                frame->color_trc == TQCOL_TRC_UNSPECIFIED, "unknown");
    // Chroma location and alpha mode fall back to "unspecified", where the colour fields above use
    // "unknown".
    put_name_or_optional(tfc, "chroma_location", tq_chroma_location_name(frame->chroma_location),
                frame->chroma_location == TQCHROMA_LOC_UNSPECIFIED, "unspecified");
    put_name_or_optional(tfc, "alpha_mode", tq_alpha_mode_name(frame->alpha_mode),
                frame->alpha_mode == TQALPHA_MODE_UNSPECIFIED, "unspecified");
}

// The entries captured while this frame was decoded. They are taken out under the lock
// and printed after it, because printing may log and logging takes the same lock.
void print_frame_logs(TQTextContext *tfc)
{
    // Starts empty, so the swap both fetches the entries and leaves captured_log empty for the
    // next frame, and the lock is held only for an exchange of pointers.
    std::vector<CapturedLogEntry> entries;
    {
        std::lock_guard<std::mutex> guard(captured_log_mutex);
        entries.swap(captured_log);
    }
    if (entries.empty())
        return;
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_LOGS);
    for (const CapturedLogEntry &e : entries) {
        // Higher numbers are left out: with show_log at 32, an entry of level 32 is printed and
        // one of level 40 is not. Skipped entries have already left the shared list and will not
        // appear under a later frame.
        if (e.level > sondrix.show_log)
            continue;
        tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_LOG);
        // A message logged without a context has no name to print.
        if (e.has_context)
            tqtext_put_string(tfc, "context", e.context.c_str(), TQ_TEXTFORMAT_PRINT_VALIDATE);
        else
            put_optional_na(tfc, "context");
        tqtext_put_integer(tfc, "level", e.level, 0);
        tqtext_put_integer(tfc, "category", e.category, 0);
        if (e.has_parent) {
            tqtext_put_string(tfc, "parent_context", e.parent_context.c_str(), TQ_TEXTFORMAT_PRINT_VALIDATE);
            tqtext_put_integer(tfc, "parent_category", e.parent_category, 0);
        } else {
            // Both parent keys are put in either case, so every log record offers the same set of
            // keys.
            put_optional_na(tfc, "parent_context");
            put_optional_na(tfc, "parent_category");
        }
        tqtext_put_string(tfc, "message", e.message.c_str(), TQ_TEXTFORMAT_PRINT_VALIDATE);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

} // namespace

void put_name_or_optional(TQTextContext *tfc, const char *key, const char *name, bool unspecified,
                          const char *fallback)
{
    // A missing name and an unspecified value end the same way, as an optional entry holding the
    // fallback. Only a known name is put as a regular entry, so the optional-fields setting can
    // affect the fallback alone.
    if (!name || unspecified)
        tqtext_put_string(tfc, key, fallback, TQ_TEXTFORMAT_PRINT_OPTIONAL);
    else
        tqtext_put_string(tfc, key, name, 0);
}

void put_channel_layout(TQTextContext *tfc, const char *key, const TQChannelLayout *layout)
{
    // Such a layout knows its number of channels but not their positions, so there is nothing to
    // describe.
    if (layout->order == TQ_CHANNEL_ORDER_UNSPEC) {
        tqtext_put_string(tfc, key, "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
        return;
    }
    char text[128];
    tq_channel_layout_describe(layout, text, sizeof(text));
    tqtext_put_string(tfc, key, text, 0);
}

void print_pixel_format_name(TQTextContext *tfc, const char *key, int pix_fmt)
{
    const char *name = tq_get_pix_fmt_name(pix_fmt);
    // Covers a number that is no known format, such as the negative "none" value.
    if (!name) {
        tqtext_put_string(tfc, key, "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
        return;
    }
    // A twin is looked up only for bitexact output, where the text must not depend on the byte
    // order of the machine. Formats without a twin keep their full name.
    int twin = sondrix.bitexact ? tq_pix_fmt_swap_endianness(pix_fmt) : TQ_PIX_FMT_NONE;
    const char *twin_name = twin != TQ_PIX_FMT_NONE ? tq_get_pix_fmt_name(twin) : nullptr;
    if (!twin_name) {
        tqtext_put_string(tfc, key, name, 0);
        return;
    }
    // Without the byte order: the part both names share.
    size_t n = 0;
    // For yuv420p10le and yuv420p10be the loop stops at n = 9, where 'l' meets 'b', and
    // "yuv420p10" is printed. The limit of 127 caps the length of the result.
    while (n < 127 && name[n] && name[n] == twin_name[n])
        n++;
    std::string common(name, n);
    tqtext_put_string(tfc, key, common.c_str(), 0);
}

void print_packet(TQTextContext *tfc, const TQPacket *pkt, const TQFormatContext *fmt_ctx)
{
    // The index is used as it stands, so the packet must belong to a stream that fmt_ctx already
    // holds.
    const TQStream *st = fmt_ctx->streams[pkt->stream_index];
    tqtext_begin_section(tfc, nullptr, SECTION_ID_PACKET);
    put_media_type(tfc, "codec_type", st->codecpar->codec_type);
    tqtext_put_integer(tfc, "stream_index", pkt->stream_index, 0);
    tqtext_put_ts(tfc, "pts", pkt->pts, 0);
    tqtext_put_time(tfc, "pts_time", pkt->pts, &st->time_base, 0);
    tqtext_put_ts(tfc, "dts", pkt->dts, 0);
    tqtext_put_time(tfc, "dts_time", pkt->dts, &st->time_base, 0);
    tqtext_put_ts(tfc, "duration", pkt->duration, 1);
    tqtext_put_time(tfc, "duration_time", pkt->duration, &st->time_base, 1);
    put_bytes(tfc, "size", pkt->size);
    // -1 means that the byte position in the input is unknown.
    if (pkt->pos != -1)
        put_lld(tfc, "pos", pkt->pos);
    else
        put_optional_na(tfc, "pos");
    // Each flag has a fixed place, with '_' when it is clear: a corrupt key packet gives "K_C".
    char flags[4] = {pkt->flags & TQ_PKT_FLAG_KEY ? 'K' : '_', pkt->flags & TQ_PKT_FLAG_DISCARD ? 'D' : '_',
                     pkt->flags & TQ_PKT_FLAG_CORRUPT ? 'C' : '_', 0};
    tqtext_put_string(tfc, "flags", flags, 0);
    if (sondrix.show_data)
        tqtext_put_data(tfc, "data", pkt->data, pkt->size);
    // Called for every packet, with no setting tested here, unlike the data dump above.
    tqtext_put_data_hash(tfc, "data_hash", pkt->data, pkt->size);
    if (pkt->side_data_elems)
        print_packet_side_data(tfc, pkt, st);
    tqtext_end_section(tfc);
    // Pushes the finished section out of the stdio buffer, so that whoever reads a pipe gets it
    // while the input is still being read.
    fflush(stdout);
}

void print_frame(TQTextContext *tfc, const TQFrame *frame, TQStream *st, TQFormatContext *fmt_ctx)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME);
    put_media_type(tfc, "media_type", st->codecpar->codec_type);
    tqtext_put_integer(tfc, "stream_index", st->index, 0);
    tqtext_put_integer(tfc, "key_frame", !!(frame->flags & TQ_FRAME_FLAG_KEY), 0);
    print_frame_timing(tfc, frame, st);
    // The stream's type, not the frame, selects the extra fields. Any other type gets just the
    // general ones.
    if (st->codecpar->codec_type == TQMEDIA_TYPE_AUDIO)
        print_audio_frame(tfc, frame);
    else if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO)
        print_video_frame(tfc, frame, st, fmt_ctx);
    if (show.frame_tags && frame->metadata)
        print_tags(tfc, frame->metadata, SECTION_ID_FRAME_TAGS);
    // Entries are collected only when logs were asked for. Whatever was captured since the
    // previous frame section, including messages from reading packets, lands in this one.
    if (sondrix.show_log)
        print_frame_logs(tfc);
    if (frame->nb_side_data)
        print_frame_side_data(tfc, frame, st);
    tqtext_end_section(tfc);
    fflush(stdout);
}

// The stream argument is unused: a subtitle's pts is in microseconds, not in the stream's time
// base, so 2500000 stands for 2.5 seconds.
void print_subtitle(TQTextContext *tfc, const TQSubtitle *sub, const TQStream *)
{
    const TQRational us = TQ_TIME_BASE_Q;
    tqtext_begin_section(tfc, nullptr, SECTION_ID_SUBTITLE);
    tqtext_put_string(tfc, "media_type", "subtitle", 0);
    tqtext_put_ts(tfc, "pts", sub->pts, 0);
    tqtext_put_time(tfc, "pts_time", sub->pts, &us, 0);
    tqtext_put_integer(tfc, "format", sub->format, 0);
    tqtext_put_integer(tfc, "start_display_time", sub->start_display_time, 0);
    tqtext_put_integer(tfc, "end_display_time", sub->end_display_time, 0);
    tqtext_put_integer(tfc, "num_rects", sub->num_rects, 0);
    tqtext_end_section(tfc);
    fflush(stdout);
}
