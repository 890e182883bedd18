// The prober's section tree, the selection of sections and entries (-show_*,
// -show_entries), the show decisions and the "-sections" printer.
#include <cstring>
#include <initializer_list>
#include <string>

#include "sondrix/sondrix.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"

namespace {

// Holds the static tree of output sections and records which sections and entries were asked for.
// The table is indexed by section id and rows list their children by id, so the marking, the
// queries and the tree printer walk it recursively. parse_show_entries splits an option string and
// hands each name to match_section, which marks the matching slots of section_selections through
// mark_section_selection. take_show_decisions then condenses the marks into flags, and
// is_entry_selected answers for single keys. Decisions taken before the last mark would miss it,
// so parsing has to come first.
constexpr int W = TQ_TEXTFORMAT_SECTION_WRAPPER;
constexpr int A = TQ_TEXTFORMAT_SECTION_ARRAY;
constexpr int V = TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS;
constexpr int T = TQ_TEXTFORMAT_SECTION_HAS_TYPE;
// Only packets_and_frames carries this flag, and the tree printer has no column for it.
constexpr int N = TQ_TEXTFORMAT_SECTION_NUMBERED_BY_TYPE;

// Type callback of the frame_side_data row. The data given when that section is opened must be a
// non-null TQFrameSideData, as print_frame_side_data passes.
const char *frame_side_data_type_name(const void *data)
{
    const char *name = tq_frame_side_data_name(((const TQFrameSideData *)data)->type);
    return name ? name : "unknown";
}

// Shared by the packet, stream and stream-group side data rows, so sections of these three kinds
// must be opened with a TQPacketSideData.
const char *packet_side_data_type_name(const void *data)
{
    const char *name = tq_packet_side_data_name(((const TQPacketSideData *)data)->type);
    return name ? name : "unknown";
}

// Belongs to the stream_group_component row, not to stream_group, which has no type flag. The
// component section therefore has to be opened with a TQStreamGroup.
const char *stream_group_type_name(const void *data)
{
    const char *name = tqformat_stream_group_name(((const TQStreamGroup *)data)->type);
    return name ? name : "unknown";
}

// Here the section data is the label itself, a null-terminated string. Opening one of the rows
// that use this with a record pointer would read the record's bytes as text.
const char *label_type_name(const void *data) { return (const char *)data; }

// One row of the table; children end with the -1 the text context looks for.
constexpr TQTextSectionDef row(int id, const char *name, int flags, std::initializer_list<int> children,
                               const char *element_name = nullptr, const char *unique_name = nullptr,
                               const char *(*type_name)(const void *) = nullptr)
{
    TQTextSectionDef def{id, name, flags, {}, element_name, unique_name, type_name, nullptr, nullptr, nullptr, nullptr};
    int n = 0;
    // There is no bounds check, but the table is constexpr, so a row whose children and end mark
    // do not fit the array fails to compile. The root row is the longest: 11 children need 12
    // slots.
    for (int child : children)
        def.children_ids[n++] = child;
    // The unused slots are zero-filled, and 0 is a valid id, that of the chapter row. Without this
    // end mark a walk over the children would run on into chapter.
    def.children_ids[n] = -1;
    return def;
}

} // namespace

// clang-format off
constexpr TQTextSectionDef sondrix_sections[SECTION_COUNT] = {
    row(SECTION_ID_CHAPTER, "chapter", 0, {SECTION_ID_CHAPTER_TAGS}),
    row(SECTION_ID_CHAPTER_TAGS, "tags", V, {}, "tag", "chapter_tags"),
    row(SECTION_ID_CHAPTERS, "chapters", A, {SECTION_ID_CHAPTER}),
    row(SECTION_ID_ERROR, "error", 0, {}),
    row(SECTION_ID_FORMAT, "format", 0, {SECTION_ID_FORMAT_TAGS}),
    row(SECTION_ID_FORMAT_TAGS, "tags", V, {}, "tag", "format_tags"),
    row(SECTION_ID_FRAME, "frame", 0, {SECTION_ID_FRAME_TAGS, SECTION_ID_FRAME_SIDE_DATA_LIST, SECTION_ID_FRAME_LOGS}),
    row(SECTION_ID_FRAMES, "frames", A, {SECTION_ID_FRAME, SECTION_ID_SUBTITLE}),
    row(SECTION_ID_FRAME_TAGS, "tags", V, {}, "tag", "frame_tags"),
    row(SECTION_ID_FRAME_SIDE_DATA_LIST, "side_data_list", A, {SECTION_ID_FRAME_SIDE_DATA},
        "side_data", "frame_side_data_list"),
    row(SECTION_ID_FRAME_SIDE_DATA, "side_data", V | T, {SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST,
         SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST},
        "side_datum", "frame_side_data", frame_side_data_type_name),
    row(SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST, "timecodes", A, {SECTION_ID_FRAME_SIDE_DATA_TIMECODE}),
    row(SECTION_ID_FRAME_SIDE_DATA_TIMECODE, "timecode", 0, {}),
    row(SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST, "components", A, {SECTION_ID_FRAME_SIDE_DATA_COMPONENT},
        "component", "frame_side_data_components"),
    row(SECTION_ID_FRAME_SIDE_DATA_COMPONENT, "component", V | T, {SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST},
        "component_entry", "frame_side_data_component", label_type_name),
    row(SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST, "pieces", A, {SECTION_ID_FRAME_SIDE_DATA_PIECE},
        "piece", "frame_side_data_pieces"),
    row(SECTION_ID_FRAME_SIDE_DATA_PIECE, "piece", V | T, {}, "piece_entry", "frame_side_data_piece", label_type_name),
    row(SECTION_ID_FRAME_LOG, "log", 0, {}),
    row(SECTION_ID_FRAME_LOGS, "logs", A, {SECTION_ID_FRAME_LOG}),
    row(SECTION_ID_LIBRARY_VERSION, "library_version", 0, {}),
    row(SECTION_ID_LIBRARY_VERSIONS, "library_versions", A, {SECTION_ID_LIBRARY_VERSION}),
    row(SECTION_ID_PACKET, "packet", 0, {SECTION_ID_PACKET_TAGS, SECTION_ID_PACKET_SIDE_DATA_LIST}),
    row(SECTION_ID_PACKET_TAGS, "tags", V, {}, "tag", "packet_tags"),
    row(SECTION_ID_PACKETS, "packets", A, {SECTION_ID_PACKET}),
    row(SECTION_ID_PACKETS_AND_FRAMES, "packets_and_frames", A | N, {SECTION_ID_PACKET}),
    row(SECTION_ID_PACKET_SIDE_DATA_LIST, "side_data_list", A, {SECTION_ID_PACKET_SIDE_DATA},
        "side_data", "packet_side_data_list"),
    row(SECTION_ID_PACKET_SIDE_DATA, "side_data", V | T, {},
        "side_datum", "packet_side_data", packet_side_data_type_name),
    row(SECTION_ID_PIXEL_FORMAT, "pixel_format", 0, {SECTION_ID_PIXEL_FORMAT_FLAGS,
         SECTION_ID_PIXEL_FORMAT_COMPONENTS}),
    row(SECTION_ID_PIXEL_FORMAT_FLAGS, "flags", 0, {}, nullptr, "pixel_format_flags"),
    row(SECTION_ID_PIXEL_FORMAT_COMPONENT, "component", 0, {}),
    row(SECTION_ID_PIXEL_FORMAT_COMPONENTS, "components", A, {SECTION_ID_PIXEL_FORMAT_COMPONENT},
        nullptr, "pixel_format_components"),
    row(SECTION_ID_PIXEL_FORMATS, "pixel_formats", A, {SECTION_ID_PIXEL_FORMAT}),
    row(SECTION_ID_PROGRAM_STREAM_DISPOSITION, "disposition", 0, {}, nullptr, "program_stream_disposition"),
    row(SECTION_ID_PROGRAM_STREAM_TAGS, "tags", V, {}, "tag", "program_stream_tags"),
    row(SECTION_ID_PROGRAM, "program", 0, {SECTION_ID_PROGRAM_TAGS, SECTION_ID_PROGRAM_STREAMS}),
    row(SECTION_ID_PROGRAM_STREAMS, "streams", A, {SECTION_ID_PROGRAM_STREAM}, nullptr, "program_streams"),
    row(SECTION_ID_PROGRAM_STREAM, "stream", 0, {SECTION_ID_PROGRAM_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_TAGS},
        nullptr, "program_stream"),
    row(SECTION_ID_PROGRAM_TAGS, "tags", V, {}, "tag", "program_tags"),
    row(SECTION_ID_PROGRAM_VERSION, "program_version", 0, {}),
    row(SECTION_ID_PROGRAMS, "programs", A, {SECTION_ID_PROGRAM}),
    row(SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION, "disposition", 0, {}, nullptr, "stream_group_stream_disposition"),
    row(SECTION_ID_STREAM_GROUP_STREAM_TAGS, "tags", V, {}, "tag", "stream_group_stream_tags"),
    row(SECTION_ID_STREAM_GROUP, "stream_group", 0, {SECTION_ID_STREAM_GROUP_TAGS, SECTION_ID_STREAM_GROUP_DISPOSITION,
         SECTION_ID_STREAM_GROUP_COMPONENTS, SECTION_ID_STREAM_GROUP_STREAMS}),
    row(SECTION_ID_STREAM_GROUP_COMPONENTS, "components", A, {SECTION_ID_STREAM_GROUP_COMPONENT},
        "component", "stream_group_components"),
    row(SECTION_ID_STREAM_GROUP_COMPONENT, "component", V | T, {SECTION_ID_STREAM_GROUP_SIDE_DATA_LIST,
         SECTION_ID_STREAM_GROUP_SUBCOMPONENTS},
        "component_entry", "stream_group_component", stream_group_type_name),
    row(SECTION_ID_STREAM_GROUP_SUBCOMPONENTS, "subcomponents", A, {SECTION_ID_STREAM_GROUP_SUBCOMPONENT}, "component"),
    row(SECTION_ID_STREAM_GROUP_SUBCOMPONENT, "subcomponent", V | T, {SECTION_ID_STREAM_GROUP_PIECES},
        "subcomponent_entry", nullptr, label_type_name),
    row(SECTION_ID_STREAM_GROUP_PIECES, "pieces", A, {SECTION_ID_STREAM_GROUP_PIECE}, "piece", "stream_group_pieces"),
    row(SECTION_ID_STREAM_GROUP_PIECE, "piece", V | T, {SECTION_ID_STREAM_GROUP_SUBPIECES},
        "piece_entry", "stream_group_piece", label_type_name),
    row(SECTION_ID_STREAM_GROUP_SUBPIECES, "subpieces", A, {SECTION_ID_STREAM_GROUP_SUBPIECE}, "subpiece"),
    row(SECTION_ID_STREAM_GROUP_SUBPIECE, "subpiece", V | T, {SECTION_ID_STREAM_GROUP_BLOCKS},
        "subpiece_entry", nullptr, label_type_name),
    row(SECTION_ID_STREAM_GROUP_BLOCKS, "blocks", A, {SECTION_ID_STREAM_GROUP_BLOCK}, "block"),
    row(SECTION_ID_STREAM_GROUP_BLOCK, "block", V | T, {}, "block_entry", nullptr, label_type_name),
    row(SECTION_ID_STREAM_GROUP_SIDE_DATA_LIST, "side_data_list", A, {SECTION_ID_STREAM_GROUP_SIDE_DATA},
        "side_data", "stream_group_side_data_list"),
    row(SECTION_ID_STREAM_GROUP_SIDE_DATA, "side_data", V | T, {},
        "side_datum", "stream_group_side_data", packet_side_data_type_name),
    row(SECTION_ID_STREAM_GROUP_STREAMS, "streams", A, {SECTION_ID_STREAM_GROUP_STREAM},
        nullptr, "stream_group_streams"),
    row(SECTION_ID_STREAM_GROUP_STREAM, "stream", 0, {SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,
         SECTION_ID_STREAM_GROUP_STREAM_TAGS},
        nullptr, "stream_group_stream"),
    row(SECTION_ID_STREAM_GROUP_DISPOSITION, "disposition", 0, {}, nullptr, "stream_group_disposition"),
    row(SECTION_ID_STREAM_GROUP_TAGS, "tags", V, {}, "tag", "stream_group_tags"),
    row(SECTION_ID_STREAM_GROUPS, "stream_groups", A, {SECTION_ID_STREAM_GROUP}),
    row(SECTION_ID_ROOT, "root", W, {SECTION_ID_CHAPTERS, SECTION_ID_FORMAT, SECTION_ID_FRAMES, SECTION_ID_PROGRAMS,
         SECTION_ID_STREAM_GROUPS, SECTION_ID_STREAMS, SECTION_ID_PACKETS, SECTION_ID_ERROR, SECTION_ID_PROGRAM_VERSION,
         SECTION_ID_LIBRARY_VERSIONS, SECTION_ID_PIXEL_FORMATS}),
    row(SECTION_ID_STREAM, "stream", 0, {SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS,
         SECTION_ID_STREAM_SIDE_DATA_LIST}),
    row(SECTION_ID_STREAM_DISPOSITION, "disposition", 0, {}, nullptr, "stream_disposition"),
    row(SECTION_ID_STREAMS, "streams", A, {SECTION_ID_STREAM}),
    row(SECTION_ID_STREAM_TAGS, "tags", V, {}, "tag", "stream_tags"),
    row(SECTION_ID_STREAM_SIDE_DATA_LIST, "side_data_list", A, {SECTION_ID_STREAM_SIDE_DATA},
        "side_data", "stream_side_data_list"),
    row(SECTION_ID_STREAM_SIDE_DATA, "side_data", V | T, {},
        "side_datum", "stream_side_data", packet_side_data_type_name),
    row(SECTION_ID_SUBTITLE, "subtitle", 0, {}),
};
// clang-format on

constexpr bool section_ids_match_rows()
{
    // Lookups use sondrix_sections[id] directly, so row i must hold id i. A forgotten last row is
    // caught too: its slot is zero-filled, and id 0 does not match a later index.
    for (int i = 0; i < SECTION_COUNT; i++)
        if (sondrix_sections[i].id != i)
            return false;
    return true;
}
// Checked at compile time: a new section id needs its row at the same position in the table.
static_assert(section_ids_match_rows(), "a section row is out of place");

// Runs parallel to sondrix_sections, one slot per section id. A slot owns its entries_to_show
// dictionary.
SectionSelection section_selections[SECTION_COUNT];

// Takes ownership of entries in both branches, so the caller must not free or reuse it. With
// show_all the mark spreads to all descendants; without it only this slot changes and the children
// keep their marks. After "stream:stream=index" the stream section is narrowed to index, while its
// tags are still shown in full.
void mark_section_selection(int id, int show_all, TQDictionary *entries)
{
    SectionSelection *sel = &section_selections[id];
    sel->show_all_entries = show_all;
    if (show_all) {
        // An older dictionary may stay in the slot. show_all_entries is tested before it in the
        // lookups, and a later replacement or reset frees it.
        tq_dict_free(&entries);
        // Children get null because one dictionary cannot be owned by several slots. The recursion
        // ends only because the table has no cycles, which new rows must preserve.
        for (const int *child = sondrix_sections[id].children_ids; *child != -1; child++)
            mark_section_selection(*child, 1, nullptr);
    } else {
        // The last list for a section wins: "format=size:format=duration" leaves only duration.
        // The dictionary passed in must not be the one already in the slot, which is freed here.
        tq_dict_free(&sel->entries_to_show);
        sel->entries_to_show = entries;
    }
}

// Looks downwards only. A container counts as selected when something deep inside it is marked,
// but a marked parent says nothing about an unmarked child.
bool section_has_selection(int id)
{
    const SectionSelection *sel = &section_selections[id];
    if (sel->show_all_entries || sel->entries_to_show)
        return true;
    for (const int *child = sondrix_sections[id].children_ids; *child != -1; child++)
        if (section_has_selection(*child))
            return true;
    return false;
}

void reset_section_selections(void)
{
    for (auto &sel : section_selections) {
        // Relies on the free clearing the pointer through its address. A stale pointer would still
        // count as a selection and would be freed again by the next mark.
        tq_dict_free(&sel.entries_to_show);
        sel.show_all_entries = 0;
    }
}

// Answers for the innermost open section only; marks on the enclosing sections are not consulted.
int is_entry_selected(TQTextContext *ctx, const char *key)
{
    // A negative level means that no section is open, and it would index before the start of
    // ctx->section.
    if (ctx->level < 0)
        return 0;
    const SectionSelection *sel = &section_selections[ctx->section[ctx->level]->id];
    // The dictionary is used as a set: parse_show_entries stores keys with an empty value, so only
    // the presence of the key matters.
    return sel->show_all_entries || tq_dict_get(sel->entries_to_show, key, nullptr, 0);
}

namespace {

// Marks every section named `name` (by name or unique name). 0 or EINVAL when none is.
int match_section(const std::string &name, int show_all, const TQDictionary *entries)
{
    int matches = 0;
    // Short names repeat, so the scan never stops at the first hit. "stream" marks the stream
    // sections of the root list, of programs and of stream groups, while "stream_tags" hits one
    // row through its unique name.
    for (const TQTextSectionDef &section : sondrix_sections) {
        if (name != section.name && !(section.unique_name && name == section.unique_name))
            continue;
        matches++;
        tq_log(nullptr, LOG_LEVEL_DEBUG, "'%s' matches section with unique name '%s'\n", name.c_str(),
               section.unique_name ? section.unique_name : section.name);
        // Each matching slot needs a copy of its own, because mark_section_selection keeps what it
        // is given and the caller frees the original. With show_all this stays null.
        TQDictionary *copy = nullptr;
        if (!show_all && tq_dict_copy(&copy, entries, 0) < 0)
            return TQERROR(ENOMEM);
        mark_section_selection(section.id, show_all, copy);
    }
    // A misspelt name ends the option with an error instead of silently selecting nothing.
    if (!matches) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No match for section '%s'\n", name.c_str());
        return TQERROR(EINVAL);
    }
    return 0;
}

} // namespace

// Reads sections separated by ':', each with an optional '=' and a comma-separated key list.
// "stream=index,codec_name:format" marks the sections named stream with two keys, then format with
// everything below it. An empty string marks nothing and succeeds. Sections marked before an error
// stay marked.
int parse_show_entries(const char *arg)
{
    const char *p = arg;
    while (*p) {
        size_t len = strcspn(p, "=:");
        std::string name(p, len);
        // Reached for inputs such as "=index" or "format::stream". A single trailing ':' is
        // accepted, because the loop ends right after it.
        if (name.empty()) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Missing section name for option '%s'\n", arg);
            return TQERROR(EINVAL);
        }
        p += len;
        int show_all = 1;
        TQDictionary *entries = nullptr;
        // Without '=' the whole section is shown. With it show_all is already 0 when the list
        // turns out empty, as in "format=", and entries stays null.
        if (*p == '=') {
            show_all = 0;
            p++;
            while (*p && *p != ':') {
                // Only ',' and ':' end a key, so a further '=' becomes part of it.
                size_t klen = strcspn(p, ",:");
                std::string key(p, klen);
                tq_log(nullptr, LOG_LEVEL_VERBOSE, "Adding '%s' to the entries to show in section '%s'\n",
                       key.c_str(), name.c_str());
                if (tq_dict_set(&entries, key.c_str(), "", 0) < 0) {
                    tq_dict_free(&entries);
                    return TQERROR(ENOMEM);
                }
                p += klen;
                // A ':' is left in place here; it ends this loop and is skipped at the bottom of
                // the outer one.
                if (*p == ',')
                    p++;
            }
        }
        int ret = match_section(name, show_all, entries);
        // match_section worked on copies, so the original list is released before the result is
        // looked at, on success and failure alike.
        tq_dict_free(&entries);
        if (ret < 0)
            return ret;
        if (*p == ':')
            p++;
    }
    return 0;
}

// Takes a snapshot, so marks made later do not reach the result. Because the query includes
// descendants, "stream=index" sets streams, programs and stream_groups together: all three
// subtrees contain a section named stream.
ShowDecisions take_show_decisions(void)
{
    auto has = section_has_selection;
    ShowDecisions d{};
    d.chapters = has(SECTION_ID_CHAPTERS);
    d.error = has(SECTION_ID_ERROR);
    d.format = has(SECTION_ID_FORMAT);
    // Also true when only subtitle is selected, since that section is a child of frames.
    d.frames = has(SECTION_ID_FRAMES);
    d.library_versions = has(SECTION_ID_LIBRARY_VERSIONS);
    d.packets = has(SECTION_ID_PACKETS);
    d.pixel_formats = has(SECTION_ID_PIXEL_FORMATS);
    // Asked separately because pixel_formats is also true when only plain fields of a pixel format
    // were selected, or only one of these two children.
    d.pixel_format_flags = has(SECTION_ID_PIXEL_FORMAT_FLAGS);
    d.pixel_format_components = has(SECTION_ID_PIXEL_FORMAT_COMPONENTS);
    d.program_version = has(SECTION_ID_PROGRAM_VERSION);
    d.programs = has(SECTION_ID_PROGRAMS);
    d.stream_group_disposition = has(SECTION_ID_STREAM_GROUP_DISPOSITION);
    d.stream_groups = has(SECTION_ID_STREAM_GROUPS);
    d.stream_group_components = has(SECTION_ID_STREAM_GROUP_COMPONENTS);
    d.streams = has(SECTION_ID_STREAMS);
    // One decision serves streams in all three places they can appear. Selecting just
    // program_stream_disposition is enough to set it, so the marks still have to decide which
    // section shows it.
    d.stream_disposition = has(SECTION_ID_STREAM_DISPOSITION) || has(SECTION_ID_PROGRAM_STREAM_DISPOSITION) ||
                           has(SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION);
    d.chapter_tags = has(SECTION_ID_CHAPTER_TAGS);
    d.format_tags = has(SECTION_ID_FORMAT_TAGS);
    d.frame_tags = has(SECTION_ID_FRAME_TAGS);
    d.program_tags = has(SECTION_ID_PROGRAM_TAGS);
    d.stream_group_tags = has(SECTION_ID_STREAM_GROUP_TAGS);
    // Combined over the same three places as the stream disposition.
    d.stream_tags = has(SECTION_ID_STREAM_TAGS) || has(SECTION_ID_PROGRAM_STREAM_TAGS) ||
                    has(SECTION_ID_STREAM_GROUP_STREAM_TAGS);
    d.packet_tags = has(SECTION_ID_PACKET_TAGS);
    return d;
}

namespace {

// Prints one line for the section, then its children in table order, one level deeper.
void print_section_subtree(FILE *out, int id, int level)
{
    const TQTextSectionDef *section = &sondrix_sections[id];
    // A frame_side_data row, for instance, prints "..VT" here.
    fprintf(out, "%c%c%c%c", section->flags & W ? 'W' : '.', section->flags & A ? 'A' : '.',
            section->flags & V ? 'V' : '.', section->flags & T ? 'T' : '.');
    // %*c writes at least one space even at width 0, so the root name follows the flags after 3
    // spaces, a level 1 name after 6 and a level 2 name after 10.
    fprintf(out, "%*c  %s", level * 4, ' ', section->name);
    if (section->unique_name)
        fprintf(out, "/%s", section->unique_name);
    fprintf(out, "\n");
    for (const int *child = section->children_ids; *child != -1; child++)
        print_section_subtree(out, *child, level + 1);
}

} // namespace

void print_section_tree(FILE *out)
{
    fprintf(out, "Sections:\n"
                 "W... = Section is a wrapper (contains other sections, no local entries)\n"
                 ".A.. = Section contains an array of elements of the same type\n"
                 "..V. = Section may contain a variable number of fields with variable keys\n"
                 "...T = Section contain a unique type\n"
                 "FLAGS NAME/UNIQUE_NAME\n"
                 "----\n");
    // Starting from the root leaves packets_and_frames out of the listing, as it is nobody's
    // child, though match_section still accepts its name.
    print_section_subtree(out, SECTION_ID_ROOT, 0);
}
