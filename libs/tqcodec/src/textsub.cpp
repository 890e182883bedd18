// Plain text and ASS subtitles.
#include <cstring>

#include "ass_text.h"
#include "codec_list.h"
#include "text_sub_common.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// ---- text: the payload is shown as it is ----
int text_decode(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, const TQPacket *pkt)
{
    // The payload goes through ass_bprint_text because text_sub_finish stores the buffer as the
    // text of an ASS event. On success the whole packet counts as consumed, including the line
    // breaks and zeros that were trimmed.
    TQBPrint buf;
    tq_bprint_init(&buf, 0, TQ_BPRINT_SIZE_UNLIMITED);
    ass_bprint_text(&buf, (const char *)pkt->data, text_sub_payload_len(pkt));
    int ret = text_sub_finish(cctx, sub, got_sub, &buf);
    return ret < 0 ? ret : pkt->size;
}

void plain_text(void *o, const char *t, int len) { tq_bprint_append_data((TQBPrint *)o, t, len); }
void plain_new_line(void *o, int) { tq_bprintf((TQBPrint *)o, "\n"); }
// Text runs and line breaks are copied out; the other five handlers are null, so nothing here
// writes styling.
const AssTextHandlers plain_handlers = {plain_text, plain_new_line, nullptr, nullptr, nullptr, nullptr, nullptr};

// Text rectangles are copied as they are, while ASS ones have their Text field walked with
// plain_handlers. Both kinds may occur in one subtitle: a text "Hi" followed by an ASS event
// saying "there" gives 8 bytes, with a line break between the words.
int text_encode(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub)
{
    TQBPrint out;
    tq_bprint_init(&out, 0, TQ_BPRINT_SIZE_UNLIMITED);
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const TQSubtitleRect *r = sub->rects[i];
        if (r->type == TQ_SUBTITLE_TEXT && r->text) {
            tq_bprintf(&out, "%s%s", i ? "\n" : "", r->text);
            continue;
        }
        // Also reached by a text rectangle whose text is null, which is refused like a bitmap.
        if (r->type != TQ_SUBTITLE_ASS) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Text subtitle encoders take text or ASS rectangles only\n");
            tq_bprint_finalize(&out, nullptr);
            return TQERROR(EINVAL);
        }
        // A fresh buffer per ASS rectangle keeps the walk from seeing text gathered earlier.
        TQBPrint ass;
        tq_bprint_init(&ass, 0, TQ_BPRINT_SIZE_UNLIMITED);
        text_sub_rect_text(r, &ass);
        if (i)
            tq_bprintf(&out, "\n");
        ass_text_walk(ass.str, &plain_handlers, &out);
        tq_bprint_finalize(&ass, nullptr);
    }
    // text_sub_output finalizes out, so just the error return inside the loop has to do it by
    // hand.
    return text_sub_output(cctx, buf, buf_size, &out);
}

// ---- ass: packets hold dialogue events "ReadOrder,Layer,Style,...,Text" ----
int ass_init_decoder(TQCodecContext *cctx)
{
    // A header already on the context wins over the extradata, and the default header comes last.
    if (cctx->subtitle_header)
        return 0;
    if (cctx->extradata_size > 0) {
        cctx->subtitle_header = (uint8_t *)tq_memdup(cctx->extradata, (size_t)cctx->extradata_size + 1);
        if (!cctx->subtitle_header)
            return TQERROR(ENOMEM);
        // The header ends in a zero that subtitle_header_size does not count: 500 bytes of
        // extradata give a size of 500 and a zero at index 500.
        cctx->subtitle_header[cctx->extradata_size] = 0;
        cctx->subtitle_header_size = cctx->extradata_size;
        return 0;
    }
    return tqcodec_ass_default_header(cctx);
}

int ass_decode(TQCodecContext *, TQSubtitle *sub, int *got_sub, const TQPacket *pkt)
{
    int len = text_sub_payload_len(pkt);
    // A packet of nothing but line breaks or zeros is consumed without a subtitle; *got_sub keeps
    // the 0 that tqcodec_decode_subtitle2 gave it.
    if (len <= 0)
        return pkt->size;
    TQSubtitleRect *r = tq_subtitle_add_rect(sub);
    if (!r)
        return TQERROR(ENOMEM);
    r->type = TQ_SUBTITLE_ASS;
    // The event is kept whole, ReadOrder included, so the counter in TextSubContext plays no part
    // here.
    r->ass = tq_strndup((const char *)pkt->data, len);
    // The rectangle is already in sub, which tqcodec_decode_subtitle2 frees when this returns an
    // error.
    if (!r->ass)
        return TQERROR(ENOMEM);
    sub->format = 1;
    *got_sub = 1;
    return pkt->size;
}

int ass_init_encoder(TQCodecContext *cctx)
{
    if (!cctx->subtitle_header)
        return 0;
    // The header becomes the stream's global header.
    int ret = tqcodec_copy_extradata(&cctx->extradata, &cctx->extradata_size, cctx->subtitle_header,
                                     cctx->subtitle_header_size);
    return ret;
}

int ass_encode(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub)
{
    TextSubContext *s = (TextSubContext *)cctx->priv_data;
    TQBPrint out;
    tq_bprint_init(&out, 0, TQ_BPRINT_SIZE_UNLIMITED);
    // The Text field runs to the end of an event, so a second rectangle could not be told apart
    // from the first. A subtitle without rectangles encodes to length 0.
    if (sub->num_rects > 1) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Only one rectangle per ASS event is supported\n");
        tq_bprint_finalize(&out, nullptr);
        return TQERROR(EINVAL);
    }
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const TQSubtitleRect *r = sub->rects[i];
        if (r->type == TQ_SUBTITLE_ASS && r->ass) {
            // The event already carries its own ReadOrder, so the counter does not advance.
            tq_bprintf(&out, "%s", r->ass);
        } else if (r->type == TQ_SUBTITLE_TEXT && r->text) {
            // Plain text needs the fields in front of Text: with readorder at 3, "Hi" becomes
            // "3,0,Default,,0,0,0,,Hi".
            tq_bprintf(&out, "%d,0,Default,,0,0,0,,", s->readorder++);
            ass_bprint_text(&out, r->text, (int)strlen(r->text));
        } else {
            tq_log(cctx, LOG_LEVEL_ERROR, "Text subtitle encoders take text or ASS rectangles only\n");
            tq_bprint_finalize(&out, nullptr);
            return TQERROR(EINVAL);
        }
    }
    return text_sub_output(cctx, buf, buf_size, &out);
}

} // namespace

// No capabilities are declared, so tqcodec_decode_subtitle2 answers an empty packet itself and
// does not call text_decode.
const TQCodec tq_text_decoder = {
    "text", "Raw text subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_TEXT, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TextSubContext), text_sub_init_decoder, nullptr, text_sub_flush, nullptr, text_decode, nullptr,
    nullptr,
};

const TQCodec tq_text_encoder = {
    "text", "Raw text subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_TEXT, 0, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(TextSubContext), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, text_encode,
};

// The initialisers are positional, so entries must stay in the order of TQCodec's fields.
const TQCodec tq_ass_decoder = {
    "ass", "ASS (Advanced SubStation Alpha) subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_ASS, 0, 0, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TextSubContext), ass_init_decoder, nullptr, text_sub_flush, nullptr, ass_decode, nullptr,
    nullptr,
};

// No flush callback is set, so a flush does not restart the numbering of text rectangles.
const TQCodec tq_ass_encoder = {
    "ass", "ASS (Advanced SubStation Alpha) subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_ASS, 0, 0, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(TextSubContext), ass_init_encoder, nullptr, nullptr, nullptr, nullptr, nullptr, ass_encode,
};

// SSA streams carry the same dialogue events as ASS.
const TQCodec tq_ssa_decoder = {
    "ssa", "ASS (Advanced SubStation Alpha) subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SSA, 0, 0, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TextSubContext), ass_init_decoder, nullptr, text_sub_flush, nullptr, ass_decode, nullptr,
    nullptr,
};

const TQCodec tq_ssa_encoder = {
    "ssa", "ASS (Advanced SubStation Alpha) subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SSA, 0, 0, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(TextSubContext), ass_init_encoder, nullptr, nullptr, nullptr, nullptr, nullptr, ass_encode,
};
