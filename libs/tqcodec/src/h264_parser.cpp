// H.264 parser: key frames, picture types, picture size and reordering depth from the
// parameter sets, and access units cut out of a start-code byte stream.
#include <algorithm>
#include <new>
#include <vector>

#include "codec_config_internal.h"
#include "parser_list.h"
#include "picture_type.h"
#include "tqcodec/nal.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"

namespace {

struct H264ParserState {
    bool extradata_read;
    int length_size;  // 0: start codes
    std::vector<uint8_t> *pending;  // byte-stream input not yet cut into access units
    std::vector<uint8_t> *ready;    // the access unit handed out last
    bool pending_has_slice;
    size_t scan_pos;  // the next position of pending to look for a start code at
};

constexpr int MAX_UNITS = 512;

void use_sps(TQCodecParserContext *s, const uint8_t *nal, int size)
{
    H264Sps sps;
    if (!h264_parse_sps(nal, size, &sps))
        return;
    TQCodecStreamConfig cfg;
    config_from_h264_sps(sps, &cfg);
    parser_take_config(s, cfg);
    s->video_delay = h264_reorder_depth(sps);  // timing needs a depth even when only the level gives one
}

void read_slice_type(TQCodecParserContext *s, const uint8_t *nal, int size)
{
    int type = h264_slice_type(nal, size);
    if (type < 0)
        return;
    static const int types[] = {TQ_PICTURE_TYPE_P, TQ_PICTURE_TYPE_B, TQ_PICTURE_TYPE_I, TQ_PICTURE_TYPE_SP,
                                TQ_PICTURE_TYPE_SI};
    s->pict_type = types[type];
}

void analyse_units(TQCodecParserContext *s, const TQNalUnit *units, int n)
{
    s->key_frame = 0;
    for (int i = 0; i < n; i++) {
        const uint8_t *d = units[i].data;
        int size = units[i].size;
        int type = d[0] & 0x1f;
        if (type == 7)
            use_sps(s, d, size);
        else if ((type == 1 || type == 5) && size > 1) {
            read_slice_type(s, d, size);
            if (type == 5)
                s->key_frame = 1;
            return;  // the first slice tells the picture's kind
        }
    }
}

void read_extradata(TQCodecParserContext *s, H264ParserState *st, const TQCodecParameters *par)
{
    st->extradata_read = true;
    if (!par || !par->extradata || par->extradata_size <= 0)
        return;
    TQNalUnit units[32];
    int n = 0;
    if (par->extradata[0] == 1) {
        uint8_t *sets = nullptr;
        int size = 0;
        if (tqcodec_h264_avcc_to_annexb(par->extradata, par->extradata_size, &sets, &size, &st->length_size) < 0)
            return;
        n = tqcodec_nal_split_annexb(sets, size, units, 32);
        for (int i = 0; i < n && i < 32; i++)
            if ((units[i].data[0] & 0x1f) == 7)
                use_sps(s, units[i].data, units[i].size);
        tq_free(sets);
        return;
    }
    n = tqcodec_nal_split_annexb(par->extradata, par->extradata_size, units, 32);
    for (int i = 0; i < n && i < 32; i++)
        if ((units[i].data[0] & 0x1f) == 7)
            use_sps(s, units[i].data, units[i].size);
}

int parse_frame(TQCodecParserContext *s, H264ParserState *st, const uint8_t *buf, int size)
{
    std::vector<TQNalUnit> units(MAX_UNITS);
    // The layout is the one the extradata announced: a packet's first length field can
    // look like a start code (00 00 01 xx for units of 256 to 511 bytes).
    int n = st->length_size
                ? tqcodec_nal_split_lengths(buf, size, st->length_size, units.data(), MAX_UNITS)
                : tqcodec_nal_split_annexb(buf, size, units.data(), MAX_UNITS);
    if (n < 0)
        return n;
    analyse_units(s, units.data(), n < MAX_UNITS ? n : MAX_UNITS);
    return 0;
}

// A new access unit starts with a delimiter, a parameter set or SEI, or with a slice whose
// first macroblock is 0, once the unit being gathered holds a slice.
bool starts_access_unit(const uint8_t *nal, int size)
{
    int type = nal[0] & 0x1f;
    if (type == 9 || type == 7 || type == 8 || type == 6)
        return true;
    return (type == 1 || type == 5) && size > 1 && (nal[1] & 0x80);  // first_mb_in_slice == 0 codes as '1'
}

// Byte stream: cuts at the start code of the next access unit.
int parse_stream(TQCodecParserContext *s, H264ParserState *st, const uint8_t **out, int *out_size,
                 const uint8_t *buf, int size)
{
    std::vector<uint8_t> &p = *st->pending;
    std::vector<uint8_t> &ready = *st->ready;
    if (size == 0 && p.empty())
        return 0;
    p.insert(p.end(), buf, buf + size);
    bool flush = size == 0;
    size_t cut = 0;
    // A start code is looked at once the two bytes after it (header and first slice bits)
    // are there.
    for (size_t &i = st->scan_pos; i + 4 < p.size(); i++) {
        if (p[i] || p[i + 1] || p[i + 2] != 1)
            continue;
        const uint8_t *nal = &p[i + 3];
        int left = (int)(p.size() - i - 3);
        int type = nal[0] & 0x1f;
        if (st->pending_has_slice && starts_access_unit(nal, left)) {
            cut = i > 0 && p[i - 1] == 0 ? i - 1 : i;
            break;
        }
        (void)left;
        if (type == 1 || type == 5)
            st->pending_has_slice = true;
    }
    if (!cut && !flush)
        return size;
    size_t end = cut ? cut : p.size();
    // Bytes of this call past the cut are given back for the caller to send again, so one
    // call hands out one unit and the caller's loop sees every unit.
    size_t give_back = std::min(p.size() - end, (size_t)size);
    ready.assign(p.begin(), p.begin() + (ptrdiff_t)end);
    p.erase(p.end() - (ptrdiff_t)give_back, p.end());
    p.erase(p.begin(), p.begin() + (ptrdiff_t)end);
    st->pending_has_slice = false;
    st->scan_pos = 0;
    int ret = parse_frame(s, st, ready.data(), (int)ready.size());
    if (ret < 0)
        return ret;
    *out = ready.data();
    *out_size = (int)ready.size();
    return size - (int)give_back;
}

int h264_parser_init(TQCodecParserContext *s)
{
    H264ParserState *st = (H264ParserState *)s->priv_data;
    st->pending = new (std::nothrow) std::vector<uint8_t>;
    st->ready = new (std::nothrow) std::vector<uint8_t>;
    return st->pending && st->ready ? 0 : TQERROR(ENOMEM);
}

int h264_parse(TQCodecParserContext *s, const TQCodecParameters *par, const uint8_t **out, int *out_size,
               const uint8_t *buf, int size)
{
    H264ParserState *st = (H264ParserState *)s->priv_data;
    if (!st->extradata_read)
        read_extradata(s, st, par);
    s->duration = 0;
    if (!(s->flags & TQ_PARSER_FLAG_COMPLETE_FRAMES))
        return parse_stream(s, st, out, out_size, buf, size);
    int ret = size ? parse_frame(s, st, buf, size) : 0;
    if (ret < 0)
        return ret;
    *out = buf;
    *out_size = size;
    return size;
}

void h264_parser_close(TQCodecParserContext *s)
{
    H264ParserState *st = (H264ParserState *)s->priv_data;
    delete st->pending;
    delete st->ready;
    st->pending = st->ready = nullptr;
}

} // namespace

const TQCodecParser tq_h264_parser = {
    "h264", {TQ_CODEC_ID_H264, TQ_CODEC_ID_NONE}, (int)sizeof(H264ParserState), h264_parser_init, h264_parse,
    h264_parser_close,
};
