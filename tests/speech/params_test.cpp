// Options, response files, the usage text and the checks after parsing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "cli_params.h"
#include "speech_support.h"

namespace {

// A status of kParseContinue means that the program should go on; any other value is the exit code
// to end with.
struct Parsed {
    int status;
    std::string err;
    std::string out;
};

// The caller supplies the parameter set, so values set before the call act as the defaults the
// parser starts from.
Parsed parse(std::vector<std::string> args, sorvan_params &p)
{
    // All insertions must come before the pointers are taken, because growing the vector would
    // move the strings.
    args.insert(args.begin(), "sorvan-cli");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // argv ends with a null pointer as it does for main, and this entry is not part of the count
    // passed below.
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int status = sorvan_params_parse_status(static_cast<int>(args.size()), argv.data(), p);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, testing::internal::GetCapturedStderr(), out};
}

struct OptionCase {
    std::vector<std::string> args;
    const char *env_device; // SORVAN_ARG_DEVICE, null = unset
    // The check sees the finished parameter set, so one case can test several fields together.
    std::function<bool(const sorvan_params &)> check;
    const char *what;
};

} // namespace

TEST(SpeechOptions, FillTheParameterSet)
{
    // An option that takes a value uses the next argument even if it starts with a dash: in "-ot
    // -500" the number becomes the offset, and the empty input list proves it was not taken for a
    // file. Numbers are read as far as they go, so "12abc" gives 12. When an option is repeated
    // the later value counts, except for lists, which grow.
    const OptionCase cases[] = {
        {{"-ojf"}, nullptr, [](auto &p) { return p.output_json && p.output_json_full; }, "-ojf sets both JSON flags"},
        {{"-l", "EN"}, nullptr, [](auto &p) { return p.language == "en"; }, "language is lower-cased"},
        {{"--language", "auto"}, nullptr, [](auto &p) { return p.language == "auto"; }, "auto"},
        {{"-dev", "1"}, "2", [](auto &p) { return p.gpu_device == 1; }, "-dev beats the environment"},
        {{}, "2", [](auto &p) { return p.gpu_device == 2; }, "environment device"},
        {{"-"}, nullptr, [](auto &p) { return p.input_files == std::vector<std::string>{"-"}; }, "- is an input"},
        {{"@f", "x.wav"}, nullptr,
         [](auto &p) { return p.input_files == std::vector<std::string>{"@f", "x.wav"}; }, "@f beside args is input"},
        {{""}, nullptr, [](auto &p) { return p.input_files == std::vector<std::string>{""}; }, "empty arg is input"},
        {{"-ot", "-500"}, nullptr, [](auto &p) { return p.offset_t_ms == -500 && p.input_files.empty(); },
         "values are consumed whatever they look like"},
        {{"-t", "12abc"}, nullptr, [](auto &p) { return p.threads == 12; }, "trailing text ignored"},
        {{"-t", " +7"}, nullptr, [](auto &p) { return p.threads == 7; }, "leading blank and sign"},
        {{"-wt", "0.5", "--word-thold", "0.25"}, nullptr, [](auto &p) { return p.word_thold == 0.25f; }, "last wins"},
        {{"-f", "a", "b", "--file", "c", "-of", "x", "--output-file", "y"}, nullptr,
         [](auto &p) {
             // -f takes just one value; "b" is a bare argument and lands in the same list, between
             // the two named files.
             return p.input_files == std::vector<std::string>{"a", "b", "c"} &&
                    p.output_files == std::vector<std::string>{"x", "y"};
         },
         "lists keep order"},
        {{"-ng", "-nfa", "-fa"}, nullptr, [](auto &p) { return !p.use_gpu && p.flash_attn; }, "set and clear"},
        {{"-vmsd", "2.5", "--vad", "-vsd", "300"}, nullptr,
         [](auto &p) { return p.vad && p.vad_max_speech_s == 2.5f && p.vad_min_silence_ms == 300; }, "vad"},
        {{"--grammar-penalty", "7", "--suppress-regex", "^x", "-dtw", "base"}, nullptr,
         [](auto &p) { return p.grammar_penalty == 7.0f && p.suppress_regex == "^x" && p.dtw == "base"; }, "misc"},
    };
    for (const OptionCase &c : cases) {
        // The variable has to be in place before parsing. It is cleared after each case so that
        // the next one starts without it, even when a device was given on the command line.
        if (c.env_device)
            setenv("SORVAN_ARG_DEVICE", c.env_device, 1);
        // A new set for each case keeps options of one case from showing up in the next.
        sorvan_params p;
        Parsed r = parse(c.args, p);
        unsetenv("SORVAN_ARG_DEVICE");
        EXPECT_EQ(r.status, kParseContinue) << c.what << ": " << r.err;
        EXPECT_TRUE(c.check(p)) << c.what;
    }
}

TEST(SpeechOptions, RefuseBadInputWithStatusOne)
{
    struct ErrorCase { std::vector<std::string> args; const char *env_device; int status; const char *message; };
    // Numbers that do not fit are refused, not cut down: 99999999999 is beyond a 32-bit int and
    // 1e99 beyond the largest float, about 3.4e38. A value with no leading number, such as "abc",
    // fails as well, and the environment variable is held to the same rule but named in place of
    // an option.
    const ErrorCase cases[] = {
        {{"--"}, nullptr, 1, "error: unknown argument: --\n"},
        {{"-x", "a.wav"}, nullptr, 1, "error: unknown argument: -x\n"},
        {{"-F"}, nullptr, 1, "error: unknown argument: -F\n"}, // names are case-sensitive
        {{"a.wav", "-m"}, nullptr, 1, "error: argument -m requires value\n"},
        {{"-t", "abc"}, nullptr, 1, "error: invalid value 'abc' for argument -t\n"},
        {{"-t", "99999999999"}, nullptr, 1, "error: invalid value '99999999999' for argument -t\n"},
        {{"-tp", "nan"}, nullptr, 1, "error: invalid value 'nan' for argument -tp\n"},
        {{"-et", "1e99"}, nullptr, 1, "error: invalid value '1e99' for argument -et\n"},
        {{}, "gpu", 1, "error: invalid value 'gpu' for SORVAN_ARG_DEVICE\n"},
    };
    for (const ErrorCase &c : cases) {
        if (c.env_device)
            setenv("SORVAN_ARG_DEVICE", c.env_device, 1);
        sorvan_params p;
        Parsed r = parse(c.args, p);
        unsetenv("SORVAN_ARG_DEVICE");
        EXPECT_EQ(r.status, c.status) << c.message;
        // Only the beginning is compared, which leaves open what is printed after the message.
        EXPECT_EQ(r.err.substr(0, strlen(c.message)), c.message);
    }
}

TEST(SpeechOptions, HelpAndVersionEndWithStatusZero)
{
    sorvan_params p;
    // Arguments are handled from left to right. -ng comes before -h, so the help shows its new
    // value in the default column, and -h ends parsing before the unknown --bogus is reached.
    Parsed help = parse({"-ng", "-h", "--bogus"}, p);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("  -ng,       --no-gpu               [true   ] disable GPU\n"), std::string::npos);
    // The version goes to standard output, while the help text is expected on standard error.
    Parsed version = parse({"--version"}, p);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "sorvan.kit version: 1.0.0\n");
}

// usage.txt is the usage text with every default filled in and 4 threads, written by
// `sorvan-cli -t 4 -h` (program name "sorvan-cli") and checked line by line against the
// documented layout; it catches width and format slips of the placeholders.
TEST(SpeechOptions, DefaultUsageTextIsExact)
{
    sorvan_params p;
    p.threads = 4; // the default depends on the machine
    Parsed r = parse({"--help"}, p);
    // The help prints the current values of p, so presetting the thread count is enough to make
    // the text the same on every machine.
    EXPECT_EQ(r.err, read_file(fixture_path("usage.txt")));
}

TEST(SpeechOptions, LowercaseTouchesAsciiLettersOnly)
{
    // The bytes C3 89 are a capital E with acute in UTF-8. Its small form would be C3 A9, so
    // unchanged bytes show that letters outside ASCII are left alone. The text is an array because
    // the function takes a writable buffer.
    char text[] = "EN-Us\xC3\x89";
    EXPECT_STREQ(sorvan_param_turn_lowercase(text), "en-us\xC3\x89");
}

TEST(SpeechResponseFile, ExpandsOneArgumentPerLine)
{
    TempDir dir;
    struct Case { const char *content; std::vector<std::string> args; };
    // A line is one argument however many blanks it holds, so "x y.wav" needs no quotes. The
    // carriage return of a CRLF ending is not part of the argument.
    const Case cases[] = {
        {"-m\nmodel.bin\nin.wav\n", {"-m", "model.bin", "in.wav"}},
        {"a\n\nb", {"a", "", "b"}},          // empty line gives an empty argument, last line without end counts
        {"-f\r\nx y.wav\r\n", {"-f", "x y.wav"}}, // CRLF
        {"@other\n", {"@other"}},            // no further expansion
    };
    for (const Case &c : cases) {
        std::string path = dir / "args.txt";
        write_file(path, c.content);
        std::string at = "@" + path;
        char prog[] = "sorvan-cli";
        // Expansion applies only when the @ argument stands alone after the program name, hence
        // the count of 2. The pointer refers to the text of at, which has to outlive the call.
        char *argv[] = {prog, at.data(), nullptr};
        std::vector<std::string> out;
        ASSERT_EQ(sorvan_expand_response_file(2, argv, &out), kParseContinue);
        std::vector<std::string> expected = c.args;
        // The program name stays first in the result, so the expanded list can be parsed like an
        // ordinary command line.
        expected.insert(expected.begin(), "sorvan-cli");
        EXPECT_EQ(out, expected) << c.content;
    }
}

TEST(SpeechResponseFile, MissingFileAndNonResponseCommandLines)
{
    // These are arrays and not literals because argv holds pointers to writable characters.
    char prog[] = "sorvan-cli", missing[] = "@/nonexistent/args", other[] = "x.wav";
    char *argv[] = {prog, missing, nullptr};
    std::vector<std::string> out;
    testing::internal::CaptureStderr();
    // The result is the exit status itself: 1 ends the program, while kParseContinue lets it go on
    // with the list.
    EXPECT_EQ(sorvan_expand_response_file(2, argv, &out), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: response file '/nonexistent/args' not found\n");
    char *argv3[] = {prog, missing, other, nullptr};
    // With a further argument the same @ name is an ordinary one. The file is not looked up, so
    // its absence is no error, and all three arguments are passed on.
    EXPECT_EQ(sorvan_expand_response_file(3, argv3, &out), kParseContinue);
    EXPECT_EQ(out.size(), 3u);
}

TEST(SpeechChecks, RemoveMissingInputsAndRefuseBadSettings)
{
    TempDir dir;
    // The check is about whether the files are there; a single letter is enough content for both
    // the input and the model.
    write_file(dir / "a.wav", "x");
    write_file(dir / "model.bin", "x");
    // failed is the expected number of inputs that were not found, which is counted separately
    // from the status.
    struct Case {
        std::vector<std::string> inputs;
        std::string model, language;
        bool diarize, tdrz;
        int status, failed;
        const char *message;
    };
    // A missing input is reported and dropped, and the run continues as long as another one is
    // left; with none left the status is 2. A directory counts as not found. "-" is not looked up
    // as a file, so it survives. A missing model gives 3, and an unknown language or two speaker
    // modes at once give 1.
    const Case cases[] = {
        {{"missing.wav", dir / "a.wav", "-"}, dir / "model.bin", "en", false, false, kParseContinue, 1,
         "error: input file not found 'missing.wav'\n"},
        {{"missing.wav"}, dir / "model.bin", "en", false, false, 2, 1, "error: input file not found 'missing.wav'\n"
                                                                      "error: no input files specified\n"},
        {{dir.path}, dir / "model.bin", "en", false, false, 2, 1, "error: input file not found"},
        {{"-"}, dir / "none.bin", "en", false, false, 3, 0, "error: model file not found"},
        {{"-"}, dir / "model.bin", "xx", false, false, 1, 0, "error: unknown language 'xx'\n"},
        {{"-"}, dir / "model.bin", "auto", false, false, kParseContinue, 0, ""},
        {{"-"}, dir / "model.bin", "en", true, true, 1, 0, "error: cannot use both --diarize and --tinydiarize\n"},
    };
    for (const Case &c : cases) {
        sorvan_params p;
        p.input_files = c.inputs;
        p.model = c.model;
        p.language = c.language;
        p.diarize = c.diarize;
        p.tinydiarize = c.tdrz;
        // The count comes back through a pointer, apart from the status, because a run can go on
        // although some inputs failed.
        int failed = 0;
        char prog[] = "sorvan-cli";
        char *argv[] = {prog, nullptr};
        // The capture is closed before the first expectation, so that failure reports do not end
        // up in the captured text.
        testing::internal::CaptureStderr();
        int status = sorvan_params_check(1, argv, p, &failed);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.message;
        EXPECT_EQ(failed, c.failed) << c.message;
        EXPECT_EQ(err.substr(0, strlen(c.message)), c.message);
        // This picks the first case, the one where an input was dropped and the run still
        // continues. The remaining inputs must keep their order.
        if (status == kParseContinue && c.failed == 1) {
            EXPECT_EQ(p.input_files, (std::vector<std::string>{dir / "a.wav", "-"}));
        }
    }
}
