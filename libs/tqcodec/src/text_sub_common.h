// Shared state and steps of the text subtitle codecs (subrip, text, ass, webvtt).
#pragma once

#include "codec_internal.h"
#include "tqutil/bprint.h"

struct TextSubContext {
    int readorder;  // ReadOrder of the next dialogue event
};

int text_sub_init_decoder(TQCodecContext *cctx);
void text_sub_flush(TQCodecContext *cctx);
// Adds one dialogue rectangle with the ASS text in buf (consumes the buffer's text).
int text_sub_finish(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, TQBPrint *buf);
// The packet's text with trailing line breaks removed, as a length.
int text_sub_payload_len(const TQPacket *pkt);
// The ASS Text field of a rectangle (ass or text), written into buf through the handlers.
void text_sub_rect_text(const TQSubtitleRect *r, TQBPrint *plain);
// Copies the encoded text into buf; returns its length or an error when it does not fit.
int text_sub_output(TQCodecContext *cctx, uint8_t *buf, int buf_size, TQBPrint *text);
// Encodes every rectangle (text or ASS) of sub by handing its ASS Text field to convert,
// one line break between rectangles, and copies the result into buf as text_sub_output does.
int text_sub_encode_rects(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub,
                          void (*convert)(const char *ass_text, TQBPrint *out));
