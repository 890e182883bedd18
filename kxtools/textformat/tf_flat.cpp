// "flat": one path=value line per entry; with sep_char "_" the output can be sourced by a shell.
#include <cstddef>
#include <cstring>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"
#include "tqutil/error.h"

namespace {

struct FlatContext {
    const TQClass *klass;
    char *sep_str;
    char sep;
    int hierarchical;
};

const TQOption flat_options[] = {
    TEXT_OPT_STRING(FlatContext, "sep_char", "set separator", sep_str, "."),
    TEXT_OPT_STRING(FlatContext, "s", "set separator", sep_str, "."),
    TEXT_OPT_BOOL(FlatContext, "hierarchical", "specify if the section specification should be hierarchical",
                  hierarchical, 1),
    TEXT_OPT_BOOL(FlatContext, "h", "specify if the section specification should be hierarchical", hierarchical, 1),
    TEXT_OPT_END,
};

const TQClass flat_class = TEXT_OPT_CLASS("flat", flat_options);

// Rejects a separator that is null, empty or longer than one byte, so a multi-byte UTF-8 character
// fails too. flat_begin_section relies on this when it prints sep_str unchecked.
int flat_setup(TQTextContext *ctx)
{
    FlatContext *f = (FlatContext *)ctx->priv;
    const char *sep = f->sep_str ? f->sep_str : "";
    if (strlen(sep) != 1) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Item separator '%s' specified, but must contain a single character\n", sep);
        return TQERROR(EINVAL);
    }
    f->sep = sep[0];
    return 0;
}

void flat_begin_section(TQTextContext *ctx, const void *)
{
    const FlatContext *f = (const FlatContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    TQBPrint *pbuf = &ctx->section_pbuf[ctx->level];
    tq_bprint_clear(pbuf);
    // The root keeps an empty prefix, so its entries print as bare keys and the level - 1 lookup
    // below stays in range.
    if (!parent)
        return;
    // The prefix continues the one of the level above and ends in the separator, so a key can
    // follow it directly. With "." an array streams gives "streams.", its first element stream
    // gives "streams.stream.0.", and width 640 prints as streams.stream.0.width=640. Without
    // hierarchical the array adds nothing and the line starts at stream.0.
    tq_bprintf(pbuf, "%s", ctx->section_pbuf[ctx->level - 1].str);
    if (f->hierarchical || !tf_is_array_or_wrapper(section)) {
        tq_bprintf(pbuf, "%s%s", section->name, f->sep_str);
        if (parent->flags & TQ_TEXTFORMAT_SECTION_ARRAY)
            tq_bprintf(pbuf, "%d%s", (int)tf_element_number(ctx, section, parent), f->sep_str);
    }
}

// Every key is reduced to [A-Za-z0-9_], integer keys included, so that each line stays a
// plain shell assignment.
void put_sanitized_key(TQTextContext *ctx, const char *key)
{
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    // Works byte by byte: "codec name" becomes codec_name, and a two-byte UTF-8 letter becomes two
    // underscores.
    for (const char *p = key; *p; p++) {
        char ch = *p;
        bool keep = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        tq_bprint_chars(&bp, keep ? ch : '_', 1);
    }
    tf_put_str(ctx, bp.str);
    tq_bprint_finalize(&bp, nullptr);
}

void flat_put_integer(TQTextContext *ctx, const char *key, int64_t value)
{
    tf_put_str(ctx, ctx->section_pbuf[ctx->level].str);
    put_sanitized_key(ctx, key);
    tf_printf(ctx, "=%lld\n", (long long)value);
}

void flat_put_string(TQTextContext *ctx, const char *key, const char *value)
{
    tf_put_str(ctx, ctx->section_pbuf[ctx->level].str);
    put_sanitized_key(ctx, key);
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    for (const char *p = value; *p; p++) {
        // A shell would end the double-quoted string at a quote and expand $ or a backquote, so
        // these get a backslash: a"$x becomes a\"\$x. Line breaks turn into the two characters \n
        // or \r to keep an entry on one line; a real backslash is doubled, so the two cases stay
        // distinct.
        switch (*p) {
        case '\n': tq_bprintf(&bp, "%s", "\\n"); break;
        case '\r': tq_bprintf(&bp, "%s", "\\r"); break;
        case '"':
        case '$':
        case '\\':
        case '`':
            tq_bprint_chars(&bp, '\\', 1);
            tq_bprint_chars(&bp, *p, 1);
            break;
        default: tq_bprint_chars(&bp, *p, 1);
        }
    }
    tf_printf(ctx, "=\"%s\"\n", bp.str);
    tq_bprint_finalize(&bp, nullptr);
}

} // namespace

// No hook is set for the end of a section: a section writes no line of its own, and its prefix is
// cleared when the next one begins at that level.
const TQTextFormatterDesc tqtextformatter_flat = {
    &flat_class,     (int)sizeof(FlatContext), "flat",
    flat_setup,      nullptr,                  flat_begin_section,
    nullptr,         flat_put_integer,         flat_put_string,
    TQ_TEXTFORMAT_FLAG_SHOW_OPTIONAL | TQ_TEXTFORMAT_FLAG_MIXED_ARRAYS,
};
