// ASS dialogue text: the common form every text subtitle decoder produces and every text
// subtitle encoder reads.
#pragma once

#include <cstdint>

#include "tqutil/bprint.h"

// What the reader of ASS markup meets, in order. Every member may be null.
struct AssTextHandlers {
    void (*text)(void *opaque, const char *text, int len);
    void (*new_line)(void *opaque, int forced);
    void (*style)(void *opaque, char style, int on);           // 'b', 'i', 'u', 's'
    void (*color)(void *opaque, uint32_t rgb, int reset);      // 0xRRGGBB
    void (*font_name)(void *opaque, const char *name, int len); // len 0: reset
    void (*font_size)(void *opaque, int size);                 // < 0: reset
    void (*block_end)(void *opaque);                           // after each {...} block
};

// Walks text (the Text field of a dialogue event) and calls the handlers. Override tags
// it does not know are skipped; "\{" and "\}" are literal braces.
void ass_text_walk(const char *text, const AssTextHandlers *h, void *opaque);

// Appends text to an ASS Text field, escaping braces and turning line breaks into \N.
void ass_bprint_text(TQBPrint *buf, const char *text, int len);
