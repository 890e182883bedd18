// Helpers shared by the formatters: writer output and section access.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "textformat/tqtextformat.h"
#include "textformat/tqtextwriters.h"

// A broken invariant of the caller: logged, then the program stops.
#define TQTEXT_ASSERT(cond)                                                                              \
    do {                                                                                                   \
        if (!(cond)) {                                                                                     \
            tq_log(nullptr, LOG_LEVEL_PANIC, "Assertion %s failed at %s:%d\n", #cond, __FILE__, __LINE__); \
            abort();                                                                                       \
        }                                                                                                  \
    } while (0)

inline void tf_w8(TQTextContext *ctx, int c) { ctx->writer->writer->write_byte(ctx->writer, c); }
inline void tf_put_str(TQTextContext *ctx, const char *s) { ctx->writer->writer->write_string(ctx->writer, s); }

__attribute__((format(printf, 2, 3))) inline void tf_printf(TQTextContext *ctx, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    ctx->writer->writer->write_formatted(ctx->writer, fmt, vl);
    va_end(vl);
}

// Writes `width` spaces; a width of 0 still writes one, which the nested formats rely on.
inline void tf_indent(TQTextContext *ctx, int width) { tf_printf(ctx, "%*c", width, ' '); }

// An unlimited print buffer for escaping one name or value, released at the end of the scope.
struct ScratchBuffer {
    TQBPrint bp;
    ScratchBuffer() { tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED); }
    ~ScratchBuffer() { tq_bprint_finalize(&bp, nullptr); }
    ScratchBuffer(const ScratchBuffer &) = delete;
    ScratchBuffer &operator=(const ScratchBuffer &) = delete;
};

// The sections open at the current level and above it. Logs and returns false when the
// current one is missing; *parent is null at the root.
bool tf_get_sections(TQTextContext *ctx, const TQTextSectionDef **section, const TQTextSectionDef **parent);

inline bool tf_is_array_or_wrapper(const TQTextSectionDef *s)
{
    return s && (s->flags & (TQ_TEXTFORMAT_SECTION_ARRAY | TQ_TEXTFORMAT_SECTION_WRAPPER));
}

// Element number of the section just begun inside an array: elements already closed,
// counted per section id when the parent numbers by type.
unsigned tf_element_number(const TQTextContext *ctx, const TQTextSectionDef *section,
                           const TQTextSectionDef *parent);
