// Recursive-descent reader of TBNF and the printer of parsed rules. Errors are exceptions
// inside this file only: parse and print_grammar catch them and report on standard error.
#include "grammar_parser.h"

#include <exception>
#include <stdexcept>

namespace grammar_parser {

namespace {

using Elements = std::vector<sorvan_grammar_element>;

// Each "(" nests one call of parse_alternates; deeper input is refused rather than
// allowed to exhaust the stack.
constexpr int k_max_nesting = 256;

// Holds the parse_state being filled and the end of the text. The parse methods take a position
// and return the one after what they consumed, or throw. parse_rule calls parse_alternates, which
// calls parse_sequence, which calls parse_alternates again for a group. For root ::= ("a" | b),
// root gets id 0, the group id 1 and b id 2; rule 1 holds CHAR a, ALT, a reference to 2 and END,
// and rule 0 a reference to 1 and END.
struct Reader {
    parse_state &state;
    const char *end;

    std::string rest(const char *pos) const { return std::string(pos, end); }
    [[noreturn]] void fail(const std::string &what, const char *pos) const
    {
        throw std::runtime_error(what + rest(pos));
    }

    // The first mention of a name fixes its id, whether that is a reference or the definition,
    // since emplace leaves an existing entry alone. Ids are handed out densely from 0 because the
    // table's size is the next free one.
    uint32_t get_symbol_id(const std::string &name)
    {
        auto next_id = static_cast<uint32_t>(state.symbol_table.size());
        return state.symbol_table.emplace(name, next_id).first->second;
    }

    // Names a rule made for a group or a repetition, such as "root_3" when three symbols exist.
    // Names in the grammar cannot contain an underscore, so such a name cannot clash with one
    // written by the user.
    uint32_t generate_symbol_id(const std::string &base_name)
    {
        auto next_id = static_cast<uint32_t>(state.symbol_table.size());
        state.symbol_table[base_name + "_" + std::to_string(next_id)] = next_id;
        return next_id;
    }

    // Rules arrive out of id order, since a group is finished before the rule around it. The
    // vector grows as needed and leaves empty entries to be filled later. Defining a name twice
    // keeps the later rule.
    void add_rule(uint32_t id, Elements &&rule)
    {
        if (state.rules.size() <= id)
            state.rules.resize(id + 1);
        state.rules[id] = std::move(rule);
    }

    const char *skip_space(const char *pos, bool newline_ok) const;
    const char *parse_name(const char *pos) const;
    const char *parse_hex(const char *pos, int count, uint32_t *value) const;
    const char *decode_utf8(const char *pos, uint32_t *value) const;
    const char *parse_char(const char *pos, uint32_t *value) const;
    const char *parse_char_set(const char *pos, Elements &out) const;
    const char *parse_repetition(const char *pos, const std::string &rule_name, Elements &out, size_t item_start);
    const char *parse_sequence(const char *pos, const std::string &rule_name, Elements &out, bool nested, int depth);
    const char *parse_alternates(const char *pos, const std::string &rule_name, uint32_t rule_id, bool nested,
                                 int depth);
    const char *parse_rule(const char *pos);
};

// Adding "_" here would let written names collide with those from generate_symbol_id.
bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char *Reader::skip_space(const char *pos, bool newline_ok) const
{
    while (pos < end) {
        char c = *pos;
        if (c == '#') {
            // Stops at the line end without consuming it, so that a comment after a top-level rule
            // still leaves the newline that ends the rule.
            while (pos < end && *pos != '\r' && *pos != '\n')
                pos++;
        } else if (c == ' ' || c == '\t' || (newline_ok && (c == '\r' || c == '\n'))) {
            pos++;
        } else {
            break;
        }
    }
    return pos;
}

const char *Reader::parse_name(const char *pos) const
{
    const char *p = pos;
    while (p < end && is_word_char(*p))
        p++;
    // An empty name is an error, so a successful call moves the position forward.
    if (p == pos)
        fail("expecting name at ", pos);
    return p;
}

const char *Reader::parse_hex(const char *pos, int count, uint32_t *value) const
{
    uint32_t v = 0;
    const char *p = pos;
    for (int i = 0; i < count; i++, p++) {
        // Running out of text is treated like a wrong digit, so exactly count digits are required.
        // Eight digits fill the 32 bits of v.
        int digit = p < end ? hex_value(*p) : -1;
        if (digit < 0)
            fail("expecting " + std::to_string(count) + " hex chars at ", pos);
        v = (v << 4) | static_cast<uint32_t>(digit);
    }
    *value = v;
    return p;
}

// The length comes from the first byte alone; a sequence cut short by the end of the text
// keeps the bits read so far.
const char *Reader::decode_utf8(const char *pos, uint32_t *value) const
{
    static constexpr int lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    auto first = static_cast<uint8_t>(*pos);
    int len = lengths[first >> 4];
    // Removes the length bits of the first byte. For C3 A9 the length is 2 and the mask 0x3F,
    // leaving 3; the next byte adds its low six bits, so 3 << 6 | 0x29 gives 0xE9.
    uint32_t v = first & ((1u << (8 - len)) - 1);
    const char *p = pos + 1;
    for (int i = 1; i < len && p < end; i++, p++)
        v = (v << 6) | (static_cast<uint8_t>(*p) & 0x3F);
    *value = v;
    return p;
}

// Reads one character, plain or escaped, for both literals and sets. The end of the text is
// checked before the first byte and again after a backslash; parse_hex does its own checking of
// the digits.
const char *Reader::parse_char(const char *pos, uint32_t *value) const
{
    if (pos >= end)
        throw std::runtime_error("unexpected end of input");
    if (*pos != '\\')
        return decode_utf8(pos, value);
    if (pos + 1 >= end)
        throw std::runtime_error("unexpected end of input");
    switch (pos[1]) {
    case 'x': return parse_hex(pos + 2, 2, value);
    case 'u': return parse_hex(pos + 2, 4, value);
    case 'U': return parse_hex(pos + 2, 8, value);
    case 't': *value = '\t'; return pos + 2;
    case 'r': *value = '\r'; return pos + 2;
    case 'n': *value = '\n'; return pos + 2;
    // Escaping these lets a quote appear inside a literal and brackets inside a set without ending
    // them.
    case '\\':
    case '"':
    case '[':
    case ']': *value = static_cast<uint8_t>(pos[1]); return pos + 2;
    default: fail("unknown escape at ", pos);
    }
}

// `pos` is just after "["; gives the position after the closing "]".
const char *Reader::parse_char_set(const char *pos, Elements &out) const
{
    // The type of the first element opens the set and says whether it is negated; later characters
    // are marked as alternatives. So [a-z0] becomes CHAR a, CHAR_RNG_UPPER z, CHAR_ALT 0, and
    // [^ab] becomes CHAR_NOT a, CHAR_ALT b.
    sorvan_gretype first_type = SORVAN_GRETYPE_CHAR;
    if (pos < end && *pos == '^') {
        first_type = SORVAN_GRETYPE_CHAR_NOT;
        pos++;
    }
    sorvan_gretype type = first_type;
    while (pos < end && *pos != ']') {
        uint32_t c = 0;
        pos = parse_char(pos, &c);
        out.push_back({type, c});
        type = SORVAN_GRETYPE_CHAR_ALT;
        // A "-" right before the closing bracket is an ordinary character: [a-] means "a" or "-".
        if (pos + 1 < end && *pos == '-' && pos[1] != ']') {
            uint32_t upper = 0;
            pos = parse_char(pos + 1, &upper);
            out.push_back({SORVAN_GRETYPE_CHAR_RNG_UPPER, upper});
        }
    }
    if (pos >= end)
        throw std::runtime_error("unexpected end of input");
    return pos + 1;
}

// Rewrites the item that starts at out[item_start] into a new rule for "*", "+" or "?",
// and leaves one reference to that rule in its place.
const char *Reader::parse_repetition(const char *pos, const std::string &rule_name, Elements &out, size_t item_start)
{
    // True when the operator comes first in its sequence, or follows an item that produced no
    // elements, such as an empty literal.
    if (item_start == out.size())
        fail("expecting preceding item to */+/? at ", pos);
    // Repetition is expressed by recursion. With S as the item and R as the new rule, S* becomes R
    // ::= S R | (nothing), S+ becomes R ::= S R | S, and S? becomes R ::= S | (nothing).
    uint32_t sub_id = generate_symbol_id(rule_name);
    // Copied out first, because "+" needs the item a second time after the ALT, and because out is
    // cut back below.
    Elements item(out.begin() + static_cast<std::ptrdiff_t>(item_start), out.end());
    Elements sub = item;
    if (*pos == '*' || *pos == '+')
        sub.push_back({SORVAN_GRETYPE_RULE_REF, sub_id});
    sub.push_back({SORVAN_GRETYPE_ALT, 0});
    if (*pos == '+')
        sub.insert(sub.end(), item.begin(), item.end());
    sub.push_back({SORVAN_GRETYPE_END, 0});
    add_rule(sub_id, std::move(sub));
    // Removes the whole item, not just its last character, so "ab"* repeats both letters. The
    // reference then sits at item_start, and a further operator would wrap it in turn.
    out.resize(item_start);
    out.push_back({SORVAN_GRETYPE_RULE_REF, sub_id});
    return pos + 1;
}

// Appends items to out until a character that cannot start one, such as "|", ")" or a line end,
// and leaves it to the caller to judge that character. With nested set, line ends between items
// are skipped as blanks; at the top level they end the rule.
const char *Reader::parse_sequence(const char *pos, const std::string &rule_name, Elements &out, bool nested,
                                   int depth)
{
    // Starts at the current end, not at 0, because out may already hold earlier alternatives that
    // an operator must not reach back into.
    size_t item_start = out.size();
    while (pos < end) {
        char c = *pos;
        if (c == '"') {
            pos++;
            // Set once for the whole literal, so a following operator applies to all its
            // characters.
            item_start = out.size();
            while (pos < end && *pos != '"') {
                uint32_t value = 0;
                pos = parse_char(pos, &value);
                out.push_back({SORVAN_GRETYPE_CHAR, value});
            }
            if (pos >= end)
                throw std::runtime_error("unexpected end of input");
            pos = skip_space(pos + 1, nested);
        } else if (c == '[') {
            item_start = out.size();
            pos = skip_space(parse_char_set(pos + 1, out), nested);
        } else if (is_word_char(c)) {
            const char *name_end = parse_name(pos);
            item_start = out.size();
            // The name may be defined further down; check_all_defined looks for missing
            // definitions once the whole text is read.
            out.push_back({SORVAN_GRETYPE_RULE_REF, get_symbol_id(std::string(pos, name_end))});
            pos = skip_space(name_end, nested);
        } else if (c == '(') {
            // depth counts the open groups, and the check comes before the recursive call it
            // limits.
            if (depth >= k_max_nesting)
                fail("grammar nesting too deep at ", pos);
            pos = skip_space(pos + 1, true);
            // The id is taken before the group is read, so the group's number is lower than those
            // of groups or repetitions inside it.
            uint32_t sub_id = generate_symbol_id(rule_name);
            pos = parse_alternates(pos, rule_name, sub_id, true, depth + 1);
            item_start = out.size();
            out.push_back({SORVAN_GRETYPE_RULE_REF, sub_id});
            // parse_alternates stops at the first character it cannot use, so a missing or
            // misplaced bracket shows up here.
            if (pos >= end || *pos != ')')
                fail("expecting ')' at ", pos);
            pos = skip_space(pos + 1, nested);
        } else if (c == '*' || c == '+' || c == '?') {
            pos = skip_space(parse_repetition(pos, rule_name, out, item_start), nested);
        } else {
            break;
        }
    }
    return pos;
}

const char *Reader::parse_alternates(const char *pos, const std::string &rule_name, uint32_t rule_id, bool nested,
                                     int depth)
{
    // Built in a local vector, not in state.rules, because nested groups add rules during the
    // parse and may move that storage.
    Elements rule;
    pos = parse_sequence(pos, rule_name, rule, nested, depth);
    while (pos < end && *pos == '|') {
        rule.push_back({SORVAN_GRETYPE_ALT, 0});
        // A line end is accepted after "|" even at the top level, so a rule can go on to the next
        // line if the bar closes the current one.
        pos = skip_space(pos + 1, true);
        pos = parse_sequence(pos, rule_name, rule, nested, depth);
    }
    rule.push_back({SORVAN_GRETYPE_END, 0});
    add_rule(rule_id, std::move(rule));
    return pos;
}

const char *Reader::parse_rule(const char *pos)
{
    const char *name_end = parse_name(pos);
    std::string name(pos, name_end);
    // Line ends are not skipped here, so "::=" must stand on the same line as the name.
    pos = skip_space(name_end, false);
    uint32_t rule_id = get_symbol_id(name);
    // The length test comes first so that the three reads stay inside the text.
    if (end - pos < 3 || pos[0] != ':' || pos[1] != ':' || pos[2] != '=')
        fail("expecting ::= at ", pos);
    pos = skip_space(pos + 3, true);
    pos = parse_alternates(pos, name, rule_id, false, 0);
    // "\r\n" is taken as one line end. The last rule may also finish at the end of the text
    // without one; anything else left on the line is an error.
    if (pos + 1 < end && pos[0] == '\r' && pos[1] == '\n')
        pos += 2;
    else if (pos < end && (*pos == '\r' || *pos == '\n'))
        pos++;
    else if (pos < end)
        fail("expecting newline or end at ", pos);
    // Passes blank lines and comments, so the loop in parse finds either the next name or the end.
    return skip_space(pos, true);
}

// A name that is only referenced would be handed to the library as an empty rule.
void check_all_defined(const parse_state &state)
{
    // A defined rule holds at least its END element, so an empty entry means no definition. For
    // root ::= a alone, a has id 1 while rules has one entry, so the size test catches it and
    // prevents a read past the end.
    for (const auto &[name, id] : state.symbol_table)
        if (id >= state.rules.size() || state.rules[id].empty())
            throw std::runtime_error("undefined rule '" + name + "'");
}

// --- printing ---

bool is_char_element(const sorvan_grammar_element &e)
{
    switch (e.type) {
    case SORVAN_GRETYPE_CHAR:
    case SORVAN_GRETYPE_CHAR_NOT:
    case SORVAN_GRETYPE_CHAR_RNG_UPPER:
    case SORVAN_GRETYPE_CHAR_ALT: return true;
    default: return false;
    }
}

void print_char(FILE *file, uint32_t c)
{
    // Other code points are printed by number, so a newline shows as <U+000A> and does not break
    // the line.
    if (c >= 32 && c <= 127)
        fprintf(file, "%c", static_cast<char>(c));
    else
        fprintf(file, "<U+%04X>", c);
}

const std::string &name_of(const std::map<uint32_t, std::string> &names, uint32_t id)
{
    auto it = names.find(id);
    // An id without a name becomes an exception, which print_grammar catches and reports.
    if (it == names.end())
        throw std::out_of_range("map::at:  key not found");
    return it->second;
}

void print_rule(FILE *file, uint32_t rule_id, const Elements &rule, const std::map<uint32_t, std::string> &names)
{
    // The final END is needed by the loop below, which stops one element short and so can look at
    // rule[j + 1] without a range check.
    if (rule.empty() || rule.back().type != SORVAN_GRETYPE_END)
        throw std::runtime_error("malformed rule, does not end with SORVAN_GRETYPE_END: " + std::to_string(rule_id));
    fprintf(file, "%s ::= ", name_of(names, rule_id).c_str());
    auto at = [&](size_t j) { return std::to_string(rule_id) + "," + std::to_string(j); };
    for (size_t j = 0; j + 1 < rule.size(); j++) {
        const sorvan_grammar_element &e = rule[j];
        switch (e.type) {
        case SORVAN_GRETYPE_END: throw std::runtime_error("unexpected end of rule: " + at(j));
        case SORVAN_GRETYPE_ALT: fprintf(file, "| "); break;
        case SORVAN_GRETYPE_RULE_REF: fprintf(file, "%s ", name_of(names, e.value).c_str()); break;
        // Opens a bracket that stays open until an element that does not continue the set. A
        // literal "ab" is therefore printed as [a] [b], and the set [a-z0] as [a-z0].
        case SORVAN_GRETYPE_CHAR: fprintf(file, "["); print_char(file, e.value); break;
        case SORVAN_GRETYPE_CHAR_NOT: fprintf(file, "[^"); print_char(file, e.value); break;
        case SORVAN_GRETYPE_CHAR_RNG_UPPER:
            // An upper bound or an alternative continues an open bracket, so it must directly
            // follow a character element.
            if (j == 0 || !is_char_element(rule[j - 1]))
                throw std::runtime_error("SORVAN_GRETYPE_CHAR_RNG_UPPER without preceding char: " + at(j));
            fprintf(file, "-");
            print_char(file, e.value);
            break;
        case SORVAN_GRETYPE_CHAR_ALT:
            if (j == 0 || !is_char_element(rule[j - 1]))
                throw std::runtime_error("SORVAN_GRETYPE_CHAR_ALT without preceding char: " + at(j));
            print_char(file, e.value);
            break;
        }
        // Closes the bracket unless the next element is a range end or a further alternative of
        // the same set.
        if (is_char_element(e) && rule[j + 1].type != SORVAN_GRETYPE_CHAR_RNG_UPPER &&
            rule[j + 1].type != SORVAN_GRETYPE_CHAR_ALT)
            fprintf(file, "] ");
    }
    fprintf(file, "\n");
}

} // namespace

// Gives one pointer per rule, at the index of its id. They point into this object's own vectors,
// so they hold only as long as it lives and its rules are unchanged.
std::vector<const sorvan_grammar_element *> parse_state::c_rules() const
{
    std::vector<const sorvan_grammar_element *> out;
    out.reserve(rules.size());
    for (const auto &rule : rules)
        out.push_back(rule.empty() ? nullptr : rule.data());
    return out;
}

// On an error the rules read so far are dropped and an empty state is returned, so callers can
// tell failure by empty rules. A text of blanks and comments alone gives the same result, but
// without a message.
parse_state parse(std::string_view text)
{
    parse_state state;
    try {
        Reader reader{state, text.data() + text.size()};
        const char *pos = reader.skip_space(text.data(), true);
        // Ends because parse_rule consumes at least a name or throws.
        while (pos < reader.end)
            pos = reader.parse_rule(pos);
        check_all_defined(state);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", "parse", e.what());
        return parse_state();
    }
    return state;
}

void print_grammar(FILE *file, const parse_state &state)
{
    try {
        // The symbol table maps names to ids, and printing needs the opposite direction.
        std::map<uint32_t, std::string> names;
        for (const auto &[name, id] : state.symbol_table)
            names[id] = name;
        for (size_t i = 0; i < state.rules.size(); i++)
            print_rule(file, static_cast<uint32_t>(i), state.rules[i], names);
    } catch (const std::exception &e) {
        // Rules printed before the error stay in the file; the leading newline separates the
        // message from a half-printed line when both go to the same terminal.
        fprintf(stderr, "\n%s: error printing grammar: %s\n", "print_grammar", e.what());
    }
}

} // namespace grammar_parser
