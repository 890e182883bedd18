// "ini": one bracketed section per element, keys and values escaped for ini readers.
#include <cstddef>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"

namespace {

struct IniContext {
    const TQClass *klass;
    int hierarchical;
};

const TQOption ini_options[] = {
    TEXT_OPT_BOOL(IniContext, "hierarchical", "specify if the section specification should be hierarchical",
                  hierarchical, 1),
    TEXT_OPT_BOOL(IniContext, "h", "specify if the section specification should be hierarchical", hierarchical, 1),
    TEXT_OPT_END,
};

const TQClass ini_class = TEXT_OPT_CLASS("ini", ini_options);

// Appends to dst without clearing it, so the caller resets the buffer between uses. Example: a=b#1
// becomes a\=b\#1.
void ini_escape(TQBPrint *dst, const char *src)
{
    for (const char *p = src; *p; p++) {
        // Unsigned, so that UTF-8 bytes from 0x80 up pass through; as negative signed values they
        // would fall under the control-character test below.
        unsigned char ch = (unsigned char)*p;
        switch (ch) {
        case '\b': tq_bprintf(dst, "%s", "\\b"); break;
        case '\t': tq_bprintf(dst, "%s", "\\t"); break;
        case '\n': tq_bprintf(dst, "%s", "\\n"); break;
        case '\f': tq_bprintf(dst, "%s", "\\f"); break;
        case '\r': tq_bprintf(dst, "%s", "\\r"); break;
        case '#':
        case ':':
        case '=':
        case '\\':
            tq_bprint_chars(dst, '\\', 1);
            tq_bprint_chars(dst, (char)ch, 1);
            break;
        default:
            // Control characters without a short form are written in hex: byte 0x01 becomes
            // \x0001.
            if (ch < 0x20)
                tq_bprintf(dst, "\\x00%02x", ch);
            else
                tq_bprint_chars(dst, (char)ch, 1);
        }
    }
}

void ini_begin_section(TQTextContext *ctx, const void *)
{
    const IniContext *ini = (const IniContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    TQBPrint *pbuf = &ctx->section_pbuf[ctx->level];
    tq_bprint_clear(pbuf);
    // The root leaves its prefix empty and returns here, which keeps the level - 1 lookups below
    // in range.
    if (!parent) {
        tf_put_str(ctx, "# sondrix output\n\n");
        return;
    }
    // The blank line separates this section from earlier items of the parent; a first child
    // follows directly.
    if (ctx->nb_item[ctx->level - 1])
        tf_put_str(ctx, "\n");
    tq_bprintf(pbuf, "%s", ctx->section_pbuf[ctx->level - 1].str);
    if (ini->hierarchical || !tf_is_array_or_wrapper(section)) {
        // The dot is left out while the path is empty. Example: an array streams gives the path
        // streams, and its first element stream prints [streams.stream.0]; without hierarchical
        // the array adds nothing and the header is [stream.0].
        tq_bprintf(pbuf, "%s%s", pbuf->len ? "." : "", section->name);
        if (parent->flags & TQ_TEXTFORMAT_SECTION_ARRAY)
            tq_bprintf(pbuf, ".%u", tf_element_number(ctx, section, parent));
    }
    // Arrays and wrappers print no header; they only hand their path on to the sections inside
    // them.
    if (!tf_is_array_or_wrapper(section))
        tf_printf(ctx, "[%s]\n", pbuf->str);
}

void ini_put_integer(TQTextContext *ctx, const char *key, int64_t value)
{
    tf_printf(ctx, "%s=%lld\n", key, (long long)value);
}

void ini_put_string(TQTextContext *ctx, const char *key, const char *value)
{
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    ini_escape(&bp, key);
    tf_printf(ctx, "%s=", bp.str);
    // One buffer serves key and value; without this clear the key would be printed again in front
    // of the value.
    tq_bprint_clear(&bp);
    ini_escape(&bp, value);
    tf_printf(ctx, "%s\n", bp.str);
    tq_bprint_finalize(&bp, nullptr);
}

} // namespace

const TQTextFormatterDesc tqtextformatter_ini = {
    &ini_class,   (int)sizeof(IniContext), "ini",
    nullptr,      nullptr,                 ini_begin_section,
    nullptr,      ini_put_integer,         ini_put_string,
    TQ_TEXTFORMAT_FLAG_SHOW_OPTIONAL | TQ_TEXTFORMAT_FLAG_MIXED_ARRAYS,
};
