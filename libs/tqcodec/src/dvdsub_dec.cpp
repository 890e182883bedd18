// DVD subtitle decoder: control sequences, two interlaced RLE fields, a 4-entry selection
// from the stream's 16-colour palette.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "codec_internal.h"
#include "codec_list.h"
#include "dvdsub_palette.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// Turns one DVD subtitle packet into a paletted bitmap with display times. dvdsub_init fills the
// 16-colour table once, and it is the only state that carries over between packets. For each
// packet, dvdsub_decode checks the header and has parse_control gather times, colours, position
// and field offsets into a SpuInfo. build_rect then creates the rectangle and palette and calls
// decode_field for the even and the odd lines. The control data lies behind the pixel data but has
// to be read first, since it says where and how large the picture is.
struct DVDSubContext {
    const TQClass *tq_class;
    char *palette_str;
    uint32_t clut[16];
};

// One instance collects all control sequences of a packet, so a later command overwrites an
// earlier one. It starts zeroed, and the have_ fields tell a value of 0 from one that was never
// given. The coordinates are inclusive.
struct SpuInfo {
    int have_start, forced;
    uint32_t start_date, stop_date;
    int have_stop;
    uint8_t colors[4];  // palette entries for pixel values 0..3
    uint8_t alpha[4];
    int x1, x2, y1, y2, have_coords;
    int offset[2];      // RLE start of each field
};

inline int rb16(const uint8_t *p) { return p[0] << 8 | p[1]; }

struct NibbleReader {
    const uint8_t *buf;
    int end;   // bytes that may be read
    int pos;   // in nibbles
    int next()
    {
        if (pos / 2 >= end)
            return -1;
        // The high half of a byte comes first: 0xA5 gives 0xA, then 0x5.
        int v = (buf[pos / 2] >> ((pos & 1) ? 0 : 4)) & 0xf;
        pos++;
        return v;
    }
};

// One run code: 4, 8, 12 or 16 bits, by how many leading zero nibbles it has; -1 at the end.
int read_code(NibbleReader &r)
{
    int v = r.next();
    // Another nibble is added as long as the value is below the limit for its length. Nibbles 1, 2
    // stop at 0x12, which decode_field reads as 4 pixels of colour 2; nibbles 0, 0, 0, 1 use all
    // 16 bits and give count 0, colour 1.
    for (int limit : {0x4, 0x10, 0x40}) {
        if (v < 0 || v >= limit)
            return v;
        int n = r.next();
        if (n < 0)
            return -1;
        v = v << 4 | n;
    }
    return v;
}

// Decodes the lines of one field into every second line of bitmap. Returns 0 or an error.
int decode_field(const uint8_t *buf, int buf_size, int offset, uint8_t *bitmap, int w, int h, int first_line)
{
    // Checked even for a field without lines, such as the second one of a bitmap of height 1.
    if (offset < 0 || offset >= buf_size)
        return ERRTAG_INVALID_DATA;
    NibbleReader r = {buf, buf_size, offset * 2};
    for (int y = first_line; y < h; y += 2) {
        uint8_t *line = bitmap + (size_t)y * w;
        int x = 0;
        while (x < w) {
            int v = read_code(r);
            if (v < 0)
                return 0;  // a short field leaves the rest transparent
            int color = v & 3;
            int count = v >> 2;
            if (count == 0)
                count = w - x;  // to the end of the line
            // A run never continues on the next line; without this limit the memset would write
            // past the end of the row.
            if (count > w - x)
                count = w - x;
            memset(line + x, color, count);
            x += count;
        }
        // After three 4-bit codes, for example, the reader stands in the middle of a byte and
        // skips the unused half.
        if (r.pos & 1)
            r.pos++;  // lines start on a byte
    }
    return 0;
}

// Walks the control sequences that start at ctrl; fills info. Returns 0 or an error.
int parse_control(const uint8_t *buf, int size, int ctrl, SpuInfo *info)
{
    // Each step goes to a higher offset, so the walk cannot loop; a chain of more than 64
    // sequences is treated as invalid.
    for (int guard = 0; guard < 64; guard++) {
        // Each sequence opens with a 16-bit date, shared by its commands, and the 16-bit offset of
        // the next sequence.
        if (ctrl + 4 > size)
            return ERRTAG_INVALID_DATA;
        uint32_t date = rb16(buf + ctrl);
        int next = rb16(buf + ctrl + 2);
        int p = ctrl + 4;
        // Reaching the end of the data without the 0xff end mark is accepted.
        while (p < size) {
            int cmd = buf[p++];
            if (cmd == 0xff)
                break;
            switch (cmd) {
            case 0x00:
                info->forced = 1;
                info->have_start = 1;
                info->start_date = date;
                break;
            case 0x01:
                info->have_start = 1;
                info->start_date = date;
                break;
            case 0x02:
                info->have_stop = 1;
                info->stop_date = date;
                break;
            case 0x03:
            case 0x04: {
                if (p + 2 > size)
                    return ERRTAG_INVALID_DATA;
                uint8_t *dst = cmd == 0x03 ? info->colors : info->alpha;
                // The nibbles run from pixel value 3 down to 0: bytes 0x32 0x10 give dst[3] = 3,
                // dst[2] = 2, dst[1] = 1, dst[0] = 0.
                dst[3] = buf[p] >> 4;
                dst[2] = buf[p] & 0xf;
                dst[1] = buf[p + 1] >> 4;
                dst[0] = buf[p + 1] & 0xf;
                p += 2;
                break;
            }
            case 0x05:
                if (p + 6 > size)
                    return ERRTAG_INVALID_DATA;
                // Two 12-bit numbers are packed in three bytes: 0x00 0x02 0xCF gives x1 = 0 and x2
                // = 719, a width of 720.
                info->x1 = buf[p] << 4 | buf[p + 1] >> 4;
                info->x2 = (buf[p + 1] & 0xf) << 8 | buf[p + 2];
                info->y1 = buf[p + 3] << 4 | buf[p + 4] >> 4;
                info->y2 = (buf[p + 4] & 0xf) << 8 | buf[p + 5];
                info->have_coords = 1;
                p += 6;
                break;
            case 0x06:
                if (p + 4 > size)
                    return ERRTAG_INVALID_DATA;
                info->offset[0] = rb16(buf + p);
                info->offset[1] = rb16(buf + p + 2);
                p += 4;
                break;
            default:
                return ERRTAG_INVALID_DATA;  // unknown commands have unknown lengths
            }
        }
        // The last sequence points to itself; an offset that goes backwards ends the walk in the
        // same way.
        if (next == ctrl || next < ctrl)
            return 0;
        ctrl = next;
    }
    return ERRTAG_INVALID_DATA;
}

int build_rect(DVDSubContext *s, const uint8_t *buf, int size, const SpuInfo &info, TQSubtitle *sub)
{
    int w = info.x2 - info.x1 + 1, h = info.y2 - info.y1 + 1;
    // An end coordinate before its start gives a size of 0 or less and is refused before anything
    // is allocated.
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096)
        return ERRTAG_INVALID_DATA;
    // The rectangle is part of sub from here on, so the error returns below leave it there and do
    // not free it.
    TQSubtitleRect *r = tq_subtitle_add_rect(sub);
    if (!r)
        return TQERROR(ENOMEM);
    r->type = TQ_SUBTITLE_BITMAP;
    r->x = info.x1;
    r->y = info.y1;
    r->w = w;
    r->h = h;
    r->nb_colors = 4;
    r->linesize[0] = w;
    r->flags = info.forced ? TQ_SUBTITLE_FLAG_FORCED : 0;
    // Zeroed memory matters: pixels that a short field never reaches keep value 0.
    r->data[0] = (uint8_t *)tq_mallocz((size_t)w * h);
    // Room for 256 entries of 4 bytes, of which only the first four are filled.
    r->data[1] = (uint8_t *)tq_mallocz(1024);
    if (!r->data[0] || !r->data[1])
        return TQERROR(ENOMEM);
    uint32_t *pal = (uint32_t *)r->data[1];
    // Multiplying by 17 spreads the 4-bit alpha over 0 to 255: 8 becomes 136 and 15 becomes 255.
    // The OR relies on the top byte of the clut entries being 0.
    for (int i = 0; i < 4; i++)
        pal[i] = (uint32_t)(info.alpha[i] * 17) << 24 | s->clut[info.colors[i]];
    for (int field = 0; field < 2; field++) {
        int ret = decode_field(buf, size, info.offset[field], r->data[0], w, h, field);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int dvdsub_init(TQCodecContext *cctx)
{
    DVDSubContext *s = (DVDSubContext *)cctx->priv_data;
    return dvdsub_load_palette(cctx, s->palette_str, s->clut);
}

int dvdsub_decode(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, const TQPacket *pkt)
{
    DVDSubContext *s = (DVDSubContext *)cctx->priv_data;
    const uint8_t *buf = pkt->data;
    if (pkt->size < 4)
        return ERRTAG_INVALID_DATA;
    int size = rb16(buf);
    int ctrl = rb16(buf + 2);
    // The size in the header may be smaller than the packet, and the bytes after it are ignored.
    // The control area has to start behind the 4-byte header and inside that size.
    if (size > pkt->size || size < 4 || ctrl < 4 || ctrl >= size) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid DVD subtitle packet\n");
        return ERRTAG_INVALID_DATA;
    }
    SpuInfo info = {};
    int ret = parse_control(buf, size, ctrl, &info);
    if (ret < 0)
        return ret;
    sub->format = 0;
    sub->start_display_time = info.have_start ? dvdsub_date_to_ms(info.start_date) : 0;
    sub->end_display_time = info.have_stop ? dvdsub_date_to_ms(info.stop_date) : 0;
    // A packet without coordinates or a start command still yields a subtitle, with its times but
    // no rectangle.
    if (info.have_coords && info.have_start) {
        // RLE data lies before the control area.
        ret = build_rect(s, buf, ctrl, info, sub);
        if (ret < 0)
            return ret;
    }
    *got_sub = 1;
    return pkt->size;
}

#define OFF(f) (int)offsetof(DVDSubContext, f)
const TQOption dvdsub_options[] = {
    {"palette", "set the global palette", OFF(palette_str), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     TQ_OPT_FLAG_SUBTITLE_PARAM | TQ_OPT_FLAG_DECODING_PARAM, nullptr},
    {},
};
const TQClass dvdsub_class = {"dvdsubdec", nullptr, dvdsub_options, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                              nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_dvdsub_decoder = {
    "dvdsub", "DVD subtitles", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_DVD_SUBTITLE, 0, 0, &dvdsub_class, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(DVDSubContext), dvdsub_init, nullptr, nullptr, nullptr, dvdsub_decode, nullptr, nullptr,
};
