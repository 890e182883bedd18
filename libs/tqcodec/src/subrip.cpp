// SubRip: HTML-like markup (<i>, <b>, <u>, <s>, <font color face size>) to and from ASS.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "ass_text.h"
#include "codec_list.h"
#include "text_sub_common.h"
#include "tqutil/error.h"
#include "tqutil/parseutils.h"
#include "tqutil/tqstring.h"

namespace {

// Bounds how many open fonts are remembered: open_font writes no entry once font_depth reaches it,
// so the array in SrtDecodeState cannot be overrun.
#define FONT_STACK_MAX 16

struct SrtDecodeState {
    TQBPrint *out;
    // For each open <font>, which attributes it set (bit 1 colour, 2 face, 4 size).
    int font_stack[FONT_STACK_MAX];
    // Entries in use, and so the index of the next free slot; 0 means there is no open font to
    // close.
    int font_depth;
};

// Reads attribute `name` of a tag body into val; returns its length or -1.
int tag_attribute(const char *body, int body_len, const char *name, char *val, int val_size)
{
    std::string_view tag(body, body_len);
    size_t nlen = strlen(name);
    // The search goes on past false hits: in " bgcolor=x color=red" the first "color" follows a
    // 'g' rather than white space and is passed over, so the second one gives "red". A name at
    // position 0 needs nothing before it.
    for (size_t pos = 0; (pos = tag.find(name, pos)) != std::string_view::npos; pos++) {
        size_t p = pos + nlen;
        if (pos && !tq_isspace((unsigned char)tag[pos - 1]))
            continue;
        while (p < tag.size() && tag[p] == ' ')
            p++;
        if (p >= tag.size() || tag[p] != '=')
            continue;
        p++;
        while (p < tag.size() && tag[p] == ' ')
            p++;
        // Quotes are optional. A quoted value runs to the same quote character, a bare one to the
        // next white space, and either stops at the end of the tag if that comes first.
        char quote = p < tag.size() && (tag[p] == '"' || tag[p] == '\'') ? tag[p++] : 0;
        size_t end = p;
        while (end < tag.size() && (quote ? tag[end] != quote : !tq_isspace((unsigned char)tag[end])))
            end++;
        int len = (int)(end - p);
        // One byte is kept for the terminator, so a value that would fill val counts as absent
        // instead of being cut.
        if (len >= val_size)
            return -1;
        memcpy(val, tag.data() + p, len);
        val[len] = 0;
        return len;
    }
    return -1;
}

// Writes one ASS override block for the whole tag and pushes a mask of the attributes it really
// wrote, which close_font later uses to reset just those.
void open_font(SrtDecodeState *st, const char *body, int len)
{
    char val[128];
    int set = 0;
    tq_bprintf(st->out, "{");
    struct Attr { const char *name; int bit; };
    // Attributes in the order they appear, so the encoder can write them back alike.
    const Attr attrs[] = {{"color", 1}, {"face", 2}, {"size", 4}};
    int order[3] = {0, 1, 2};
    int pos[3];
    for (int i = 0; i < 3; i++) {
        size_t hit = std::string_view(body, len).find(attrs[i].name);
        // An absent attribute gets position len, so it sorts behind those present. With " size=3
        // color=red" the positions are colour 8, face 17, size 1, and the order becomes size,
        // colour, face.
        pos[i] = hit == std::string_view::npos ? len : (int)hit;
    }
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            if (pos[order[j]] < pos[order[i]])
                std::swap(order[i], order[j]);
    for (int k = 0; k < 3; k++) {
        const Attr &a = attrs[order[k]];
        if (tag_attribute(body, len, a.name, val, sizeof(val)) < 0)
            continue;
        if (a.bit == 1) {
            uint8_t rgba[4];
            // A colour that does not parse leaves its bit clear, so the closing tag will not reset
            // it.
            if (tq_parse_color(rgba, val, -1, nullptr) < 0)
                continue;
            // ASS colours are written blue, green, red: #ff8000 becomes \c&H0080FF&.
            tq_bprintf(st->out, "\\c&H%02X%02X%02X&", rgba[2], rgba[1], rgba[0]);
        } else if (a.bit == 2) {
            tq_bprintf(st->out, "\\fn%s", val);
        } else {
            tq_bprintf(st->out, "\\fs%s", val);
        }
        set |= a.bit;
    }
    tq_bprintf(st->out, "}");
    // A mask of 0 is pushed too, so that a font with no usable attribute still pairs with its own
    // closing tag.
    if (st->font_depth < FONT_STACK_MAX)
        st->font_stack[st->font_depth++] = set;
}

void close_font(SrtDecodeState *st)
{
    if (!st->font_depth)
        return;
    int set = st->font_stack[--st->font_depth];
    // An override without a value returns to the style's own: mask 5 gives {\c\fs}.
    tq_bprintf(st->out, "{%s%s%s}", set & 1 ? "\\c" : "", set & 2 ? "\\fn" : "", set & 4 ? "\\fs" : "");
}

// Handles the tag at p (which starts with '<'); returns its length, or 0 when it is text.
int srt_tag(SrtDecodeState *st, const char *p, const char *end)
{
    const char *close = (const char *)memchr(p, '>', end - p);
    if (!close)
        return 0;
    // The length counts both angle brackets, the body neither: "</i>" has length 4 and body length
    // 2, or 1 once the slash is dropped.
    int len = (int)(close - p) + 1;
    const char *body = p + 1;
    int body_len = len - 2;
    bool closing = body_len > 0 && body[0] == '/';
    if (closing) {
        body++;
        body_len--;
    }
    // The test for a zero byte is needed because strchr also finds the string's terminator.
    if (body_len == 1 && body[0] && strchr("biusBIUS", body[0])) {
        tq_bprintf(st->out, "{\\%c%d}", tq_tolower(body[0]), closing ? 0 : 1);
        return len;
    }
    // White space must follow the name, so "<fontx>" stays text.
    if (body_len >= 4 && !tq_strncasecmp(body, "font", 4) && (body_len == 4 || tq_isspace(body[4]))) {
        if (closing)
            close_font(st);
        else
            open_font(st, body + 4, body_len - 4);
        return len;
    }
    return 0;
}

int subrip_decode(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, const TQPacket *pkt)
{
    TQBPrint buf;
    tq_bprint_init(&buf, 0, TQ_BPRINT_SIZE_UNLIMITED);
    // The font stack lives for one packet, so a font left open does not reach the next subtitle.
    SrtDecodeState st = {&buf, {}, 0};
    const char *p = (const char *)pkt->data;
    const char *end = p + text_sub_payload_len(pkt);
    while (p < end) {
        int n = *p == '<' ? srt_tag(&st, p, end) : 0;
        if (n) {
            p += n;
            continue;
        }
        // A CR LF pair goes out in one call, and p then moves by the same count. For a '<' that
        // starts no known tag just that character is written, and scanning resumes right after it.
        ass_bprint_text(&buf, p, 1 + (*p == '\r' && p + 1 < end && p[1] == '\n'));
        p += 1 + (*p == '\r' && p + 1 < end && p[1] == '\n');
    }
    int ret = text_sub_finish(cctx, sub, got_sub, &buf);
    return ret < 0 ? ret : pkt->size;
}

// ---- encoding ----
struct SrtEncodeState {
    TQBPrint *out;
    char font[256];  // attributes of a <font> being collected in the current block
    int font_set;
    int font_reset;
};

void enc_text(void *o, const char *t, int len) { tq_bprint_append_data(((SrtEncodeState *)o)->out, t, len); }
void enc_new_line(void *o, int) { tq_bprintf(((SrtEncodeState *)o)->out, "\n"); }
void enc_style(void *o, char style, int on) { tq_bprintf(((SrtEncodeState *)o)->out, on ? "<%c>" : "</%c>", style); }

void enc_color(void *o, uint32_t rgb, int reset)
{
    SrtEncodeState *s = (SrtEncodeState *)o;
    if (reset) {
        s->font_reset = 1;
        return;
    }
    size_t n = strlen(s->font);
    // Appending stays in bounds because snprintf terminates what it cuts: the string is at most
    // 255 characters, so at least one byte is left.
    snprintf(s->font + n, sizeof(s->font) - n, " color=\"#%06x\"", rgb);
    s->font_set = 1;
}

void enc_font_name(void *o, const char *name, int len)
{
    SrtEncodeState *s = (SrtEncodeState *)o;
    // An empty name is the reset form, as a negative size is in enc_font_size.
    if (!len) {
        s->font_reset = 1;
        return;
    }
    size_t n = strlen(s->font);
    snprintf(s->font + n, sizeof(s->font) - n, " face=\"%.*s\"", len, name);
    s->font_set = 1;
}

void enc_font_size(void *o, int size)
{
    SrtEncodeState *s = (SrtEncodeState *)o;
    if (size < 0) {
        s->font_reset = 1;
        return;
    }
    size_t n = strlen(s->font);
    snprintf(s->font + n, sizeof(s->font) - n, " size=\"%d\"", size);
    s->font_set = 1;
}

void enc_block_end(void *o)
{
    SrtEncodeState *s = (SrtEncodeState *)o;
    // The closing tag goes first, so a block that both resets and sets ends the old font before
    // the new one opens.
    if (s->font_reset)
        tq_bprintf(s->out, "</font>");
    if (s->font_set)
        tq_bprintf(s->out, "<font%s>", s->font);
    s->font[0] = 0;
    s->font_set = s->font_reset = 0;
}

// The initialiser is positional, so this order must match the fields of AssTextHandlers.
const AssTextHandlers srt_handlers = {enc_text, enc_new_line, enc_style, enc_color, enc_font_name, enc_font_size,
                                      enc_block_end};

void srt_convert(const char *ass_text, TQBPrint *out)
{
    SrtEncodeState st = {out, {0}, 0, 0};
    ass_text_walk(ass_text, &srt_handlers, &st);
}

int subrip_encode(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub)
{
    return text_sub_encode_rects(cctx, buf, buf_size, sub, srt_convert);
}

} // namespace

const TQCodec tq_subrip_decoder = {
    "subrip", "SubRip subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SUBRIP, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TextSubContext), text_sub_init_decoder, nullptr, text_sub_flush, nullptr, subrip_decode, nullptr,
    nullptr,
};

const TQCodec tq_subrip_encoder = {
    "subrip", "SubRip subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SUBRIP, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(TextSubContext), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, subrip_encode,
};
