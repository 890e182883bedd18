// tqtest muxer: writes every stream, program, chapter, group and packet property as the
// line format of FRAMED_FORMAT.md.
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "formats.h"
#include "internal.h"
#include "tqcodec/codec_desc.h"
#include "tqformat/iamf_group.h"
#include "tqtest_common.h"
#include "tqutil/error.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// The four counters are cursors into the stream, program, chapter and group arrays of the format
// context: entries below a cursor have been dealt with. write_declarations only moves them
// forward, so a record appears once although that function runs for the header, each packet and
// the trailer. This relies on zeroed counters at the start and on arrays that grow only at their
// end. A record that changes after its line was written is not written again.
struct TqtMuxContext {
    const TQClass *tq_class;
    char *flags;     // format switches to write ("ts_discont+notimestamps")
    int eagain;      // EAGAIN interval to write
    // Also decides whether a group can be written: a stream whose index is below this value
    // already has its line.
    unsigned streams_declared;
    unsigned programs_written, chapters_written, groups_written;
};

#define OFF(x) (int)offsetof(TqtMuxContext, x)
// The option code reaches the fields by byte offset, so the option type must match the field: a
// string option needs a char pointer, an int option an int. The entry with a null name ends the
// table.
const TQOption tqtest_mux_options[] = {
    {"flags", "format switches of the file: ts_discont, notimestamps, no_pts_seek joined by '+'", OFF(flags),
     TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, TQ_OPT_FLAG_ENCODING_PARAM, nullptr},
    {"eagain", "make readers answer EAGAIN on every N-th read", OFF(eagain), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX,
     TQ_OPT_FLAG_ENCODING_PARAM, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const TQClass tqtest_muxer_class = {
    "tqtest muxer", nullptr, tqtest_mux_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr,
};

// Appends " name=value" to a line that already holds its record keyword, so "stream" becomes
// "stream index=0". Name and value both pass through tqt_escape, so callers hand over raw text.
void field(std::string *out, const char *name, std::string_view value)
{
    *out += ' ';
    tqt_escape(out, name);
    *out += '=';
    tqt_escape(out, value);
}

void field_i(std::string *out, const char *name, int64_t v) { field(out, name, std::to_string(v)); }

void field_q(std::string *out, const char *name, TQRational q)
{
    field(out, name, std::to_string(q.num) + "/" + std::to_string(q.den));
}

// The sentinel is spelled "none" so that a missing timestamp cannot be taken for a real, very
// large negative or positive number.
void field_ts(std::string *out, const char *name, int64_t v)
{
    field(out, name, v == NO_TIMESTAMP ? std::string("none") : std::to_string(v));
}

void field_hex(std::string *out, const char *name, const uint8_t *data, size_t size)
{
    std::string hex;
    tqt_hex(&hex, data, size);
    field(out, name, hex);
}

void field_tags(std::string *out, const TQDictionary *m)
{
    // The "tag:" prefix keeps metadata keys apart from the record's own fields: a tag named "id"
    // becomes "tag:id" and does not clash with the id field.
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(m, e));)
        field(out, (std::string("tag:") + e->key).c_str(), e->value);
}

void field_side_data(std::string *out, const TQPacketSideData *sd, int nb)
{
    // The numeric type is part of the field name, so an entry of type 5 is written as "sd:5="
    // followed by its bytes in hex.
    for (int i = 0; i < nb; i++)
        field_hex(out, ("sd:" + std::to_string((int)sd[i].type)).c_str(), sd[i].data, sd[i].size);
}

// Gives either names for the whole mask or one decimal number. A single set bit without a name
// discards the names collected so far, so no bit is lost from a half-named list.
std::string disposition_text(int disposition)
{
    std::string out;
    // Bit 31 is the sign bit of an int, so the loop covers bits 0 to 30.
    for (int bit = 0; bit < 31; bit++) {
        if (!(disposition & (1 << bit)))
            continue;
        const char *name = tq_disposition_to_string(1 << bit);
        if (!name)
            return std::to_string(disposition);
        if (!out.empty())
            out += '+';
        out += name;
    }
    return out;
}

// Adds the newline to the caller's string, so the line must be complete by now. The length is
// passed as an int, which bounds the size of one record.
void write_line(TQFormatContext *s, std::string *line)
{
    *line += '\n';
    tqio_write(s->pb, reinterpret_cast<const uint8_t *>(line->data()), (int)line->size());
}

// Mostly writes values that differ from their default, so an absent field stands for that default:
// zero for the NONZERO group, the unspecified or unknown constants for colour, profile and level.
void codec_fields(std::string *l, const TQCodecParameters *par)
{
    if (par->codec_tag)
        field_i(l, "codec_tag", par->codec_tag);
    // The integer in par->format means a pixel format for video and a sample format for audio, so
    // the media type picks the lookup table. Video writes its size even when it is zero; types
    // other than video and audio write it only if one side is set.
    if (par->codec_type == TQMEDIA_TYPE_VIDEO) {
        field_i(l, "width", par->width);
        field_i(l, "height", par->height);
        if (const char *n = tq_get_pix_fmt_name(par->format))
            field(l, "format", n);
    } else if (par->codec_type == TQMEDIA_TYPE_AUDIO) {
        if (const char *n = tq_get_sample_fmt_name(par->format))
            field(l, "format", n);
    } else if (par->width || par->height) {
        field_i(l, "width", par->width);
        field_i(l, "height", par->height);
    }
    // Only the numerator is tested, so 0/1 counts as unset.
    if (par->sample_aspect_ratio.num)
        field_q(l, "par_sar", par->sample_aspect_ratio);
    if (par->framerate.num)
        field_q(l, "framerate", par->framerate);
// Expands to a bare if statement that uses the local names par and l, so it works only as a
// statement of its own inside this function.
#define NONZERO(name, member)          \
    if (par->member)                   \
        field_i(l, name, par->member);
    NONZERO("field_order", field_order)
    NONZERO("color_range", color_range)
    NONZERO("chroma_location", chroma_location)
    NONZERO("video_delay", video_delay)
    NONZERO("bit_rate", bit_rate)
    NONZERO("bits_per_coded_sample", bits_per_coded_sample)
    NONZERO("bits_per_raw_sample", bits_per_raw_sample)
    NONZERO("sample_rate", sample_rate)
    NONZERO("block_align", block_align)
    NONZERO("frame_size", frame_size)
    NONZERO("initial_padding", initial_padding)
    NONZERO("trailing_padding", trailing_padding)
    NONZERO("seek_preroll", seek_preroll)
#undef NONZERO
    // Colour values whose default is "unspecified" (2).
    if (par->color_space != TQCOL_SPC_UNSPECIFIED)
        field_i(l, "color_space", par->color_space);
    if (par->color_trc != TQCOL_TRC_UNSPECIFIED)
        field_i(l, "color_trc", par->color_trc);
    if (par->color_primaries != TQCOL_PRI_UNSPECIFIED)
        field_i(l, "color_primaries", par->color_primaries);
    if (par->profile != TQ_PROFILE_UNKNOWN)
        field_i(l, "profile", par->profile);
    if (par->level != TQ_LEVEL_UNKNOWN)
        field_i(l, "level", par->level);
    char layout[256];
    // A description that fills the buffer may have been cut short, so it is left out: with 256
    // bytes, up to 254 characters are written and 255 are not.
    if (par->ch_layout.nb_channels && tq_channel_layout_describe(&par->ch_layout, layout, sizeof(layout)) >= 0 &&
        std::strlen(layout) < sizeof(layout) - 1)
        field(l, "ch_layout", layout);
    if (par->extradata_size > 0)
        field_hex(l, "extradata", par->extradata, par->extradata_size);
    field_side_data(l, par->coded_side_data, par->nb_coded_side_data);
}

void write_stream(TQFormatContext *s, const TQStream *st)
{
    const TQCodecParameters *par = st->codecpar;
    std::string l = "stream";
    field_i(&l, "index", st->index);
    if (const char *t = tq_get_media_type_string(par->codec_type))
        field(&l, "type", t);
    const TQCodecDescriptor *d = tqcodec_descriptor_get(par->codec_id);
    // A known codec is written by name, an unknown one by number under a different field name, so
    // a reader can tell them apart. TQ_CODEC_ID_NONE writes neither.
    if (d)
        field(&l, "codec", d->name);
    else if (par->codec_id != TQ_CODEC_ID_NONE)
        field_i(&l, "codec_id", par->codec_id);
    field_q(&l, "tb", st->time_base);
    // Written in hex, so id 256 becomes 0x100. The lambda is called on the spot, and 16 bytes hold
    // the eight digits of a 32-bit value plus the terminator.
    if (st->id)
        field(&l, "id", "0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof(b), "%x", (unsigned)st->id);
            return std::string(b);
        }());
    if (st->disposition)
        field(&l, "disposition", disposition_text(st->disposition));
    if (st->start_time != NO_TIMESTAMP)
        field_ts(&l, "start", st->start_time);
    if (st->duration != NO_TIMESTAMP)
        field_ts(&l, "duration", st->duration);
    if (st->nb_frames)
        field_i(&l, "nb_frames", st->nb_frames);
    if (st->avg_frame_rate.num)
        field_q(&l, "avg_rate", st->avg_frame_rate);
    if (st->r_frame_rate.num)
        field_q(&l, "r_rate", st->r_frame_rate);
    if (st->sample_aspect_ratio.num)
        field_q(&l, "sar", st->sample_aspect_ratio);
    // 64 bits is treated as the default; a narrower value such as 33 is written.
    if (st->pts_wrap_bits != 64)
        field_i(&l, "wrap_bits", st->pts_wrap_bits);
    codec_fields(&l, par);
    field_tags(&l, st->metadata);
    if ((st->disposition & TQ_DISPOSITION_ATTACHED_PIC) && st->attached_pic.size > 0)
        field_hex(&l, "attached_pic", st->attached_pic.data, st->attached_pic.size);
    write_line(s, &l);
}

void write_program(TQFormatContext *s, const TQProgram *p)
{
    std::string l = "program";
    field_i(&l, "id", p->id);
    field_i(&l, "num", p->program_num);
    field_i(&l, "pmt_pid", p->pmt_pid);
    field_i(&l, "pcr_pid", p->pcr_pid);
    // Joins the indexes with commas, for example "0,2". A program without streams has no streams
    // field at all.
    std::string idx;
    for (unsigned i = 0; i < p->nb_stream_indexes; i++) {
        if (i)
            idx += ',';
        idx += std::to_string(p->stream_index[i]);
    }
    if (!idx.empty())
        field(&l, "streams", idx);
    field_tags(&l, p->metadata);
    write_line(s, &l);
}

void write_chapter(TQFormatContext *s, const TQChapter *c)
{
    std::string l = "chapter";
    field_i(&l, "id", c->id);
    field_q(&l, "tb", c->time_base);
    // Start and end are counts in the time base written just before them, and they go out as plain
    // numbers, without the "none" spelling of field_ts.
    field_i(&l, "start", c->start);
    field_i(&l, "end", c->end);
    field_tags(&l, c->metadata);
    write_line(s, &l);
}

// Options of an option-enabled record that differ from their defaults, "key=value:...".
std::string serialise(void *obj)
{
    // The serialiser allocates buf and this function must free it after copying. A failure gives
    // an empty string, just like an object with only default values.
    char *buf = nullptr;
    std::string out;
    if (tq_opt_serialize(obj, 0, TQ_OPT_SERIALIZE_SKIP_DEFAULTS, &buf, '=', ':') >= 0 && buf)
        out = buf;
    tq_free(buf);
    return out;
}

void field_param_definition(std::string *l, const char *name, const TQIAMFParamDefinition *p)
{
    // Dumps the struct and the subblocks behind it as one run of memory: with an offset of 48 and
    // two subblocks of 24 bytes, 96 bytes are written. The hex therefore follows the in-memory
    // layout of the struct. A null definition writes no field.
    if (p)
        field_hex(l, name, reinterpret_cast<const uint8_t *>(p), p->subblocks_offset + p->nb_subblocks * p->subblock_size);
}

// Nested records are flattened into repeated fields, so their order carries the structure. An
// empty "layer", "element" or "layout" value is still written, which keeps the number of entries
// readable.
void group_params(std::string *l, const TQStreamGroup *g)
{
    switch (g->type) {
    case TQ_STREAM_GROUP_PARAMS_TILE_GRID: {
        const TQStreamGroupTileGrid *tg = g->params.tile_grid;
        // Each tile becomes idx:horizontal:vertical, and tiles are joined by commas:
        // "0:0:0,1:512:0".
        std::string tiles;
        for (unsigned i = 0; i < tg->nb_tiles; i++) {
            if (i)
                tiles += ',';
            tiles += std::to_string(tg->offsets[i].idx);
            tiles += ':';
            tiles += std::to_string(tg->offsets[i].horizontal);
            tiles += ':';
            tiles += std::to_string(tg->offsets[i].vertical);
        }
        field(l, "tiles", tiles);
        field_i(l, "coded_width", tg->coded_width);
        field_i(l, "coded_height", tg->coded_height);
        field_i(l, "width", tg->width);
        field_i(l, "height", tg->height);
        field_i(l, "hoff", tg->horizontal_offset);
        field_i(l, "voff", tg->vertical_offset);
        field_hex(l, "background", tg->background, 4);
        field_side_data(l, tg->coded_side_data, tg->nb_coded_side_data);
        break;
    }
    case TQ_STREAM_GROUP_PARAMS_LCEVC:
        field_i(l, "lcevc_index", g->params.lcevc->lcevc_index);
        field_i(l, "width", g->params.lcevc->width);
        field_i(l, "height", g->params.lcevc->height);
        break;
    case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: {
        TQIAMFAudioElement *e = g->params.iamf_audio_element;
        field(l, "params", serialise(e));
        for (unsigned i = 0; i < e->nb_layers; i++)
            field(l, "layer", serialise(e->layers[i]));
        field_param_definition(l, "demixing", e->demixing_info);
        field_param_definition(l, "recon_gain", e->recon_gain_info);
        break;
    }
    case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION: {
        TQIAMFMixPresentation *m = g->params.iamf_mix_presentation;
        field(l, "params", serialise(m));
        // Each "submix" field opens a new submix; the elements and layouts after it belong to it
        // until the next one. In the same way "element_mix" belongs to the element just before it.
        for (unsigned i = 0; i < m->nb_submixes; i++) {
            TQIAMFSubmix *sm = m->submixes[i];
            field(l, "submix", serialise(sm));
            field_param_definition(l, "submix_mix", sm->output_mix_config);
            for (unsigned j = 0; j < sm->nb_elements; j++) {
                field(l, "element", serialise(sm->elements[j]));
                field_param_definition(l, "element_mix", sm->elements[j]->element_mix_config);
            }
            for (unsigned j = 0; j < sm->nb_layouts; j++)
                field(l, "layout", serialise(sm->layouts[j]));
        }
        break;
    }
    // A tref group has a name in group_type_name but no case here, so its line holds only the
    // common fields.
    default:
        break;
    }
}

const char *group_type_name(TQStreamGroupParamsType t)
{
    switch (t) {
    case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT: return "iamf_audio_element";
    case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION: return "iamf_mix_presentation";
    case TQ_STREAM_GROUP_PARAMS_TILE_GRID: return "tile_grid";
    case TQ_STREAM_GROUP_PARAMS_LCEVC: return "lcevc";
    case TQ_STREAM_GROUP_PARAMS_TREF: return "tref";
    default: return nullptr;
    }
}

void write_group(TQFormatContext *s, const TQStreamGroup *g)
{
    const char *type = group_type_name(g->type);
    // A type without a name yields no line. The caller still advances its cursor, so such a group
    // does not hold back those after it.
    if (!type)
        return;
    std::string l = "group";
    field(&l, "type", type);
    field_i(&l, "id", g->id);
    std::string idx;
    for (unsigned i = 0; i < g->nb_streams; i++) {
        if (i)
            idx += ',';
        // Writes the stream's own index in the file, not its position within the group.
        idx += std::to_string(g->streams[i]->index);
    }
    if (!idx.empty())
        field(&l, "streams", idx);
    if (g->disposition)
        field(&l, "disposition", disposition_text(g->disposition));
    field_tags(&l, g->metadata);
    group_params(&l, g);
    write_line(s, &l);
}

// Writes what appeared since the last call: streams first, then the records that name them.
void write_declarations(TQFormatContext *s, unsigned upto_stream)
{
    TqtMuxContext *c = static_cast<TqtMuxContext *>(s->priv_data);
    // upto_stream is exclusive and capped by nb_streams. If the header declared two streams and
    // two more appeared since, a packet for stream 3 writes the lines of streams 2 and 3.
    while (c->streams_declared < upto_stream && c->streams_declared < s->nb_streams)
        write_stream(s, s->streams[c->streams_declared++]);
    // A null program entry writes nothing but is still counted, otherwise the cursor would stay on
    // it.
    for (; c->programs_written < s->nb_programs; c->programs_written++)
        if (s->programs[c->programs_written])
            write_program(s, s->programs[c->programs_written]);
    for (; c->chapters_written < s->nb_chapters; c->chapters_written++)
        write_chapter(s, s->chapters[c->chapters_written]);
    // A group can only be written once all of its streams were declared.
    while (c->groups_written < s->nb_stream_groups) {
        const TQStreamGroup *g = s->stream_groups[c->groups_written];
        bool ready = true;
        for (unsigned i = 0; i < g->nb_streams; i++)
            ready &= (unsigned)g->streams[i]->index < c->streams_declared;
        // Stopping at the first group that is not ready keeps the groups in their original order.
        // With two streams declared, a group naming stream 2 waits, and so do all groups after it,
        // until a later call declares that stream. A group without streams is ready at once.
        if (!ready)
            break;
        write_group(s, g);
        c->groups_written++;
    }
}

int tqtest_init(TQFormatContext *s)
{
    TqtMuxContext *c = static_cast<TqtMuxContext *>(s->priv_data);
    int flags;
    // Parses only to reject bad text early; the parsed value is dropped and tqtest_write_header
    // parses the string again.
    if (c->flags && !tqt_parse_flags(c->flags, &flags)) {
        tq_log(s, LOG_LEVEL_ERROR, "Unknown tqtest flags '%s'\n", c->flags);
        return TQERROR(EINVAL);
    }
    return 0;
}

int tqtest_write_header(TQFormatContext *s)
{
    TqtMuxContext *c = static_cast<TqtMuxContext *>(s->priv_data);
    tqio_printf(s->pb, "%s %d\n", TQTEST_MAGIC, TQTEST_VERSION);
    std::string l = "format";
    int flags = 0;
    if (c->flags)
        tqt_parse_flags(c->flags, &flags);
    if (flags)
        field(&l, "flags", tqt_flags_text(flags));
    if (c->eagain)
        field_i(&l, "eagain", c->eagain);
    if (s->duration != NO_TIMESTAMP && s->duration > 0)
        field_i(&l, "duration", s->duration);
    field_tags(&l, s->metadata);
    // If no field was added, the line is still the bare keyword and is left out.
    if (l != "format")
        write_line(s, &l);
    write_declarations(s, s->nb_streams);
    return 0;
}

// The picture of an attached-picture stream is stored in its stream line; the packet a
// demuxer made of it would otherwise be stored twice.
bool is_stored_attached_pic(const TQStream *st, const TQPacket *pkt)
{
    // The sizes are compared before the bytes, so memcmp never reads past the shorter buffer. Any
    // packet of the stream with the same bytes matches, not just the first.
    return (st->disposition & TQ_DISPOSITION_ATTACHED_PIC) && st->attached_pic.size > 0 &&
           st->attached_pic.size == pkt->size && !std::memcmp(st->attached_pic.data, pkt->data, pkt->size);
}

int tqtest_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    // Must come before the packet line, so that the stream is declared before a packet refers to
    // it. The +1 turns the index into an exclusive limit.
    write_declarations(s, (unsigned)pkt->stream_index + 1);
    if (is_stored_attached_pic(s->streams[pkt->stream_index], pkt))
        return 0;
    std::string l = "packet";
    field_i(&l, "stream", pkt->stream_index);
    field_ts(&l, "pts", pkt->pts);
    field_ts(&l, "dts", pkt->dts);
    field_i(&l, "duration", pkt->duration);
    std::string flags;
    if (pkt->flags & TQ_PKT_FLAG_KEY)
        flags += 'K';
    if (pkt->flags & TQ_PKT_FLAG_DISCARD)
        flags += 'D';
    if (pkt->flags & TQ_PKT_FLAG_CORRUPT)
        flags += 'C';
    // The underscore stands for "no flags" and keeps the value from being empty; a corrupt key
    // packet gives "KC".
    field(&l, "flags", flags.empty() ? "_" : flags);
    field_hex(&l, "data", pkt->data, pkt->size);
    for (int i = 0; i < pkt->side_data_elems; i++) {
        const TQPacketSideData *sd = &pkt->side_data[i];
        TQDictionary *tags = nullptr;
        // String metadata is unpacked into readable tag fields. If unpacking fails, control falls
        // through to the hex form below, so the bytes still reach the file.
        if (sd->type == TQ_PKT_DATA_STRINGS_METADATA && tq_packet_unpack_dictionary(sd->data, sd->size, &tags) >= 0) {
            field_tags(&l, tags);
            tq_dict_free(&tags);
            continue;
        }
        tq_dict_free(&tags);
        field_hex(&l, ("sd:" + std::to_string((int)sd->type)).c_str(), sd->data, sd->size);
    }
    write_line(s, &l);
    return 0;
}

int tqtest_write_trailer(TQFormatContext *s)
{
    // Picks up what was added after the last packet, including streams that never had one and the
    // groups that were waiting for them.
    write_declarations(s, s->nb_streams);
    return 0;
}

// Every codec is accepted, since write_stream can fall back to a numeric codec_id.
int accept_any(TQCodecID, int) { return 1; }

} // namespace

// A const object at namespace scope has internal linkage in C++, so extern is needed for other
// source files to link to it. The initialisers are positional and must follow the member order of
// TQOutputFormat. The sizeof entry must name the struct that the callbacks cast priv_data to.
extern const TQOutputFormat tq_tqtest_muxer = {
    "tqtest", "project framed test format", nullptr, "tqt", TQ_CODEC_ID_TQTESTAUDIO, TQ_CODEC_ID_TQTESTVIDEO,
    TQ_CODEC_ID_TQTESTSUB, TQ_CODEC_ID_TQTESTDATA,
    TQFMT_TS_NONSTRICT | TQFMT_TS_NEGATIVE | TQFMT_VARIABLE_FPS | TQFMT_NODIMENSIONS | TQFMT_NOSTREAMS, nullptr,
    &tqtest_muxer_class, sizeof(TqtMuxContext), accept_any, tqtest_init, tqtest_write_header, tqtest_write_packet,
    tqtest_write_trailer, nullptr,
};
