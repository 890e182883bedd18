// Opening a context, section nesting, the optional-field gate and string validation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "golden_tree.h"
#include "textformat/tqtextformat.h"
#include "textformat_support.h"
#include "tqutil/common.h"
#include "tqutil/error.h"

namespace {

// A chain of plain sections, each the only child of the one before, under a wrapper root.
struct ChainSections {
    // One row more than a context accepts, so the limit can be exceeded without reading past the
    // array. n may be at most this size.
    TQTextSectionDef rows[TQ_TEXTFORMAT_MAX_SECTIONS + 1] = {};
    // The rows point into these strings. The vector gets its full size in the constructor and must
    // not grow later, nor may the struct be copied, or the rows would point at the wrong memory.
    std::vector<std::string> names;
    explicit ChainSections(int n) : names(n)
    {
        for (int i = 0; i < n; i++) {
            names[i] = "s" + std::to_string(i);
            rows[i].id = i;
            rows[i].name = names[i].c_str();
            rows[i].flags = i == 0 ? TQ_TEXTFORMAT_SECTION_WRAPPER : 0;
            // A child list ends at -1. Every row but the last names the next one as its child; for
            // n = 3 the lists are {1, -1}, {2, -1} and {-1, -1}.
            rows[i].children_ids[0] = i + 1 < n ? i + 1 : -1;
            rows[i].children_ids[1] = -1;
        }
    }
};

// The starting point for tests that are not about the gate: with 1 every formatter prints its
// optional entries, while the zero left by plain initialization would hide all entries.
TQTextOutputOptions show_all()
{
    TQTextOutputOptions o = {};
    o.show_optional_fields = 1;
    return o;
}

// One packet section of the golden table holding whatever `body` prints.
std::string render_packet(const char *format, const TQTextOutputOptions &o,
                          const std::function<void(TQTextContext *)> &body, RenderResult *result = nullptr)
{
    // Entries can only be printed inside an open section, so body runs between the begin and the
    // end of one packet. The text is returned, and a caller that needs the rest of the outcome
    // passes result.
    RenderResult r = render(format, o, golden_sections, G_NB_SECTIONS, [&](TQTextContext *ctx) {
        tqtext_begin_section(ctx, nullptr, G_PACKET);
        body(ctx);
        tqtext_end_section(ctx);
    });
    if (result)
        *result = r;
    return r.text;
}

} // namespace

// The name must equal the part before the first equals sign exactly: longer, shorter and
// upper-case spellings find nothing, and neither do an empty or a null name.
TEST(TextContext, FindsFormattersByNamePrefix)
{
    struct Case {
        const char *name;
        const TQTextFormatterDesc *expected;
    };
    const Case cases[] = {
        {"json", &tqtextformatter_json},       {"json=c=1", &tqtextformatter_json},
        {"jsonx", nullptr},                    {"", nullptr},
        {"default", &tqtextformatter_default}, {"compact=nk=1", &tqtextformatter_compact},
        {"csv", &tqtextformatter_csv},         {"flat=s=_", &tqtextformatter_flat},
        {"ini", &tqtextformatter_ini},         {"xml=q=1", &tqtextformatter_xml},
        {"xm", nullptr},                       {"JSON", nullptr},
        {nullptr, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tqtext_find_formatter(c.name), c.expected) << (c.name ? c.name : "(null)");
}

TEST(TextContext, OpenFailuresAreReportedAndLeaveNothingBehind)
{
    struct Case {
        const char *format;
        int nb_sections;
        const char *hash;
        int show_unit;
        int expected;
        const char *message;
    };
    // A number outside the range of sv gives ERANGE, but an unknown word for it gives EINVAL. The
    // last two rows open without error and expect no message, which shows that the options
    // themselves are accepted.
    const Case cases[] = {
        {"default", 101, nullptr, 0, TQERROR(EINVAL),
         "The number of section definitions (101) is larger than the maximum allowed (100)"},
        {"default=novalue", 1, nullptr, 0, TQERROR(EINVAL),
         "Failed to parse option string 'novalue' provided to textformat context"},
        {"default=nosuch=1", 1, nullptr, 0, ERRTAG_OPTION_NOT_FOUND,
         "Failed to set option 'nosuch' with value '1' provided to textformat context"},
        {"default=sv=7", 1, nullptr, 0, TQERROR(ERANGE), "Failed to set option 'sv' with value '7'"},
        {"default=sv=sometimes", 1, nullptr, 0, TQERROR(EINVAL), "Failed to set option 'sv'"},
        {"default=svr=\xff", 1, nullptr, 0, ERRTAG_INVALID_DATA,
         "Invalid UTF8 sequence 0XFF found in string validation replace '\xff'"},
        {"default", 1, "nohash", 0, TQERROR(EINVAL), "Unknown hash algorithm 'nohash'"},
        {"compact=s=||", 1, nullptr, 0, TQERROR(EINVAL),
         "Item separator '||' specified, but must contain a single character"},
        {"csv=s=", 1, nullptr, 0, TQERROR(EINVAL), "Item separator '' specified"},
        {"compact=e=json", 1, nullptr, 0, TQERROR(EINVAL), "Unknown escape mode 'json'"},
        {"flat=sep_char=ab", 1, nullptr, 0, TQERROR(EINVAL), "Item separator 'ab' specified"},
        {"xml=x=1", 1, nullptr, 1, TQERROR(EINVAL), "option 'unit' was selected"},
        {"xml=xsd_strict=1", 1, nullptr, 0, 0, nullptr},
        {"json=c=1:sv=fail:svr=?", 1, nullptr, 0, 0, nullptr},
    };
    // The first case passes 101 sections, so the table really has that many rows.
    ChainSections chain(TQ_TEXTFORMAT_MAX_SECTIONS + 1);
    for (const Case &c : cases) {
        // A new capture for each case, so a message logged by an earlier one cannot satisfy this
        // check.
        LogCapture logs;
        TQTextOutputOptions o = show_all();
        o.show_unit = c.show_unit;
        // The body prints nothing, because only the result of opening counts here.
        RenderResult r = render(c.format, o, chain.rows, c.nb_sections, [](TQTextContext *) {}, 0, c.hash);
        EXPECT_EQ(r.open_ret, c.expected) << c.format;
        if (c.message) {
            EXPECT_TRUE(logs.contains(c.message, LOG_LEVEL_ERROR)) << c.format;
        }
    }
}

TEST(TextContext, UnknownHashListsTheKnownOnes)
{
    LogCapture logs;
    // One section definition is enough, since opening fails before any section is begun.
    RenderResult r = render("default", show_all(), golden_sections, 1, [](TQTextContext *) {}, 0, "nohash");
    EXPECT_EQ(r.open_ret, TQERROR(EINVAL));
    EXPECT_TRUE(logs.contains("Known algorithms:"));
    EXPECT_TRUE(logs.contains(" MD5"));
    EXPECT_TRUE(logs.contains(" SHA256"));
}

TEST(TextContext, DefaultReplacementIsTheReplacementCharacter)
{
    LogCapture quiet;
    std::string out = render_packet("default", show_all(), [](TQTextContext *ctx) {
        // Checked inside the body, while the context is open. The three bytes are U+FFFD in UTF-8,
        // and replacing is the mode that applies when no option is given.
        EXPECT_STREQ(ctx->string_validation_replacement, "\xEF\xBF\xBD");
        EXPECT_EQ(ctx->string_validation, TQ_TEXTFORMAT_STRING_VALIDATION_REPLACE);
    });
    EXPECT_EQ(out, "[PACKET]\n[/PACKET]\n");
}

// The 13th level does not exist: that section and everything inside it are left out with
// one warning, and the ends that follow still close the sections that were opened.
TEST(TextContext, ThirteenthLevelIsDroppedAndNestingStaysBalanced)
{
    LogCapture logs;
    ChainSections chain(14);
    std::vector<int> levels;
    RenderResult r = render("json", show_all(), chain.rows, 14, [&](TQTextContext *ctx) {
        // Sections s0 to s11 take levels 0 to 11. The begins of s12 and s13 leave the level at 11,
        // and their depth entries are dropped, so the deepest value printed is 11.
        for (int i = 0; i < 14; i++) {
            tqtext_begin_section(ctx, nullptr, i);
            tqtext_put_integer(ctx, "depth", i, 0);
        }
        levels.push_back(ctx->level);
        // The first two ends belong to the dropped s13 and s12 and close nothing. After the second
        // one, s11 is the current section again, so "after" must land there. The other twelve ends
        // bring the level from 11 to -1.
        for (int i = 13; i >= 0; i--) {
            tqtext_end_section(ctx);
            if (i == 12)
                tqtext_put_string(ctx, "after", "kept", 0);
        }
        levels.push_back(ctx->level);
    });
    ASSERT_EQ(r.open_ret, 0);
    EXPECT_EQ(levels, (std::vector<int>{11, -1}));
    // Only s12 is reported; s13 lies inside it and adds no warning of its own.
    EXPECT_EQ(logs.count("Section nesting too deep; section 's12' and its contents are left out"), 1);
    std::string out;
    // The wrapper s0 is the outermost JSON object, so the walk starts at s1 and takes 11 steps to
    // reach s11. Listing that object's keys shows that nothing from the dropped levels slipped in.
    const char *script = "import json, sys\n"
                         "d = json.load(sys.stdin)\n"
                         "n = 0\n"
                         "while 's%d' % (n + 1) in d:\n"
                         "    d = d['s%d' % (n + 1)]\n"
                         "    n += 1\n"
                         "print(n, d['depth'], d['after'], sorted(d))\n";
    // Standard input carries the JSON, so the script comes in through descriptor 3. The quoted
    // heredoc mark keeps the shell from expanding anything in it.
    EXPECT_EQ(run_with_input(std::string("python3 -c \"exec(open('/dev/fd/3').read())\" 3<<'PYEOF'\n") + script +
                                 "PYEOF",
                             r.text, &out),
              0)
        << out;
    EXPECT_EQ(out, "11 11 kept ['after', 'depth']\n");
}

TEST(TextContext, InvalidSectionIdsAndLevelsAreIgnored)
{
    LogCapture logs;
    // Both bad begins are refused and leave the level at -1, so the end after them has no section
    // to close and is refused too. The frame that follows still prints normally, which shows that
    // the refused calls did not upset the nesting.
    std::string out = render("default", show_all(), golden_sections, G_NB_SECTIONS, [](TQTextContext *ctx) {
                          tqtext_begin_section(ctx, nullptr, G_NB_SECTIONS);
                          tqtext_begin_section(ctx, nullptr, -1);
                          tqtext_end_section(ctx);
                          tqtext_begin_section(ctx, nullptr, G_FRAME);
                          tqtext_end_section(ctx);
                      }).text;
    EXPECT_EQ(out, "[FRAME]\n[/FRAME]\n");
    EXPECT_TRUE(logs.contains("Invalid section_id for section_header: 12"));
    EXPECT_TRUE(logs.contains("Invalid section_id for section_header: -1"));
    EXPECT_TRUE(logs.contains("Invalid level for section_footer: -1"));
}

// Which entries reach the formatter, by mode, formatter and entry kind; the level's
// item count (which drives separators) rises only for entries that were printed.
TEST(TextContext, OptionalFieldGate)
{
    enum Kind { PLAIN, OPTIONAL, NA_TIME, UNIT, NB_KINDS };
    struct Case {
        int mode;
        const char *format;
        bool printed[NB_KINDS];
    };
    const Case cases[] = {
        {0, "default", {false, false, false, false}},  {0, "json", {false, false, false, false}},
        {-1, "default", {true, true, true, true}},     {-1, "json", {true, false, false, true}},
        {-1, "xml", {true, false, false, true}},       {-1, "flat", {true, true, true, true}},
        {1, "default", {true, true, true, true}},      {1, "json", {true, true, true, true}},
    };
    const char *keys[NB_KINDS] = {"plain", "optional", "na_time", "unit"};
    for (const Case &c : cases) {
        TQTextOutputOptions o = {};
        o.show_optional_fields = c.mode;
        bool counted[NB_KINDS] = {};
        std::string out = render_packet(c.format, o, [&](TQTextContext *ctx) {
            const TQRational tb = {1, 1000};
            for (int k = 0; k < NB_KINDS; k++) {
                // Taken before each call so that the change from this one entry can be seen. A
                // call that prints nothing must leave the count as it was.
                unsigned before = ctx->nb_item[ctx->level];
                if (k == PLAIN)
                    tqtext_put_integer(ctx, keys[k], 1, 0);
                else if (k == OPTIONAL)
                    tqtext_put_string(ctx, keys[k], "x", TQ_TEXTFORMAT_PRINT_OPTIONAL);
                else if (k == NA_TIME)
                    tqtext_put_time(ctx, keys[k], NO_TIMESTAMP, &tb, 0);
                else
                    tqtext_put_unit_integer(ctx, keys[k], 3, TQ_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
                counted[k] = ctx->nb_item[ctx->level] == before + 1;
            }
        });
        for (int k = 0; k < NB_KINDS; k++) {
            // The keys are searched for in the whole output, so none of them may be part of
            // another key or of the section's name.
            EXPECT_EQ(out.find(keys[k]) != std::string::npos, c.printed[k])
                << c.format << " mode " << c.mode << " " << keys[k];
            EXPECT_EQ(counted[k], c.printed[k]) << c.format << " mode " << c.mode << " " << keys[k];
        }
    }
}

// The golden tree puts entries into its sections, but in mode 0 just the opening and closing lines
// remain, nested ones included.
TEST(TextContext, ModeZeroPrintsSectionsOnly)
{
    TQTextOutputOptions o = {};
    RenderResult r = render("default", o, golden_sections, G_NB_SECTIONS, emit_golden_tree);
    EXPECT_EQ(r.text, "[PACKET]\n[SIDE_DATA]\n[/SIDE_DATA]\n[/PACKET]\n[FRAME]\n[/FRAME]\n[PACKET]\n[/PACKET]\n"
                      "[STREAM]\n[/STREAM]\n[STREAM]\n[/STREAM]\n[FORMAT]\n[/FORMAT]\n");
}

TEST(TextContext, KeyFilterDropsEntriesWithoutCountingThem)
{
    TQTextOutputOptions o = show_all();
    // A nonzero result keeps the entry. The filter sees only the key, so both the string and the
    // integer named "secret" are dropped.
    o.key_filter = [](TQTextContext *, const char *key) -> int { return strcmp(key, "secret") != 0; };
    std::string out = render_packet("compact", o, [](TQTextContext *ctx) {
        tqtext_put_string(ctx, "secret", "x", 0);
        tqtext_put_integer(ctx, "secret", 1, 0);
        tqtext_put_integer(ctx, "pts", 2, 0);
    });
    // The first printed entry follows the section's name after a single separator, so the two
    // dropped ones left no gap.
    EXPECT_EQ(out, "packet|pts=2\n");
}

TEST(TextContext, NullValuePrintsNotAvailable)
{
    // A null value is accepted and printed as N/A; only a null key is an error.
    std::string out = render_packet("default", show_all(),
                                    [](TQTextContext *ctx) { tqtext_put_string(ctx, "name", nullptr, 0); });
    EXPECT_EQ(out, "[PACKET]\nname=N/A\n[/PACKET]\n");
}

TEST(StringValidation, ModesOnTwoInvalidSequences)
{
    struct Case {
        const char *args;
        const char *expected_out;
        int expected_ret;
        int replace_warnings;
    };
    // The value has two invalid bytes, 0xFF and 0xFE. Replacing changes both but logs one warning
    // that gives their number, and ignoring passes them through silently. Failing drops the whole
    // entry and returns an error, yet the next entry still prints.
    const Case cases[] = {
        {"", "[PACKET]\nk=a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\nnext=1\n[/PACKET]\n", 0, 1},
        {"sv=replace:svr=?", "[PACKET]\nk=a?b?c\nnext=1\n[/PACKET]\n", 0, 1},
        {"sv=ignore", "[PACKET]\nk=a\xff" "b\xfe" "c\nnext=1\n[/PACKET]\n", 0, 0},
        {"string_validation=fail", "[PACKET]\nnext=1\n[/PACKET]\n", ERRTAG_INVALID_DATA, 0},
    };
    for (const Case &c : cases) {
        LogCapture logs;
        // Starts at a value that no case expects, so a body that never ran would be noticed.
        int ret = 1;
        unsigned count_after = 0;
        // The equals sign is added only when there are options, giving "default" or, for example,
        // "default=sv=ignore".
        std::string format = std::string("default") + (*c.args ? "=" : "") + c.args;
        std::string out = render_packet(format.c_str(), show_all(), [&](TQTextContext *ctx) {
            ret = tqtext_put_string(ctx, "k", "a\xff" "b\xfe" "c", TQ_TEXTFORMAT_PRINT_VALIDATE);
            count_after = ctx->nb_item[ctx->level];
            tqtext_put_integer(ctx, "next", 1, 0);
        });
        EXPECT_EQ(out, c.expected_out) << c.args;
        EXPECT_EQ(ret, c.expected_ret) << c.args;
        // The count is 1 in each mode, even when validation fails and the entry is not printed.
        EXPECT_EQ(count_after, 1u) << c.args;
        EXPECT_EQ(logs.count("2 invalid UTF-8 sequence(s) found in string"), c.replace_warnings) << c.args;
        if (c.expected_ret < 0) {
            EXPECT_TRUE(logs.contains("Invalid key=value string combination k=a\xff" "b\xfe" "c in section packet",
                                      LOG_LEVEL_ERROR));
        }
    }
}

TEST(StringValidation, KeyIsValidatedAndUnflaggedStringsPassUntouched)
{
    LogCapture quiet;
    std::string out = render_packet("default=svr=_", show_all(), [](TQTextContext *ctx) {
        // The invalid byte is in the key this time, so "k\xc0" comes out as "k_". The second call
        // has no validation flag, and its invalid byte is printed as it is despite the replacement
        // set for the context.
        tqtext_put_string(ctx, "k\xc0", "v", TQ_TEXTFORMAT_PRINT_VALIDATE);
        tqtext_put_string(ctx, "raw", "\xff", 0);
    });
    EXPECT_EQ(out, "[PACKET]\nk_=v\nraw=\xff\n[/PACKET]\n");
}

TEST(StringValidation, XmlControlCharactersAreRejectedOnlyWhenAsked)
{
    LogCapture quiet;
    // With flags 0 the byte 0x01 passes, as it is valid UTF-8. With 8 it is replaced, while the
    // tab and the line feed stay, being allowed in XML.
    for (unsigned flags : {0u, 8u}) {
        std::string out = render("default=svr=?", show_all(), golden_sections, G_NB_SECTIONS, [](TQTextContext *ctx) {
                              tqtext_begin_section(ctx, nullptr, G_PACKET);
                              tqtext_put_string(ctx, "k", "a\x01\tb\n", TQ_TEXTFORMAT_PRINT_VALIDATE);
                              tqtext_end_section(ctx);
                          }, flags).text;
        // The value ends in a line feed of its own, which is why an empty line stands before the
        // closing tag in both texts.
        EXPECT_EQ(out, flags ? "[PACKET]\nk=a?\tb\n\n[/PACKET]\n" : "[PACKET]\nk=a\x01\tb\n\n[/PACKET]\n");
    }
}

// Misuse by the caller stops the program with a message instead of printing garbage.
TEST(TextContextDeathTest, MisuseStopsWithAnAssertion)
{
    // In this style the child process runs the test program again from its start instead of going
    // on from a fork in the middle of the test, which matters when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Opens a packet first, so that an assertion about a missing section cannot be the one that
    // stops the program.
    auto in_packet = [](const std::function<void(TQTextContext *)> &f) {
        render("default", show_all(), golden_sections, G_NB_SECTIONS, [&](TQTextContext *ctx) {
            tqtext_begin_section(ctx, nullptr, G_PACKET);
            f(ctx);
        });
    };
    EXPECT_DEATH(in_packet([](TQTextContext *ctx) { tqtext_put_integer(ctx, nullptr, 1, 0); }),
                 "Assertion key failed");
    // The integer call takes only formats that come before the DOUBLE one, and TIME is not among
    // them.
    EXPECT_DEATH(in_packet([](TQTextContext *ctx) {
                     tqtext_put_unit_integer(ctx, "k", 1, TQ_TEXTFORMAT_VALUE_FMT_TIME, "s");
                 }),
                 "Assertion format < TQ_TEXTFORMAT_VALUE_FMT_DOUBLE failed");
    // Uses render directly because no section may be open: the level is still -1 when the entry is
    // printed.
    EXPECT_DEATH(render("default", show_all(), golden_sections, G_NB_SECTIONS,
                        [](TQTextContext *ctx) { tqtext_put_string(ctx, "k", "v", 0); }),
                 "Assertion ctx->level >= 0");
}
