// xml specifics the golden tree does not reach: empty elements and typed element lists.
#include <gtest/gtest.h>

#include <string>

#include "textformat/tqtextformat.h"
#include "textformat_support.h"

// Renders a small hand-built section table as xml, compares the whole text and then has xmllint
// parse it, so both the exact layout and well-formedness are checked. The root wraps one section
// without content and one whose keys are free.
TEST(XmlLayout, EmptyElementsAndTypedVariableKeySections)
{
    // The data given to tqtext_begin_section() is itself the C string used as the type, so the
    // callback only casts it.
    static const char *(*const type_name)(const void *) = [](const void *d) { return (const char *)d; };
    TQTextSectionDef rows[3] = {};
    rows[0] = {0, "root", TQ_TEXTFORMAT_SECTION_WRAPPER, {1, 2, -1}, nullptr, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr};
    rows[1] = {1, "chapter", 0, {-1}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    rows[2] = {2, "params", TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS | TQ_TEXTFORMAT_SECTION_HAS_TYPE, {-1}, "param",
               nullptr, type_name, nullptr, nullptr, nullptr, nullptr};
    TQTextOutputOptions o = default_output_options();
    RenderResult r = render("xml", o, rows, 3, [](TQTextContext *ctx) {
        tqtext_begin_section(ctx, nullptr, 0);
        tqtext_begin_section(ctx, nullptr, 1);
        tqtext_end_section(ctx);
        tqtext_begin_section(ctx, "a<b>\"c\"", 2);
        tqtext_put_integer(ctx, "n", 5, 0);
        // Free keys are written as attribute values, not element names, so k& is allowed and comes
        // out as k&amp;.
        tqtext_put_string(ctx, "k&", "v<", 0);
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
    });
    EXPECT_EQ(r.text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<sondrix>\n"
                      "    <chapter />\n"
                      "\n"
                      "    <params type=\"a&lt;b&gt;&quot;c&quot;\">\n"
                      "        <param key=\"n\" value=\"5\"/>\n"
                      "        <param key=\"k&amp;\" value=\"v&lt;\"/>\n"
                      "    </params>\n"
                      "</sondrix>\n");
    std::string out;
    EXPECT_EQ(run_with_input("xmllint --noout -", r.text, &out), 0) << out;
}
