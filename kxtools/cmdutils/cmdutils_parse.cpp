// One-pass parsing for programs that take options and file names in any order, finding
// an option before parsing, and the yes/no question.
#include <cstdio>
#include <cstring>

#include "cmdutils/cmdutils.h"

// Stops at the first negative result from an option or the handler and returns it. With a null
// handler, plain words are skipped.
int parse_options_in_order(void *optctx, int argc, char **argv, const OptionDefinition *table,
                           int (*handler)(void *optctx, const char *word))
{
    utf8_command_line_args(&argc, &argv);
    bool only_words = false;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        // A lone "-" counts as a plain word, and after "--" so does everything else.
        if (!only_words && word[0] == '-' && word[1]) {
            if (!strcmp(word, "--")) {
                only_words = true;
                continue;
            }
            int ret = parse_one_option(optctx, word + 1, i + 1 < argc ? argv[i + 1] : nullptr, table);
            if (ret < 0)
                return ret;
            // Skips the value if the option used the next word.
            i += ret;
            continue;
        }
        if (handler) {
            int ret = handler(optctx, word);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Returns the argv index, or 0 when absent, which is unambiguous because the search starts at 1.
int find_option_in_argv(int argc, char **argv, const OptionDefinition *table, const char *name)
{
    for (int i = 1; i < argc; i++) {
        const char *cur = argv[i];
        if (cur[0] != '-' || !cur[1])
            continue;
        cur++;
        const OptionDefinition *po = lookup_option_row(table, cur);
        if (!po->name && cur[0] == 'n' && cur[1] == 'o')
            po = lookup_option_row(table, cur + 2);
        if (po->name) {
            if (!strcmp(po->name, name))
                return i;
            // Steps over the value so that one starting with "-" is not mistaken for an option.
            if (option_needs_argument(po))
                i++;
        } else {
            if (!strcmp(cur, name))
                return i;
            // An unknown option is assumed to take one value, as library options do.
            i++;
        }
    }
    return 0;
}

bool ask_yes_no(void)
{
    int c = getchar();
    bool yes = c == 'y' || c == 'Y';
    // Reads off the rest of the line so the next question does not receive leftovers. Only the
    // first character counts, and end of input means no.
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}
