// The diagram formatters: flowchart and entity-relationship text, links, escaping, the page.
#include <gtest/gtest.h>

#include <string>

#include "textformat/tqtextformat.h"
#include "textformat_support.h"

namespace {

// Each value is both a section id and that section's position in rows, so the two orders must
// change together. NB_ROWS stays last because it is the count handed to render.
enum { ROOT, FILES, FILE_NODE, LINK, LINKS, TEXT_NODE, NB_ROWS };

// A list of child ids ends at -1. The trailing strings name the fields with a special role, "id"
// for a node or subgraph and "from", "to" and "kind" for a link, and must match the keys the tests
// put. TEXT_NODE lacks the DIV flag, so its label holds bare spans where FILE_NODE gets a
// surrounding div.
const TQTextSectionDef rows[NB_ROWS] = {
    {ROOT, "root", TQ_TEXTFORMAT_SECTION_WRAPPER, {FILES, LINKS, -1}, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {FILES, "files", TQ_TEXTFORMAT_SECTION_ARRAY | TQ_TEXTFORMAT_SECTION_DIAGRAM_SUBGRAPH, {FILE_NODE, TEXT_NODE, -1},
     nullptr, nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {FILE_NODE, "file", TQ_TEXTFORMAT_SECTION_DIAGRAM_NODE | TQ_TEXTFORMAT_SECTION_DIAGRAM_DIV, {-1}, nullptr,
     nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {LINK, "link", TQ_TEXTFORMAT_SECTION_DIAGRAM_LINK, {-1}, nullptr, nullptr, nullptr, nullptr, "from", "to",
     "kind"},
    {LINKS, "links", TQ_TEXTFORMAT_SECTION_ARRAY, {LINK, -1}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {TEXT_NODE, "note", TQ_TEXTFORMAT_SECTION_DIAGRAM_NODE, {-1}, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
};

// The line feed, the single quotes and the one backslash before 25B6 each need different treatment
// once the sheet sits inside a single-quoted string of the init directive.
const char *const style_sheet = "a { color: red; }\n.x::before { content: '\\25B6'; }";
const char *const page = "<html><pre class=\"mermaid\">\n__###__\n</pre></html>\n";

TQTextDiagramConfig flowchart_config() { return {TQ_TEXTFORMAT_DIAGRAM_FLOWCHART, style_sheet, page}; }

// The record is a local, so its address is valid only until tqtext_begin_section returns.
void begin(TQTextContext *ctx, int id, const char *node_id = nullptr, const char *style = nullptr, int shape = 0)
{
    TQTextDiagramData data = {node_id, style, shape};
    tqtext_begin_section(ctx, &data, id);
}

// The style "video" shows up as the first part of the link id, video-f1-f2. The ends are used for
// the arrow and stay out of the label; of the extra fields, the integer is drawn with its key, "x:
// 1", and the string by its value alone.
void put_link(TQTextContext *ctx, const char *from, const char *to, bool labelled)
{
    begin(ctx, LINK, nullptr, "video");
    tqtext_put_string(ctx, "from", from, 0);
    tqtext_put_string(ctx, "to", to, 0);
    if (labelled) {
        tqtext_put_integer(ctx, "x", 1, 0);
        tqtext_put_string(ctx, "label", "v<1>", 0);
    }
    tqtext_end_section(ctx);
}

// One subgraph holding a node with a div, then two links with the same ends.
void draw_sample(TQTextContext *ctx, const TQTextDiagramConfig *config)
{
    tqtext_set_diagram_config(ctx, config);
    begin(ctx, ROOT);
    begin(ctx, FILES, "Files");
    tqtext_put_string(ctx, "name", "All files", 0);
    begin(ctx, FILE_NODE, "f1", "video");
    // One value covers each label rule: the angle brackets and the ampersand become entities, the
    // double quotes become single ones because the label itself is double-quoted, and the line
    // feed becomes a space.
    tqtext_put_string(ctx, "name", "a<b>&\"c\"\nd", 0);
    tqtext_put_integer(ctx, "size", 3, 0);
    tqtext_end_section(ctx);
    tqtext_end_section(ctx);
    begin(ctx, LINKS);
    put_link(ctx, "f1", "f2", true);
    // This link has the same ends as the one before and must add no second arrow; the expected
    // body has a single link line.
    put_link(ctx, "f1", "f2", false);
    tqtext_end_section(ctx);
    tqtext_end_section(ctx);
}

std::string after_gradient(const std::string &text)
{
    // The marker is 10 characters long, so pos + 10 is the first character after its line feed.
    // Without the npos check the sum would wrap round to 9 and return a piece of the header
    // instead of an empty string.
    size_t pos = text.find("</svg>\" }\n");
    return pos == std::string::npos ? std::string() : text.substr(pos + 10);
}

// This is an snprintf format whose one %s takes the link line, so a literal percent sign added
// here has to be doubled.
const char *const sample_body =
    "\n  subgraph Files[\"<div class=\"kx-files\"><span class=\"name\">All files</span></div>\"]\n"
    "\n    f1(\"<div class=\"kx-file video\"><span class=\"name\">a&lt;b&gt;&amp;'c' d</span>"
    "<span class=\"size\">size: 3</span></div>\"):::kx-file\n"
    "  end\n"
    "  class Files kx-files\n"
    "\n"
    "%s\n"
    "\n";

} // namespace

TEST(DiagramFlowchart, DrawsSubgraphsNodesAndOneLinkPerPair)
{
    struct LinkCase {
        const char *format;
        const char *link_line;
    };
    // With link colouring left on, the arrow carries an id built from style and ends;
    // link_coloring=0 drops only that id.
    const LinkCase cases[] = {
        {"mermaid",
         "\n  f1 video-f1-f2@== \"<span>x: 1</span><br><span>v&lt;1&gt;</span><br>&nbsp;<br>&nbsp;\" ==> f2"},
        {"mermaid=link_coloring=0",
         "\n  f1 == \"<span>x: 1</span><br><span>v&lt;1&gt;</span><br>&nbsp;<br>&nbsp;\" ==> f2"},
    };
    const TQTextDiagramConfig config = flowchart_config();
    for (const LinkCase &c : cases) {
        RenderResult r = render(c.format, default_output_options(), rows, NB_ROWS,
                                [&](TQTextContext *ctx) { draw_sample(ctx, &config); });
        ASSERT_EQ(r.open_ret, 0) << c.format;
        char expected[2048];
        snprintf(expected, sizeof(expected), sample_body, c.link_line);
        EXPECT_EQ(after_gradient(r.text), expected) << c.format;
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix.
        EXPECT_EQ(r.text.rfind("%%{init: {'theme': 'base'", 0), 0u) << c.format;
        EXPECT_NE(r.text.find("}%%\n\nflowchart LR\n  gradient_def@{ shape: text, label: \"<svg"), std::string::npos);
    }
}

TEST(DiagramFlowchart, StyleSheetGoesIntoTheDirectiveOnOneLineEscaped)
{
    const TQTextDiagramConfig config = flowchart_config();
    RenderResult r = render("mermaid", default_output_options(), rows, NB_ROWS, [&](TQTextContext *ctx) {
        tqtext_set_diagram_config(ctx, &config);
        begin(ctx, ROOT);
        tqtext_end_section(ctx);
    });
    // Traced through the escaping, the line feed turns into a space, each single quote gains a
    // backslash, and the backslash before 25B6 is doubled.
    EXPECT_NE(r.text.find("'themeCSS': 'a { color: red; } .x::before { content: \\'\\\\25B6\\'; }'"),
              std::string::npos)
        << r.text;
    // The configuration does hold a page template, but plain mermaid output must not take anything
    // from it.
    EXPECT_EQ(r.text.find("__###__"), std::string::npos);
}

TEST(DiagramFlowchart, NodeShapesAndMissingIds)
{
    const TQTextDiagramConfig config = flowchart_config();
    // The capture has to exist before render runs, since the message is logged while the sections
    // are being drawn.
    LogCapture logs;
    RenderResult r = render("mermaid", default_output_options(), rows, NB_ROWS, [&](TQTextContext *ctx) {
        tqtext_set_diagram_config(ctx, &config);
        begin(ctx, ROOT);
        begin(ctx, FILES, "Files");
        begin(ctx, TEXT_NODE, "t1", nullptr, TQ_TEXTFORMAT_SHAPE_TEXT);
        tqtext_put_string(ctx, "k", "v", 0);
        tqtext_end_section(ctx);
        begin(ctx, TEXT_NODE, nullptr);  // no id: reported, nothing drawn
        tqtext_put_string(ctx, "k", "lost", 0);
        tqtext_end_section(ctx);
        begin(ctx, TEXT_NODE, "s1", nullptr, TQ_TEXTFORMAT_SHAPE_STADIUM);
        tqtext_end_section(ctx);
        // The node without id still needs its own end call, so these two calls close the subgraph
        // and the root.
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
    });
    EXPECT_TRUE(logs.contains("Unable to write shape start. Missing id field. Section: note"));
    const std::string body = after_gradient(r.text);
    EXPECT_NE(body.find("\n    t1@{ shape: text, label: \"<span class=\"k\">v</span>\" }\n    class t1 kx-note\n"),
              std::string::npos)
        << body;
    // The stadium node and the end of the subgraph keep their depth after the node without id.
    EXPECT_NE(body.find("\n    s1([\"\"]):::kx-note\n  end\n  class Files kx-files\n"), std::string::npos) << body;
    // A node of the default shape would end in this text. The stadium node ends in "]) and the
    // text node gets its class on a separate line, so a match could only come from the node
    // without id.
    EXPECT_EQ(body.find("\"):::kx-note"), std::string::npos) << body;
}

TEST(DiagramPage, WrapsTheEscapedDiagramInTheTemplate)
{
    const TQTextDiagramConfig config = flowchart_config();
    RenderResult r = render("mermaidhtml", default_output_options(), rows, NB_ROWS,
                            [&](TQTextContext *ctx) { draw_sample(ctx, &config); });
    ASSERT_EQ(r.text.rfind("<html><pre class=\"mermaid\">\n%%{init:", 0), 0u) << r.text;
    EXPECT_EQ(r.text.substr(r.text.size() - 15), "\n</pre></html>\n");
    // Inside the page no markup is left: the value's own "<b>" is escaped twice.
    const size_t start = strlen("<html><pre class=\"mermaid\">\n");
    // Both halves of the template are cut off, the last 15 characters being the line feed, the two
    // closing tags and the final line feed.
    const std::string diagram = r.text.substr(start, r.text.size() - start - 15);
    EXPECT_EQ(diagram.find('<'), std::string::npos);
    // The label escaping yields a&lt;b&gt;&amp;'c', then the page escaping turns each ampersand
    // into &amp;. A browser undoes one level, which leaves the value still escaped inside the
    // label.
    EXPECT_NE(diagram.find("a&amp;lt;b&amp;gt;&amp;amp;'c'"), std::string::npos);
    EXPECT_NE(diagram.find("subgraph Files[\"&lt;div class=\"kx-files\"&gt;"), std::string::npos)
        << diagram;
}

TEST(DiagramPage, TemplateWithoutTokenAndMissingConfiguration)
{
    const TQTextDiagramConfig no_token = {TQ_TEXTFORMAT_DIAGRAM_FLOWCHART, style_sheet, "<html></html>"};
    const TQTextDiagramConfig no_template = {TQ_TEXTFORMAT_DIAGRAM_FLOWCHART, style_sheet, nullptr};
    {
        LogCapture logs;
        RenderResult r = render("mermaidhtml", default_output_options(), rows, NB_ROWS,
                                [&](TQTextContext *ctx) { draw_sample(ctx, &no_token); });
        EXPECT_TRUE(logs.contains("Unable to locate the required token (__###__) in the html template."));
        // A template without the token gives neither the page nor a bare diagram.
        EXPECT_EQ(r.text.find("<html>"), std::string::npos);
        EXPECT_EQ(r.text.find("%%{init"), std::string::npos);
    }
    struct NullCase {
        const char *format;
        const TQTextDiagramConfig *config;
    };
    // The last case has a configuration but no template, which matters to mermaidhtml alone; the
    // entity-relationship test runs mermaid without one.
    const NullCase cases[] = {{"mermaid", nullptr}, {"mermaidhtml", nullptr}, {"mermaidhtml", &no_template}};
    for (const NullCase &c : cases) {
        RenderResult r = render(c.format, default_output_options(), rows, NB_ROWS,
                                [&](TQTextContext *ctx) { draw_sample(ctx, c.config); });
        // Opening succeeds because the configuration is set later, inside draw_sample.
        EXPECT_EQ(r.open_ret, 0);
        EXPECT_EQ(r.text, "\n") << c.format;
    }
}

TEST(DiagramEntityRelationship, KeysAndRelations)
{
    const TQTextDiagramConfig config = {TQ_TEXTFORMAT_DIAGRAM_ER, style_sheet, nullptr};
    struct RelationCase {
        int kind;
        const char *relation;
    };
    // Kinds 0 to 3 each have their own ends, where || means exactly one and o{ zero or more. Kind
    // 9 is outside that range and is drawn like kind 2.
    const RelationCase cases[] = {
        {0, " ||--o{ "}, {1, " }o--|| "}, {2, " ||--|| "}, {3, " }o--o{ "}, {9, " ||--|| "},
    };
    for (const RelationCase &c : cases) {
        RenderResult r = render("mermaid", default_output_options(), rows, NB_ROWS, [&](TQTextContext *ctx) {
            tqtext_set_diagram_config(ctx, &config);
            begin(ctx, ROOT);
            begin(ctx, FILES, "Files");
            begin(ctx, TEXT_NODE, "f1");
            // The value equals the node id f1, so the row is marked PK; the "name" row below has
            // another value and ends in a bare space.
            tqtext_put_string(ctx, "self", "f1", 0);
            tqtext_put_string(ctx, "_hidden", "x", 0);
            // Integers get no row in an entity. The expected block runs from brace to brace, so a
            // row for "count" would break the match.
            tqtext_put_integer(ctx, "count", 2, 0);
            tqtext_put_string(ctx, "name", "plain", 0);
            tqtext_end_section(ctx);
            tqtext_end_section(ctx);
            begin(ctx, LINKS);
            begin(ctx, LINK);
            tqtext_put_string(ctx, "from", "f1", 0);
            tqtext_put_string(ctx, "to", "f2", 0);
            tqtext_put_integer(ctx, "kind", c.kind, 0);
            tqtext_end_section(ctx);
            tqtext_end_section(ctx);
            tqtext_end_section(ctx);
        });
        EXPECT_NE(r.text.find("'layout': 'elk'"), std::string::npos);
        EXPECT_NE(r.text.find("}%%\n\nerDiagram\n"), std::string::npos);
        EXPECT_NE(r.text.find("\n    f1 {\n        self f1 PK\n        name plain \n    }\n\n"), std::string::npos)
            << r.text;
        EXPECT_NE(r.text.find(std::string("\n  f1") + c.relation + "f2 : \"\""), std::string::npos) << c.kind;
        EXPECT_EQ(r.text.find("_hidden"), std::string::npos);
    }
}

TEST(DiagramFormatters, FoundByNameAndFlaggedAsDiagrams)
{
    for (const char *name : {"mermaid", "mermaidhtml", "mermaid=link_coloring=0"}) {
        const TQTextFormatterDesc *f = tqtext_find_formatter(name);
        ASSERT_NE(f, nullptr) << name;
        // The comparison is for equality, so a further flag on either formatter fails here too.
        EXPECT_EQ(f->flags, TQ_TEXTFORMAT_FLAG_DIAGRAM) << name;
    }
    EXPECT_STREQ(tqtext_find_formatter("mermaidhtml")->name, "mermaidhtml");
    // The name must match in full up to the end or the "=" that starts the options; sharing the
    // beginning "mermaid" is not enough.
    EXPECT_EQ(tqtext_find_formatter("mermaidx"), nullptr);
}
