// Grammar parser target: parses the input as a grammar and prints what it parsed.
#include "fuzz_target.h"

#include <cstdio>

#include "grammar_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Opened on the first input and kept for the whole process. The printing code runs in full
    // while its output is discarded; if the open fails, inputs are still parsed.
    static FILE *sink = std::fopen("/dev/null", "w");
    // The view covers the raw input without a copy or a terminating zero, so the parser has to go
    // by its length.
    grammar_parser::parse_state state =
        grammar_parser::parse(std::string_view(reinterpret_cast<const char *>(data), size));
    if (sink && !state.rules.empty())
        grammar_parser::print_grammar(sink, state);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    static const char *const texts[] = {
        "root ::= \" good\" (\" morning\" | \" evening\")\n",
        "root ::= item+ \"!\"?\nitem ::= [a-z0-9_] | [^\\n\\x41-\\u00FF] # comment\n",
        "root ::= (word \" \")* word\nword ::= \"yes\" | \"no\" | \"\\\"quoted\\\"\"\n",
    };
    int n = 0;
    for (const char *t : texts)
        out->push_back({"grammar-" + std::to_string(n++), t});
}
