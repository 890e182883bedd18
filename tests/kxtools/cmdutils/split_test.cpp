// Splitting a command line into groups, applying groups, one-pass parsing, finding an
// option, and the yes/no question.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "cmdutils_fixture.h"
#include "tqutil/mem.h"

namespace {

// Runs command lines through the splitter, the group applier, the one-pass parser and the option
// finder, and feeds answers to ask_yes_no. Argv builds the word array, split_argv_into_groups
// sorts the words into a CommandLineSplit, and apply_option_group then writes a group's values to
// their targets. Per-file rows of the table store through offsets into a FileOpts, while global
// rows store through pointers to the variables below it. A split has to be released with
// free_split_command_line, and dump_split turns it into one line of text for comparison.
struct FileOpts {
    int realtime;
    int64_t filesize;
    char *decoder_setting;
    SpecifiedOptionList codecs;
};

int g_hide = 0;
// Receives an allocated string from the "str" row; SplitTest::TearDown frees it.
char *g_str = nullptr;
int help_calls = 0;
std::string help_topic;

// Serves both "h" and "version". It returns 0, so the ERRTAG_EXIT seen by the tests comes from
// OPT_FLAG_EXIT_AFTER and not from here. A null argument is recorded as "(none)".
int help_handler(void *, const char *, const char *arg)
{
    help_calls++;
    help_topic = arg ? arg : "(none)";
    return 0;
}
// Accepts a level without changing it, so "-v debug" can appear in a test with no effect on
// logging.
int loglevel_handler(void *, const char *, const char *) { return 0; }

// Rows with these flags hold an offset, not a pointer, so they need a FileOpts as the target when
// applied.
constexpr int PF = OPT_FLAG_PER_FILE | OPT_FLAG_AT_OFFSET;
// "h" lacks OPT_FLAG_TAKES_ARG but names an argument, which makes the argument optional: "-h"
// alone is accepted, yet "-h -i" takes "-i" as the topic. The empty last row ends the table.
constexpr OptionDefinition table[] = {
    {"h", OPT_TYPE_FUNC, OPT_FLAG_EXIT_AFTER, {.func_arg = help_handler}, "show help", "topic", {}},
    {"version", OPT_TYPE_FUNC, OPT_FLAG_EXIT_AFTER, {.func_arg = help_handler}, "show version", nullptr, {}},
    {"v", OPT_TYPE_FUNC, OPT_FLAG_TAKES_ARG, {.func_arg = loglevel_handler}, "set logging level", "loglevel", {}},
    {"hide_banner", OPT_TYPE_BOOL, 0, {.dst_ptr = &g_hide}, "do not show program banner", nullptr, {}},
    {"str", OPT_TYPE_STRING, 0, {.dst_ptr = &g_str}, "a text", "text", {}},
    {"c", OPT_TYPE_STRING, PF | OPT_FLAG_SPECIFIER_LIST | OPT_FLAG_PER_STREAM | OPT_FLAG_INPUT | OPT_FLAG_OUTPUT,
     {.off = offsetof(FileOpts, codecs)}, "codec name", "codec", {}},
    {"re", OPT_TYPE_BOOL, PF | OPT_FLAG_INPUT, {.off = offsetof(FileOpts, realtime)}, "read at native rate", nullptr,
     {}},
    {"fs", OPT_TYPE_INT64, PF | OPT_FLAG_OUTPUT, {.off = offsetof(FileOpts, filesize)}, "size limit", "bytes", {}},
    {"dopt", OPT_TYPE_STRING, PF | OPT_FLAG_DECODER, {.off = offsetof(FileOpts, decoder_setting)}, "decoder text",
     "text", {}},
    {},
};
// Checks the rows at compile time, which is why the table must stay constexpr. A negative result
// means no bad row was found.
static_assert(option_table_first_bad_row(table) < 0);

// The order fixes the indexes used below: split.groups[0] holds outputs, [1] inputs and [2]
// decoders. Outputs have no option name because a plain word opens them.
const OptionGroupKind kinds[] = {
    {"output url", nullptr, OPT_FLAG_OUTPUT},
    {"input url", "i", OPT_FLAG_INPUT},
    {"loopback decoder", "dec", OPT_FLAG_DECODER},
};

// Owns the words and presents them as main would receive them. The pointers aim into words_, so
// words_ must not change after construction, and a copied Argv would still point at the strings of
// the first one.
struct Argv {
    explicit Argv(std::vector<std::string> words)
        : words_(std::move(words))
    {
        // Must come before the pointers are taken, since inserting moves the strings. It also
        // shifts the test's words up by one: the first is argv[1].
        words_.insert(words_.begin(), "prog");
        for (std::string &w : words_)
            ptrs_.push_back(w.data());
        // The closing null is not counted by argc(), which uses words_.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return (int)words_.size(); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// Puts a space before each entry, so the result can be appended directly to a group's text; an
// empty dictionary adds nothing.
std::string dump_dict(const char *name, const TQDictionary *d)
{
    std::string s;
    for (const TQDictionaryEntry *e = tq_dict_iterate(d, nullptr); e; e = tq_dict_iterate(d, e))
        s += std::string(" ") + name + ":" + e->key + "=" + e->value;
    return s;
}

// Gives, for example, "output url 'out.mkv' [c=copy]", followed by the library options the group
// took over. An option without a value prints as "(none)".
std::string dump_group(const ParsedOptionGroup &g)
{
    std::string s = std::string(g.kind->name) + " '" + g.arg + "' [";
    for (int i = 0; i < g.nb_opts; i++)
        s += std::string(i ? " " : "") + g.opts[i].key + "=" + (g.opts[i].val ? g.opts[i].val : "(none)");
    s += "]";
    s += dump_dict("codec", g.codec_opts) + dump_dict("format", g.format_opts);
    return s;
}

// Groups in command-line order within each kind: global, outputs, inputs, decoders.
std::string dump_split(const CommandLineSplit &split)
{
    std::string s = dump_group(split.global_opts);
    for (int k = 0; k < split.nb_groups; k++)
        for (int i = 0; i < split.groups[k].nb_groups; i++)
            s += " | " + dump_group(split.groups[k].groups[i]);
    return s;
}

class SplitTest : public ::testing::Test {
protected:
    void TearDown() override { tq_freep(&g_str); }
    LogCapture log;
    FixtureClasses classes;
};

TEST_F(SplitTest, GroupsCollectTheOptionsTypedBeforeTheirFile)
{
    struct Case {
        std::vector<std::string> words;
        const char *split;
    };
    // Rows to note: "--" makes the next word a file even if it starts with a dash, so "-- --"
    // names a file "--", while a lone "-" is a file by itself. In "-h -i x" the "-i" is used up as
    // the help topic, which leaves x as an output. "-nohide_banner" is stored under its typed name
    // with the value 0.
    const Case cases[] = {
        {{"-i", "in.mkv", "-c", "copy", "out.mkv"},
         "global '' [] | output url 'out.mkv' [c=copy] | input url 'in.mkv' []"},
        {{"-b:v", "1M", "-flags", "+x", "-i", "in.mkv", "-probesize", "32", "out.mkv"},
         "global '' [] | output url 'out.mkv' [] format:probesize=32 | input url 'in.mkv' [] codec:b:v=1M "
         "codec:flags=+x"},
        {{"-hide_banner", "-v", "debug", "-re", "-i", "a", "-str", "x", "b"},
         "global '' [hide_banner=1 v=debug str=x] | output url 'b' [] | input url 'a' [re=1]"},
        {{"-nohide_banner", "-dec", "0:0", "o"},
         "global '' [nohide_banner=0] | output url 'o' [] | loopback decoder '0:0' []"},
        {{"--", "-file", "-c", "x", "out2"}, "global '' [] | output url '-file' [] | output url 'out2' [c=x]"},
        {{"-c", "x", "-", "--", "--"}, "global '' [] | output url '-' [c=x] | output url '--' []"},
        {{"-dopt", "fast", "-dec", "0:1"}, "global '' [] | loopback decoder '0:1' [dopt=fast]"},
        {{"-h", "-i", "x"}, "global '' [h=-i] | output url 'x' []"},
        {{"-h"}, "global '' [h=(none)]"},
        {{"-re", "-i", "a", "-i", "b", "-c", "x", "o1", "-fs", "1", "o2", "-dec", "0:0", "-dec", "1:0"},
         "global '' [] | output url 'o1' [c=x] | output url 'o2' [fs=1] | input url 'a' [re=1] | input url 'b' [] | "
         "loopback decoder '0:0' [] | loopback decoder '1:0' []"},
    };
    for (const Case &c : cases) {
        Argv args(c.words);
        CommandLineSplit split;
        int ret = split_argv_into_groups(&split, args.argc(), args.argv(), table, kinds, 3);
        EXPECT_EQ(ret, 0) << c.split << "\n" << log.text();
        EXPECT_EQ(dump_split(split), c.split);
        free_split_command_line(&split);
        // Library options pass through this global on their way to a group, so it must be null
        // again before the next row.
        EXPECT_EQ(codec_option_dict, nullptr);
    }
    EXPECT_FALSE(log.contains("Trailing option"));
}

TEST_F(SplitTest, ErrorsNameTheWordThatFailed)
{
    struct Case {
        std::vector<std::string> words;
        int ret;
        const char *message;
    };
    // "-nostr" fails because the "no" prefix works for a boolean row such as hide_banner but not
    // for a string row. "-srcw" is known but refused by the routing, hence EINVAL and not the
    // not-found code.
    const Case cases[] = {
        {{"-i"}, TQERROR(EINVAL), "Missing argument for option 'i'."},
        {{"in", "-str"}, TQERROR(EINVAL), "Missing argument for option 'str'."},
        {{"-nostr", "x"}, ERRTAG_OPTION_NOT_FOUND, "Unrecognized option 'nostr'."},
        {{"-bogus", "1", "out"}, ERRTAG_OPTION_NOT_FOUND, "Unrecognized option 'bogus'."},
        {{"-bogus"}, ERRTAG_OPTION_NOT_FOUND, "Unrecognized option 'bogus'."},
        {{"-srcw", "100", "out"}, TQERROR(EINVAL), "Error parsing option 'srcw' with argument '100'."},
    };
    for (const Case &c : cases) {
        // Two rows expect the same "bogus" message, so an old one must not satisfy the later row.
        log.clear();
        Argv args(c.words);
        CommandLineSplit split;
        EXPECT_EQ(split_argv_into_groups(&split, args.argc(), args.argv(), table, kinds, 3), c.ret) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        // Also runs after a failed split, which therefore has to leave the structure in a state
        // that can be freed.
        free_split_command_line(&split);
    }
}

TEST_F(SplitTest, OptionsAfterTheLastFileWarnAndBelongToNoGroup)
{
    // The first line trails a table option and the second a library option, which take different
    // paths: the latter waits in codec_option_dict.
    for (std::vector<std::string> words : {std::vector<std::string>{"-i", "in", "out", "-c", "x"},
                                           std::vector<std::string>{"out", "-b", "1"}}) {
        log.clear();
        Argv args(words);
        CommandLineSplit split;
        ASSERT_EQ(split_argv_into_groups(&split, args.argc(), args.argv(), table, kinds, 3), 0);
        EXPECT_TRUE(log.contains("Trailing option(s) found in the command: may be ignored.")) << log.text();
        EXPECT_EQ(split.groups[0].groups[0].nb_opts, 0);
        EXPECT_EQ(split.groups[0].groups[0].codec_opts, nullptr);
        free_split_command_line(&split);
        EXPECT_EQ(codec_option_dict, nullptr); // freed with the split
    }
}

TEST_F(SplitTest, ApplyingChecksTheKindOfEachOption)
{
    // "-re" is typed twice: the first belongs to "in", where it is valid, and the second to "out",
    // where it is not.
    Argv args({"-re", "-c:a", "pcm", "-i", "in", "-fs", "5", "-re", "out"});
    CommandLineSplit split;
    ASSERT_EQ(split_argv_into_groups(&split, args.argc(), args.argv(), table, kinds, 3), 0);

    // Zeroed because the codecs list has to start empty and the unset fields are compared below.
    FileOpts in = {}, out = {};
    EXPECT_EQ(apply_option_group(&in, &split.groups[1].groups[0], table), 0);
    EXPECT_EQ(in.realtime, 1);
    ASSERT_EQ(in.codecs.nb_opt, 1);
    EXPECT_STREQ(in.codecs.opt[0].u.str, "pcm");

    // Options are applied in typed order, so "-fs 5" takes effect before "-re" stops the group.
    EXPECT_EQ(apply_option_group(&out, &split.groups[0].groups[0], table), TQERROR(EINVAL));
    EXPECT_EQ(out.filesize, 5); // applied before the failing option
    EXPECT_EQ(out.realtime, 0);
    EXPECT_TRUE(log.contains("Option re (read at native rate) cannot be applied to output url out -- you are trying "
                             "to apply an input option to an output file or vice versa. Move this option before "
                             "the file it belongs to."))
        << log.text();
    // The list in `in` holds allocated entries; `out` received none, as its group has no "-c".
    specified_option_list_uninit(&in.codecs);
    free_split_command_line(&split);
}

TEST_F(SplitTest, ApplyingAnExitOptionStopsWithExit)
{
    // The counter is shared by the whole program, so earlier tests may have raised it.
    help_calls = 0;
    Argv args({"-h", "full"});
    CommandLineSplit split;
    ASSERT_EQ(split_argv_into_groups(&split, args.argc(), args.argv(), table, kinds, 3), 0);
    // A null target will do here, because the global rows do not use offsets.
    EXPECT_EQ(apply_option_group(nullptr, &split.global_opts, table), ERRTAG_EXIT);
    EXPECT_EQ(help_calls, 1);
    EXPECT_EQ(help_topic, "full");
    free_split_command_line(&split);
}

std::vector<std::string> handled_words;
int word_handler(void *, const char *word)
{
    // Recorded before the verdict, so the word that fails shows up in the list too.
    handled_words.push_back(word);
    return std::string(word) == "bad" ? TQERROR(EINVAL) : 0;
}

TEST_F(SplitTest, InOrderParsingHandsEveryOtherWordToTheHandler)
{
    struct Case {
        std::vector<std::string> words;
        int ret;
        std::vector<std::string> handled;
    };
    // The handled lists show where parsing stops: "w" is missing after an unknown option and after
    // "-h", and "c" after the word the handler refused. In the first row "-c" reaches the handler
    // as a word because "--" came before it.
    const Case cases[] = {
        {{"a", "-str", "x", "-", "-hide_banner", "b", "--", "-c", "-"}, 0, {"a", "-", "b", "-c", "-"}},
        {{"-str", "x", "-bogus", "1", "w"}, ERRTAG_OPTION_NOT_FOUND, {}},
        {{"a", "-h", "topic", "w"}, ERRTAG_EXIT, {"a"}},
        {{"a", "bad", "c"}, TQERROR(EINVAL), {"a", "bad"}},
        {{"-str"}, TQERROR(EINVAL), {}},
    };
    for (const Case &c : cases) {
        handled_words.clear();
        Argv args(c.words);
        EXPECT_EQ(parse_options_in_order(nullptr, args.argc(), args.argv(), table, word_handler), c.ret);
        EXPECT_EQ(handled_words, c.handled);
    }
    // With no handler the plain word is dropped, and parsing goes on to the option behind it.
    Argv args({"w", "-str", "y"});
    EXPECT_EQ(parse_options_in_order(nullptr, args.argc(), args.argv(), table, nullptr), 0);
    EXPECT_STREQ(g_str, "y");
}

TEST(FindOptionInArgv, SkipsArgumentsOfRowsAndOfUnknownOptions)
{
    struct Case {
        std::vector<std::string> words;
        int index;
    };
    // Indexes count from the program name at 0, so {"x", "-version"} gives 2, and 0 can stand for
    // not found.
    const Case cases[] = {
        {{"x", "-version"}, 2},
        {{"-str", "-version"}, 0},   // the argument of a row that needs one
        {{"-title", "-version"}, 0}, // the word after an unknown option
        {{"-noversion"}, 1},
        {{"-hide_banner", "-version"}, 2},
        {{"-", "-version"}, 2},
        {{"-versionx"}, 0},
    };
    for (const Case &c : cases) {
        Argv args(c.words);
        EXPECT_EQ(find_option_in_argv(args.argc(), args.argv(), table, "version"), c.index) << c.words[0];
    }
}

TEST(AskYesNo, ReadsOneLinePerQuestion)
{
    TempDir dir;
    // The first line is longer than its answer: if " please" were left unread, it would be taken
    // as the reply to the second question.
    std::string path = dir.write("answers", "yes please\nno\nY\n");
    // Redirects stdin for the rest of the process, not just for this test.
    ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
    EXPECT_TRUE(ask_yes_no());
    EXPECT_FALSE(ask_yes_no());
    EXPECT_TRUE(ask_yes_no());
    EXPECT_FALSE(ask_yes_no()); // end of input
}

} // namespace
