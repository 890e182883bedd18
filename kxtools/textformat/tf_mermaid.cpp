// Diagram formatters: sections flagged node, link, div or subgraph become a flowchart or an
// entity-relationship diagram; "mermaidhtml" puts the same diagram into a page template.
//
// Every text taken from an entry is escaped for HTML (the diagram renders labels as HTML)
// and has its double quotes turned into single ones (they would end the quoted label).
// In the page, the whole diagram is escaped once more, so that the browser hands it to the
// renderer as the text written here and never parses any of it as markup.
#include <cstring>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

namespace {

// Marks the place of the diagram in the page template and of the style sheet in the directives.
// The directive strings spell it out literally, so a change here has to be made there too.
constexpr const char *page_token = "__###__";

// State of the section at one level, indexed by ctx->level. It is reset when the next section
// begins at that level, not when one ends, so the strings can live on until teardown.
struct DiagramLevel {
    char *node_id;  // owned, like the three below
    char *link_style;
    char *source_id;
    char *dest_id;
    int link_type;
    int text_shape;
    int stadium_shape;
    int shape_open;  // the shape start was written, so its end must be too
    int title_open;  // subgraph title still being written
};

struct DiagramContext {
    const TQClass *klass;
    int link_coloring;
    const TQTextDiagramConfig *config;
    // Depth of open subgraphs and nodes, two columns each; raised in open_level, lowered in
    // end_node or end_subgraph.
    int indent;
    int create_html;
    int disabled;  // no configuration: nothing but the final line feed
    DiagramLevel levels[TQ_TEXTFORMAT_MAX_LEVELS];
    // Number of entries in the link label of each level; collect_link pads the label by the same
    // number of lines.
    int label_count[TQ_TEXTFORMAT_MAX_LEVELS];
    TQBPrint links;            // every link line, written when a level-1 section ends
    TQDictionary *links_seen;  // "source--destination" of the links drawn so far
};

const TQOption diagram_options[] = {
    TEXT_OPT_BOOL(DiagramContext, "link_coloring", "enable colored links (requires Mermaid >= 11.5)", link_coloring,
                  1),
    TEXT_OPT_END,
};

const TQClass mermaid_class = TEXT_OPT_CLASS("mermaid", diagram_options);
const TQClass mermaidhtml_class = TEXT_OPT_CLASS("mermaidhtml", diagram_options);

// Handled as text and not as a printf format, which would shrink each doubled percent sign to one
// and break the %%{ }%% directive markers. The token sits inside a single-quoted string, which is
// why write_directive flattens line breaks and escapes quotes and backslashes in the style sheet.
constexpr const char *flowchart_directive =
    "%%{init: {'theme': 'base', 'curve': 'monotoneX', 'rankSpacing': 10, 'nodeSpacing': 10, "
    "'themeCSS': '__###__', 'fontFamily': 'Roboto,Segoe UI,sans-serif', "
    "'themeVariables': {'clusterBkg': 'white', 'primaryBorderColor': 'gray', 'lineColor': 'gray', "
    "'secondaryTextColor': 'gray', 'tertiaryBorderColor': 'gray', 'primaryTextColor': '#666', "
    "'secondaryTextColor': 'red'}, "
    "'flowchart': {'subGraphTitleMargin': {'top': -15, 'bottom': 20}, 'diagramPadding': 20, "
    "'curve': 'monotoneX'}}}%%\n\n";

constexpr const char *er_directive =
    "%%{init: {'theme': 'base', 'layout': 'elk', 'curve': 'monotoneX', 'rankSpacing': 65, 'nodeSpacing': 60, "
    "'themeCSS': '__###__', 'fontFamily': 'Roboto,Segoe UI,sans-serif', "
    "'themeVariables': {'clusterBkg': 'white', 'primaryBorderColor': 'gray', 'lineColor': 'gray', "
    "'secondaryTextColor': 'gray', 'tertiaryBorderColor': 'gray', 'primaryTextColor': '#666', "
    "'secondaryTextColor': 'red'}, "
    "'er': {'diagramPadding': 12, 'entityPadding': 4, 'minEntityWidth': 150, 'minEntityHeight': 20, "
    "'curve': 'monotoneX'}}}%%\n\n";

constexpr const char *gradient_definition =
    "  gradient_def@{ shape: text, label: \"<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'><defs>"
    "<linearGradient id='kx-filtergradient' x1='0%' y1='0%' x2='0%' y2='100%'>"
    "<stop offset='0%' style='stop-color:hsl(0, 0%, 98.6%);'/>"
    "<stop offset='50%' style='stop-color:hsl(0, 0%, 100%);'/>"
    "<stop offset='100%' style='stop-color:hsl(0, 0%, 96.5%);'/></linearGradient>"
    "<radialGradient id='kx-radgradient' cx='50%' cy='50%' r='100%' fx='45%' fy='40%'>"
    "<stop offset='25%' stop-color='hsl(0, 0%, 100%)'/>"
    "<stop offset='100%' stop-color='hsl(0, 0%, 96%)'/></radialGradient>"
    "</defs></svg>\" }\n";

DiagramContext *priv_of(TQTextContext *ctx) { return (DiagramContext *)ctx->priv; }

bool is_er(const DiagramContext *d) { return d->config && d->config->diagram_type == TQ_TEXTFORMAT_DIAGRAM_ER; }

// Diagram text: in the page it is escaped for HTML as it is written.
void diagram_write(TQTextContext *ctx, const char *text)
{
    if (!priv_of(ctx)->create_html) {
        tf_put_str(ctx, text);
        return;
    }
    // Second escape, for the page: the value a<b comes from label_text as a&lt;b and leaves here
    // as a&amp;lt;b. The browser turns that back into a&lt;b, which the renderer shows as a<b.
    ScratchBuffer esc;
    tq_bprint_escape(&esc.bp, text, nullptr, TQ_ESCAPE_MODE_XML, 0);
    tf_put_str(ctx, esc.bp.str);
}

__attribute__((format(printf, 2, 3))) void diagram_printf(TQTextContext *ctx, const char *fmt, ...)
{
    // Formats first and hands the complete result on, so that fixed text and inserted values go
    // through the page escape together and only once.
    ScratchBuffer text;
    va_list vl;
    va_start(vl, fmt);
    tq_vbprintf(&text.bp, fmt, vl);
    va_end(vl);
    diagram_write(ctx, text.bp.str);
}

// A depth of 3 gives six columns; a depth of 0 still writes one space, because %*c prints its
// character at any width.
void diagram_indent(TQTextContext *ctx) { diagram_printf(ctx, "%*c", priv_of(ctx)->indent * 2, ' '); }

// A key or value as it may stand inside a quoted HTML label: markup characters as entities,
// double quotes as single ones, line breaks as spaces.
const char *label_text(TQBPrint *dst, const char *src)
{
    // Starts afresh and returns the buffer's own storage, so two texts in one printf call need two
    // buffers, as in er_attribute.
    tq_bprint_clear(dst);
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '&': tq_bprintf(dst, "&amp;"); break;
        case '<': tq_bprintf(dst, "&lt;"); break;
        case '>': tq_bprintf(dst, "&gt;"); break;
        case '"': tq_bprint_chars(dst, '\'', 1); break;
        case '\n':
        case '\r':
        case '\t': tq_bprint_chars(dst, ' ', 1); break;
        default: tq_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

// The strings are freed before the record is overwritten; the assignment alone would leak them.
void level_clear(DiagramLevel *l)
{
    tq_freep(&l->node_id);
    tq_freep(&l->link_style);
    tq_freep(&l->source_id);
    tq_freep(&l->dest_id);
    *l = DiagramLevel{};
}

// Stores a copy and frees the old text first, so src must not point into *dst. A null src leaves
// *dst null, which the readers of these fields take as not set.
void replace_text(char **dst, const char *src)
{
    tq_freep(dst);
    if (src)
        *dst = tq_strdup(src);
}

int diagram_setup(TQTextContext *ctx)
{
    DiagramContext *d = priv_of(ctx);
    tq_bprint_init(&d->links, 0, TQ_BPRINT_SIZE_UNLIMITED);
    // Both formatters share their hooks, and the descriptor's address tells page output from plain
    // output.
    d->create_html = ctx->formatter == &tqtextformatter_mermaidhtml;
    return 0;
}

int diagram_teardown(TQTextContext *ctx)
{
    DiagramContext *d = priv_of(ctx);
    tq_bprint_finalize(&d->links, nullptr);
    tq_dict_free(&d->links_seen);
    for (DiagramLevel &l : d->levels)
        level_clear(&l);
    return 0;
}

// The page template up to the token (prefix) or after it; missing token: logged, false.
bool write_page_part(TQTextContext *ctx, bool prefix)
{
    const char *tpl = priv_of(ctx)->config->html_template;
    // The first token counts. For <pre>__###__</pre> the prefix is <pre> and the rest is </pre>.
    // Both parts are written unescaped, since the template is real markup.
    const char *token = tq_stristr(tpl, page_token);
    if (!token) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Unable to locate the required token (__###__) in the html template.\n");
        return false;
    }
    if (prefix) {
        ScratchBuffer head;
        tq_bprint_append_data(&head.bp, tpl, (unsigned)(token - tpl));
        tf_put_str(ctx, head.bp.str);
    } else {
        tf_put_str(ctx, token + strlen(page_token));
    }
    return true;
}

void write_directive(TQTextContext *ctx)
{
    DiagramContext *d = priv_of(ctx);
    ScratchBuffer css, escaped;
    tq_bprintf(&css.bp, "%s", d->config->style_sheet);
    for (unsigned i = 0; i < css.bp.len && css.bp.str[i]; i++)
        if (css.bp.str[i] == '\n' || css.bp.str[i] == '\r')
            css.bp.str[i] = ' ';
    tq_bprint_escape(&escaped.bp, css.bp.str, "'\\", TQ_ESCAPE_MODE_BACKSLASH, TQ_ESCAPE_FLAG_STRICT);

    const char *directive = is_er(d) ? er_directive : flowchart_directive;
    // Both directives contain the token, so the search succeeds; a directive without it would make
    // the pointer arithmetic below invalid.
    const char *token = strstr(directive, page_token);
    ScratchBuffer out;
    tq_bprint_append_data(&out.bp, directive, (unsigned)(token - directive));
    tq_bprintf(&out.bp, "%s%s", escaped.bp.str, token + strlen(page_token));
    diagram_write(ctx, out.bp.str);
}

void root_begin(TQTextContext *ctx)
{
    DiagramContext *d = priv_of(ctx);
    // Decided once, when the root section begins, so the configuration has to be set before that.
    // A missing template matters only for page output.
    d->disabled = !d->config || !d->config->style_sheet || (d->create_html && !d->config->html_template);
    if (d->disabled)
        return;
    if (d->create_html && !write_page_part(ctx, true))
        return;
    write_directive(ctx);
    // A diagram type other than these two gets the flowchart directive and no type line.
    if (is_er(d)) {
        diagram_write(ctx, "erDiagram\n");
    } else if (d->config->diagram_type == TQ_TEXTFORMAT_DIAGRAM_FLOWCHART) {
        diagram_write(ctx, "flowchart LR\n");
        diagram_write(ctx, gradient_definition);
    }
}

// Ends the label that begin_subgraph left open. It runs when the first section inside the subgraph
// begins or, if there was none, when the subgraph ends; clearing title_open keeps it from running
// twice.
void close_title(TQTextContext *ctx, int level)
{
    DiagramContext *d = priv_of(ctx);
    if (ctx->section_pbuf[level].len)
        diagram_write(ctx, ctx->section_pbuf[level].str);
    diagram_write(ctx, "</div>\"]\n");
    d->levels[level].title_open = 0;
}

// Starts a subgraph's or node's level: a fresh label, one level deeper. The level record, or
// null (logged) when the data has no id, so nothing is drawn; the depth still counts.
DiagramLevel *open_level(TQTextContext *ctx, const TQTextSectionDef *section, const TQTextDiagramData *data,
                         const char *what)
{
    DiagramContext *d = priv_of(ctx);
    tq_bprint_clear(&ctx->section_pbuf[ctx->level]);
    diagram_write(ctx, "\n");
    // Raised before the id check, because end_node and end_subgraph lower it whether or not an id
    // was there.
    d->indent++;
    if (!data || !data->id) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Unable to write %s start. Missing id field. Section: %s\n", what, section->name);
        return nullptr;
    }
    return &d->levels[ctx->level];
}

void begin_subgraph(TQTextContext *ctx, const TQTextSectionDef *section, const TQTextDiagramData *data)
{
    DiagramLevel *l = open_level(ctx, section, data, "subgraph");
    if (!l)
        return;
    diagram_indent(ctx);
    diagram_printf(ctx, "subgraph %s[\"<div class=\"kx-%s\">", data->id, section->name);
    // While this is set, put_entry writes the subgraph's entries into the title as spans. After
    // close_title they are no longer shown there.
    l->title_open = 1;
    replace_text(&l->node_id, data->id);
}

void begin_node(TQTextContext *ctx, const TQTextSectionDef *section, const TQTextDiagramData *data)
{
    const DiagramContext *d = priv_of(ctx);
    DiagramLevel *l = open_level(ctx, section, data, "shape");
    if (!l)
        return;
    replace_text(&l->node_id, data->id);
    l->shape_open = 1;
    diagram_indent(ctx);
    if (is_er(d)) {
        // An entity opens a block of attribute rows instead of a quoted label; er_attribute fills
        // it and end_node writes the closing brace.
        diagram_printf(ctx, "%s {\n", data->id);
    } else if (data->shape_flags & TQ_TEXTFORMAT_SHAPE_TEXT) {
        // Each opening has its own closing in end_node, chosen by the flag set here: n1@{ shape:
        // text, label: "..." }, n1(["..."]) or n1("..."). Text wins when both shape flags are set.
        diagram_printf(ctx, "%s@{ shape: text, label: \"", data->id);
        l->text_shape = 1;
    } else if (data->shape_flags & TQ_TEXTFORMAT_SHAPE_STADIUM) {
        diagram_printf(ctx, "%s([\"", data->id);
        l->stadium_shape = 1;
    } else {
        diagram_printf(ctx, "%s(\"", data->id);
    }
}

void diagram_begin_section(TQTextContext *ctx, const void *opaque)
{
    DiagramContext *d = priv_of(ctx);
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    const TQTextDiagramData *data = (const TQTextDiagramData *)opaque;
    int level = ctx->level;
    if (level == 0) {
        root_begin(ctx);
        return;
    }
    if (d->disabled)
        return;
    // The parent's title is still an open quoted string; anything drawn for this section before
    // closing it would end up inside that label.
    if (parent && (parent->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_SUBGRAPH) && d->levels[level - 1].title_open)
        close_title(ctx, level - 1);
    DiagramLevel *l = &d->levels[level];
    // Drops what the previous section at this level left behind, and must come before
    // begin_subgraph and begin_node, which fill the record.
    level_clear(l);

    if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_SUBGRAPH)
        begin_subgraph(ctx, section, data);
    if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_NODE)
        begin_node(ctx, section, data);
    if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_DIV) {
        if (data && data->style_class)
            diagram_printf(ctx, "<div class=\"kx-%s %s\">", section->name, data->style_class);
        else
            diagram_printf(ctx, "<div class=\"kx-%s\">", section->name);
    }
    if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_LINK) {
        tq_bprint_clear(&ctx->section_pbuf[level]);
        d->label_count[level] = 0;
        replace_text(&l->link_style, data ? data->style_class : nullptr);
    }
}

// Keys that carry ids or the link type set the level's record and print nothing.
bool take_id_entry(TQTextContext *ctx, const char *key, const char *str, int64_t value, bool is_int)
{
    const TQTextSectionDef *section = ctx->section[ctx->level];
    DiagramLevel *l = &priv_of(ctx)->levels[ctx->level];
    bool taken = false;
    const char *text = is_int ? nullptr : str;
    // The three id tests are independent, so one key can set several ids at once; the link type is
    // looked at only when none of them matched.
    if (section->node_id_key && !strcmp(key, section->node_id_key)) {
        replace_text(&l->node_id, text);
        taken = true;
    }
    if (section->dest_id_key && !strcmp(key, section->dest_id_key)) {
        replace_text(&l->dest_id, text);
        taken = true;
    }
    if (section->source_id_key && !strcmp(key, section->source_id_key)) {
        replace_text(&l->source_id, text);
        taken = true;
    }
    if (!taken && section->link_type_key && !strcmp(key, section->link_type_key)) {
        l->link_type = is_int ? (int)value : 0;
        taken = true;
    }
    return taken;
}

void er_attribute(TQTextContext *ctx, const char *key, const char *value)
{
    if (key[0] == '_')
        return;
    const DiagramLevel *l = &priv_of(ctx)->levels[ctx->level];
    // Compares with the ids known so far: a row written before the section's source or destination
    // entry arrives gets no FK. A value equal to the node's own id is marked PK even if it is also
    // a link end.
    const char *mark = "";
    if (l->node_id && !strcmp(value, l->node_id))
        mark = "PK";
    else if ((l->source_id && !strcmp(value, l->source_id)) || (l->dest_id && !strcmp(value, l->dest_id)))
        mark = "FK";
    ScratchBuffer k, v;
    diagram_indent(ctx);
    diagram_printf(ctx, "    %s %s %s\n", label_text(&k.bp, key), label_text(&v.bp, value), mark);
}

void put_entry(TQTextContext *ctx, const char *key, const char *str, int64_t value, bool is_int)
{
    DiagramContext *d = priv_of(ctx);
    // take_id_entry changes the level's record, so it stands last and runs only for enabled output
    // below the root.
    if (d->disabled || ctx->level < 1 || take_id_entry(ctx, key, str, value, is_int))
        return;
    int level = ctx->level;
    const TQTextSectionDef *section = ctx->section[level];
    ScratchBuffer k, v;
    bool shows_spans = (section->flags & (TQ_TEXTFORMAT_SECTION_DIAGRAM_NODE | TQ_TEXTFORMAT_SECTION_DIAGRAM_DIV)) ||
                       ((section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_SUBGRAPH) && d->levels[level].title_open);
    if (shows_spans) {
        if (is_er(d)) {
            // Only string entries become attribute rows of an entity; integers are dropped.
            if (!is_int)
                er_attribute(ctx, key, str);
            return;
        }
        label_text(&k.bp, key);
        if (is_int)
            diagram_printf(ctx, "<span class=\"%s\">%s: %lld</span>", k.bp.str, k.bp.str, (long long)value);
        else
            diagram_printf(ctx, "<span class=\"%s\">%s</span>", k.bp.str, label_text(&v.bp, str));
        return;
    }
    if (!(section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_LINK))
        return;
    // The label is collected, not written, because link lines are printed later. A string a
    // followed by an integer b of 2 gives <span>a</span><br><span>b: 2</span>. Sections that are
    // also a node or div returned above, so their links carry no label.
    TQBPrint *label = &ctx->section_pbuf[level];
    if (label->len)
        tq_bprintf(label, "<br>");
    if (is_int)
        tq_bprintf(label, "<span>%s: %lld</span>", label_text(&k.bp, key), (long long)value);
    else
        tq_bprintf(label, "<span>%s</span>", label_text(&v.bp, str));
    d->label_count[level]++;
}

void diagram_put_integer(TQTextContext *ctx, const char *key, int64_t value) { put_entry(ctx, key, nullptr, value, true); }

void diagram_put_string(TQTextContext *ctx, const char *key, const char *value)
{
    put_entry(ctx, key, value, 0, false);
}

// Subgraphs and text shapes get their style class from this separate line; the other flowchart
// shapes carry it as a ::: suffix written in end_node.
void class_line(TQTextContext *ctx, const TQTextSectionDef *section)
{
    const DiagramLevel *l = &priv_of(ctx)->levels[ctx->level];
    if (!l->node_id)
        return;
    diagram_indent(ctx);
    diagram_printf(ctx, "class %s kx-%s\n", l->node_id, section->name);
}

void end_node(TQTextContext *ctx, const TQTextSectionDef *section)
{
    DiagramContext *d = priv_of(ctx);
    const DiagramLevel *l = &d->levels[ctx->level];
    // Without an id no shape was started, so none is closed, but the depth still goes down to
    // balance open_level.
    if (l->shape_open) {
        if (is_er(d)) {
            diagram_indent(ctx);
            diagram_write(ctx, "}\n\n");
        } else if (l->text_shape) {
            diagram_write(ctx, "\" }\n");
            class_line(ctx, section);
        } else {
            diagram_printf(ctx, l->stadium_shape ? "\"]):::kx-%s\n" : "\"):::kx-%s\n", section->name);
        }
    }
    d->indent--;
}

void end_subgraph(TQTextContext *ctx, const TQTextSectionDef *section)
{
    DiagramContext *d = priv_of(ctx);
    if (d->levels[ctx->level].title_open)
        close_title(ctx, ctx->level);
    diagram_indent(ctx);
    diagram_write(ctx, "end\n");
    class_line(ctx, section);
    d->indent--;
}

// Type 0 between a and b gives a ||--o{ b, one to zero or more. Unknown types fall back to one to
// one, the same as type 2.
const char *er_relation(int link_type)
{
    switch (link_type) {
    case 0: return " ||--o{ ";
    case 1: return " }o--|| ";
    case 2: return " ||--|| ";
    case 3: return " }o--o{ ";
    default: return " ||--|| ";
    }
}

void collect_link(TQTextContext *ctx)
{
    DiagramContext *d = priv_of(ctx);
    const DiagramLevel *l = &d->levels[ctx->level];
    // A link needs both ends; with one missing it is left out without a message.
    if (!l->source_id || !l->dest_id)
        return;
    ScratchBuffer pair;
    // Direction counts: a--b and b--a are two links. The set is kept until teardown, so a pair
    // drawn in one level-1 section is not drawn again in a later one, and the first link's label
    // is the one that stays.
    tq_bprintf(&pair.bp, "%s--%s", l->source_id, l->dest_id);
    if (tq_dict_get(d->links_seen, pair.bp.str, nullptr, TQ_DICT_MATCH_CASE))
        return;
    // A link that cannot be remembered is still drawn; the cost is that a repeat of it may be
    // drawn too.
    if (tq_dict_set(&d->links_seen, pair.bp.str, "1", TQ_DICT_MATCH_CASE) < 0)
        tq_log(ctx, LOG_LEVEL_WARNING, "Out of memory remembering the link %s\n", pair.bp.str);
    if (is_er(d)) {
        tq_bprintf(&d->links, "\n  %s%s%s : \"\"", l->source_id, er_relation(l->link_type), l->dest_id);
        return;
    }
    // The part before @ is an edge id that begins with the style: a link from a to b with style s1
    // starts as a s1-a-b@==.
    if (l->link_style && d->link_coloring)
        tq_bprintf(&d->links, "\n  %s %s-%s-%s@==", l->source_id, l->link_style, l->source_id, l->dest_id);
    else
        tq_bprintf(&d->links, "\n  %s ==", l->source_id);
    const TQBPrint *label = &ctx->section_pbuf[ctx->level];
    // Without a label the finished line is a ==> b; with one string entry x it is a ==
    // "<span>x</span><br>&nbsp;" ==> b. Each entry adds one blank line below, so the text fills
    // the upper half of the label.
    if (label->len) {
        tq_bprintf(&d->links, " \"%s", label->str);
        for (int i = 0; i < d->label_count[ctx->level]; i++)
            tq_bprintf(&d->links, "<br>&nbsp;");
        tq_bprintf(&d->links, "\" ==");
    }
    tq_bprintf(&d->links, "> %s", l->dest_id);
}

void diagram_end_section(TQTextContext *ctx)
{
    DiagramContext *d = priv_of(ctx);
    const TQTextSectionDef *section, *parent;
    if (!tf_get_sections(ctx, &section, &parent))
        return;
    if (ctx->level == 0) {
        tf_put_str(ctx, "\n");
        if (!d->disabled && d->create_html)
            write_page_part(ctx, false);
        return;
    }
    if (d->disabled)
        return;
    // The div closes before the node or subgraph around it, the reverse of the order in which
    // diagram_begin_section opens them.
    if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_DIV)
        diagram_write(ctx, "</div>");
    if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_NODE)
        end_node(ctx, section);
    else if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_SUBGRAPH)
        end_subgraph(ctx, section);
    if (section->flags & TQ_TEXTFORMAT_SECTION_DIAGRAM_LINK)
        collect_link(ctx);
    // Links wait until here, when the nodes inside this section have been written at whatever
    // depth. They are stored unescaped, because diagram_write escapes them for the page now.
    if (ctx->level == 1) {
        if (d->links.len) {
            diagram_write(ctx, d->links.str);
            tq_bprint_clear(&d->links);
        }
        diagram_write(ctx, "\n");
    }
}

} // namespace

// Ignored for formatters without the diagram flag, whose private data has another layout. The
// pointer is stored, not the contents, and is read until the root section ends, so the
// configuration has to live that long.
void tqtext_set_diagram_config(TQTextContext *ctx, const TQTextDiagramConfig *config)
{
    if (!ctx || !(ctx->formatter->flags & TQ_TEXTFORMAT_FLAG_DIAGRAM))
        return;
    priv_of(ctx)->config = config;
}

// Setup and teardown have the same signature, so swapping these two positional entries would still
// compile.
const TQTextFormatterDesc tqtextformatter_mermaid = {
    &mermaid_class,        (int)sizeof(DiagramContext), "mermaid",           diagram_setup,
    diagram_teardown,      diagram_begin_section,       diagram_end_section, diagram_put_integer,
    diagram_put_string,    TQ_TEXTFORMAT_FLAG_DIAGRAM,
};

const TQTextFormatterDesc tqtextformatter_mermaidhtml = {
    &mermaidhtml_class,    (int)sizeof(DiagramContext), "mermaidhtml",       diagram_setup,
    diagram_teardown,      diagram_begin_section,       diagram_end_section, diagram_put_integer,
    diagram_put_string,    TQ_TEXTFORMAT_FLAG_DIAGRAM,
};
