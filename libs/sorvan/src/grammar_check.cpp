// Validation of grammars handed to the library: a grammar the parser let through with
// undefined (empty) rules or dangling references must never be walked.
#include <cerrno>

#include "internal.h"

namespace {

// No rule of a real grammar comes near this; it bounds the walk of a rule whose END is missing.
constexpr size_t k_max_rule_elements = 1u << 20;

bool is_char_element(sorvan_gretype t)
{
    return t == SORVAN_GRETYPE_CHAR || t == SORVAN_GRETYPE_CHAR_NOT || t == SORVAN_GRETYPE_CHAR_ALT ||
           t == SORVAN_GRETYPE_CHAR_RNG_UPPER;
}

const char *check_rule(const sorvan_grammar_element **rules, size_t n_rules, const sorvan_grammar_element *rule)
{
    if (!rule)
        return "a rule is empty (referenced but never defined)";
    for (size_t k = 0; k < k_max_rule_elements; k++) {
        const sorvan_grammar_element &e = rule[k];
        switch (e.type) {
        case SORVAN_GRETYPE_END:
            return nullptr;
        case SORVAN_GRETYPE_ALT:
        case SORVAN_GRETYPE_CHAR:
        case SORVAN_GRETYPE_CHAR_NOT:
            break;
        case SORVAN_GRETYPE_RULE_REF:
            if (e.value >= n_rules)
                return "a rule reference points past the rule count";
            if (!rules[e.value])
                return "a rule reference points to an empty rule";
            break;
        case SORVAN_GRETYPE_CHAR_RNG_UPPER:
        case SORVAN_GRETYPE_CHAR_ALT:
            if (k == 0 || !is_char_element(rule[k - 1].type))
                return "a character range or alternative follows no character";
            if (e.type == SORVAN_GRETYPE_CHAR_RNG_UPPER && e.value < rule[k - 1].value)
                return "a character range ends below its start";
            break;
        default:
            return "an element has an unknown type";
        }
    }
    return "a rule has no end marker";
}

} // namespace

int sorvan_grammar_check(const sorvan_grammar_element **rules, size_t n_rules, size_t i_start_rule,
                         const char **why)
{
    const char *reason = nullptr;
    if (!rules || n_rules == 0)
        reason = "the grammar has no rules";
    else if (i_start_rule >= n_rules)
        reason = "the start rule id is past the rule count";
    for (size_t i = 0; !reason && i < n_rules; i++)
        reason = check_rule(rules, n_rules, rules[i]);
    if (why)
        *why = reason;
    return reason ? -EINVAL : 0;
}
