// TBNF grammars for grammar-guided decoding: text in, numbered rules of grammar elements
// out, in the form the speech library takes; and the rules printed back as text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sorvan/sorvan.h"

namespace grammar_parser {

struct parse_state {
    // Rule name -> id; ids are dense from 0 in the order names are first met.
    std::map<std::string, uint32_t> symbol_table;
    // Rules by id, each ended by SORVAN_GRETYPE_END.
    std::vector<std::vector<sorvan_grammar_element>> rules;

    // Pointers to the first element of each rule, in id order. They stay valid while the
    // state is alive and unchanged.
    std::vector<const sorvan_grammar_element *> c_rules() const;
};

// Parses `text`. On any error, prints "parse: error parsing grammar: ..." to standard error
// and gives an empty state. A rule that is referenced but never defined is an error too.
parse_state parse(std::string_view text);

// Prints every rule on its own line to `file`; on a malformed state, stops with
// "print_grammar: error printing grammar: ..." on standard error.
void print_grammar(FILE *file, const parse_state &state);

} // namespace grammar_parser
