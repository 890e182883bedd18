// WebVTT cue text: <b>, <i>, <u> and character references, to and from ASS.
#include <cstring>

#include "ass_text.h"
#include "codec_list.h"
#include "text_sub_common.h"
#include "tqutil/error.h"
#include "tqutil/tqstring.h"

namespace {

// A reference as it stands in the cue, ampersand and semicolon included, and the bytes that
// replace it in the ASS text.
struct Entity {
    const char *name;
    const char *text;
};
const Entity entities[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&lrm;", "\xe2\x80\x8e"},
                           {"&rlm;", "\xe2\x80\x8f"}, {"&nbsp;", "\\h"}};

// Handles the markup at p; returns the bytes it took, or 0 for a plain character.
int vtt_markup(TQBPrint *out, const char *p, const char *end)
{
    if (*p == '&') {
        for (const Entity &e : entities) {
            size_t n = strlen(e.name);
            if ((size_t)(end - p) >= n && !memcmp(p, e.name, n)) {
                tq_bprintf(out, "%s", e.text);
                return (int)n;
            }
        }
        // Matching is exact and case-sensitive; for an unlisted reference such as &copy; the
        // caller emits the ampersand as ordinary text and moves on one byte.
        return 0;
    }
    if (*p != '<')
        return 0;
    // The search stops at end, so a '<' that is not closed within the payload stays literal text.
    const char *close = (const char *)memchr(p, '>', end - p);
    if (!close)
        return 0;
    // The style letter must be followed by the close, a dot or a space: <i.loud> gives {\i1} and
    // </b> gives {\b0}, while <br> gives nothing.
    const char *body = p + 1;
    bool closing = *body == '/';
    if (closing)
        body++;
    // <b>, <i.class>, </u>: a style; every other tag (voice, class, ruby, timestamps) is dropped.
    if (*body && strchr("biu", *body) && (body + 1 == close || body[1] == '.' || body[1] == ' '))
        tq_bprintf(out, "{\\%c%d}", *body, closing ? 0 : 1);
    // Counts both brackets, 4 for </i>, so a dropped tag is skipped too instead of being printed.
    return (int)(close - p) + 1;
}

int webvtt_decode(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, const TQPacket *pkt)
{
    TQBPrint buf;
    tq_bprint_init(&buf, 0, TQ_BPRINT_SIZE_UNLIMITED);
    const char *p = (const char *)pkt->data;
    const char *end = p + text_sub_payload_len(pkt);
    while (p < end) {
        int n = vtt_markup(&buf, p, end);
        if (n) {
            p += n;
            continue;
        }
        // A CR LF pair is handed over whole, as 2 bytes, so that one line end is not split across
        // two calls; anything else goes byte by byte.
        n = 1 + (*p == '\r' && p + 1 < end && p[1] == '\n');
        ass_bprint_text(&buf, p, n);
        p += n;
    }
    int ret = text_sub_finish(cctx, sub, got_sub, &buf);
    return ret < 0 ? ret : pkt->size;
}

// Escapes the characters that carry meaning in cue text, so that a literal "<b>" goes out as
// "&lt;b&gt;" and vtt_markup reads it back as text, not as a style.
void vtt_text(void *o, const char *t, int len)
{
    TQBPrint *out = (TQBPrint *)o;
    for (int i = 0; i < len; i++) {
        if (t[i] == '&')
            tq_bprintf(out, "&amp;");
        else if (t[i] == '<')
            tq_bprintf(out, "&lt;");
        else if (t[i] == '>')
            tq_bprintf(out, "&gt;");
        else
            tq_bprint_chars(out, t[i], 1);
    }
}
void vtt_new_line(void *o, int) { tq_bprintf((TQBPrint *)o, "\n"); }
void vtt_style(void *o, char style, int on)
{
    // WebVTT has no strikeout tag, so that style is dropped; other styles keep their letter.
    if (style != 's')
        tq_bprintf((TQBPrint *)o, on ? "<%c>" : "</%c>", style);
}
const AssTextHandlers vtt_handlers = {vtt_text, vtt_new_line, vtt_style, nullptr, nullptr, nullptr, nullptr};

// The buffer travels through ass_text_walk as the opaque pointer that the handlers cast back to
// TQBPrint.
void vtt_convert(const char *ass_text, TQBPrint *out)
{
    ass_text_walk(ass_text, &vtt_handlers, out);
}

int webvtt_encode(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub)
{
    return text_sub_encode_rects(cctx, buf, buf_size, sub, vtt_convert);
}

} // namespace

const TQCodec tq_webvtt_decoder = {
    "webvtt", "WebVTT subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_WEBVTT, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TextSubContext), text_sub_init_decoder, nullptr, text_sub_flush, nullptr, webvtt_decode, nullptr,
    nullptr,
};

const TQCodec tq_webvtt_encoder = {
    "webvtt", "WebVTT subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_WEBVTT, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(TextSubContext), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, webvtt_encode,
};
