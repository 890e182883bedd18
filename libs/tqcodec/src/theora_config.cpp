// What a Theora identification header says about its stream: the picture size, the pixel
// format field and the primaries, known before any frame is decoded.
#include <cstring>

#include "codec_config_internal.h"
#include "tqcodec/audio_frame_duration.h"
#include "tqutil/colorspace.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

constexpr size_t kIdentSize = 42;

uint32_t rb24(const uint8_t *p) { return (uint32_t)p[0] << 16 | p[1] << 8 | p[2]; }

bool is_ident_header(const uint8_t *p, size_t size)
{
    return size >= kIdentSize && p[0] == 0x80 && !std::memcmp(p + 1, "theora", 6);
}

} // namespace

int theora_config_from_headers(const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    const uint8_t *ident = data;
    size_t ident_size = (size_t)size;
    const uint8_t *headers[3];
    size_t sizes[3];
    // The bare identification header (as an Ogg page carries it) or the three headers of
    // codec extradata.
    if (!is_ident_header(data, (size_t)size)) {
        if (tqcodec_split_xiph_headers(data, (size_t)size, headers, sizes) < 0)
            return ERRTAG_INVALID_DATA;
        ident = headers[0];
        ident_size = sizes[0];
    }
    if (!is_ident_header(ident, ident_size))
        return ERRTAG_INVALID_DATA;
    cfg->width = (int)rb24(ident + 14);
    cfg->height = (int)rb24(ident + 17);
    cfg->video_delay = 0;  // frames are stored in presentation order
    cfg->bit_depth = 8;
    // The pixel format field: bits 4..3 of the last byte, after the quality and the
    // key-frame granule shift; 1 is reserved.
    static const int fmts[4] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_NONE, TQ_PIX_FMT_YUV422P, TQ_PIX_FMT_YUV444P};
    static const int chroma[4] = {1, -1, 2, 3};
    int pf = (ident[41] >> 3) & 3;
    cfg->format = fmts[pf];
    cfg->chroma_format = chroma[pf];
    // The colour space byte names the primaries of System M (1) or B/G (2); 0 says nothing.
    if (ident[36] == 1)
        cfg->color_primaries = TQCOL_PRI_BT470M;
    else if (ident[36] == 2)
        cfg->color_primaries = TQCOL_PRI_BT470BG;
    return 0;
}
