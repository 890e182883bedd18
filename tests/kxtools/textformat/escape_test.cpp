// Escaping of the line formatters, and the layout rules of compact and csv records.
#include <gtest/gtest.h>

#include <string>

#include "golden_tree.h"
#include "textformat/tqtextformat.h"
#include "textformat_support.h"

namespace {

// The empty braces zero every other option, so only the optional fields are switched on.
TQTextOutputOptions show_all()
{
    TQTextOutputOptions o = {};
    o.show_optional_fields = 1;
    return o;
}

// The packet is opened as the outermost section and holds the single field "k", so the result is
// one record whose only variable part is the escaped value.
std::string render_one_value(const std::string &format, const char *value)
{
    return render(format.c_str(), show_all(), golden_sections, G_NB_SECTIONS, [&](TQTextContext *ctx) {
               tqtext_begin_section(ctx, nullptr, G_PACKET);
               tqtext_put_string(ctx, "k", value, 0);
               tqtext_end_section(ctx);
           }).text;
}

} // namespace

TEST(LineEscapes, CompactAndCsvModes)
{
    struct Case {
        const char *mode;
        const char *value;
        const char *expected;
    };
    // Mode c escapes the backslash, the separator and the listed control characters but leaves tab
    // and comma alone. Mode csv quotes a value only if it holds the separator, a double quote, a
    // line feed or a carriage return, and doubles inner quotes. The separator here is "|", so
    // "a,b" stays bare.
    const Case cases[] = {
        {"c", "a\bb\fc\nd\re", "a\\bb\\fc\\nd\\re"},
        {"c", "back\\slash", "back\\\\slash"},
        {"c", "a|b", "a\\|b"},
        {"c", "tab\tkept", "tab\tkept"},
        {"c", "comma,kept", "comma,kept"},
        {"csv", "plain", "plain"},
        {"csv", "a|b", "\"a|b\""},
        {"csv", "say \"x\"", "\"say \"\"x\"\"\""},
        {"csv", "line\nfeed", "\"line\nfeed\""},
        {"csv", "carriage\rreturn", "\"carriage\rreturn\""},
        {"csv", "a,b", "a,b"},
        {"none", "a|b\\\n\"", "a|b\\\n\""},
    };
    for (const Case &c : cases) {
        // nk=1 drops the key and p=0 the section name, which leaves the value and the closing line
        // feed as the whole line.
        std::string format = std::string("compact=nk=1:p=0:e=") + c.mode;
        EXPECT_EQ(render_one_value(format, c.value), std::string(c.expected) + "\n") << c.mode << " " << c.value;
    }
}

TEST(LineEscapes, CsvQuotesOnItsOwnSeparator)
{
    EXPECT_EQ(render_one_value("csv", "a,b"), "packet,\"a,b\"\n");
    // With ";" as separator the comma loses its special meaning, so the same value is no longer
    // quoted.
    EXPECT_EQ(render_one_value("csv=s=;", "a,b"), "packet;a,b\n");
}

// A typed section is nested (its entries join the parent's line); a later section at
// the same level that is not nested must still end its own line.
TEST(CompactLayout, RecordsAfterATypedSectionEachGetTheirOwnLine)
{
    // The section data is itself the type name, so the function only casts it back; "Display
    // Matrix" then appears in the prefix as display_matrix.
    static const char *(*const type_name)(const void *) = [](const void *d) { return (const char *)d; };
    TQTextSectionDef rows[8] = {};
    const struct {
        const char *name;
        int flags;
        const char *element;
    } defs[8] = {
        {"root", TQ_TEXTFORMAT_SECTION_WRAPPER, nullptr},
        {"packets", TQ_TEXTFORMAT_SECTION_ARRAY, nullptr},
        {"packet", 0, nullptr},
        {"side_data_list", TQ_TEXTFORMAT_SECTION_ARRAY, nullptr},
        {"side_data", TQ_TEXTFORMAT_SECTION_HAS_TYPE, "side_datum"},
        {"programs", TQ_TEXTFORMAT_SECTION_ARRAY, nullptr},
        {"program", 0, nullptr},
        {"stream", 0, nullptr},
    };
    // The position in defs becomes the section id, which is why the calls below use bare numbers.
    // A first child of -1 ends the child list at once.
    for (int i = 0; i < 8; i++) {
        rows[i].id = i;
        rows[i].name = defs[i].name;
        rows[i].flags = defs[i].flags;
        rows[i].element_name = defs[i].element;
        rows[i].children_ids[0] = -1;
    }
    rows[4].get_type_name = type_name;
    // program streams sit under an array at the same depth as the side data
    auto body = [](TQTextContext *ctx) {
        tqtext_begin_section(ctx, nullptr, 0);
        tqtext_begin_section(ctx, nullptr, 1);
        tqtext_begin_section(ctx, nullptr, 2);
        tqtext_put_integer(ctx, "pts", 1, 0);
        tqtext_begin_section(ctx, nullptr, 3);
        tqtext_begin_section(ctx, "Display Matrix", 4);
        tqtext_put_integer(ctx, "rotation", -90, 0);
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
        tqtext_begin_section(ctx, nullptr, 5);
        tqtext_begin_section(ctx, nullptr, 6);
        tqtext_put_integer(ctx, "id", 1, 0);
        // Reusing section 3 puts the streams at level 4, counted from root at 0, the level where
        // side_data was nested before.
        tqtext_begin_section(ctx, nullptr, 3);
        for (int i = 0; i < 2; i++) {
            tqtext_begin_section(ctx, nullptr, 7);
            tqtext_put_integer(ctx, "index", i, 0);
            tqtext_end_section(ctx);
        }
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
        tqtext_end_section(ctx);
    };
    // The first stream continues the program's line, and the second must begin a new one although
    // a typed section was nested at that level earlier.
    EXPECT_EQ(render("compact", show_all(), rows, 8, body).text,
              "packet|pts=1|side_datum/display_matrix:rotation=-90\n"
              "program|id=1|stream|index=0\n"
              "stream|index=1\n"
              "\n");
    // Without keys the type prefix goes too, so the rotation is just one more column of the
    // packet.
    EXPECT_EQ(render("csv", show_all(), rows, 8, body).text,
              "packet,1,-90\n"
              "program,1,stream,0\n"
              "stream,1\n"
              "\n");
}
