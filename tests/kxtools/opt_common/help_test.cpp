/*
 * Runs the help printers with standard output captured and checks the text they produce for
 * topics, option tables and option classes. Topic tests use the HelpTopics fixture, which
 * registers the fixture catalogue first; the program's own help is observed through help_hook,
 * which records the calls it receives. The table and class tests need no catalogue, because they
 * pass in small tables defined here. Log output reaches the capture through a process-wide
 * callback, so the default is put back after use.
 */
#include <gtest/gtest.h>

#include "opt_common_fixture.h"
#include "tqutil/opt.h"

namespace {

struct HelpTopics : testing::Test {
    void SetUp() override { register_fixture_catalogue(); }
    // Runs even when a fatal assertion ends the test early, so a replaced callback does not stay
    // active for later tests.
    void TearDown() override { tq_log_set_callback(tq_log_default_callback); }
};

// These two only give the option rows an address to point at; printing help for a row needs no
// stored value.
int dummy_int;
SpecifiedOptionList dummy_list;

} // namespace

TEST_F(HelpTopics, EachTopicPrintsItsTextAndReturnsZero)
{
    // An argument is split at '=' into a topic and a parameter. Topics outside the built-in set,
    // such as "long" or "type=foo", go to the program hook, while muxer, decoder, filter and the
    // like are answered without it. A bad or absent name is reported in the text, yet the return
    // value is still zero.
    struct Case {
        const char *arg;
        // Just the beginning is compared, since private options or further notes may follow.
        const char *starts;  // expected beginning of the output
        // In "|(null)" the part before the bar is empty because no topic was given.
        const char *hook;    // expected "topic|param" of the program hook, or null when not called
    } cases[] = {
        {nullptr, "program help\n", "|(null)"},
        {"long", "program help\n", "long|(null)"},
        {"type=foo", "program help\n", "type|foo"},
        {"muxer", "Unknown format ''.\n", nullptr},
        {"demuxer", "Unknown format ''.\n", nullptr},
        {"muxer=nosuch", "Unknown format 'nosuch'.\n", nullptr},
        {"muxer=kxfix",
         "Muxer kxfix [KX fixture format]:\n    Common extensions: kxf.\n    Mime type: application/x-kxfix.\n"
         "    Default video codec: rawvideo.\n    Default audio codec: codec2.\n",
         nullptr},
        {"demuxer=kxfix", "Demuxer kxfix [KX fixture format]:\n    Common extensions: kxf.\n", nullptr},
        {"decoder", "No codec name specified.\n", nullptr},
        {"decoder=nosuch", "Codec 'nosuch' is not recognized by Korvex.\n", nullptr},
        {"encoder=ac3",  // a codec the build names but has no encoder for
         "Codec 'ac3' is known to Korvex, but no encoders for it are available. Korvex might need to be "
         "recompiled with additional external libraries.\n",
         nullptr},
        {"encoder=kxfix_codec2enc",
         "Encoder kxfix_codec2enc []:\n    General capabilities: none\n    Threading capabilities: none\n", nullptr},
        {"decoder=codec2",
         "Decoder codec2 [fixture speech decoder]:\n    General capabilities: dr1 threads \n"
         "    Threading capabilities: frame and slice\n    Supported sample rates: 8000 16000\n",
         nullptr},
        {"decoder=kxfix_codec2",
         "Decoder kxfix_codec2 [second fixture decoder]:\n    General capabilities: exp \n"
         "    Threading capabilities: none\n",
         nullptr},
        {"filter", "No filter name specified.\n", nullptr},
        {"filter=nosuch", "Unknown filter 'nosuch'.\n", nullptr},
        {"filter=kxfix_src",
         "Filter kxfix_src\n    Inputs:\n        none (source filter)\n    Outputs:\n       #0: out (video)\n", nullptr},
        {"filter=kxfix_dyn",
         "Filter kxfix_dyn\n  dynamic outputs\n    slice threading supported\n    Inputs:\n"
         "       #0: default (audio)\n    Outputs:\n        dynamic (depending on the options)\n",
         nullptr},
        {"protocol", "No protocol name specified.\n", nullptr},
        {"protocol=nosuch", "Unknown protocol 'nosuch'.\n", nullptr},
        {"bsf", "No bitstream filter name specified.\n", nullptr},
        {"bsf=nosuch", "Unknown bit stream filter 'nosuch'.\n", nullptr},
        {"bsf=null", "Bit stream filter null\n", nullptr},
    };
    for (const Case &c : cases) {
        // Cleared for every case so that the call count below belongs to this case alone.
        help_hook = {};
        int ret = 1;
        std::string out = capture_stdout([&] { ret = print_help_topic(nullptr, "h", c.arg); });
        tq_log_set_callback(tq_log_default_callback);
        // A null argument cannot be streamed into a failure message, so it gets a printable label.
        const char *name = c.arg ? c.arg : "(none)";
        EXPECT_EQ(ret, 0) << name;
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << name << ":\n" << out;
        if (c.hook) {
            EXPECT_EQ(help_hook.calls, 1) << name;
            EXPECT_EQ(help_hook.topic + "|" + help_hook.param, std::string(c.hook) == "|(null)" ? "|(null)" : c.hook)
                << name;
        } else {
            EXPECT_EQ(help_hook.calls, 0) << name;
        }
    }
}

TEST_F(HelpTopics, PrivateOptionsAndTimelineNote)
{
    // The four rows cover a decoder, a demuxer and two filters. Only kxfix_dyn is expected to have
    // both private options and the timeline note, and kxfix_src has neither.
    struct Case {
        const char *arg;
        bool private_options, timeline;
    } cases[] = {
        {"decoder=kxfix_codec2", true, false},
        {"demuxer=kxfix", true, false},
        {"filter=kxfix_dyn", true, true},
        {"filter=kxfix_src", false, false},
    };
    for (const Case &c : cases) {
        std::string out = capture_stdout([&] { print_help_topic(nullptr, "h", c.arg); });
        tq_log_set_callback(tq_log_default_callback);
        EXPECT_EQ(out.find("kxfix_speed") != std::string::npos, c.private_options) << c.arg << ":\n" << out;
        const std::string note = "This filter has support for timeline through the 'enable' option.\n";
        // The note must be the last thing printed. The size is tested first because the
        // subtraction is unsigned and would wrap for output shorter than the note.
        EXPECT_EQ(out.size() >= note.size() && out.compare(out.size() - note.size(), note.size(), note) == 0,
                  c.timeline)
            << c.arg;
    }
}

// The last two arguments are flags a row must have and flags it must not have. "plain" lacks
// OPT_FLAG_VIDEO and "hidden" is expert, so both drop out of the first listing.
TEST(OptionTableHelp, FiltersRowsAndBuildsLabels)
{
    // The table stores just the pointer from c_str(), so this string has to outlive it.
    const std::string long_name(140, 'n');
    const OptionDefinition table[] = {
        {"plain", OPT_TYPE_BOOL, 0, {.dst_ptr = &dummy_int}, "a plain flag", nullptr, {}},
        {"size", OPT_TYPE_INT, OPT_FLAG_VIDEO, {.dst_ptr = &dummy_int}, "frame size", "WxH", {}},
        {"codec", OPT_TYPE_STRING, OPT_FLAG_VIDEO | OPT_FLAG_PER_STREAM | OPT_FLAG_SPECIFIER_LIST,
         {.dst_ptr = &dummy_list}, "codec name", "codec", {}},
        {"meta", OPT_TYPE_STRING, OPT_FLAG_VIDEO | OPT_FLAG_SPECIFIER_LIST, {.dst_ptr = &dummy_list}, "metadata",
         nullptr, {}},
        {"hidden", OPT_TYPE_BOOL, OPT_FLAG_VIDEO | OPT_FLAG_EXPERT, {.dst_ptr = &dummy_int}, "expert only", nullptr,
         {}},
        {long_name.c_str(), OPT_TYPE_BOOL, OPT_FLAG_VIDEO, {.dst_ptr = &dummy_int}, "long", "arg", {}},
        {},
    };
    std::string video = capture_stdout([&] { print_option_table_help(table, "Video options:", OPT_FLAG_VIDEO, OPT_FLAG_EXPERT); });
    // Labels are padded to 17 characters after the dash and followed by two spaces, which puts
    // short descriptions at column 20; the longer codec label simply gets the two spaces. A
    // per-stream option shows stream_spec, while one with only a specifier list shows spec. The
    // 140-letter name is cut to 127 characters, and its argument is lost with the rest.
    const std::string expected = "Video options:\n"
                                 "-size <WxH>         frame size\n"
                                 "-codec[:<stream_spec>] <codec>  codec name\n"
                                 "-meta[:<spec>]      metadata\n"
                                 "-" + std::string(127, 'n') + "  long\n"
                                 "\n";
    EXPECT_EQ(video, expected);
    // A section without rows still ends with the blank line.
    EXPECT_EQ(capture_stdout([&] { print_option_table_help(table, "Audio options:", OPT_FLAG_AUDIO, 0); }), "\n");
    // All the required flags must be present: the other video rows lack OPT_FLAG_EXPERT, so
    // "hidden" is the only one left.
    EXPECT_EQ(capture_stdout([&] { print_option_table_help(table, "Expert:", OPT_FLAG_EXPERT | OPT_FLAG_VIDEO, 0); }),
              "Expert:\n-hidden             expert only\n\n");
}

namespace {
const TQOption child_options[] = {
    {"child_opt", "an option of the child", 0, TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 1, TQ_OPT_FLAG_DECODING_PARAM, nullptr},
    {},
};
// It has no child iterator, so the walk down from the parent ends here.
const TQClass child_class = {"kxfix child", nullptr, child_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                             nullptr,       nullptr, nullptr};
// Yields child_class once. The caller starts with *iter null; the first call stores a non-null
// mark there, and the second sees it and returns null to end the loop.
const TQClass *one_child(void **iter)
{
    if (*iter)
        return nullptr;
    *iter = (void *)&child_class;
    return &child_class;
}
// encode_only carries just the encoding flag, so it must vanish when the options are printed for
// decoding.
const TQOption parent_options[] = {
    {"parent_opt", "an option of the parent", 0, TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 1, TQ_OPT_FLAG_DECODING_PARAM,
     nullptr},
    {"encode_only", "not for decoding", 0, TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 1, TQ_OPT_FLAG_ENCODING_PARAM, nullptr},
    {},
};
const TQClass parent_class = {"kxfix parent", nullptr, parent_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                              nullptr,        nullptr, one_child};
} // namespace

TEST(ClassOptions, ShowsTheClassThenEveryChildClassWithTheFlags)
{
    std::string out = capture_stdout([] {
        // The class options are written through the log, so the callback has to send them to
        // standard output for the capture to see them.
        tq_log_set_callback(log_to_stdout_callback);
        print_class_options(&parent_class, TQ_OPT_FLAG_DECODING_PARAM);
        tq_log_set_callback(tq_log_default_callback);
    });
    size_t parent = out.find("parent_opt"), child = out.find("child_opt");
    // Both names must be found before the offsets are compared, as a missing one would give npos
    // and make the order meaningless.
    ASSERT_NE(parent, std::string::npos) << out;
    ASSERT_NE(child, std::string::npos) << out;
    EXPECT_LT(parent, child);
    EXPECT_EQ(out.find("encode_only"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;
}
