// tqtest demuxer: the project's line-based framed format (see FRAMED_FORMAT.md).
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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

struct TqtDemuxContext {
    const TQClass *tq_class;
    int eagain;           // option: every N-th read answers EAGAIN (0: as the file says)
    int version;          // exported: the file's format version
    int file_eagain;
    int reads;
    int file_flags;
    int line_no;
    int64_t data_start;   // offset of the first line after the header
    int64_t decl_end;     // declarations at offsets below this were already applied
    bool has_pending;     // a packet line read by read_header, not yet returned
    int64_t pending_pos;
    std::string *pending;
};

#define OFF(x) (int)offsetof(TqtDemuxContext, x)
const TQOption tqtest_options[] = {
    {"eagain", "answer EAGAIN on every N-th read (a simulated live source; 0: as the file says)", OFF(eagain),
     TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, TQ_OPT_FLAG_DECODING_PARAM, nullptr},
    {"version", "format version of the file", OFF(version), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX,
     TQ_OPT_FLAG_DECODING_PARAM | TQ_OPT_FLAG_EXPORT | TQ_OPT_FLAG_READONLY, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const TQClass tqtest_demuxer_class = {
    "tqtest demuxer", nullptr, tqtest_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr,
};

// ---- reading lines ----

// Reads one line (without its ending) into out. 0, ERRTAG_EOF, or ERRTAG_INVALID_DATA.
// *unterminated (when given) tells a last line that the end of the file cut off.
int read_line(TQIOContext *pb, std::string *out, bool *unterminated = nullptr)
{
    out->clear();
    if (unterminated)
        *unterminated = false;
    for (;;) {
        int c = tqio_r8(pb);
        if (tqio_feof(pb)) {
            if (pb->error < 0)
                return pb->error;
            if (unterminated)
                *unterminated = !out->empty();
            return out->empty() ? ERRTAG_EOF : 0;
        }
        if (c == '\n')
            break;
        if (out->size() >= TQTEST_LINE_MAX)
            return ERRTAG_INVALID_DATA;
        out->push_back((char)c);
    }
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    return 0;
}

bool skippable(const std::string &line) { return line.empty() || line[0] == '#'; }

// ---- values ----

bool parse_i64(const std::string &v, int64_t *out)
{
    if (v.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long long x = std::strtoll(v.c_str(), &end, 0);
    if (*end || errno)
        return false;
    *out = x;
    return true;
}

bool parse_int(const std::string &v, int *out, int64_t lo = INT_MIN, int64_t hi = INT_MAX)
{
    int64_t x = 0;
    if (!parse_i64(v, &x) || x < lo || x > hi)
        return false;
    *out = (int)x;
    return true;
}

bool parse_ts(const std::string &v, int64_t *out)
{
    if (v == "none") {
        *out = NO_TIMESTAMP;
        return true;
    }
    return parse_i64(v, out) && *out != NO_TIMESTAMP;
}

bool parse_q(const std::string &v, TQRational *q)
{
    size_t slash = v.find('/');
    int num, den = 1;
    if (!parse_int(v.substr(0, slash), &num))
        return false;
    if (slash != std::string::npos && !parse_int(v.substr(slash + 1), &den))
        return false;
    *q = TQRational{num, den};
    return true;
}

bool parse_index_list(const std::string &v, std::vector<unsigned> *out)
{
    out->clear();
    size_t i = 0;
    while (i < v.size()) {
        size_t comma = v.find(',', i);
        int idx;
        if (!parse_int(v.substr(i, comma == std::string::npos ? std::string::npos : comma - i), &idx, 0, INT_MAX))
            return false;
        out->push_back((unsigned)idx);
        if (comma == std::string::npos)
            break;
        i = comma + 1;
    }
    return true;
}

// Copies hex into a new tq_malloc'ed buffer with codec padding. Null on failure.
uint8_t *hex_to_buffer(const std::string &hex, int *size)
{
    std::vector<uint8_t> bytes;
    if (!tqt_unhex(hex, &bytes) || bytes.size() > INT_MAX / 2)
        return nullptr;
    uint8_t *buf = static_cast<uint8_t *>(tq_mallocz(bytes.size() + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (buf && !bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    *size = (int)bytes.size();
    return buf;
}

bool add_coded_side_data(TQPacketSideData **sd, int *nb, const std::string &kind, const std::string &hex)
{
    int type, size;
    if (!parse_int(kind, &type, 0, TQ_PKT_DATA_NB - 1))
        return false;
    uint8_t *data = hex_to_buffer(hex, &size);
    if (!data)
        return false;
    if (!tq_packet_side_data_add(sd, nb, (TQPacketSideDataType)type, data, size, 0)) {
        tq_free(data);
        return false;
    }
    return true;
}

int fail_line(TQFormatContext *s, const char *what, const std::string &detail)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    tq_log(s, LOG_LEVEL_ERROR, "tqtest line %d: %s '%s'\n", c->line_no, what, detail.c_str());
    return ERRTAG_INVALID_DATA;
}

TQMediaType media_type_from_name(const std::string &v)
{
    for (int t = 0; t < TQMEDIA_TYPE_NB; t++)
        if (v == tq_get_media_type_string(t))
            return (TQMediaType)t;
    return TQMEDIA_TYPE_UNKNOWN;
}

// ---- stream lines ----

bool apply_codec_field(TQCodecParameters *par, const TqtField &f, bool *handled)
{
    *handled = true;
    const std::string &n = f.name, &v = f.value;
    int64_t x = 0;
    if (n == "width")
        return parse_int(v, &par->width, 0, INT_MAX);
    if (n == "height")
        return parse_int(v, &par->height, 0, INT_MAX);
    if (n == "format") {
        par->format = par->codec_type == TQMEDIA_TYPE_AUDIO ? tq_get_sample_fmt(v.c_str()) : tq_get_pix_fmt(v.c_str());
        return par->format >= 0;
    }
    if (n == "par_sar")
        return parse_q(v, &par->sample_aspect_ratio);
    if (n == "framerate")
        return parse_q(v, &par->framerate);
    if (n == "field_order") {
        int fo = 0;
        bool ok = parse_int(v, &fo, 0, 5);
        par->field_order = (TQFieldOrder)fo;
        return ok;
    }
#define ENUM_FIELD(name, member, type)            \
    if (n == name) {                              \
        int e = 0;                                \
        bool ok = parse_int(v, &e, 0, 255);       \
        par->member = (type)e;                    \
        return ok;                                \
    }
    ENUM_FIELD("color_range", color_range, TQColorRange)
    ENUM_FIELD("color_space", color_space, TQColorSpace)
    ENUM_FIELD("color_trc", color_trc, TQColorTransferCharacteristic)
    ENUM_FIELD("color_primaries", color_primaries, TQColorPrimaries)
    ENUM_FIELD("chroma_location", chroma_location, TQChromaLocation)
#undef ENUM_FIELD
#define INT_FIELD(name, member, lo)                     \
    if (n == name)                                      \
        return parse_int(v, &par->member, lo, INT_MAX);
    INT_FIELD("video_delay", video_delay, 0)
    INT_FIELD("profile", profile, INT_MIN)
    INT_FIELD("level", level, INT_MIN)
    INT_FIELD("bits_per_coded_sample", bits_per_coded_sample, 0)
    INT_FIELD("bits_per_raw_sample", bits_per_raw_sample, 0)
    INT_FIELD("sample_rate", sample_rate, 0)
    INT_FIELD("block_align", block_align, 0)
    INT_FIELD("frame_size", frame_size, 0)
    INT_FIELD("initial_padding", initial_padding, 0)
    INT_FIELD("trailing_padding", trailing_padding, 0)
    INT_FIELD("seek_preroll", seek_preroll, 0)
#undef INT_FIELD
    if (n == "bit_rate") {
        bool ok = parse_i64(v, &x) && x >= 0;
        par->bit_rate = x;
        return ok;
    }
    if (n == "ch_layout") {
        tq_channel_layout_uninit(&par->ch_layout);
        return tq_channel_layout_from_string(&par->ch_layout, v.c_str()) >= 0;
    }
    if (n == "extradata") {
        int size;
        uint8_t *buf = hex_to_buffer(v, &size);
        if (!buf)
            return false;
        tq_free(par->extradata);
        par->extradata = buf;
        par->extradata_size = size;
        return true;
    }
    if (!n.compare(0, 3, "sd:"))
        return add_coded_side_data(&par->coded_side_data, &par->nb_coded_side_data, n.substr(3), v);
    *handled = false;
    return true;
}

bool apply_stream_field(TQStream *st, const TqtField &f, bool *handled)
{
    *handled = true;
    const std::string &n = f.name, &v = f.value;
    int64_t x = 0;
    if (n == "codec_tag") {
        bool ok = parse_i64(v, &x) && x >= 0 && x <= 0xFFFFFFFFLL;
        st->codecpar->codec_tag = (uint32_t)x;
        return ok;
    }
    if (n == "id")
        return parse_i64(v, &x) && x >= INT_MIN && x <= 0xFFFFFFFFLL && ((st->id = (int)x), true);
    if (n == "disposition")
        return tq_opt_set(st, "disposition", v.c_str(), 0) >= 0;
    if (n == "start")
        return parse_ts(v, &st->start_time);
    if (n == "duration")
        return parse_ts(v, &st->duration);
    if (n == "nb_frames")
        return parse_i64(v, &st->nb_frames) && st->nb_frames >= 0;
    if (n == "avg_rate")
        return parse_q(v, &st->avg_frame_rate);
    if (n == "r_rate")
        return parse_q(v, &st->r_frame_rate);
    if (n == "sar")
        return parse_q(v, &st->sample_aspect_ratio);
    if (n == "wrap_bits")
        return parse_int(v, &st->pts_wrap_bits, 1, 64);
    if (!n.compare(0, 4, "tag:"))
        return tq_dict_set(&st->metadata, n.c_str() + 4, v.c_str(), 0) >= 0;
    if (n == "attached_pic") {
        int size;
        uint8_t *buf = hex_to_buffer(v, &size);
        if (!buf)
            return false;
        tq_packet_unref(&st->attached_pic);
        if (tq_packet_from_data(&st->attached_pic, buf, size) < 0) {
            tq_free(buf);
            return false;
        }
        st->attached_pic.stream_index = st->index;
        st->attached_pic.flags |= TQ_PKT_FLAG_KEY;
        return true;
    }
    *handled = false;
    return true;
}

int parse_stream_line(TQFormatContext *s, const TqtLine &line)
{
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return s->max_streams > 0 && s->nb_streams >= (unsigned)s->max_streams ? ERRTAG_INVALID_DATA : TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    tqformat_set_pts_info(st, 64, 1, 1000);
    // The type and codec come first: other fields ("format") depend on them.
    for (const TqtField &f : line.fields) {
        if (f.name == "type") {
            par->codec_type = media_type_from_name(f.value);
            if (par->codec_type == TQMEDIA_TYPE_UNKNOWN)
                return fail_line(s, "unknown media type", f.value);
        } else if (f.name == "codec") {
            const TQCodecDescriptor *d = tqcodec_descriptor_get_by_name(f.value.c_str());
            if (!d)
                return fail_line(s, "unknown codec", f.value);
            par->codec_id = d->id;
            if (par->codec_type == TQMEDIA_TYPE_UNKNOWN)
                par->codec_type = d->type;
        } else if (f.name == "codec_id") {
            int id;
            if (!parse_int(f.value, &id, 0, TQ_CODEC_ID_SPACE_END - 1))
                return fail_line(s, "invalid codec id", f.value);
            par->codec_id = (TQCodecID)id;
            if (par->codec_type == TQMEDIA_TYPE_UNKNOWN)
                par->codec_type = tqcodec_get_type(par->codec_id);
        } else if (f.name == "index") {
            int idx;
            if (!parse_int(f.value, &idx) || idx != st->index)
                return fail_line(s, "stream index out of order", f.value);
        } else if (f.name == "tb") {
            TQRational tb;
            if (!parse_q(f.value, &tb) || tb.num <= 0 || tb.den <= 0)
                return fail_line(s, "invalid time base", f.value);
            tqformat_set_pts_info(st, st->pts_wrap_bits, (unsigned)tb.num, (unsigned)tb.den);
        }
    }
    for (const TqtField &f : line.fields) {
        if (f.name == "type" || f.name == "codec" || f.name == "codec_id" || f.name == "index" || f.name == "tb")
            continue;
        bool handled = false;
        bool ok = apply_stream_field(st, f, &handled);
        if (!handled)
            ok = apply_codec_field(par, f, &handled);
        if (!handled)
            return fail_line(s, "unknown stream field", f.name);
        if (!ok)
            return fail_line(s, "invalid value of", f.name);
    }
    return 0;
}

// ---- programs, chapters, groups ----

int parse_program_line(TQFormatContext *s, const TqtLine &line)
{
    int id = -1;
    for (const TqtField &f : line.fields)
        if (f.name == "id" && !parse_int(f.value, &id))
            return fail_line(s, "invalid program id", f.value);
    TQProgram *p = tq_new_program(s, id);
    if (!p)
        return TQERROR(ENOMEM);
    for (const TqtField &f : line.fields) {
        bool ok = true;
        if (f.name == "id")
            continue;
        if (f.name == "num")
            ok = parse_int(f.value, &p->program_num);
        else if (f.name == "pmt_pid")
            ok = parse_int(f.value, &p->pmt_pid);
        else if (f.name == "pcr_pid")
            ok = parse_int(f.value, &p->pcr_pid);
        else if (!f.name.compare(0, 4, "tag:"))
            ok = tq_dict_set(&p->metadata, f.name.c_str() + 4, f.value.c_str(), 0) >= 0;
        else if (f.name == "streams") {
            std::vector<unsigned> idx;
            ok = parse_index_list(f.value, &idx);
            for (unsigned i : idx) {
                if (i >= s->nb_streams)
                    return fail_line(s, "program names a stream that does not exist", f.value);
                tq_program_add_stream_index(s, id, i);
            }
        } else
            return fail_line(s, "unknown program field", f.name);
        if (!ok)
            return fail_line(s, "invalid value of", f.name);
    }
    return 0;
}

int parse_chapter_line(TQFormatContext *s, const TqtLine &line)
{
    int64_t id = 0, start = 0, end = 0;
    TQRational tb = {1, 1000};
    TQDictionary *tags = nullptr;
    int ret = 0;
    for (const TqtField &f : line.fields) {
        bool ok = true;
        if (f.name == "id")
            ok = parse_i64(f.value, &id);
        else if (f.name == "tb")
            ok = parse_q(f.value, &tb) && tb.num > 0 && tb.den > 0;
        else if (f.name == "start")
            ok = parse_i64(f.value, &start);
        else if (f.name == "end")
            ok = parse_i64(f.value, &end);
        else if (!f.name.compare(0, 4, "tag:"))
            ok = tq_dict_set(&tags, f.name.c_str() + 4, f.value.c_str(), 0) >= 0;
        else {
            ret = fail_line(s, "unknown chapter field", f.name);
            break;
        }
        if (!ok) {
            ret = fail_line(s, "invalid value of", f.name);
            break;
        }
    }
    if (ret >= 0) {
        TQChapter *c = tq_new_chapter(s, id, tb, start, end, nullptr);
        if (!c)
            ret = ERRTAG_INVALID_DATA;
        else
            ret = tq_dict_copy(&c->metadata, tags, 0);
    }
    tq_dict_free(&tags);
    return ret;
}

struct GroupType {
    const char *name;
    TQStreamGroupParamsType type;
};
const GroupType group_types[] = {
    {"iamf_audio_element", TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT},
    {"iamf_mix_presentation", TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION},
    {"tile_grid", TQ_STREAM_GROUP_PARAMS_TILE_GRID},
    {"lcevc", TQ_STREAM_GROUP_PARAMS_LCEVC},
    {"tref", TQ_STREAM_GROUP_PARAMS_TREF},
};

bool set_serialised_options(void *obj, const std::string &text)
{
    TQDictionary *d = nullptr;
    if (!text.empty() && tq_dict_parse_string(&d, text.c_str(), "=", ":", 0) < 0)
        return false;
    int ret = tq_opt_set_dict(obj, &d);
    bool ok = ret >= 0 && !d;
    tq_dict_free(&d);
    return ok;
}

TQIAMFParamDefinition *param_definition_from_hex(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    if (!tqt_unhex(hex, &bytes) || tq_iamf_param_definition_check(bytes.data(), bytes.size()) < 0)
        return nullptr;
    void *copy = tq_memdup(bytes.data(), bytes.size());
    return static_cast<TQIAMFParamDefinition *>(copy);
}

bool apply_tile_grid_field(TQStreamGroupTileGrid *tg, const TqtField &f, bool *handled)
{
    *handled = true;
    const std::string &n = f.name, &v = f.value;
    if (n == "tiles") {
        std::vector<std::string> items;
        for (size_t i = 0; i <= v.size();) {
            size_t comma = v.find(',', i);
            items.push_back(v.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
            if (comma == std::string::npos)
                break;
            i = comma + 1;
        }
        if (v.empty())
            items.clear();
        if (tqformat_tile_grid_set_tiles(tg, (unsigned)items.size()) < 0)
            return false;
        for (size_t i = 0; i < items.size(); i++) {
            size_t c1 = items[i].find(':'), c2 = c1 == std::string::npos ? c1 : items[i].find(':', c1 + 1);
            int idx;
            if (c2 == std::string::npos || !parse_int(items[i].substr(0, c1), &idx, 0, INT_MAX) ||
                !parse_int(items[i].substr(c1 + 1, c2 - c1 - 1), &tg->offsets[i].horizontal) ||
                !parse_int(items[i].substr(c2 + 1), &tg->offsets[i].vertical))
                return false;
            tg->offsets[i].idx = (unsigned)idx;
        }
        return true;
    }
    if (n == "coded_width")
        return parse_int(v, &tg->coded_width, 0);
    if (n == "coded_height")
        return parse_int(v, &tg->coded_height, 0);
    if (n == "width")
        return parse_int(v, &tg->width, 0);
    if (n == "height")
        return parse_int(v, &tg->height, 0);
    if (n == "hoff")
        return parse_int(v, &tg->horizontal_offset, 0);
    if (n == "voff")
        return parse_int(v, &tg->vertical_offset, 0);
    if (n == "background") {
        std::vector<uint8_t> rgba;
        if (!tqt_unhex(v, &rgba) || rgba.size() != 4)
            return false;
        std::memcpy(tg->background, rgba.data(), 4);
        return true;
    }
    if (!n.compare(0, 3, "sd:"))
        return add_coded_side_data(&tg->coded_side_data, &tg->nb_coded_side_data, n.substr(3), v);
    *handled = false;
    return true;
}

bool apply_iamf_field(TQStreamGroup *g, const TqtField &f, bool *handled)
{
    *handled = true;
    const std::string &n = f.name, &v = f.value;
    if (g->type == TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT) {
        TQIAMFAudioElement *e = g->params.iamf_audio_element;
        if (n == "params")
            return set_serialised_options(e, v);
        if (n == "layer") {
            TQIAMFLayer *layer = tq_iamf_audio_element_add_layer(e);
            return layer && set_serialised_options(layer, v);
        }
        TQIAMFParamDefinition **slot = n == "demixing" ? &e->demixing_info : n == "recon_gain" ? &e->recon_gain_info : nullptr;
        if (slot) {
            tq_freep(slot);
            return (*slot = param_definition_from_hex(v)) != nullptr;
        }
    } else {
        TQIAMFMixPresentation *m = g->params.iamf_mix_presentation;
        TQIAMFSubmix *last = m->nb_submixes ? m->submixes[m->nb_submixes - 1] : nullptr;
        if (n == "params")
            return set_serialised_options(m, v);
        if (n == "submix") {
            TQIAMFSubmix *sm = tq_iamf_mix_presentation_add_submix(m);
            return sm && set_serialised_options(sm, v);
        }
        if (!last && (n == "submix_mix" || n == "element" || n == "element_mix" || n == "layout"))
            return false;
        if (n == "submix_mix") {
            tq_freep(&last->output_mix_config);
            return (last->output_mix_config = param_definition_from_hex(v)) != nullptr;
        }
        if (n == "element") {
            TQIAMFSubmixElement *el = tq_iamf_submix_add_element(last);
            return el && set_serialised_options(el, v);
        }
        if (n == "element_mix") {
            if (!last->nb_elements)
                return false;
            TQIAMFSubmixElement *el = last->elements[last->nb_elements - 1];
            tq_freep(&el->element_mix_config);
            return (el->element_mix_config = param_definition_from_hex(v)) != nullptr;
        }
        if (n == "layout") {
            TQIAMFSubmixLayout *lo = tq_iamf_submix_add_layout(last);
            return lo && set_serialised_options(lo, v);
        }
    }
    *handled = false;
    return true;
}

int parse_group_line(TQFormatContext *s, const TqtLine &line)
{
    TQStreamGroupParamsType type = TQ_STREAM_GROUP_PARAMS_NONE;
    for (const TqtField &f : line.fields)
        if (f.name == "type")
            for (const GroupType &t : group_types)
                if (f.value == t.name)
                    type = t.type;
    if (type == TQ_STREAM_GROUP_PARAMS_NONE)
        return fail_line(s, "group without a known type", "");
    TQStreamGroup *g = tqformat_stream_group_create(s, type, nullptr);
    if (!g)
        return TQERROR(ENOMEM);
    for (const TqtField &f : line.fields) {
        const std::string &n = f.name;
        bool ok = true, handled = true;
        if (n == "type")
            continue;
        if (n == "id")
            ok = parse_i64(f.value, &g->id);
        else if (n == "disposition")
            ok = tq_opt_set(g, "disposition", f.value.c_str(), 0) >= 0;
        else if (!n.compare(0, 4, "tag:"))
            ok = tq_dict_set(&g->metadata, n.c_str() + 4, f.value.c_str(), 0) >= 0;
        else if (n == "streams") {
            std::vector<unsigned> idx;
            ok = parse_index_list(f.value, &idx);
            for (unsigned i : idx) {
                if (i >= s->nb_streams)
                    return fail_line(s, "group names a stream that does not exist", f.value);
                if (tqformat_stream_group_add_stream(g, s->streams[i]) < 0)
                    return fail_line(s, "stream repeated in a group", f.value);
            }
        } else if (type == TQ_STREAM_GROUP_PARAMS_TILE_GRID)
            ok = apply_tile_grid_field(g->params.tile_grid, f, &handled);
        else if (type == TQ_STREAM_GROUP_PARAMS_LCEVC) {
            TQStreamGroupLCEVC *lc = g->params.lcevc;
            if (n == "lcevc_index") {
                int v = 0;
                ok = parse_int(f.value, &v, 0, INT_MAX);
                lc->lcevc_index = (unsigned)v;
            } else if (n == "width")
                ok = parse_int(f.value, &lc->width, 0);
            else if (n == "height")
                ok = parse_int(f.value, &lc->height, 0);
            else
                handled = false;
        } else if (type == TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT ||
                   type == TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION)
            ok = apply_iamf_field(g, f, &handled);
        else
            handled = false;
        if (!handled)
            return fail_line(s, "unknown group field", n);
        if (!ok)
            return fail_line(s, "invalid value of", n);
    }
    if (type == TQ_STREAM_GROUP_PARAMS_TILE_GRID)
        for (unsigned i = 0; i < g->params.tile_grid->nb_tiles; i++)
            if (g->params.tile_grid->offsets[i].idx >= g->nb_streams)
                return fail_line(s, "tile names a stream outside its group", std::to_string(i));
    return 0;
}

int parse_format_line(TQFormatContext *s, const TqtLine &line)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    if (s->nb_streams)
        return fail_line(s, "format line after the first stream", "");
    for (const TqtField &f : line.fields) {
        bool ok = true;
        if (f.name == "flags")
            ok = tqt_parse_flags(f.value, &c->file_flags);
        else if (f.name == "eagain")  // 1 would be a source that never delivers
            ok = parse_int(f.value, &c->file_eagain, 0, INT_MAX) && c->file_eagain != 1;
        else if (f.name == "start_time")
            ok = parse_ts(f.value, &s->start_time);
        else if (f.name == "duration")
            ok = parse_ts(f.value, &s->duration);
        else if (f.name == "bit_rate")
            ok = parse_i64(f.value, &s->bit_rate) && s->bit_rate >= 0;
        else if (!f.name.compare(0, 4, "tag:"))
            ok = tq_dict_set(&s->metadata, f.name.c_str() + 4, f.value.c_str(), 0) >= 0;
        else
            return fail_line(s, "unknown format field", f.name);
        if (!ok)
            return fail_line(s, "invalid value of", f.name);
    }
    return 0;
}

// Applies a declaration line; returns 1 for a packet line (left to the caller).
int apply_line(TQFormatContext *s, const std::string &text, int64_t pos, TqtLine *line)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    if (!tqt_parse_line(text, line))
        return fail_line(s, "malformed line", text.substr(0, 64));
    if (line->keyword == "packet")
        return 1;
    // After a seek backwards, declarations already applied are passed over.
    if (pos < c->decl_end)
        return 0;
    c->decl_end = pos + 1;
    if (line->keyword == "stream")
        return parse_stream_line(s, *line);
    if (line->keyword == "program")
        return parse_program_line(s, *line);
    if (line->keyword == "chapter")
        return parse_chapter_line(s, *line);
    if (line->keyword == "group")
        return parse_group_line(s, *line);
    if (line->keyword == "format")
        return parse_format_line(s, *line);
    return fail_line(s, "unknown keyword", line->keyword);
}

// ---- packets ----

int build_packet(TQFormatContext *s, const TqtLine &line, int64_t pos, TQPacket *pkt)
{
    int stream = -1;
    int64_t pts = NO_TIMESTAMP, dts = NO_TIMESTAMP, duration = 0;
    int flags = 0;
    const std::string *data_hex = nullptr, *text = nullptr;
    TQDictionary *tags = nullptr;
    int ret = 0;
    for (const TqtField &f : line.fields) {
        bool ok = true;
        if (f.name == "stream")
            ok = parse_int(f.value, &stream, 0, INT_MAX);
        else if (f.name == "pts")
            ok = parse_ts(f.value, &pts);
        else if (f.name == "dts")
            ok = parse_ts(f.value, &dts);
        else if (f.name == "duration")
            ok = parse_i64(f.value, &duration) && duration >= 0;
        else if (f.name == "flags") {
            for (char ch : f.value) {
                if (ch == 'K')
                    flags |= TQ_PKT_FLAG_KEY;
                else if (ch == 'D')
                    flags |= TQ_PKT_FLAG_DISCARD;
                else if (ch == 'C')
                    flags |= TQ_PKT_FLAG_CORRUPT;
                else if (ch != '_')
                    ok = false;
            }
        } else if (f.name == "data")
            data_hex = &f.value;
        else if (f.name == "text")
            text = &f.value;
        else if (!f.name.compare(0, 4, "tag:"))
            ok = tq_dict_set(&tags, f.name.c_str() + 4, f.value.c_str(), TQ_DICT_MULTIKEY) >= 0;
        else if (!f.name.compare(0, 3, "sd:"))
            continue;  // added once the payload exists
        else {
            ret = fail_line(s, "unknown packet field", f.name);
            break;
        }
        if (!ok) {
            ret = fail_line(s, "invalid value of", f.name);
            break;
        }
    }
    if (ret >= 0 && !format_stream(s, stream))
        ret = fail_line(s, "packet of a stream that was not declared", std::to_string(stream));
    if (ret >= 0) {
        if (data_hex) {
            int size = 0;
            uint8_t *buf = hex_to_buffer(*data_hex, &size);
            if (!buf)
                ret = fail_line(s, "invalid hex payload", data_hex->substr(0, 32));
            else if ((ret = tq_packet_from_data(pkt, buf, size)) < 0)
                tq_free(buf);
        } else {
            const std::string empty;
            const std::string &t = text ? *text : empty;
            if ((ret = tq_new_packet(pkt, (int)t.size())) >= 0 && !t.empty())
                std::memcpy(pkt->data, t.data(), t.size());
        }
    }
    for (size_t i = 0; ret >= 0 && i < line.fields.size(); i++) {
        const TqtField &f = line.fields[i];
        if (f.name.compare(0, 3, "sd:"))
            continue;
        int type, size;
        uint8_t *buf = nullptr;
        if (!parse_int(f.name.substr(3), &type, 0, TQ_PKT_DATA_NB - 1) || !(buf = hex_to_buffer(f.value, &size)))
            ret = fail_line(s, "invalid side data", f.name);
        else if ((ret = tq_packet_add_side_data(pkt, (TQPacketSideDataType)type, buf, size)) < 0)
            tq_free(buf);
    }
    if (ret >= 0 && tags) {
        size_t size = 0;
        uint8_t *packed = tq_packet_pack_dictionary(tags, &size);
        if (!packed || (ret = tq_packet_add_side_data(pkt, TQ_PKT_DATA_STRINGS_METADATA, packed, size)) < 0) {
            tq_free(packed);
            ret = ret < 0 ? ret : TQERROR(ENOMEM);
        }
    }
    tq_dict_free(&tags);
    if (ret < 0) {
        tq_packet_unref(pkt);
        return ret;
    }
    pkt->stream_index = stream;
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = duration;
    pkt->flags |= flags;
    pkt->pos = pos;
    return 0;
}

// Reads lines, applying declarations, until a packet line; *text receives it.
int next_packet_line(TQFormatContext *s, std::string *text, int64_t *pos, TqtLine *line)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    for (;;) {
        *pos = tqio_tell(s->pb);
        bool unterminated;
        int ret = read_line(s->pb, text, &unterminated);
        if (ret < 0)
            return ret == ERRTAG_INVALID_DATA ? fail_line(s, "line too long", "") : ret;
        c->line_no++;
        if (skippable(*text))
            continue;
        // Every line the muxer writes ends with a line end: one without it is what a cut
        // left of a line, and its payload cannot be trusted.
        if (unterminated) {
            tq_log(s, LOG_LEVEL_WARNING,
                   "tqtest line %d: the file ends inside this line (cut short after %lld bytes); "
                   "the %s is dropped\n",
                   c->line_no, static_cast<long long>(*pos + (int64_t)text->size()),
                   text->compare(0, 7, "packet ") ? "line" : "last packet");
            return ERRTAG_EOF;
        }
        ret = apply_line(s, *text, *pos, line);
        if (ret != 0)
            return ret < 0 ? ret : 0;
    }
}

// ---- the format records ----

int tqtest_probe(const TQProbeData *p)
{
    const char *magic = TQTEST_MAGIC " ";
    size_t n = std::strlen(magic);
    if (p->buf_size >= (int)n && !std::memcmp(p->buf, magic, n))
        return TQPROBE_SCORE_MAX;
    return 0;
}

const TQInputFormat *variant_for(int file_flags);

int tqtest_read_header(TQFormatContext *s)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    c->pending = new (std::nothrow) std::string();
    if (!c->pending)
        return TQERROR(ENOMEM);
    std::string text;
    int ret;
    do {
        if ((ret = read_line(s->pb, &text)) < 0) {
            tq_log(s, LOG_LEVEL_ERROR, "No tqtest header line\n");
            return ERRTAG_INVALID_DATA;
        }
        c->line_no++;
    } while (skippable(text));
    int version = 0;
    if (text.compare(0, std::strlen(TQTEST_MAGIC " "), TQTEST_MAGIC " ") ||
        !parse_int(text.substr(std::strlen(TQTEST_MAGIC " ")), &version, 1, INT_MAX))
        return fail_line(s, "not a tqtest header", text.substr(0, 32));
    if (version > TQTEST_VERSION) {
        tq_log(s, LOG_LEVEL_ERROR, "tqtest version %d is newer than this reader (%d)\n", version, TQTEST_VERSION);
        return ERRTAG_PATCHWELCOME;
    }
    c->version = version;
    if (c->eagain == 1) {
        tq_log(s, LOG_LEVEL_ERROR, "eagain=1 would never deliver a packet; use 0 or at least 2\n");
        return TQERROR(EINVAL);
    }
    c->data_start = tqio_tell(s->pb);
    TqtLine line;
    ret = next_packet_line(s, c->pending, &c->pending_pos, &line);
    if (ret < 0 && ret != ERRTAG_EOF)
        return ret;
    c->has_pending = ret == 0;
    s->iformat = variant_for(c->file_flags);
    s->ctx_flags |= TQFMTCTX_NOHEADER;
    return 0;
}

int tqtest_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    int every = c->eagain > 0 ? c->eagain : c->file_eagain;
    if (every > 0 && ++c->reads % every == 0)
        return TQERROR(EAGAIN);
    TqtLine line;
    std::string text;
    int64_t pos;
    if (c->has_pending) {
        c->has_pending = false;
        pos = c->pending_pos;
        if (!tqt_parse_line(*c->pending, &line))
            return fail_line(s, "malformed line", c->pending->substr(0, 64));
    } else {
        int ret = next_packet_line(s, &text, &pos, &line);
        if (ret < 0)
            return ret;
    }
    return build_packet(s, line, pos, pkt);
}

// Finds the packet line to restart from: a key packet of the stream whose timestamp lies
// in [min_ts, max_ts], the latest at or before ts, else the earliest after it.
int tqtest_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    if (!s->pb->seekable)
        return TQERROR(ENOSYS);
    bool by_pts = (s->iformat->flags & TQFMT_SEEK_TO_PTS) != 0;
    bool by_byte = (flags & TQSEEK_FLAG_BYTE) != 0;
    int64_t here = tqio_tell(s->pb);
    if (tqio_seek(s->pb, c->data_start, SEEK_SET) < 0)
        return TQERROR(EIO);
    int64_t before_pos = -1, before_ts = INT64_MIN, after_pos = -1, after_ts = INT64_MAX;
    std::string text;
    TqtLine line;
    for (;;) {
        int64_t pos = tqio_tell(s->pb);
        int ret = read_line(s->pb, &text);
        if (ret < 0)
            break;
        if (skippable(text) || text.compare(0, 7, "packet ") || !tqt_parse_line(text, &line))
            continue;
        int stream = -1, key = 0;
        int64_t pts = NO_TIMESTAMP, dts = NO_TIMESTAMP;
        for (const TqtField &f : line.fields) {
            if (f.name == "stream")
                parse_int(f.value, &stream);
            else if (f.name == "pts")
                parse_ts(f.value, &pts);
            else if (f.name == "dts")
                parse_ts(f.value, &dts);
            else if (f.name == "flags")
                key = f.value.find('K') != std::string::npos;
        }
        int64_t t = by_byte ? pos : by_pts ? pts : dts;
        if (!by_byte && (stream != stream_index || (!key && !(flags & TQSEEK_FLAG_ANY))))
            continue;
        if (t == NO_TIMESTAMP || t < min_ts || t > max_ts)
            continue;
        if (t <= ts && t >= before_ts) {
            before_ts = t;
            before_pos = pos;
        } else if (t > ts && t < after_ts) {
            after_ts = t;
            after_pos = pos;
        }
    }
    int64_t target = before_pos >= 0 ? before_pos : after_pos;
    if (target < 0) {
        tqio_seek(s->pb, here, SEEK_SET);
        return TQERROR(ERANGE);
    }
    if (tqio_seek(s->pb, target, SEEK_SET) < 0)
        return TQERROR(EIO);
    c->has_pending = false;
    return 0;
}

int tqtest_read_close(TQFormatContext *s)
{
    TqtDemuxContext *c = static_cast<TqtDemuxContext *>(s->priv_data);
    delete c->pending;
    c->pending = nullptr;
    return 0;
}

constexpr int kBaseFlags = TQFMT_SHOW_IDS | TQFMT_SEEK_TO_PTS;

constexpr TQInputFormat make_variant(int file_flags)
{
    int flags = kBaseFlags;
    if (file_flags & TQTEST_FLAG_TS_DISCONT)
        flags |= TQFMT_TS_DISCONT;
    if (file_flags & TQTEST_FLAG_NOTIMESTAMPS)
        flags |= TQFMT_NOTIMESTAMPS;
    if (file_flags & TQTEST_FLAG_NO_PTS_SEEK)
        flags &= ~TQFMT_SEEK_TO_PTS;
    return TQInputFormat{
        "tqtest", "project framed test format", flags, "tqt", nullptr, &tqtest_demuxer_class, nullptr,
        TQ_CODEC_ID_NONE, sizeof(TqtDemuxContext), tqtest_probe, tqtest_read_header, tqtest_read_packet,
        tqtest_read_close, tqtest_read_seek, nullptr, nullptr,
    };
}

// One record per combination of the switches a file can set; the registered one is the plain one.
const TQInputFormat variants[8] = {
    make_variant(0), make_variant(1), make_variant(2), make_variant(3),
    make_variant(4), make_variant(5), make_variant(6), make_variant(7),
};

const TQInputFormat *variant_for(int file_flags)
{
    return (file_flags & 7) ? &variants[file_flags & 7] : &tq_tqtest_demuxer;
}

} // namespace

extern const TQInputFormat tq_tqtest_demuxer = make_variant(0);
