// HEVC parser: key frames (IRAP pictures), picture size and reordering depth from the
// sequence parameter sets, with packets in either NAL layout.
#include <vector>

#include "codec_config_internal.h"
#include "parser_list.h"
#include "tqcodec/nal.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"

namespace {

struct HevcParserState {
    bool extradata_read;
    int length_size;
};

void use_sps(TQCodecParserContext *s, const TQNalUnit &u)
{
    HevcSps sps;
    if (!hevc_parse_sps(u.data, u.size, &sps))
        return;
    TQCodecStreamConfig cfg;
    config_from_hevc_sps(sps, &cfg);
    parser_take_config(s, cfg);
}

int nal_type(const TQNalUnit &u) { return (u.data[0] >> 1) & 0x3f; }

void scan(TQCodecParserContext *s, const TQNalUnit *units, int n, bool picture)
{
    if (picture)
        s->key_frame = 0;
    for (int i = 0; i < n; i++) {
        if (units[i].size < 2)
            continue;
        int type = nal_type(units[i]);
        if (type == 33)
            use_sps(s, units[i]);
        else if (picture && type <= 31) {
            s->key_frame = type >= 16 && type <= 23;  // IRAP
            s->pict_type = s->key_frame ? TQ_PICTURE_TYPE_I : TQ_PICTURE_TYPE_NONE;
            return;
        }
    }
}

void read_extradata(TQCodecParserContext *s, HevcParserState *st, const TQCodecParameters *par)
{
    st->extradata_read = true;
    if (!par || !par->extradata || par->extradata_size <= 0)
        return;
    uint8_t *sets = nullptr;
    int size = 0;
    const uint8_t *data = par->extradata;
    if (!tqcodec_nal_is_annexb(par->extradata, par->extradata_size)) {
        if (tqcodec_hevc_hvcc_to_annexb(par->extradata, par->extradata_size, &sets, &size, &st->length_size) < 0)
            return;
        data = sets;
    } else {
        size = par->extradata_size;
    }
    TQNalUnit units[64];
    int n = tqcodec_nal_split_annexb(data, size, units, 64);
    scan(s, units, n < 64 ? n : 64, false);
    tq_free(sets);
}

int hevc_parse(TQCodecParserContext *s, const TQCodecParameters *par, const uint8_t **out, int *out_size,
               const uint8_t *buf, int size)
{
    HevcParserState *st = (HevcParserState *)s->priv_data;
    if (!st->extradata_read)
        read_extradata(s, st, par);
    std::vector<TQNalUnit> units(256);
    // The layout is the one the extradata announced: a packet's first length field can
    // look like a start code (00 00 01 xx for units of 256 to 511 bytes).
    int n = st->length_size
                ? tqcodec_nal_split_lengths(buf, size, st->length_size, units.data(), 256)
                : tqcodec_nal_split_annexb(buf, size, units.data(), 256);
    if (n > 0)
        scan(s, units.data(), n < 256 ? n : 256, true);
    s->duration = 0;
    // Only whole frames are read: containers that carry HEVC frame it themselves.
    *out = buf;
    *out_size = size;
    return size;
}

} // namespace

const TQCodecParser tq_hevc_parser = {
    "hevc", {TQ_CODEC_ID_HEVC, TQ_CODEC_ID_NONE}, (int)sizeof(HevcParserState), nullptr, hevc_parse, nullptr,
};
