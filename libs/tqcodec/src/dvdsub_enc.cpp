// DVD subtitle encoder: merges the bitmap rectangles, picks at most four (colour, alpha)
// pairs from the stream palette and writes the two RLE fields and control sequences.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec_internal.h"
#include "codec_list.h"
#include "dvdsub_palette.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// Turns a bitmap subtitle into one DVD subpicture packet. Init loads the 16-entry palette into
// clut and publishes it as text in the extradata. Each encode call paints the rectangles into a
// canvas whose bytes index a list of (palette entry, alpha) choices, cuts that list to four, and
// run-length codes the even and then the odd lines behind a 4-byte header. The control sequences
// come last because they hold the offsets of both fields. The canvas has to be reduced before it
// is coded, since a run code has only two bits for the colour.
struct DVDSubEncContext {
    const TQClass *tq_class;
    char *palette_str;
    uint32_t clut[16];
};

// A colour choice: a palette entry and a 4-bit alpha.
struct SpuColor {
    int clut;
    int alpha;
    uint64_t count;
};

// Squared RGB distance; the top byte of both values is ignored, so alpha plays no part in the
// match.
int color_distance(uint32_t a, uint32_t b)
{
    int dr = (int)(a >> 16 & 0xff) - (int)(b >> 16 & 0xff);
    int dg = (int)(a >> 8 & 0xff) - (int)(b >> 8 & 0xff);
    int db = (int)(a & 0xff) - (int)(b & 0xff);
    return dr * dr + dg * dg + db * db;
}

// On a tie the lowest index wins, because a later entry must be strictly closer to replace the
// best one.
int nearest_clut(const uint32_t clut[16], uint32_t rgb)
{
    int best = 0;
    for (int i = 1; i < 16; i++)
        if (color_distance(clut[i], rgb) < color_distance(clut[best], rgb))
            best = i;
    return best;
}

// Writes 4-bit units, high nibble first. Once the buffer is full, put() drops the value, stops
// advancing pos and sets overflow, so callers may keep writing and test the flag once at the end.
struct NibbleWriter {
    uint8_t *buf;
    int size;
    int pos;  // in nibbles
    bool overflow;
    void put(int v)
    {
        if (pos / 2 >= size) {
            overflow = true;
            return;
        }
        // The high nibble assigns the whole byte and so clears the low one; the output buffer need
        // not be zeroed beforehand.
        if (pos & 1)
            buf[pos / 2] |= v & 0xf;
        else
            buf[pos / 2] = (uint8_t)((v & 0xf) << 4);
        pos++;
    }
    // The code is count * 4 + colour, and its size follows from its value. A run of 5 in colour 2
    // gives 0x16, two nibbles; a run of 20 in colour 1 gives 0x51, written as three nibbles 0, 5,
    // 1. The leading zero nibbles tell a reader how long the code is.
    void put_code(int count, int color, bool to_line_end)
    {
        int v = count << 2 | color;
        if (to_line_end && count > 255)
            v = color;  // "fill to the end of the line"
        int nibbles = v < 0x10 ? 1 : v < 0x40 ? 2 : v < 0x100 ? 3 : 4;
        // The fill code has a count of zero, so its small value would otherwise pick one nibble;
        // it must take four, such as 0002 for colour 2.
        if (to_line_end && count > 255)
            nibbles = 4;
        for (int i = nibbles - 1; i >= 0; i--)
            put(v >> (4 * i));
    }
    void align()
    {
        if (pos & 1)
            put(0);
    }
};

// Codes every second line from first_line. Runs never cross a line end, and each line is padded to
// a whole byte.
void encode_field(NibbleWriter &w, const uint8_t *bitmap, int width, int height, int first_line)
{
    for (int y = first_line; y < height; y += 2) {
        const uint8_t *line = bitmap + (size_t)y * width;
        for (int x = 0; x < width;) {
            int len = 1;
            while (x + len < width && line[x + len] == line[x])
                len++;
            bool to_end = x + len == width;
            // A count has eight bits, so a longer run inside a line is split: 300 pixels become
            // 255 and then 45. A run that reaches the line end needs no split, as put_code turns
            // it into a fill.
            if (len > 255 && !to_end) {
                w.put_code(255, line[x], false);
                x += 255;
                continue;
            }
            w.put_code(len, line[x], to_end);
            x += len;
        }
        w.align();
    }
}

// Composites the rectangles into one canvas of colour choices; returns the choices used.
int build_canvas(DVDSubEncContext *s, const TQSubtitle *sub, int x0, int y0, int w, int h, uint8_t *canvas,
                 SpuColor *colors, int *nb_colors)
{
    // Choice 0 is the transparent background.
    colors[0] = {0, 0, 0};
    *nb_colors = 1;
    std::vector<int> map;
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const TQSubtitleRect *r = sub->rects[i];
        const uint32_t *pal = (const uint32_t *)r->data[1];
        // Each rectangle has its own palette, so the cached index-to-choice mapping starts afresh;
        // -1 marks an index not yet seen.
        map.assign(256, -1);
        for (int y = 0; y < r->h; y++) {
            for (int x = 0; x < r->w; x++) {
                int idx = r->data[0][(size_t)y * r->linesize[0] + x];
                if (idx >= r->nb_colors)
                    return ERRTAG_INVALID_DATA;
                if (map[idx] < 0) {
                    // Rounds 8-bit alpha to 4 bits: 255 gives 15, 128 gives 8, and 8 or less gives
                    // 0. Fully transparent colours all become choice 0, whatever their RGB.
                    int alpha = (int)((pal[idx] >> 24) + 8) / 17;
                    int c = alpha ? nearest_clut(s->clut, pal[idx] & 0xffffff) : 0;
                    int k = 0;
                    while (k < *nb_colors && !(colors[k].clut == c && colors[k].alpha == alpha))
                        k++;
                    if (k == *nb_colors) {
                        // The caller's list has 256 entries and a canvas byte can index no more
                        // than that.
                        if (k >= 256)
                            return ERRTAG_INVALID_DATA;
                        colors[(*nb_colors)++] = {c, alpha, 0};
                    }
                    map[idx] = k;
                }
                // Later rectangles overwrite earlier ones where they overlap, with their
                // transparent pixels too.
                canvas[(size_t)(r->y - y0 + y) * w + (r->x - x0 + x)] = (uint8_t)map[idx];
            }
        }
    }
    // Counted after compositing, so pixels that were painted over do not weigh in the selection.
    for (size_t i = 0; i < (size_t)w * h; i++)
        colors[canvas[i]].count++;
    return 0;
}

// Keeps the (up to) four most used choices and maps every pixel to one of them.
void reduce_colors(uint8_t *canvas, size_t n, SpuColor *colors, int nb_colors, SpuColor out[4])
{
    std::vector<int> order(nb_colors);
    for (int i = 0; i < nb_colors; i++)
        order[i] = i;
    // The background stays first; the others by use.
    std::stable_sort(order.begin() + 1, order.end(),
                     [&](int a, int b) { return colors[a].count > colors[b].count; });
    int kept = std::min(nb_colors, 4);
    std::vector<int> remap(nb_colors);
    for (int i = 0; i < nb_colors; i++) {
        int best = 0, best_d = INT32_MAX;
        for (int k = 0; k < kept; k++) {
            const SpuColor &a = colors[order[k]], &b = colors[i];
            // Alpha dominates and a differing palette entry adds only 1 to break ties. With alphas
            // 15 and 0 kept, alpha 8 goes to 15 (49 * 1024 against 64 * 1024). A kept choice has
            // distance 0 to itself and so maps to itself.
            int d = (a.alpha - b.alpha) * (a.alpha - b.alpha) * 1024 + (a.clut == b.clut ? 0 : 1);
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        remap[i] = best;
    }
    for (size_t i = 0; i < n; i++)
        canvas[i] = (uint8_t)remap[canvas[i]];
    // Unused slots are filled with transparent entries, because the control sequence always states
    // four.
    for (int k = 0; k < 4; k++)
        out[k] = k < kept ? colors[order[k]] : SpuColor{0, 0, 0};
}

void wb16(uint8_t *p, int v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

int dvdsub_encode(TQCodecContext *cctx, uint8_t *out, int out_size, const TQSubtitle *sub)
{
    DVDSubEncContext *s = (DVDSubEncContext *)cctx->priv_data;
    if (!sub->num_rects)
        return 0;
    int x1 = INT32_MAX, y1 = INT32_MAX, x2 = -1, y2 = -1, forced = 0;
    // Checks every rectangle before any pixel is read and gathers the bounding box, whose x2 and
    // y2 are inclusive. One forced rectangle makes the whole subtitle forced.
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const TQSubtitleRect *r = sub->rects[i];
        if (r->type != TQ_SUBTITLE_BITMAP || !r->data[0] || !r->data[1] || r->w <= 0 || r->h <= 0 || r->x < 0 ||
            r->y < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Only bitmap subtitles are supported\n");
            return TQERROR(EINVAL);
        }
        x1 = std::min(x1, r->x);
        y1 = std::min(y1, r->y);
        x2 = std::max(x2, r->x + r->w - 1);
        y2 = std::max(y2, r->y + r->h - 1);
        forced |= r->flags & TQ_SUBTITLE_FLAG_FORCED;
    }
    // The control sequence stores each coordinate in 12 bits.
    if (x2 > 4095 || y2 > 4095)
        return TQERROR(EINVAL);
    int w = x2 - x1 + 1, h = y2 - y1 + 1;
    std::vector<uint8_t> canvas((size_t)w * h, 0);
    std::vector<SpuColor> all(256);
    int nb_all = 0;
    int ret = build_canvas(s, sub, x1, y1, w, h, canvas.data(), all.data(), &nb_all);
    if (ret < 0)
        return ret;
    SpuColor chosen[4];
    reduce_colors(canvas.data(), canvas.size(), all.data(), nb_all, chosen);

    if (out_size < 4)
        return TQERROR(EINVAL);
    // Starts at nibble 8, which is byte 4, to leave room for the total size and control offset
    // written at the end.
    NibbleWriter nw = {out, out_size, 8, false};
    int offset[2];
    for (int field = 0; field < 2; field++) {
        // Lines end byte-aligned, so the nibble position halves exactly. For a one-line canvas the
        // second field is empty and its offset equals ctrl.
        offset[field] = nw.pos / 2;
        encode_field(nw, canvas.data(), w, h, field);
    }
    int ctrl = nw.pos / 2;
    // Two sequences: show at date 0 with every parameter, hide at the end time.
    int seq2 = ctrl + 4 + 3 + 3 + 7 + 5 + 1 + 1;
    // The first sequence takes 24 bytes and the second 6: with ctrl at 100, seq2 is 124 and total
    // 130. The check below must precede the control writes, which have no bounds test of their
    // own.
    int total = seq2 + 4 + 1 + 1;
    if (nw.overflow || total > out_size || total > 0xffff) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Subtitle too big for the output buffer\n");
        return TQERROR(EINVAL);
    }
    uint8_t *q = out + ctrl;
    wb16(q, 0);
    wb16(q + 2, seq2);
    q += 4;
    *q++ = 0x03;
    *q++ = (uint8_t)(chosen[3].clut << 4 | chosen[2].clut);
    *q++ = (uint8_t)(chosen[1].clut << 4 | chosen[0].clut);
    *q++ = 0x04;
    *q++ = (uint8_t)(chosen[3].alpha << 4 | chosen[2].alpha);
    *q++ = (uint8_t)(chosen[1].alpha << 4 | chosen[0].alpha);
    *q++ = 0x05;
    *q++ = (uint8_t)(x1 >> 4);
    *q++ = (uint8_t)((x1 & 0xf) << 4 | x2 >> 8);
    *q++ = (uint8_t)x2;
    *q++ = (uint8_t)(y1 >> 4);
    *q++ = (uint8_t)((y1 & 0xf) << 4 | y2 >> 8);
    *q++ = (uint8_t)y2;
    *q++ = 0x06;
    wb16(q, offset[0]);
    wb16(q + 2, offset[1]);
    q += 4;
    *q++ = forced ? 0x00 : 0x01;
    *q++ = 0xff;
    wb16(q, (int)dvdsub_ms_to_date(sub->end_display_time));
    // The last sequence points to itself, which marks the end of the chain.
    wb16(q + 2, seq2);
    q += 4;
    *q++ = 0x02;
    *q++ = 0xff;
    wb16(out, total);
    wb16(out + 2, ctrl);
    return total;
}

int dvdsub_encode_init(TQCodecContext *cctx)
{
    DVDSubEncContext *s = (DVDSubEncContext *)cctx->priv_data;
    // Has to succeed before the text is built, as the extradata must describe the same colours
    // that encoding matches against.
    int ret = dvdsub_load_palette(cctx, s->palette_str, s->clut);
    if (ret < 0)
        return ret;
    // The palette travels in the extradata, as .idx headers carry it.
    char text[256];
    int n = snprintf(text, sizeof(text), "size: %dx%d\npalette:", cctx->width > 0 ? cctx->width : 720,
                     cctx->height > 0 ? cctx->height : 480);
    // Entries are at most 0xffffff, so each takes up to 8 characters and the whole text stays well
    // within the buffer, even with the largest dimensions.
    for (int i = 0; i < 16; i++)
        n += snprintf(text + n, sizeof(text) - n, "%s %06x", i ? "," : "", s->clut[i]);
    n += snprintf(text + n, sizeof(text) - n, "\n");
    return tqcodec_copy_extradata(&cctx->extradata, &cctx->extradata_size, (const uint8_t *)text, n);
}

#define OFF(f) (int)offsetof(DVDSubEncContext, f)
// The option is stored in palette_str; left unset, it lets the loader fall back to the extradata
// or the built-in colours.
const TQOption dvdsubenc_options[] = {
    {"palette", "set the global palette", OFF(palette_str), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     TQ_OPT_FLAG_SUBTITLE_PARAM | TQ_OPT_FLAG_ENCODING_PARAM, nullptr},
    {},
};
const TQClass dvdsubenc_class = {"VOBSUB subtitle encoder", nullptr, dvdsubenc_options, 0, 0, 0,
                                 TQ_CLASS_CATEGORY_ENCODER, nullptr, nullptr, nullptr};

} // namespace

const TQCodec tq_dvdsub_encoder = {
    "dvdsub", "DVD subtitles", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_DVD_SUBTITLE, 0, 0, &dvdsubenc_class, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(DVDSubEncContext), dvdsub_encode_init, nullptr, nullptr, nullptr, nullptr, nullptr,
    dvdsub_encode,
};
