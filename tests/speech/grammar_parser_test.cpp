// The TBNF reader and printer: grammar text to printed rules, the element vectors the
// library receives, and every error message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "grammar_parser.h"

namespace {

using grammar_parser::parse_state;

struct Parsed {
    parse_state state;
    std::string err;
};

// Parses from a buffer of exactly the text's size, so a scan past the end is caught by the
// address sanitizer instead of stopping at a terminator.
Parsed parse_exact(const std::string &text)
{
    // The copy has no terminating zero, unlike the string it is made from.
    std::vector<char> bytes(text.begin(), text.end());
    // The parser reports errors on standard error, not through its return value, so the capture
    // has to enclose the call.
    testing::internal::CaptureStderr();
    Parsed p;
    p.state = grammar_parser::parse(std::string_view(bytes.data(), bytes.size()));
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// What print_grammar writes to its file and to standard error.
std::pair<std::string, std::string> print(const parse_state &state)
{
    // open_memstream allocates this buffer and leaves it to the caller to free.
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    testing::internal::CaptureStderr();
    grammar_parser::print_grammar(f, state);
    std::string err = testing::internal::GetCapturedStderr();
    // buf and size are only brought up to date by a flush or close, so the string may be built
    // only after this.
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return {out, err};
}

// The default value of 0 serves END and ALT, which carry no character or rule id. same() compares
// the values too, so the parser must store 0 there.
sorvan_grammar_element E(sorvan_gretype t, uint32_t v = 0)
{
    return {t, v};
}

bool same(const std::vector<sorvan_grammar_element> &a, const std::vector<sorvan_grammar_element> &b)
{
    // Equal sizes are a precondition of the loop below, which indexes both vectors with one
    // counter.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].type != b[i].type || a[i].value != b[i].value)
            return false;
    return true;
}

} // namespace

TEST(GrammarParser, ValidGrammarsPrintBack)
{
    struct Case { std::string text; std::string printed; };
    // Repetition is rewritten as recursion in a helper rule: S+ becomes "S helper | S", S* becomes
    // "S helper | nothing" and S? becomes "S | nothing". S is the whole preceding item, so "ab"+
    // repeats both characters. A group takes its own id first, which is why (..)? yields root_1
    // for the group and root_2 for the option. A second definition of a name replaces the first.
    const Case cases[] = {
        {"root ::= [a-z]+", "root ::= root_1 \nroot_1 ::= [a-z] root_1 | [a-z] \n"},
        {"root ::= item \"x\"\nitem ::= \"a\"\n", "root ::= item [x] \nitem ::= [a] \n"},
        {"# head\r\nroot ::= \"a\" # tail\r\n\r\n# end", "root ::= [a] \n"},
        {"root ::= \"a\"\rnext ::= \"b\"\r", "root ::= [a] \nnext ::= [b] \n"},
        {"root ::= \"a\" |\n   \"b\"", "root ::= [a] | [b] \n"},
        {"root ::= (\n  \"a\"\n  | \"b\"\n)", "root ::= root_1 \nroot_1 ::= [a] | [b] \n"},
        {"root ::= \"a\"*", "root ::= root_1 \nroot_1 ::= [a] root_1 | \n"},
        {"root ::= \"ab\"+", "root ::= root_1 \nroot_1 ::= [a] [b] root_1 | [a] [b] \n"},
        {"root ::= (\"a\" | \"b\")?", "root ::= root_2 \nroot_1 ::= [a] | [b] \nroot_2 ::= root_1 | \n"},
        {"root ::= [^\"]", "root ::= [^\"] \n"},
        {"root ::= [a-] [-a] [ab-d]", "root ::= [a-] [-a] [ab-d] \n"},
        {"root ::= \"\\u00e9\" \"\xC3\xA9\" \"\\U0001F600\" \"\\x41\"", "root ::= [<U+00E9>] [<U+00E9>] [<U+1F600>] [A] \n"},
        {"root ::= \"\\t\\n\\r\\\\\\\"\\[\\]\"", "root ::= [<U+0009>] [<U+000A>] [<U+000D>] [\\] [\"] [[] []] \n"},
        {"root ::= \"\x80\"", "root ::= [<U+0000>] \n"}, // a lone continuation byte keeps its low seven bits
        {"root ::= \"old\"\nroot ::= \"new\"", "root ::= [n] [e] [w] \n"},
        {"root ::= \"a\" rest\nrest ::= [0-9] | \"\"", "root ::= [a] rest \nrest ::= [0-9] | \n"},
        {"x-1 ::= \"q\"", "x-1 ::= [q] \n"},
    };
    for (const Case &c : cases) {
        Parsed p = parse_exact(c.text);
        EXPECT_EQ(p.err, "") << c.text;
        // Printing has to succeed as well: an empty error text shows that the parsed state was
        // well formed for the printer.
        auto [out, err] = print(p.state);
        EXPECT_EQ(out, c.printed) << c.text;
        EXPECT_EQ(err, "") << c.text;
    }
}

TEST(GrammarParser, ElementVectorsAndIds)
{
    Parsed p = parse_exact("root ::= [a-z]+");
    ASSERT_EQ(p.state.rules.size(), 2u);
    EXPECT_EQ(p.state.symbol_table.at("root"), 0u);
    EXPECT_EQ(p.state.symbol_table.at("root_1"), 1u);
    // A reference stores the id of the rule, which is also its index in rules; the name lives in
    // symbol_table alone.
    EXPECT_TRUE(same(p.state.rules[0], {E(SORVAN_GRETYPE_RULE_REF, 1), E(SORVAN_GRETYPE_END)}));
    // A range takes two elements, the lower end as CHAR and the upper end as CHAR_RNG_UPPER. Both
    // alternatives lie in one vector, split by ALT, and a single END closes the rule.
    EXPECT_TRUE(same(p.state.rules[1],
                     {E(SORVAN_GRETYPE_CHAR, 'a'), E(SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'), E(SORVAN_GRETYPE_RULE_REF, 1),
                      E(SORVAN_GRETYPE_ALT), E(SORVAN_GRETYPE_CHAR, 'a'), E(SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'),
                      E(SORVAN_GRETYPE_END)}));

    // Ids follow first mention: "b" is met in root's body before "a" is defined.
    p = parse_exact("root ::= b a\na ::= \"x\"\nb ::= [^a-c-]");
    EXPECT_EQ(p.state.symbol_table.at("b"), 1u);
    EXPECT_EQ(p.state.symbol_table.at("a"), 2u);
    // The negation is carried by the first element, CHAR_NOT. Later members of the set are
    // CHAR_ALT, and a '-' right before the bracket closes is a plain character, not the start of a
    // range.
    EXPECT_TRUE(same(p.state.rules[1], {E(SORVAN_GRETYPE_CHAR_NOT, 'a'), E(SORVAN_GRETYPE_CHAR_RNG_UPPER, 'c'),
                                        E(SORVAN_GRETYPE_CHAR_ALT, '-'), E(SORVAN_GRETYPE_END)}));

    // The pointers lead into the vectors held by the state, so they are usable only while that
    // state lives and its rules are not changed.
    std::vector<const sorvan_grammar_element *> c = p.state.c_rules();
    ASSERT_EQ(c.size(), 3u);
    for (size_t i = 0; i < c.size(); i++)
        EXPECT_EQ(c[i], p.state.rules[i].data());
}

TEST(GrammarParser, ErrorsGiveAnEmptyState)
{
    struct Case { std::string text; std::string message; };
    // What follows "at" is the input from the point of failure. In "\x4" the escape wants two hex
    // digits, so the message shows 4 and the closing quote; with a missing ')' at the end of the
    // text nothing is left to show.
    const Case cases[] = {
        {"::= \"a\"", "expecting name at ::= \"a\""},
        {"root = \"a\"", "expecting ::= at = \"a\""},
        {"root ::", "expecting ::= at ::"},
        {"root ::= \"a\" !b", "expecting newline or end at !b"},
        {"root ::= (\"a\" | \"b\"", "expecting ')' at "},
        {"root ::= * \"a\"", "expecting preceding item to */+/? at * \"a\""},
        {"root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
        {"root ::= \"\\u12", "expecting 4 hex chars at 12"},
        {"root ::= \"\\q\"", "unknown escape at \\q\""},
        {"root ::= \"abc", "unexpected end of input"},
        {"root ::= [ab", "unexpected end of input"},
        {"root ::= [a-", "unexpected end of input"},
        {"root ::= \"\\", "unexpected end of input"},
        {"root ::= \"\xE2\x82", "unexpected end of input"}, // a cut UTF-8 sequence ends the text
        {"root ::= a \"x\"", "undefined rule 'a'"},
        {"root ::= b a\nb ::= \"x\"", "undefined rule 'a'"},
        {"root ::= " + std::string(100000, '('), "grammar nesting too deep at "},
    };
    for (const Case &c : cases) {
        Parsed p = parse_exact(c.text);
        // rfind with position 0 tests for a prefix. The nesting case needs this, as its message
        // goes on with the remaining brackets.
        EXPECT_EQ(p.err.rfind("parse: error parsing grammar: " + c.message, 0), 0u) << c.text << "\n" << p.err;
        // Rules read before the error are dropped too, so a caller can tell failure from the empty
        // rule list.
        EXPECT_TRUE(p.state.rules.empty()) << c.text;
        EXPECT_TRUE(p.state.symbol_table.empty()) << c.text;
    }
    // Nesting within the limit still parses.
    std::string deep = "root ::= " + std::string(200, '(') + "\"a\"" + std::string(200, ')');
    // Each of the 200 brackets makes a helper rule, and root is one more.
    EXPECT_EQ(parse_exact(deep).state.rules.size(), 201u);
}

TEST(GrammarParser, EmptyOrCommentOnlyTextGivesNoRules)
{
    for (const char *text : {"", "  \n\t\r\n", "# only a comment", "# one\n# two\n"}) {
        Parsed p = parse_exact(text);
        EXPECT_TRUE(p.state.rules.empty()) << text;
        // An empty rule list without a message is what sets this apart from a syntax error; the
        // caller has to decide whether no rules is acceptable.
        EXPECT_EQ(p.err, "") << text;
    }
}

TEST(GrammarParser, MalformedStatesStopPrinting)
{
    using V = std::vector<sorvan_grammar_element>;
    struct Case { V rule; std::string message; };
    // The numbers in the messages are the rule id and, where there is a second one, the element
    // index. The bad rule has id 1, so an early END at index 1 gives "1,1". ALT starts a new
    // alternative, so the range end after it has no character to extend. Id 7 is missing from the
    // two-entry symbol table.
    const Case cases[] = {
        {{}, "malformed rule, does not end with SORVAN_GRETYPE_END: 1"},
        {{E(SORVAN_GRETYPE_CHAR, 'a')}, "malformed rule, does not end with SORVAN_GRETYPE_END: 1"},
        {{E(SORVAN_GRETYPE_CHAR, 'a'), E(SORVAN_GRETYPE_END), E(SORVAN_GRETYPE_END)}, "unexpected end of rule: 1,1"},
        {{E(SORVAN_GRETYPE_CHAR_ALT, 'a'), E(SORVAN_GRETYPE_END)},
         "SORVAN_GRETYPE_CHAR_ALT without preceding char: 1,0"},
        {{E(SORVAN_GRETYPE_ALT), E(SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'), E(SORVAN_GRETYPE_END)},
         "SORVAN_GRETYPE_CHAR_RNG_UPPER without preceding char: 1,1"},
        {{E(SORVAN_GRETYPE_RULE_REF, 7), E(SORVAN_GRETYPE_END)}, "map::at:  key not found"},
    };
    for (const Case &c : cases) {
        parse_state s;
        // The table and the rules must agree: each id given here is the index of a rule in the
        // next line.
        s.symbol_table = {{"root", 0}, {"bad", 1}};
        s.rules = {{E(SORVAN_GRETYPE_CHAR, 'x'), E(SORVAN_GRETYPE_END)}, c.rule};
        auto [out, err] = print(s);
        // Only the start is compared, since part of the bad rule may already be written when the
        // fault is found.
        EXPECT_EQ(out.rfind("root ::= [x] \n", 0), 0u) << out; // rules before the fault are printed
        EXPECT_EQ(err, "\nprint_grammar: error printing grammar: " + c.message + "\n");
    }
}
