// Character-level matching of a checked grammar: which texts it can accept from a given
// point. Backends use it to tell grammar tokens from the others.
#include <algorithm>
#include <cerrno>

#include "internal.h"

namespace {

// Expanding rule references without consuming a character never goes deeper than the
// grammar has references, unless the grammar is left-recursive; the bounds also keep an
// ambiguous grammar from multiplying stacks without end.
constexpr size_t k_max_depth = 1024;
constexpr size_t k_max_stacks = 4096;

bool at_alternative_end(const sorvan_grammar_element *pos)
{
    return pos->type == SORVAN_GRETYPE_END || pos->type == SORVAN_GRETYPE_ALT;
}

struct Expander {
    const SorvanGrammar &g;
    size_t depth_limit;
    SorvanGrammarStacks *out;
    bool overflow = false;

    // Adds `stack` with rule references on top replaced by every alternative they lead to,
    // until a character element (or nothing) is on top.
    void advance(const SorvanGrammarStack &stack, size_t depth)
    {
        if (overflow)
            return;
        if (depth > depth_limit) {
            overflow = true;
            return;
        }
        if (stack.empty() || stack.back()->type != SORVAN_GRETYPE_RULE_REF) {
            if (std::find(out->begin(), out->end(), stack) == out->end()) {
                if (out->size() >= k_max_stacks)
                    overflow = true;
                else
                    out->push_back(stack);
            }
            return;
        }
        const sorvan_grammar_element *ref = stack.back();
        const sorvan_grammar_element *alt = g.rules[ref->value];
        while (true) {
            SorvanGrammarStack next(stack.begin(), stack.end() - 1);
            if (!at_alternative_end(ref + 1))
                next.push_back(ref + 1);
            if (!at_alternative_end(alt))
                next.push_back(alt);
            advance(next, depth + 1);
            while (!at_alternative_end(alt))
                alt++;
            if (alt->type == SORVAN_GRETYPE_END)
                break;
            alt++;
        }
    }
};

size_t depth_limit_of(const SorvanGrammar &g)
{
    size_t refs = 0;
    for (const sorvan_grammar_element *rule : g.rules)
        for (const sorvan_grammar_element *e = rule; e->type != SORVAN_GRETYPE_END; e++)
            refs += e->type == SORVAN_GRETYPE_RULE_REF;
    return std::min(k_max_depth, refs + 2);
}

// Matches `c` against the character set that starts at `pos`; *after receives the
// element behind the set.
bool match_char(const sorvan_grammar_element *pos, uint32_t c, const sorvan_grammar_element **after)
{
    bool positive = pos->type == SORVAN_GRETYPE_CHAR;
    bool found = false;
    do {
        if (pos[1].type == SORVAN_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= c && c <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == c;
            pos += 1;
        }
    } while (pos->type == SORVAN_GRETYPE_CHAR_ALT);
    *after = pos;
    return found == positive;
}

// Code points of a token text. A sequence cut short keeps the bits it has, so a token
// ending inside a character still matches the character's first bytes' value.
std::vector<uint32_t> code_points(const std::string &text)
{
    static constexpr int lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        auto first = static_cast<uint8_t>(text[i++]);
        int len = lengths[first >> 4];
        uint32_t v = first & ((1u << (8 - len)) - 1);
        for (int k = 1; k < len && i < text.size(); k++)
            v = (v << 6) | (static_cast<uint8_t>(text[i++]) & 0x3F);
        out.push_back(v);
    }
    return out;
}

} // namespace

int sorvan_grammar_start(const SorvanGrammar &g, SorvanGrammarStacks *out)
{
    out->clear();
    Expander ex{g, depth_limit_of(g), out};
    const sorvan_grammar_element *alt = g.rules[g.start];
    while (true) {
        SorvanGrammarStack stack;
        if (!at_alternative_end(alt))
            stack.push_back(alt);
        ex.advance(stack, 0);
        while (!at_alternative_end(alt))
            alt++;
        if (alt->type == SORVAN_GRETYPE_END)
            break;
        alt++;
    }
    return ex.overflow ? -E2BIG : 0;
}

int sorvan_grammar_accept(const SorvanGrammar &g, const SorvanGrammarStacks &stacks, const std::string &text,
                          SorvanGrammarStacks *out)
{
    SorvanGrammarStacks cur = stacks;
    size_t limit = depth_limit_of(g);
    for (uint32_t c : code_points(text)) {
        SorvanGrammarStacks next;
        Expander ex{g, limit, &next};
        for (const SorvanGrammarStack &stack : cur) {
            if (stack.empty())
                continue; // a completed grammar takes no more text
            const sorvan_grammar_element *after = nullptr;
            if (!match_char(stack.back(), c, &after))
                continue;
            SorvanGrammarStack rest(stack.begin(), stack.end() - 1);
            if (!at_alternative_end(after))
                rest.push_back(after);
            ex.advance(rest, 0);
        }
        if (ex.overflow)
            return -E2BIG;
        cur = std::move(next);
        if (cur.empty())
            break;
    }
    *out = std::move(cur);
    return 0;
}
