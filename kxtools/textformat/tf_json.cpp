/*
 * Writes nested sections as JSON objects and arrays, with an optional compact layout. Setup turns
 * the compact option into the separator strings that the section and entry writers use, so it has
 * to run first. Beginning a section raises indent_level and ending it lowers it again, while the
 * per-level item counts in the context decide where commas go. Begin and end choose their brackets
 * separately from the section's flags and level, so a branch changed in one needs its match in the
 * other.
 */
#include <cstddef>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"

namespace {

struct JsonContext {
    const TQClass *klass;
    int indent_level;
    int compact;
    const char *item_sep;
    const char *item_start_end;
};

const TQOption json_options[] = {
    TEXT_OPT_BOOL(JsonContext, "compact", "enable compact output", compact, 0),
    TEXT_OPT_BOOL(JsonContext, "c", "enable compact output", compact, 0),
    TEXT_OPT_END,
};

const TQClass json_class = TEXT_OPT_CLASS("json", json_options);

int json_setup(TQTextContext *ctx)
{
    JsonContext *j = (JsonContext *)ctx->priv;
    // Compact puts the entries of one object on one line, as in { "a": 1, "b": 2 }; array brackets
    // and the commas between sections keep their line feeds.
    j->item_sep = j->compact ? ", " : ",\n";
    j->item_start_end = j->compact ? " " : "\n";
    return 0;
}

// Bytes from 0x20 up pass as they are (UTF-8 included); validation is the caller's choice.
const char *json_escape(TQBPrint *dst, const char *src)
{
    // The tables run in parallel: position i of subst is the letter for position i of esc, and the
    // closing 0 ends the search. A new escape needs an entry at the same place in both.
    static const char esc[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t', 0};
    static const char subst[] = {'"', '\\', 'b', 'f', 'n', 'r', 't', 0};
    tq_bprint_clear(dst);
    for (const char *p = src; *p; p++) {
        // Unsigned, because a UTF-8 byte such as 0xC3 would be negative as a signed char and be
        // taken for a control character below.
        unsigned char ch = (unsigned char)*p;
        int i = 0;
        while (esc[i] && esc[i] != (char)ch)
            i++;
        if (esc[i]) {
            tq_bprint_chars(dst, '\\', 1);
            tq_bprint_chars(dst, subst[i], 1);
        } else if (ch < 0x20) {
            tq_bprintf(dst, "\\u00%02x", ch);
        } else {
            tq_bprint_chars(dst, (char)ch, 1);
        }
    }
    return dst->str;
}

void json_indent(TQTextContext *ctx, const JsonContext *j) { tf_indent(ctx, j->indent_level * 4); }

void json_begin_section(TQTextContext *ctx, const void *)
{
    JsonContext *j = (JsonContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    int level = ctx->level;
    if (level > 0 && ctx->nb_item[level - 1])
        tf_put_str(ctx, ",\n");
    if (section->flags & TQ_TEXTFORMAT_SECTION_WRAPPER) {
        tf_put_str(ctx, "{\n");
        j->indent_level++;
        return;
    }
    ScratchBuffer name;
    json_escape(&name.bp, section->name);
    // Indent first, then go one deeper: with indent_level 1 the opening line gets 4 spaces and its
    // members 8. The end lowers the level before it indents, so the closing bracket is back at 4.
    json_indent(ctx, j);
    j->indent_level++;
    if (section->flags & TQ_TEXTFORMAT_SECTION_ARRAY) {
        tf_printf(ctx, "\"%s\": [\n", name.bp.str);
    } else if (parent && (parent->flags & TQ_TEXTFORMAT_SECTION_ARRAY)) {
        tf_printf(ctx, "{%s", j->item_start_end);
        // Elements of a mixed array say which kind they are, as their first member.
        if (parent->flags & TQ_TEXTFORMAT_SECTION_NUMBERED_BY_TYPE) {
            if (!j->compact)
                json_indent(ctx, j);
            tf_printf(ctx, "\"type\": \"%s\"", section->name);
            // Counted as an item, because a section begun next inside this element looks only at
            // this count to decide on its comma.
            ctx->nb_item[level]++;
        }
    } else {
        tf_printf(ctx, "\"%s\": {%s", name.bp.str, j->item_start_end);
    }
}

void json_end_section(TQTextContext *ctx)
{
    JsonContext *j = (JsonContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    if (ctx->level == 0) {
        j->indent_level--;
        tf_put_str(ctx, "\n}\n");
    } else if (section->flags & TQ_TEXTFORMAT_SECTION_ARRAY) {
        tf_put_str(ctx, "\n");
        j->indent_level--;
        json_indent(ctx, j);
        tf_put_str(ctx, "]");
    } else {
        tf_put_str(ctx, j->item_start_end);
        j->indent_level--;
        if (!j->compact)
            json_indent(ctx, j);
        tf_put_str(ctx, "}");
    }
}

void json_put_item_start(TQTextContext *ctx, const JsonContext *j)
{
    const TQTextSectionDef *parent = ctx->level > 0 ? ctx->section[ctx->level - 1] : nullptr;
    if (ctx->nb_item[ctx->level] || (parent && (parent->flags & TQ_TEXTFORMAT_SECTION_NUMBERED_BY_TYPE)))
        tf_put_str(ctx, j->item_sep);
    if (!j->compact)
        json_indent(ctx, j);
}

void json_put_integer(TQTextContext *ctx, const char *key, int64_t value)
{
    const JsonContext *j = (const JsonContext *)ctx->priv;
    json_put_item_start(ctx, j);
    ScratchBuffer k;
    tf_printf(ctx, "\"%s\": %lld", json_escape(&k.bp, key), (long long)value);
}

void json_put_string(TQTextContext *ctx, const char *key, const char *value)
{
    const JsonContext *j = (const JsonContext *)ctx->priv;
    json_put_item_start(ctx, j);
    ScratchBuffer buf;
    // Two calls, because json_escape returns the buffer's own text: in a single call both %s would
    // read the same buffer.
    tf_printf(ctx, "\"%s\":", json_escape(&buf.bp, key));
    tf_printf(ctx, " \"%s\"", json_escape(&buf.bp, value));
}

} // namespace

const TQTextFormatterDesc tqtextformatter_json = {
    &json_class,     (int)sizeof(JsonContext), "json",           json_setup,
    nullptr,         json_begin_section,       json_end_section, json_put_integer,
    json_put_string, TQ_TEXTFORMAT_FLAG_MIXED_ARRAYS,
};
