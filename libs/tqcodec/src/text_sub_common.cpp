// Steps every text subtitle codec shares.
#include <cstring>

#include "ass_text.h"
#include "text_sub_common.h"
#include "tqutil/error.h"

// Turns packet text into ASS dialogue rectangles and rectangles back into packet bytes. When
// decoding, the codec converts its payload into a print buffer and text_sub_finish makes the
// rectangle, numbering it from the counter that text_sub_flush resets. When encoding,
// text_sub_encode_rects feeds the ASS text to the codec's converter and text_sub_output copies the
// result out. Both finishing steps finalize the buffer they are given on success and on failure,
// so callers must not use it afterwards.
int text_sub_init_decoder(TQCodecContext *cctx)
{
    if (cctx->subtitle_header)
        return 0;
    return tqcodec_ass_default_header(cctx);
}

void text_sub_flush(TQCodecContext *cctx)
{
    TextSubContext *s = (TextSubContext *)cctx->priv_data;
    if (!(cctx->flags2 & TQ_CODEC_FLAG2_RO_FLUSH_NOOP))
        s->readorder = 0;
}

int text_sub_payload_len(const TQPacket *pkt)
{
    int len = pkt->data ? pkt->size : 0;
    // Some muxers count a terminating zero in the payload.
    while (len > 0 && (pkt->data[len - 1] == '\n' || pkt->data[len - 1] == '\r' || pkt->data[len - 1] == 0))
        len--;
    return len;
}

int text_sub_finish(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, TQBPrint *buf)
{
    TextSubContext *s = (TextSubContext *)cctx->priv_data;
    if (!tq_bprint_is_complete(buf)) {
        tq_bprint_finalize(buf, nullptr);
        return TQERROR(ENOMEM);
    }
    int ret = 0;
    // An empty buffer adds no rectangle and uses up no number.
    if (buf->len)
        ret = tqcodec_ass_add_rect(sub, buf->str, s->readorder++);
    tq_bprint_finalize(buf, nullptr);
    if (ret < 0)
        return ret;
    *got_sub = sub->num_rects > 0;
    return 0;
}

void text_sub_rect_text(const TQSubtitleRect *r, TQBPrint *out)
{
    if (r->type == TQ_SUBTITLE_ASS && r->ass) {
        const char *t = tqcodec_ass_dialog_text(r->ass);
        // When no Text field is found, the whole event is written instead.
        tq_bprintf(out, "%s", t ? t : r->ass);
    } else if (r->text) {
        ass_bprint_text(out, r->text, (int)strlen(r->text));
    }
}

int text_sub_output(TQCodecContext *cctx, uint8_t *buf, int buf_size, TQBPrint *text)
{
    if (!tq_bprint_is_complete(text)) {
        tq_bprint_finalize(text, nullptr);
        return TQERROR(ENOMEM);
    }
    int len = (int)text->len;
    if (len > buf_size) {
        tq_log(cctx, LOG_LEVEL_ERROR, "The subtitle does not fit in the output buffer\n");
        tq_bprint_finalize(text, nullptr);
        return TQERROR(EINVAL);
    }
    // No terminating zero is written, so text of exactly buf_size bytes still fits.
    memcpy(buf, text->str, len);
    tq_bprint_finalize(text, nullptr);
    return len;
}

int text_sub_encode_rects(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub,
                          void (*convert)(const char *ass_text, TQBPrint *out))
{
    TQBPrint out;
    tq_bprint_init(&out, 0, TQ_BPRINT_SIZE_UNLIMITED);
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const TQSubtitleRect *r = sub->rects[i];
        if (r->type != TQ_SUBTITLE_ASS && r->type != TQ_SUBTITLE_TEXT) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Text subtitle encoders take text or ASS rectangles only\n");
            tq_bprint_finalize(&out, nullptr);
            return TQERROR(EINVAL);
        }
        TQBPrint ass;
        tq_bprint_init(&ass, 0, TQ_BPRINT_SIZE_UNLIMITED);
        text_sub_rect_text(r, &ass);
        // The break depends on the index alone, so a rectangle that converts to nothing still gets
        // one.
        if (i)
            tq_bprintf(&out, "\n");
        convert(ass.str, &out);
        tq_bprint_finalize(&ass, nullptr);
    }
    return text_sub_output(cctx, buf, buf_size, &out);
}
