// "drawtext": renders a text with a FreeType font onto the picture, optionally on a box
// and with an outline. The text is laid out once; its position is evaluated per frame.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "convert_filters.h"
#include "internal.h"
#include "tqutil/eval.h"
#include "tqutil/mem.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "video_blend.h"
#include "video_geometry.h"

// Renders a text into coverage maps with FreeType and blends these onto each frame. drawtext_init
// checks the options, removes the escapes and parses the position expressions;
// drawtext_config_input converts the colours, evaluates the font size and has layout_text fill a
// TextLayout. drawtext_filter_frame then needs only that layout, and for each frame computes a
// position and draws box, outline and glyphs in that order. Initialisation must come before
// configuration, and configuration before the first frame, since each step uses what the one
// before it stored. Both maps have the same size and include a margin of borderw on each side.
struct TextLayout {
    int w = 0, h = 0;               // size of the coverage maps
    int line_h = 0, ascent = 0, descent = 0;
    std::vector<uint8_t> text;      // glyph coverage, 0..255
    std::vector<uint8_t> outline;   // coverage of the border around the glyphs
};

// The filter table registers this struct by its size alone, so it holds plain members. The layout
// contains vectors, which need a constructor, and is therefore a pointer made with new and
// released with delete.
struct DrawTextFilter {
    const TQClass *cls;
    char *fontfile, *text, *fontcolor_str, *boxcolor_str, *bordercolor_str, *fontsize_expr, *x_expr, *y_expr;
    int box, boxborderw, borderw, line_spacing;
    TQExpr *x_pexpr, *y_pexpr;
    char *drawn;  // the text with its escapes applied: what the glyphs are made of
    DrawColor fontcolor, boxcolor, bordercolor;
    TextLayout *layout;
};

static const char *const text_vars[] = {"w", "h", "W", "H", "main_w", "main_h", "text_w", "tw", "text_h", "th",
                                        "line_h", "lh", "ascent", "descent", "t", "n", "x", "y", nullptr};
// The order must match text_vars. Names are case-sensitive: T_w and T_W are separate slots that
// both hold the frame width, while T_TW and T_tw hold the text width.
enum { T_w, T_h, T_W, T_H, T_MW, T_MH, T_TW, T_tw, T_TH, T_th, T_LH, T_lh, T_ASC, T_DESC, T_T, T_N, T_X, T_Y, T_NB };

#define OFFSET(x) offsetof(DrawTextFilter, x)
#define STR(n, f, def, help) {n, help, OFFSET(f), TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, FLAGS_V, nullptr}
// The range of 0 to 65536 keeps border widths and line spacing from being negative, so the layout
// can add them without checking.
#define INT(n, f, def, help) {n, help, OFFSET(f), TQ_OPT_TYPE_INT, {.i64 = def}, 0, 1 << 16, FLAGS_V, nullptr}
static const TQOption drawtext_options[] = {
    STR("fontfile", fontfile, nullptr, "set font file"),
    STR("text", text, nullptr, "set text"),
    STR("fontcolor", fontcolor_str, "black", "set foreground color"),
    STR("boxcolor", boxcolor_str, "white", "set box color"),
    STR("bordercolor", bordercolor_str, "black", "set border color"),
    {"box", "set box", OFFSET(box), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS_V, nullptr},
    INT("boxborderw", boxborderw, 0, "set box borders width"),
    INT("line_spacing", line_spacing, 0, "set line spacing in pixels"),
    STR("fontsize", fontsize_expr, "16", "set font size"),
    STR("x", x_expr, "0", "set x expression"),
    STR("y", y_expr, "0", "set y expression"),
    INT("borderw", borderw, 0, "set border width"),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(drawtext);

// A backslash takes the next character literally (an escaped blank, colon, quote or
// backslash); it is never drawn itself, except as the very last character.
static char *unescape_text(const char *text)
{
    // Removing backslashes can only shorten the text, so the input length plus the terminator is
    // enough.
    char *out = static_cast<char *>(tq_malloc(strlen(text) + 1));
    if (!out)
        return nullptr;
    char *d = out;
    for (const char *p = text; *p; p++) {
        if (*p == '\\' && p[1])
            p++;
        *d++ = *p;
    }
    *d = 0;
    return out;
}

static int drawtext_init(TQFilterContext *ctx)
{
    auto *s = static_cast<DrawTextFilter *>(ctx->priv);
    if (!s->fontfile) {
        tq_log(ctx, LOG_LEVEL_ERROR, "No font filename provided\n");
        return TQERROR(EINVAL);
    }
    if (!s->text) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Either text, a valid file, a timecode or text source must be provided\n");
        return TQERROR(EINVAL);
    }
    // The unescaped text is kept apart from the option string; this copy belongs to the filter and
    // is freed in drawtext_uninit.
    s->drawn = unescape_text(s->text);
    if (!s->drawn)
        return TQERROR(ENOMEM);
    int ret = tq_expr_parse(&s->x_pexpr, s->x_expr, text_vars, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret >= 0)
        ret = tq_expr_parse(&s->y_pexpr, s->y_expr, text_vars, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    return ret;
}

static void drawtext_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<DrawTextFilter *>(ctx->priv);
    tq_expr_free(&s->x_pexpr);
    tq_expr_free(&s->y_pexpr);
    tq_freep(&s->drawn);
    // Deleting a null pointer does nothing, so this also holds when no layout was ever made.
    delete s->layout;
    s->layout = nullptr;
}

static int drawtext_negotiate(TQFilterContext *, int, const TQFilterLink *in, TQFilterLink *want)
{
    if (blend_format_is_direct(in->format))
        return 1;
    // The drawing helpers need a format they can write directly. RGB and palette input is
    // converted to RGBA and everything else to YUV420P.
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    want->format = d && (d->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL)) ? TQ_PIX_FMT_RGBA : TQ_PIX_FMT_YUV420P;
    return 0;
}

// Next code point of UTF-8 text; invalid bytes come out as U+FFFD one at a time.
static uint32_t next_code_point(const unsigned char **p)
{
    const unsigned char *s = *p;
    // n is the number of continuation bytes announced by the lead byte, or -1 for a byte that
    // cannot start a sequence.
    int n = s[0] < 0x80 ? 0 : (s[0] & 0xe0) == 0xc0 ? 1 : (s[0] & 0xf0) == 0xe0 ? 2 : (s[0] & 0xf8) == 0xf0 ? 3 : -1;
    uint32_t cp = n == 0 ? s[0] : n == 1 ? (s[0] & 0x1f) : n == 2 ? (s[0] & 0x0f) : (s[0] & 0x07);
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    // The terminating zero is not a continuation byte, so a sequence cut short at the end of the
    // text stops here without reading past it.
    for (int i = 1; i <= n; i++) {
        if ((s[i] & 0xc0) != 0x80) {
            n = -1;
            break;
        }
        cp = cp << 6 | (s[i] & 0x3f);
    }
    if (n < 0) {
        *p = s + 1;
        return 0xfffd;
    }
    *p = s + n + 1;
    return cp;
}

// A rendered glyph placed relative to the text's top left corner, without the border margin. bits
// holds w bytes per row with no padding, whatever pitch was.
struct Glyph {
    int x, y, w, h, pitch;
    std::vector<uint8_t> bits;
};

// Works in two stages: it renders the glyphs and tracks the pen to learn the text size, then
// allocates the maps and copies the glyphs in. They have to be kept in between because the map
// size is known only after the last one.
static int layout_text(TQFilterContext *ctx, DrawTextFilter *s, int size, TextLayout *out)
{
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib))
        return TQERROR(EINVAL);
    if (FT_New_Face(lib, s->fontfile, 0, &face)) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Could not load font \"%s\"\n", s->fontfile);
        FT_Done_FreeType(lib);
        return TQERROR(EINVAL);
    }
    int ret = 0;
    std::vector<Glyph> glyphs;
    // A width of 0 tells FreeType to use the same value as the height.
    if (FT_Set_Pixel_Sizes(face, 0, size)) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Could not set font size to %d pixels\n", size);
        ret = TQERROR(EINVAL);
    } else {
        // FreeType gives these metrics in 1/64 pixel, so shifting by 6 yields whole pixels: 640
        // becomes 10. The descender is normally negative, as it lies below the baseline.
        out->ascent = (int)(face->size->metrics.ascender >> 6);
        out->descent = (int)(face->size->metrics.descender >> 6);
        out->line_h = (int)(face->size->metrics.height >> 6) + s->line_spacing;
        int pen = 0, line = 0, width = 0;
        for (const unsigned char *p = (const unsigned char *)s->drawn; *p;) {
            uint32_t cp = next_code_point(&p);
            // Only a real newline byte starts a new line. A backslash followed by n has already
            // become a plain n in unescape_text.
            if (cp == '\n') {
                pen = 0;
                line++;
                continue;
            }
            // A character that fails to load is skipped without moving the pen, and the rest of
            // the text is still drawn.
            if (FT_Load_Char(face, cp, FT_LOAD_RENDER))
                continue;
            FT_GlyphSlot g = face->glyph;
            // bitmap_top counts upwards from the baseline while rows count downwards, hence the
            // subtraction. With an ascent of 15 and a bitmap_top of 12, the glyph starts at row 3
            // of its line.
            Glyph gl{pen + g->bitmap_left, line * out->line_h + out->ascent - g->bitmap_top, (int)g->bitmap.width,
                     (int)g->bitmap.rows, g->bitmap.pitch, {}};
            // The face has a single glyph slot that the next load overwrites, so the pixels are
            // copied out now, row by row to drop the padding.
            for (int r = 0; r < gl.h; r++)
                gl.bits.insert(gl.bits.end(), g->bitmap.buffer + r * gl.pitch, g->bitmap.buffer + r * gl.pitch + gl.w);
            glyphs.push_back(std::move(gl));
            pen += (int)(g->advance.x >> 6);
            width = std::max(width, pen);
        }
        out->w = width + 2 * s->borderw;
        // Each line counts in full, including its line spacing: two lines of 20 with a border of 2
        // give 44 rows. An empty text still has the height of one line.
        out->h = (line + 1) * out->line_h + 2 * s->borderw;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    if (ret < 0)
        return ret;
    // At least one byte is allocated even for an empty text, whose width can be 0.
    out->text.assign((size_t)std::max(out->w, 1) * std::max(out->h, 1), 0);
    for (const Glyph &g : glyphs)
        for (int r = 0; r < g.h; r++)
            for (int c = 0; c < g.w; c++) {
                int x = g.x + c + s->borderw, y = g.y + r + s->borderw;
                // Glyphs may reach left of the pen or beyond the last advance; the parts outside
                // the map are dropped.
                if (x >= 0 && y >= 0 && x < out->w && y < out->h) {
                    uint8_t &dst = out->text[(size_t)y * out->w + x];
                    // Neighbouring glyphs can overlap. Taking the maximum keeps the denser
                    // coverage, where a sum could wrap around in eight bits.
                    dst = std::max(dst, g.bits[(size_t)r * g.w + c]);
                }
            }
    if (s->borderw > 0) {
        // The outline is the glyph coverage grown by borderw in every direction (a disc).
        out->outline.assign(out->text.size(), 0);
        // Each covered pixel spreads its coverage over the disc around it. For b = 2 the offset
        // (2, 0) is inside, as 4 <= 4, and (2, 1) is outside, as 5 > 4. The work grows with the
        // square of b, but is done only at configuration.
        int b = s->borderw;
        for (int y = 0; y < out->h; y++)
            for (int x = 0; x < out->w; x++) {
                uint8_t v = out->text[(size_t)y * out->w + x];
                if (!v)
                    continue;
                for (int dy = -b; dy <= b; dy++)
                    for (int dx = -b; dx <= b; dx++) {
                        int nx = x + dx, ny = y + dy;
                        if (dx * dx + dy * dy > b * b || nx < 0 || ny < 0 || nx >= out->w || ny >= out->h)
                            continue;
                        uint8_t &o = out->outline[(size_t)ny * out->w + nx];
                        o = std::max(o, v);
                    }
            }
    }
    return 0;
}

static int drawtext_config_input(TQFilterLink *inlink)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<DrawTextFilter *>(ctx->priv);
    bool full = inlink->color_range == TQCOL_RANGE_JPEG;
    const char *colours[] = {s->fontcolor_str, s->boxcolor_str, s->bordercolor_str};
    DrawColor *dst[] = {&s->fontcolor, &s->boxcolor, &s->bordercolor};
    for (int i = 0; i < 3; i++) {
        uint8_t rgba[4];
        int ret = tq_parse_color(rgba, colours[i], -1, ctx);
        if (ret < 0)
            return ret;
        draw_color_init(dst[i], inlink->format, rgba, full);
    }
    // No layout exists yet, so text size, line metrics, time and position all read as 0 in the
    // font size expression; only the frame dimensions are real.
    double v[T_NB] = {};
    v[T_w] = v[T_W] = v[T_MW] = inlink->w;
    v[T_h] = v[T_H] = v[T_MH] = inlink->h;
    double size;
    int ret = tq_expr_parse_and_eval(&size, s->fontsize_expr, text_vars, v, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     0, ctx);
    if (ret < 0)
        return ret;
    // NaN fails both comparisons and is refused as well. The bounds also make the later rounding
    // to int fit.
    if (!(size >= 1 && size <= 4096)) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid font size %g\n", size);
        return TQERROR(EINVAL);
    }
    // A repeated configuration replaces the former layout. If layout_text fails, the new one stays
    // attached and drawtext_uninit deletes it.
    delete s->layout;
    s->layout = new TextLayout;
    return layout_text(ctx, s, (int)std::lrint(size), s->layout);
}

// Blends a coverage map with its top left corner at (x0, y0). The loop bounds do the clipping:
// with x0 = -5 drawing starts at map column 5, which falls on frame column 0.
static void blend_map(TQFrame *f, const std::vector<uint8_t> &map, int mw, int mh, int x0, int y0, const DrawColor *c)
{
    for (int y = std::max(0, -y0); y < mh && y0 + y < f->height; y++)
        for (int x = std::max(0, -x0); x < mw && x0 + x < f->width; x++) {
            uint8_t cov = map[(size_t)y * mw + x];
            if (cov)
                draw_blend_pixel(f, x0 + x, y0 + y, c, cov);
        }
}

static int drawtext_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<DrawTextFilter *>(ctx->priv);
    const TextLayout &l = *s->layout;
    int ret = tq_frame_make_writable(frame);
    if (ret < 0) {
        tq_frame_free(&frame);
        return ret;
    }
    double v[T_NB];
    v[T_w] = v[T_W] = v[T_MW] = frame->width;
    v[T_h] = v[T_H] = v[T_MH] = frame->height;
    // The margin is taken off again, so text_w and text_h describe the text alone and do not
    // change with the border width.
    v[T_TW] = v[T_tw] = l.w - 2 * s->borderw;
    v[T_TH] = v[T_th] = l.h - 2 * s->borderw;
    v[T_LH] = v[T_lh] = l.line_h;
    v[T_ASC] = l.ascent;
    v[T_DESC] = l.descent;
    v[T_T] = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tq_q2d(inlink->time_base);
    v[T_N] = (double)inlink->frame_count_in - 1;
    v[T_X] = v[T_Y] = NAN;
    // x is evaluated with y unknown, then y, then x again, so that either may refer to the other.
    // If both do, the NaN carries through and nothing is drawn.
    v[T_X] = tq_expr_eval(s->x_pexpr, v, nullptr);
    v[T_Y] = tq_expr_eval(s->y_pexpr, v, nullptr);
    v[T_X] = tq_expr_eval(s->x_pexpr, v, nullptr);
    // The limit keeps the casts to int defined and leaves room for adding borders. Outside it the
    // frame is passed on without text.
    if (std::isfinite(v[T_X]) && std::isfinite(v[T_Y]) && std::fabs(v[T_X]) < 1e6 && std::fabs(v[T_Y]) < 1e6) {
        int x = (int)v[T_X], y = (int)v[T_Y];
        int tw = l.w - 2 * s->borderw, th = l.h - 2 * s->borderw;
        // The box surrounds the text, not its outline: 100x20 text at (10, 10) with boxborderw = 5
        // gives a 110x30 box at (5, 5).
        if (s->box)
            draw_fill_rect(frame, x - s->boxborderw, y - s->boxborderw, tw + 2 * s->boxborderw, th + 2 * s->boxborderw,
                           &s->boxcolor);
        if (s->borderw > 0)
            blend_map(frame, l.outline, l.w, l.h, x - s->borderw, y - s->borderw, &s->bordercolor);
        // Starting borderw further up and left cancels the margin in the map, so the text origin
        // lands on (x, y) with any border width.
        blend_map(frame, l.text, l.w, l.h, x - s->borderw, y - s->borderw, &s->fontcolor);
    }
    return tqfi_filter_frame(ctx->outputs[0], frame);
}

static const TQFilterPad drawtext_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, drawtext_filter_frame, nullptr, drawtext_config_input}};
static const TQFilterPad drawtext_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};

const TQFilter tq_vf_drawtext = {
    "drawtext", "Draw text on top of video frames using libfreetype library.", drawtext_inputs, drawtext_outputs, 1, 1,
    &drawtext_class, TQFILTER_FLAG_SUPPORT_TIMELINE, sizeof(DrawTextFilter), drawtext_init, drawtext_uninit,
    drawtext_negotiate, nullptr, nullptr,
};
