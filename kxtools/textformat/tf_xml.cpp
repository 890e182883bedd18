/*
 * Writes nested sections and their entries as an XML document, called through the descriptor at
 * the end. The section without a parent becomes the root element. Below it, a plain section writes
 * its entries as attributes of its own start tag, while a variable-key section writes each entry
 * as an element. XmlContext carries the state between callbacks, so each begin needs its matching
 * end for the indentation to return to its old depth. Setup must run before the first section,
 * because it can change the root tag.
 */
#include <cstddef>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"
#include "tqutil/error.h"
#include "tqutil/tqstring.h"

// Where the schema of this output is published; only its name appears in the output.
#define SONDRIX_XML_NAMESPACE "http://www.kxsuite.org/schema/sondrix"

namespace {

// klass must stay the first member: opening a context stores the class pointer at the start of
// this block, and the option functions find it there.
struct XmlContext {
    const TQClass *klass;
    // Nonzero while a start tag is written but not yet closed, which is when attributes may still
    // be added.
    int within_tag;
    int indent_level;
    int fully_qualified;
    int xsd_strict;
};

const TQOption xml_options[] = {
    TEXT_OPT_BOOL(XmlContext, "fully_qualified", "specify if the output should be fully qualified", fully_qualified, 0),
    TEXT_OPT_BOOL(XmlContext, "q", "specify if the output should be fully qualified", fully_qualified, 0),
    TEXT_OPT_BOOL(XmlContext, "xsd_strict", "ensure that the output is XSD compliant", xsd_strict, 0),
    TEXT_OPT_BOOL(XmlContext, "x", "ensure that the output is XSD compliant", xsd_strict, 0),
    TEXT_OPT_END,
};

const TQClass xml_class = TEXT_OPT_CLASS("xml", xml_options);

// The result points into dst, so it is valid only until dst is cleared or destroyed. Double quotes
// are escaped because the callers print the result inside quoted attributes.
const char *xml_escape(TQBPrint *dst, const char *src)
{
    tq_bprint_clear(dst);
    tq_bprint_escape(dst, src, nullptr, TQ_ESCAPE_MODE_XML, TQ_ESCAPE_FLAG_XML_DOUBLE_QUOTES);
    return dst->str;
}

void xml_indent(TQTextContext *ctx, const XmlContext *x) { tf_indent(ctx, x->indent_level * 4); }

int xml_setup(TQTextContext *ctx)
{
    XmlContext *x = (XmlContext *)ctx->priv;
    if (!x->xsd_strict)
        return 0;
    // Strict mode forces the qualified root, even over an explicit q=0.
    x->fully_qualified = 1;
    // With both options on, only "unit" is named. The error returned below makes opening the
    // context fail.
    const char *opt = ctx->options.show_unit ? "unit" : ctx->options.use_prefix ? "prefix" : nullptr;
    if (opt) {
        tq_log(ctx, LOG_LEVEL_ERROR,
               "XSD-compliant output selected but option '%s' was selected, XML output may be non-compliant.\n"
               "You need to disable such option with '-no%s'\n",
               opt, opt);
        return TQERROR(EINVAL);
    }
    return 0;
}

void xml_begin_root(TQTextContext *ctx, const XmlContext *x)
{
    tf_put_str(ctx, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    if (x->fully_qualified)
        tf_put_str(ctx, "<sondrix:sondrix"
                        " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                        " xmlns:sondrix=\"" SONDRIX_XML_NAMESPACE "\""
                        " xsi:schemaLocation=\"" SONDRIX_XML_NAMESPACE " sondrix.xsd\">\n");
    else
        tf_put_str(ctx, "<sondrix>\n");
}

void xml_begin_section(TQTextContext *ctx, const void *data)
{
    XmlContext *x = (XmlContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    if (!parent) {
        xml_begin_root(ctx, x);
        return;
    }
    // The parent's start tag is still open if this is its first child, and must be ended before
    // the child is written.
    if (x->within_tag) {
        x->within_tag = 0;
        tf_put_str(ctx, ">\n");
    }
    // The count covers what the parent already holds, so no blank line comes before its first
    // child.
    if ((parent->flags & TQ_TEXTFORMAT_SECTION_WRAPPER) && ctx->nb_item[ctx->level - 1])
        tf_put_str(ctx, "\n");
    x->indent_level++;
    xml_indent(ctx, x);
    if (section->flags & (TQ_TEXTFORMAT_SECTION_ARRAY | TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS)) {
        tf_printf(ctx, "<%s", section->name);
        const char *type = (section->flags & TQ_TEXTFORMAT_SECTION_HAS_TYPE) && section->get_type_name
                               ? section->get_type_name(data)
                               : nullptr;
        if (type) {
            ScratchBuffer buf;
            tf_printf(ctx, " type=\"%s\"", xml_escape(&buf.bp, type));
        }
        tf_put_str(ctx, ">\n");
    } else {
        // Entries of this section become attributes of its start tag.
        tf_printf(ctx, "<%s ", section->name);
        x->within_tag = 1;
    }
}

void xml_end_section(TQTextContext *ctx)
{
    XmlContext *x = (XmlContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    if (!parent) {
        tf_printf(ctx, "</%ssondrix>\n", x->fully_qualified ? "sondrix:" : "");
        return;
    }
    // The flag survives only if no child section was begun, so the element can close itself
    // without an end tag.
    if (x->within_tag) {
        x->within_tag = 0;
        tf_put_str(ctx, "/>\n");
    } else {
        xml_indent(ctx, x);
        tf_printf(ctx, "</%s>\n", section->name);
    }
    x->indent_level--;
}

// Entries of a variable-key section are elements, since their keys need not be names.
void xml_put_variable_entry(TQTextContext *ctx, XmlContext *x, const TQTextSectionDef *section, const char *key,
                            const char *value)
{
    // Holds the escaped key. The value must arrive already escaped, in a buffer of the caller's.
    ScratchBuffer buf;
    x->indent_level++;
    xml_indent(ctx, x);
    tf_printf(ctx, "<%s key=\"%s\"", section->element_name ? section->element_name : section->name,
              xml_escape(&buf.bp, key));
    tf_printf(ctx, " value=\"%s\"/>\n", value);
    x->indent_level--;
}

void xml_put_integer(TQTextContext *ctx, const char *key, int64_t value)
{
    XmlContext *x = (XmlContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    if (section->flags & TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS) {
        // The longest 64-bit value takes 20 characters with its sign, plus the terminator.
        char num[24];
        snprintf(num, sizeof(num), "%lld", (long long)value);
        xml_put_variable_entry(ctx, x, section, key, num);
        return;
    }
    // The start tag already ends in a space, so only later attributes need a separator.
    if (ctx->nb_item[ctx->level])
        tf_put_str(ctx, " ");
    tf_printf(ctx, "%s=\"%lld\"", key, (long long)value);
}

void xml_put_string(TQTextContext *ctx, const char *key, const char *value)
{
    XmlContext *x = (XmlContext *)ctx->priv;
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    ScratchBuffer buf;
    if (section->flags & TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS) {
        xml_put_variable_entry(ctx, x, section, key, xml_escape(&buf.bp, value));
        return;
    }
    if (ctx->nb_item[ctx->level])
        tf_put_str(ctx, " ");
    tf_printf(ctx, "%s=\"%s\"", key, xml_escape(&buf.bp, value));
}

} // namespace

const TQTextFormatterDesc tqtextformatter_xml = {
    &xml_class,     (int)sizeof(XmlContext), "xml",           xml_setup,
    nullptr,        xml_begin_section,       xml_end_section, xml_put_integer,
    xml_put_string, TQ_TEXTFORMAT_FLAG_MIXED_ARRAYS,
};
