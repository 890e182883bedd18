// "compact" and "csv": one line per section, sharing one layout and its callbacks.
#include <cstddef>
#include <cstring>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"
#include "tqutil/error.h"

namespace {

struct CompactContext;
typedef void (*EscapeFunc)(TQBPrint *dst, const char *src, char sep);

// State shared by both formatters. The option tables fill the strings and flags, compact_setup
// turns the two strings into item_sep and escape, and the callbacks use only those results.
// nested_section has one mark per level, written when a section begins and read when it ends.
struct CompactContext {
    const TQClass *klass;
    char *item_sep_str;
    char item_sep;
    int nokey;
    int print_section;
    char *escape_mode_str;
    EscapeFunc escape;
    int nested_section[TQ_TEXTFORMAT_MAX_LEVELS];
};

void escape_none(TQBPrint *dst, const char *src, char) { tq_bprintf(dst, "%s", src); }

// Puts a backslash before the separator and writes the listed control characters as two-character
// escapes, so a value stays on one line. With '|' as separator, a|b becomes a\|b. Other
// characters, tabs included, pass unchanged.
void escape_c(TQBPrint *dst, const char *src, char sep)
{
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '\b': tq_bprintf(dst, "%s", "\\b"); break;
        case '\f': tq_bprintf(dst, "%s", "\\f"); break;
        case '\n': tq_bprintf(dst, "%s", "\\n"); break;
        case '\r': tq_bprintf(dst, "%s", "\\r"); break;
        case '\\': tq_bprintf(dst, "%s", "\\\\"); break;
        default:
            if (*p == sep)
                tq_bprint_chars(dst, '\\', 1);
            tq_bprint_chars(dst, *p, 1);
        }
    }
}

// Quotes the value only if it contains a quote, a line break or the separator, and doubles inner
// quotes. With a comma as separator, a,"b" becomes "a,""b""", while plain text stays as it is.
void escape_csv(TQBPrint *dst, const char *src, char sep)
{
    // The sep test comes first because strchr finds the terminator when asked for a zero
    // character, which would quote every value.
    bool quote = strchr(src, '"') || strchr(src, '\n') || strchr(src, '\r') || (sep && strchr(src, sep));
    if (quote)
        tq_bprint_chars(dst, '"', 1);
    for (const char *p = src; *p; p++) {
        if (*p == '"')
            tq_bprint_chars(dst, '"', 1);
        tq_bprint_chars(dst, *p, 1);
    }
    if (quote)
        tq_bprint_chars(dst, '"', 1);
}

#define COMPACT_OPTIONS(sep_def, nokey_def, escape_def)                                                              \
    TEXT_OPT_STRING(CompactContext, "item_sep", "set item separator", item_sep_str, sep_def),                 \
        TEXT_OPT_STRING(CompactContext, "s", "set item separator", item_sep_str, sep_def),                    \
        TEXT_OPT_BOOL(CompactContext, "nokey", "force no key printing", nokey, nokey_def),                    \
        TEXT_OPT_BOOL(CompactContext, "nk", "force no key printing", nokey, nokey_def),                       \
        TEXT_OPT_STRING(CompactContext, "escape", "set escape mode", escape_mode_str, escape_def),            \
        TEXT_OPT_STRING(CompactContext, "e", "set escape mode", escape_mode_str, escape_def),                 \
        TEXT_OPT_BOOL(CompactContext, "print_section", "print section name", print_section, 1),           \
        TEXT_OPT_BOOL(CompactContext, "p", "print section name", print_section, 1), TEXT_OPT_END

// Long and short option names write to the same field, so both rows need the same default. The two
// formats differ only in these defaults: compact prints keys and uses backslash escapes, csv
// leaves keys out and uses quoting.
const TQOption compact_options[] = {COMPACT_OPTIONS("|", 0, "c")};
const TQOption csv_options[] = {COMPACT_OPTIONS(",", 1, "csv")};

const TQClass compact_class = TEXT_OPT_CLASS("compact", compact_options);
const TQClass csv_class = TEXT_OPT_CLASS("csv", csv_options);

// Must succeed before any value is printed, since compact_put_string calls c->escape without
// checking it. An unset string counts as empty and is refused by both checks.
int compact_setup(TQTextContext *ctx)
{
    CompactContext *c = (CompactContext *)ctx->priv;
    const char *sep = c->item_sep_str ? c->item_sep_str : "";
    // The length is counted in bytes, so a single non-ASCII character in UTF-8 is refused too.
    if (strlen(sep) != 1) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Item separator '%s' specified, but must contain a single character\n", sep);
        return TQERROR(EINVAL);
    }
    c->item_sep = sep[0];
    const char *mode = c->escape_mode_str ? c->escape_mode_str : "";
    if (!strcmp(mode, "none")) {
        c->escape = escape_none;
    } else if (!strcmp(mode, "c")) {
        c->escape = escape_c;
    } else if (!strcmp(mode, "csv")) {
        c->escape = escape_csv;
    } else {
        tq_log(ctx, LOG_LEVEL_ERROR, "Unknown escape mode '%s'\n", mode);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Keeps only [0-9a-z], lower-casing letters, so a type name can sit inside a key.
void append_sanitized_type(TQBPrint *dst, const char *type)
{
    for (const char *p = type; *p; p++) {
        char ch = *p;
        if (ch >= 'A' && ch <= 'Z')
            ch = (char)(ch - 'A' + 'a');
        else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')))
            ch = '_';
        tq_bprint_chars(dst, ch, 1);
    }
}

// Tells whether a section continues its parent's line. A typed section does so under any parent,
// even an array; an untyped one does so only if it is no array and its parent is a plain section.
// A section without a parent starts its own line.
bool is_nested(const TQTextSectionDef *section, const TQTextSectionDef *parent)
{
    if (!parent)
        return false;
    return (section->flags & TQ_TEXTFORMAT_SECTION_HAS_TYPE) ||
           (!(section->flags & TQ_TEXTFORMAT_SECTION_ARRAY) && !tf_is_array_or_wrapper(parent));
}

// A nested section writes nothing here: it only builds the key prefix that put_separator_and_key
// uses later. A section that is not nested may write a separator and its name at once.
void compact_begin_section(TQTextContext *ctx, const void *data)
{
    CompactContext *c = (CompactContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    int level = ctx->level;
    TQBPrint *pbuf = &ctx->section_pbuf[level];
    tq_bprint_clear(pbuf);
    // Recomputed at every begin, not only set: a mark left by an earlier nested section
    // at this level would keep a later record's line from ending.
    c->nested_section[level] = is_nested(section, parent);
    if (c->nested_section[level]) {
        // The prefix extends the parent's, so deeper levels add up. An element "item" with type "A
        // B" under an empty prefix gives "item/a_b:", and its key "x" is printed as "item/a_b:x=".
        tq_bprintf(pbuf, "%s%s", ctx->section_pbuf[level - 1].str,
                   section->element_name ? section->element_name : section->name);
        const char *type = (section->flags & TQ_TEXTFORMAT_SECTION_HAS_TYPE) && section->get_type_name
                               ? section->get_type_name(data)
                               : nullptr;
        if (type) {
            tq_bprint_chars(pbuf, '/', 1);
            append_sanitized_type(pbuf, type);
        }
        tq_bprint_chars(pbuf, ':', 1);
        // The item count carries on from the parent because both share one line. Starting at zero
        // would leave out the separator before the first nested value.
        ctx->nb_item[level] = ctx->nb_item[level - 1];
        return;
    }
    // Reached under a plain parent only by an untyped array. Its content follows on the parent's
    // line, so a separator is needed if the parent has already printed items.
    if (parent && !tf_is_array_or_wrapper(parent) && ctx->nb_item[level - 1])
        tf_w8(ctx, c->item_sep);
    if (c->print_section && !tf_is_array_or_wrapper(section))
        tf_printf(ctx, "%s%c", section->name, c->item_sep);
}

// Only a plain section that is not nested ends the line. A nested one leaves it open for its
// parent, and arrays and wrappers have no line of their own.
void compact_end_section(TQTextContext *ctx)
{
    const CompactContext *c = (const CompactContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    if (!c->nested_section[ctx->level] && !tf_is_array_or_wrapper(section))
        tf_put_str(ctx, "\n");
}

// The separator goes before each item but the first, so no line ends with a stray one. With nokey
// the section prefix disappears along with the key, and only position identifies a value.
void put_separator_and_key(TQTextContext *ctx, const CompactContext *c, const char *key)
{
    if (ctx->nb_item[ctx->level])
        tf_w8(ctx, c->item_sep);
    if (!c->nokey)
        tf_printf(ctx, "%s%s=", ctx->section_pbuf[ctx->level].str, key);
}

void compact_put_integer(TQTextContext *ctx, const char *key, int64_t value)
{
    const CompactContext *c = (const CompactContext *)ctx->priv;
    put_separator_and_key(ctx, c, key);
    tf_printf(ctx, "%lld", (long long)value);
}

// Only the value is escaped; the key is written as given. The escaped text is built in a buffer
// without a size limit, so long values are not cut, and the buffer is released after writing.
void compact_put_string(TQTextContext *ctx, const char *key, const char *value)
{
    const CompactContext *c = (const CompactContext *)ctx->priv;
    put_separator_and_key(ctx, c, key);
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    c->escape(&bp, value, c->item_sep);
    tf_put_str(ctx, bp.str);
    tq_bprint_finalize(&bp, nullptr);
}

} // namespace

// Shares its callbacks and context type with the csv entry below. The class record is what selects
// the option defaults, so a change to a callback affects both formats.
const TQTextFormatterDesc tqtextformatter_compact = {
    &compact_class,     (int)sizeof(CompactContext), "compact",           compact_setup,
    nullptr,            compact_begin_section,       compact_end_section, compact_put_integer,
    compact_put_string, TQ_TEXTFORMAT_FLAG_SHOW_OPTIONAL,
};

const TQTextFormatterDesc tqtextformatter_csv = {
    &csv_class,         (int)sizeof(CompactContext), "csv",               compact_setup,
    nullptr,            compact_begin_section,       compact_end_section, compact_put_integer,
    compact_put_string, TQ_TEXTFORMAT_FLAG_SHOW_OPTIONAL,
};
