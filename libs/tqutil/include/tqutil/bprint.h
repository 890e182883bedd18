// Print buffers: growing text buffers that remember truncation instead of failing each call.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "tqutil/tqstring.h"

#define TQ_BPRINT_SIZE_UNLIMITED ((unsigned)-1)
#define TQ_BPRINT_SIZE_AUTOMATIC 1

struct TQBPrint {
    char *str;          // always terminated; points to the internal buffer until it grows
    unsigned len;       // length the text would have; may exceed size - 1 when truncated
    unsigned size;      // allocated size
    unsigned size_max;  // growth limit
    char reserved_internal_buffer[1000];
};

void tq_bprint_init(TQBPrint *buf, unsigned size_init, unsigned size_max);
void tq_bprintf(TQBPrint *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tq_vbprintf(TQBPrint *buf, const char *fmt, va_list vl);
void tq_bprint_append_data(TQBPrint *buf, const char *data, unsigned size);
void tq_bprint_chars(TQBPrint *buf, char c, unsigned n);
void tq_bprint_clear(TQBPrint *buf);
// True when nothing was truncated.
int tq_bprint_is_complete(const TQBPrint *buf);
// Hands the text over as a new tq_malloc'ed string in *ret_str (null: just frees).
// Returns 0, or ENOMEM when the text was truncated or could not be copied.
int tq_bprint_finalize(TQBPrint *buf, char **ret_str);
// Appends src escaped as mode says (see tqutil/tqstring.h); special_chars are escaped too.
void tq_bprint_escape(TQBPrint *dst, const char *src, const char *special_chars, TQEscapeMode mode, int flags);
