/*
 * Renders sections as blocks of key=value lines between an upper-cased [NAME] line and a matching
 * [/NAME] line. Beginning a section decides whether it is nested in an ordinary one; a nested
 * section gets no header but a prefix built on its parent's, kept in the print buffer of its
 * level. The entry writers put that prefix before the key, so a section has to begin before its
 * entries arrive. The end of a section reads the same per-level mark, which keeps header and
 * footer paired.
 */
#include <cstddef>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"

namespace {

struct DefaultContext {
    const TQClass *klass;
    int nokey;
    int noprint_wrappers;
    // Indexed by section level; set while the section there sits inside one that is neither array
    // nor wrapper.
    int nested_section[TQ_TEXTFORMAT_MAX_LEVELS];
};

const TQOption default_options[] = {
    TEXT_OPT_BOOL(DefaultContext, "noprint_wrappers", "do not print headers and footers", noprint_wrappers, 0),
    TEXT_OPT_BOOL(DefaultContext, "nw", "do not print headers and footers", noprint_wrappers, 0),
    TEXT_OPT_BOOL(DefaultContext, "nokey", "force no key printing", nokey, 0),
    TEXT_OPT_BOOL(DefaultContext, "nk", "force no key printing", nokey, 0),
    TEXT_OPT_END,
};

const TQClass default_class = TEXT_OPT_CLASS("default", default_options);

// At most 31 characters, ASCII letters upper-cased.
const char *upcase_name(char (&dst)[32], const char *src)
{
    size_t i = 0;
    // sizeof gives 32 because dst is a reference to an array; for a plain pointer it would be the
    // pointer's size. The last byte is reserved for the terminator.
    for (; src[i] && i < sizeof(dst) - 1; i++)
        dst[i] = src[i] >= 'a' && src[i] <= 'z' ? (char)(src[i] - 'a' + 'A') : src[i];
    dst[i] = 0;
    return dst;
}

bool prints_header(const DefaultContext *def, const TQTextSectionDef *section, int level)
{
    return !def->noprint_wrappers && !def->nested_section[level] && !tf_is_array_or_wrapper(section);
}

void default_begin_section(TQTextContext *ctx, const void *)
{
    DefaultContext *def = (DefaultContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    int level = ctx->level;
    TQBPrint *pbuf = &ctx->section_pbuf[level];
    tq_bprint_clear(pbuf);
    // The mark is recomputed at every begin: one section per level is open at a time,
    // and a mark left over from an earlier nested section would swallow this one's lines.
    def->nested_section[level] = parent && !tf_is_array_or_wrapper(parent);
    // At the root parent is null, so the mark is 0 and level - 1 is not used as an index. Example:
    // a section with element name tag, whose parent has an empty prefix, gets "TAG:", and its
    // entry title=x prints as TAG:title=x.
    if (def->nested_section[level]) {
        char name[32];
        tq_bprintf(pbuf, "%s%s:", ctx->section_pbuf[level - 1].str,
                   upcase_name(name, section->element_name ? section->element_name : section->name));
    }
    if (prints_header(def, section, level)) {
        char name[32];
        tf_printf(ctx, "[%s]\n", upcase_name(name, section->name));
    }
}

void default_end_section(TQTextContext *ctx)
{
    DefaultContext *def = (DefaultContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    if (prints_header(def, section, ctx->level)) {
        char name[32];
        tf_printf(ctx, "[/%s]\n", upcase_name(name, section->name));
    }
}

void default_put_integer(TQTextContext *ctx, const char *key, int64_t value)
{
    const DefaultContext *def = (const DefaultContext *)ctx->priv;
    if (!def->nokey)
        tf_printf(ctx, "%s%s=", ctx->section_pbuf[ctx->level].str, key);
    tf_printf(ctx, "%lld\n", (long long)value);
}

// Values are written as they are: this format is for reading, not for parsing.
void default_put_string(TQTextContext *ctx, const char *key, const char *value)
{
    const DefaultContext *def = (const DefaultContext *)ctx->priv;
    if (!def->nokey)
        tf_printf(ctx, "%s%s=", ctx->section_pbuf[ctx->level].str, key);
    tf_printf(ctx, "%s\n", value);
}

} // namespace

const TQTextFormatterDesc tqtextformatter_default = {
    &default_class,      (int)sizeof(DefaultContext), "default",           nullptr,
    nullptr,             default_begin_section,       default_end_section, default_put_integer,
    default_put_string,  TQ_TEXTFORMAT_FLAG_SHOW_OPTIONAL,
};
