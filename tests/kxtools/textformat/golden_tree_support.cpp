/*
 * Builds a fixed table of section definitions and replays one fixed document through a given
 * context, so the same data can be rendered in different formats and compared. The table is filled
 * through a small constexpr builder, and its entries stand in the order of the ids, so an id is
 * also an index into it. The replay names sections by those ids, so table and replay must change
 * together. Each section that is begun must be ended in reverse order, since nesting comes from
 * call order alone.
 */
#include "golden_tree.h"

#include <initializer_list>

#include "tqutil/common.h"

namespace {

// Treats the data pointer given to tqtext_begin_section as the type name itself. A section using
// this callback must therefore be begun with a C string, as the side data entry is with "Display
// Matrix".
const char *side_data_type(const void *data) { return (const char *)data; }

// Children are copied in the order given. The list plus its terminator must fit in children_ids,
// because the loop has no bound of its own.
constexpr TQTextSectionDef section(int id, const char *name, int flags, std::initializer_list<int> children,
                                   const char *element_name = nullptr, const char *unique_name = nullptr,
                                   const char *(*get_type_name)(const void *) = nullptr)
{
    TQTextSectionDef s = {};
    s.id = id;
    s.name = name;
    s.flags = flags;
    int i = 0;
    for (int c : children)
        s.children_ids[i++] = c;
    // The list ends with -1 because 0 is a real id (G_ROOT). A section without children gets -1 in
    // its first slot.
    s.children_ids[i] = -1;
    s.element_name = element_name;
    s.unique_name = unique_name;
    s.get_type_name = get_type_name;
    return s;
}

} // namespace

// Two sections are both named "tags", so their unique names, packet_tags and format_tags, tell
// them apart.
const TQTextSectionDef golden_sections[G_NB_SECTIONS] = {
    section(G_ROOT, "root", TQ_TEXTFORMAT_SECTION_WRAPPER, {G_PACKETS_AND_FRAMES, G_STREAMS, G_FORMAT}),
    section(G_PACKETS_AND_FRAMES, "packets_and_frames",
            TQ_TEXTFORMAT_SECTION_ARRAY | TQ_TEXTFORMAT_SECTION_NUMBERED_BY_TYPE, {G_PACKET, G_FRAME}),
    section(G_PACKET, "packet", 0, {G_PACKET_TAGS, G_SIDE_DATA_LIST}),
    section(G_FRAME, "frame", 0, {}),
    section(G_PACKET_TAGS, "tags", TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS, {}, "tag", "packet_tags"),
    section(G_SIDE_DATA_LIST, "side_data_list", TQ_TEXTFORMAT_SECTION_ARRAY, {G_SIDE_DATA}, "side_data"),
    section(G_SIDE_DATA, "side_data", TQ_TEXTFORMAT_SECTION_HAS_TYPE, {}, "side_datum", nullptr, side_data_type),
    section(G_STREAMS, "streams", TQ_TEXTFORMAT_SECTION_ARRAY, {G_STREAM}),
    section(G_STREAM, "stream", 0, {G_DISPOSITION}),
    section(G_DISPOSITION, "disposition", 0, {}),
    section(G_FORMAT, "format", 0, {G_FORMAT_TAGS}),
    section(G_FORMAT_TAGS, "tags", TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS, {}, "tag", "format_tags"),
};

// The spaces after \x01 and \xff matter: a hex escape takes in all hex digits that follow, so
// "\xffend" would swallow the "e".
const char golden_hostile[] = "say \"hi\" \\ a\nb\rc\td\x01 ,|=#:$`x` \xc3\xa9 \xff end";

void emit_golden_tree(TQTextContext *ctx)
{
    const TQRational ms = {1, 1000};
    tqtext_begin_section(ctx, nullptr, G_ROOT);
    tqtext_begin_section(ctx, nullptr, G_PACKETS_AND_FRAMES);

    tqtext_begin_section(ctx, nullptr, G_PACKET);
    tqtext_put_integer(ctx, "stream_index", 0, 0);
    tqtext_put_ts(ctx, "pts", 1500, 0);
    tqtext_put_time(ctx, "pts_time", 1500, &ms, 0);
    tqtext_put_time(ctx, "duration_time", 0, &ms, 1);
    // 1536 separates the two prefix systems: with a prefix it is 1.5 Ki in binary but 1.536 K in
    // decimal.
    tqtext_put_unit_integer(ctx, "size", 1536, TQ_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
    tqtext_begin_section(ctx, nullptr, G_PACKET_TAGS);
    tqtext_put_string(ctx, "title", golden_hostile, TQ_TEXTFORMAT_PRINT_VALIDATE);
    tqtext_end_section(ctx);
    tqtext_begin_section(ctx, nullptr, G_SIDE_DATA_LIST);
    tqtext_begin_section(ctx, "Display Matrix", G_SIDE_DATA);
    tqtext_put_string(ctx, "side_data_type", "Display Matrix", 0);
    tqtext_put_integer(ctx, "rotation", -90, 0);
    tqtext_end_section(ctx);
    tqtext_end_section(ctx);
    tqtext_end_section(ctx);

    // A frame between two packets makes numbering by type visible: the packet after it is the
    // third element but only the second packet.
    tqtext_begin_section(ctx, nullptr, G_FRAME);
    tqtext_put_string(ctx, "media_type", "video", 0);
    tqtext_put_integer(ctx, "key_frame", 1, 0);
    tqtext_end_section(ctx);

    tqtext_begin_section(ctx, nullptr, G_PACKET);
    tqtext_put_integer(ctx, "stream_index", 1, 0);
    // A missing timestamp gives this packet an optional entry, where the first packet has a real
    // pts.
    tqtext_put_ts(ctx, "pts", NO_TIMESTAMP, 0);
    tqtext_end_section(ctx);

    tqtext_end_section(ctx);

    tqtext_begin_section(ctx, nullptr, G_STREAMS);
    for (int i = 0; i < 2; i++) {
        tqtext_begin_section(ctx, nullptr, G_STREAM);
        tqtext_put_integer(ctx, "index", i, 0);
        tqtext_put_string(ctx, "codec_name", i ? "pcm_s16le" : "rawvideo", 0);
        tqtext_put_rational(ctx, "time_base", 1, 1000, '/');
        tqtext_begin_section(ctx, nullptr, G_DISPOSITION);
        // The comparison gives 1 for stream 0 and 0 for stream 1, so both values appear.
        tqtext_put_integer(ctx, "default", i == 0, 0);
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
    }
    tqtext_end_section(ctx);

    tqtext_begin_section(ctx, nullptr, G_FORMAT);
    tqtext_put_string(ctx, "filename", "in <1>&.wav", 0);
    tqtext_put_integer(ctx, "nb_streams", 2, 0);
    tqtext_begin_section(ctx, nullptr, G_FORMAT_TAGS);
    // Here the hostile text is the key and the value is plain, the reverse of the packet's title
    // tag, so key escaping is exercised as well.
    tqtext_put_string(ctx, golden_hostile, "odd key", TQ_TEXTFORMAT_PRINT_VALIDATE);
    tqtext_put_integer(ctx, "bit rate", 128000, 0);
    tqtext_end_section(ctx);
    tqtext_end_section(ctx);

    tqtext_end_section(ctx);
}
