// Parsers of VP9 and AV1 frames: key frames from the frame headers. Neither codec stores
// frames out of presentation order in the containers that carry it, so no reordering.
#include "av1_seq.h"
#include "bitreader.h"
#include "codec_config_internal.h"
#include "parser_list.h"
#include "tqcodec/codec_config.h"
#include "tqutil/frame.h"

namespace {

// VP9: the uncompressed header of the first frame (of a superframe, the first one).
bool vp9_key_frame(const uint8_t *p, int size, bool *key)
{
    BitReader b;
    br_init(&b, p, (size_t)size);
    if (br_bits(&b, 2) != 2)
        return false;  // frame_marker
    unsigned profile = br_bit(&b);
    profile |= br_bit(&b) << 1;
    if (profile == 3)
        br_skip(&b, 1);
    if (br_bit(&b)) {  // show_existing_frame: shows a decoded frame again
        *key = false;
        return !b.overrun;
    }
    *key = br_bit(&b) == 0;  // frame_type 0: key frame
    return !b.overrun;
}

int vp9_parse(TQCodecParserContext *s, const TQCodecParameters *, const uint8_t **out, int *out_size,
              const uint8_t *buf, int size)
{
    bool key;
    if (size > 0 && vp9_key_frame(buf, size, &key)) {
        s->key_frame = key;
        s->pict_type = key ? TQ_PICTURE_TYPE_I : TQ_PICTURE_TYPE_P;
    }
    TQCodecStreamConfig cfg;
    tqcodec_config_init(&cfg);
    if (tqcodec_config_from_frame(TQ_CODEC_ID_VP9, buf, size, &cfg) == 0)
        parser_take_config(s, cfg);
    s->video_delay = 0;
    *out = buf;
    *out_size = size;
    return size;
}

struct Av1ParserState {
    int reduced_still_picture;  // from the last sequence header; -1 before one
    int init_done;
};

// AV1: walks the OBUs of a temporal unit; a frame (header) OBU whose frame type is KEY
// makes it a key frame; a sequence header tells the profile and level.
void av1_scan(TQCodecParserContext *s, Av1ParserState *st, const uint8_t *p, int size)
{
    s->key_frame = 0;
    int pos = 0, type = 0, len = 0;
    const uint8_t *payload = nullptr;
    while (av1_next_obu(p, size, &pos, &type, &payload, &len) > 0) {
        if (type == 1 && len >= 1) {
            st->reduced_still_picture = (payload[0] >> 3) & 1;
            Av1SeqFields f;
            if (av1_read_sequence_header(payload, (size_t)len, &f)) {
                s->profile = (int)f.profile;
                s->level = (int)f.level;
            }
        } else if ((type == 3 || type == 6) && len >= 1 && st->reduced_still_picture >= 0) {
            bool key = st->reduced_still_picture || (!(payload[0] & 0x80) && ((payload[0] >> 5) & 3) == 0);
            s->key_frame = key;
            s->pict_type = key ? TQ_PICTURE_TYPE_I : TQ_PICTURE_TYPE_NONE;
            return;
        }
    }
}

int av1_parse(TQCodecParserContext *s, const TQCodecParameters *par, const uint8_t **out, int *out_size,
              const uint8_t *buf, int size)
{
    Av1ParserState *st = (Av1ParserState *)s->priv_data;
    if (!st->init_done) {
        st->init_done = 1;
        st->reduced_still_picture = -1;
        // av1C: four header bytes, then the configuration OBUs.
        if (par && par->extradata_size > 4 && par->extradata[0] == 0x81)
            av1_scan(s, st, par->extradata + 4, par->extradata_size - 4);
        else if (par && par->extradata_size > 0)
            av1_scan(s, st, par->extradata, par->extradata_size);
    }
    av1_scan(s, st, buf, size);
    s->video_delay = 0;
    *out = buf;
    *out_size = size;
    return size;
}

} // namespace

const TQCodecParser tq_vp9_parser = {
    "vp9", {TQ_CODEC_ID_VP9, TQ_CODEC_ID_NONE}, 0, nullptr, vp9_parse, nullptr,
};
const TQCodecParser tq_av1_parser = {
    "av1", {TQ_CODEC_ID_AV1, TQ_CODEC_ID_NONE}, (int)sizeof(Av1ParserState), nullptr, av1_parse, nullptr,
};
