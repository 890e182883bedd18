// Splitting a command line into the global group and per-file groups, and applying them.
// Options typed before a file name (or before the option that names a file) belong to the
// group that name closes; library options travel with it in the four dictionaries.
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "tqutil/mem.h"

// Turns argv into one global option list plus a list of closed groups for each group kind, and
// later applies a group to a program's context. The splitter walks the words once: per-file table
// options pile up in cur_group and library options in the dictionaries that route_library_option
// fills, until a file name or separator option makes close_group move both into a new group. No
// option value reaches the program's context before apply_option_group runs. The dictionaries are
// process-wide, so two splits cannot be interleaved. free_split_command_line releases the groups
// and whatever is still pending, also after a failed split.
static const OptionGroupKind global_group_kind = {"global", nullptr, 0};

// Stores pointers only, so the table row, the key and the value string must outlive the group.
static int group_add_option(ParsedOptionGroup *g, const OptionDefinition *po, const char *key, const char *val)
{
    int ret = grow_zeroed_array(&g->opts, sizeof(*g->opts), &g->nb_opts, g->nb_opts + 1);
    if (ret < 0)
        return ret;
    g->opts[g->nb_opts - 1] = ParsedOption{po, key, val};
    return 0;
}

// Moves the options collected so far and the library dictionaries into a new group of
// list `kind_index`, so that what follows starts afresh.
static int close_group(CommandLineSplit *split, int kind_index, const char *arg)
{
    ParsedGroupList *l = &split->groups[kind_index];
    int ret = grow_zeroed_array(&l->groups, sizeof(*l->groups), &l->nb_groups, l->nb_groups + 1);
    if (ret < 0)
        return ret;
    // Growing may move the array, so g is taken only afterwards. A failed growth returns earlier
    // with the pending options and dictionaries untouched.
    ParsedOptionGroup *g = &l->groups[l->nb_groups - 1];
    *g = split->cur_group;
    g->kind = l->kind;
    g->arg = arg;
    g->codec_opts = codec_option_dict;
    g->format_opts = format_option_dict;
    g->scale_opts = scale_option_dict;
    g->resample_opts = resample_option_dict;
    // The new group now owns the dictionaries and the opts array. Without clearing the globals and
    // cur_group, the next file would add to this file's options and cleanup would free them twice.
    codec_option_dict = format_option_dict = scale_option_dict = resample_option_dict = nullptr;
    memset(&split->cur_group, 0, sizeof(split->cur_group));
    return 0;
}

// The lists keep pointers into kinds, so that array must live as long as split.
static int init_split(CommandLineSplit *split, const OptionGroupKind *kinds, int nb_kinds)
{
    memset(split, 0, sizeof(*split));
    split->groups = (ParsedGroupList *)tq_calloc(nb_kinds, sizeof(*split->groups));
    if (!split->groups)
        return TQERROR(ENOMEM);
    // Set only once the allocation has succeeded, so that cleanup after a failure has no list to
    // walk.
    split->nb_groups = nb_kinds;
    for (int i = 0; i < nb_kinds; i++)
        split->groups[i].kind = &kinds[i];
    split->global_opts.kind = &global_group_kind;
    split->global_opts.arg = "";
    return 0;
}

// Handles a word that is an option of the table (or its "no" form). Returns the count of
// following words used, or a negative error; ERRTAG_OPTION_NOT_FOUND when it is neither.
static int split_table_option(CommandLineSplit *split, const OptionDefinition *table, const char *name,
                              const char *next)
{
    // A miss is recognised by the row's null name; the row pointer itself is used unchecked.
    const OptionDefinition *po = lookup_option_row(table, name);
    if (po->name) {
        const char *val;
        int used;
        // Such an option takes the next word if there is one. As the last word it gets a null
        // value, and the returned 1 merely moves the index past the end.
        if (po->flags & OPT_FLAG_EXIT_AFTER) {
            val = next;
            used = 1;
        } else if (option_needs_argument(po)) {
            if (!next) {
                tq_log(nullptr, LOG_LEVEL_ERROR, "Missing argument for option '%s'.\n", name);
                return TQERROR(EINVAL);
            }
            val = next;
            used = 1;
        } else {
            val = "1";
            used = 0;
        }
        // A per-file option waits in cur_group for the next file name; any other goes to the
        // global group wherever it was typed.
        ParsedOptionGroup *g = (po->flags & OPT_FLAG_PER_FILE) ? &split->cur_group : &split->global_opts;
        int ret = group_add_option(g, po, name, val);
        if (ret < 0)
            return ret;
        tq_log(nullptr, LOG_LEVEL_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", po->name,
               po->help ? po->help : "", val ? val : "");
        return used;
    }

    // Library options are tried before the "no" form, so one whose name starts with "no" is not
    // taken for a negated table row. They need a value, so a last word is not routed.
    if (next) {
        int ret = route_library_option(nullptr, name, next);
        if (ret >= 0) {
            tq_log(nullptr, LOG_LEVEL_DEBUG, " matched as TQOption '%s' with argument '%s'.\n", name, next);
            return 1;
        }
        if (ret != ERRTAG_OPTION_NOT_FOUND) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Error parsing option '%s' with argument '%s'.\n", name, next);
            return ret;
        }
    }

    // With a boolean row "foo", "-nofoo" stores that row with key "nofoo" and value "0" and uses
    // no following word.
    if (name[0] == 'n' && name[1] == 'o') {
        po = lookup_option_row(table, name + 2);
        if (po->name && po->type == OPT_TYPE_BOOL) {
            ParsedOptionGroup *g = (po->flags & OPT_FLAG_PER_FILE) ? &split->cur_group : &split->global_opts;
            int ret = group_add_option(g, po, name, "0");
            if (ret < 0)
                return ret;
            tq_log(nullptr, LOG_LEVEL_DEBUG, " matched as option '%s' (%s) with argument 0.\n", po->name,
                   po->help ? po->help : "");
            return 0;
        }
    }
    return ERRTAG_OPTION_NOT_FOUND;
}

// The index of the kind whose separator is name, or -1.
static int separator_kind(const OptionGroupKind *kinds, int nb_kinds, const char *name)
{
    for (int i = 0; i < nb_kinds; i++)
        if (kinds[i].sep && !strcmp(kinds[i].sep, name))
            return i;
    return -1;
}

// Plain file names go to kinds[0], so the caller must put that kind first. After an error split
// still holds what was collected and needs free_split_command_line.
int split_argv_into_groups(CommandLineSplit *split, int argc, char **argv, const OptionDefinition *table,
                           const OptionGroupKind *kinds, int nb_kinds)
{
    if (!kinds || nb_kinds < 1) {
        // Zeroing gives free_split_command_line an empty struct to work on even when the call is
        // refused.
        memset(split, 0, sizeof(*split));
        return TQERROR(EINVAL);
    }
    // Must run before any word is stored, because the groups keep pointers into the argv it leaves
    // here.
    utf8_command_line_args(&argc, &argv);
    int ret = init_split(split, kinds, nb_kinds);
    if (ret < 0)
        return ret;
    tq_log(nullptr, LOG_LEVEL_DEBUG, "Splitting the commandline.\n");

    // The loop compares this with i - 1, which starts at 0, so -2 means that no "--" has been
    // seen.
    int dashdash = -2;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        tq_log(nullptr, LOG_LEVEL_DEBUG, "Reading option '%s' ...", word);

        // The word after "--" is a file name even if it starts with a dash, so a second "--"
        // directly after the first is itself a name.
        if (dashdash != i - 1 && !strcmp(word, "--")) {
            dashdash = i;
            continue;
        }
        // A lone "-" and an empty word also count as file names.
        if (word[0] != '-' || !word[1] || dashdash == i - 1) {
            if ((ret = close_group(split, 0, word)) < 0)
                return ret;
            tq_log(nullptr, LOG_LEVEL_DEBUG, " matched as %s.\n", kinds[0].name);
            continue;
        }

        const char *name = word + 1;
        int k = separator_kind(kinds, nb_kinds, name);
        if (k >= 0) {
            if (!next) {
                tq_log(nullptr, LOG_LEVEL_ERROR, "Missing argument for option '%s'.\n", name);
                return TQERROR(EINVAL);
            }
            if ((ret = close_group(split, k, next)) < 0)
                return ret;
            tq_log(nullptr, LOG_LEVEL_DEBUG, " matched as %s with argument '%s'.\n", kinds[k].name, next);
            i++;
            continue;
        }

        ret = split_table_option(split, table, name, next);
        if (ret == ERRTAG_OPTION_NOT_FOUND) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Unrecognized option '%s'.\n", name);
            return ret;
        }
        if (ret < 0)
            return ret;
        // For "-x 5 out" the option at index 1 returns 1, so i becomes 2 and the loop's own step
        // goes on to "out" at 3.
        i += ret;
    }

    if (split->cur_group.nb_opts || tq_dict_count(codec_option_dict) || tq_dict_count(format_option_dict))
        tq_log(nullptr, LOG_LEVEL_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
    tq_log(nullptr, LOG_LEVEL_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

// Needs a group whose kind is set, which holds for the global group and for closed ones. It stops
// at the first error, leaving the options before it already stored.
int apply_option_group(void *optctx, ParsedOptionGroup *g, const OptionDefinition *table)
{
    tq_log(nullptr, LOG_LEVEL_DEBUG, "Parsing a group of options: %s %s.\n", g->kind->name, g->arg);
    for (int i = 0; i < g->nb_opts; i++) {
        const ParsedOption *o = &g->opts[i];
        const char *help = o->opt->help ? o->opt->help : "";
        // A kind with flags 0, such as the global one, accepts any option; otherwise the option
        // must share at least one flag with the kind.
        if (g->kind->flags && !(g->kind->flags & o->opt->flags)) {
            tq_log(nullptr, LOG_LEVEL_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                   "output file or vice versa. Move this option before the file it belongs to.\n",
                   o->key, help, g->kind->name, g->arg);
            return TQERROR(EINVAL);
        }
        tq_log(nullptr, LOG_LEVEL_DEBUG, "Applying option %s (%s) with argument %s.\n", o->key, help,
               o->val ? o->val : "");
        int ret = store_option_value(optctx, o->opt, o->key, o->val, table);
        if (ret < 0)
            return ret;
    }
    tq_log(nullptr, LOG_LEVEL_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

// Frees the array but not the keys and values, which the group only points to.
static void group_uninit(ParsedOptionGroup *g)
{
    tq_freep(&g->opts);
    g->nb_opts = 0;
    tq_dict_free(&g->codec_opts);
    tq_dict_free(&g->format_opts);
    tq_dict_free(&g->scale_opts);
    tq_dict_free(&g->resample_opts);
}

void free_split_command_line(CommandLineSplit *split)
{
    for (int i = 0; i < split->nb_groups; i++) {
        ParsedGroupList *l = &split->groups[i];
        for (int j = 0; j < l->nb_groups; j++)
            group_uninit(&l->groups[j]);
        tq_freep(&l->groups);
    }
    tq_freep(&split->groups);
    split->nb_groups = 0;
    group_uninit(&split->cur_group);
    group_uninit(&split->global_opts);
    // Library options typed after the last file name are still in the global dictionaries, not in
    // a group.
    free_option_dictionaries();
}
