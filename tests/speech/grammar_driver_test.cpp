// --grammar through the real program: parsing once per run, the printed grammar, exit code
// 4, the rule lookup, and the grammar steering what the tones model hears.
#include <gtest/gtest.h>

#include <cmath>
#include <sndfile.h>

#include "speech_support.h"

namespace {

// Half a second where " Hello" (500 Hz) sounds louder than " it's" (700 Hz).
void write_hello_over_its(const std::string &path)
{
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT_NE returns from the function it stands in, so it needs one that returns void. It ends
    // this helper only, not the code that called it.
    ASSERT_NE(f, nullptr);
    std::vector<float> x(8000);
    // The two amplitudes add up to at most 0.7, so the sum stays inside the -1 to 1 range of float
    // samples and is not clipped when stored as 16-bit PCM. 8000 samples at 16000 Hz make the half
    // second.
    for (size_t i = 0; i < x.size(); i++)
        x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 500 * i / 16000.0) +
                                  0.2 * std::sin(2 * M_PI * 700 * i / 16000.0));
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    // Closing completes the WAV header, so it has to happen before the program under test opens
    // the file.
    sf_close(f);
}

struct Fixture {
    TempDir dir;
    Fixture()
    {
        write_file(dir / "tones.model", tones_model_text());
        write_hello_over_its(dir / "mix.wav");
        // The leading blank inside the quotes belongs to the word: the rule has to spell " it's"
        // as the model does, although the transcript is compared without it. The first line also
        // puts a comment through the file route.
        write_file(dir / "its.gbnf", "# the quieter word only\nroot ::= \" it's\"\n");
    }
    // Runs on mix.wav and gives the status, the text file and standard error.
    RunResult run(std::vector<std::string> args) const
    {
        // File names are relative because the program is started with the temporary directory as
        // its working directory. "-of out" together with -otxt gives out.txt, the file read back
        // below.
        std::vector<std::string> all = {"-m", "tones.model", "-np", "-otxt", "-of", "out"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("mix.wav");
        // One fixture serves several runs, so the text of an earlier run must go first. Otherwise
        // a run that writes nothing would seem to have produced the old transcript.
        std::remove((dir / "out.txt").c_str());
        RunResult r = run_cli(dir.path, all);
        // The transcript file takes the place of the captured standard output in the result.
        r.out = file_exists(dir / "out.txt") ? read_file(dir / "out.txt") : "";
        return r;
    }
};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(SpeechGrammar, GrammarSteersTheTranscript)
{
    Fixture f;
    const std::string its = "root ::= \" it's\"";
    struct Case { std::vector<std::string> args; const char *text; const char *warning; };
    // Louder "Hello" wins unless the grammar is both named by rule and weighted enough: with the
    // default penalty the text turns to "it's", with a penalty of 1 it stays "Hello". The inline
    // text and its.gbnf must act alike.
    const Case cases[] = {
        {{}, "Hello\n", nullptr},
        {{"--grammar", its, "--grammar-rule", "root"}, "it's\n", nullptr},
        {{"--grammar", "its.gbnf", "--grammar-rule", "root"}, "it's\n", nullptr},
        {{"--grammar", its, "--grammar-rule", "root", "--grammar-penalty", "1"}, "Hello\n", nullptr},
        {{"--grammar", its}, "Hello\n", nullptr}, // no rule named: parsed and printed, not used
        {{"--grammar", its, "--grammar-rule", "nope"}, "Hello\n",
         "main: warning: grammar rule 'nope' not found - skipping grammar sampling\n"},
    };
    for (const Case &c : cases) {
        RunResult r = f.run(c.args);
        // The label for failures is built from the grammar and the rule name. args[3] exists only
        // when a rule is given, hence the size test.
        std::string what = c.args.empty() ? "no grammar" : c.args[1] + " " + (c.args.size() > 3 ? c.args[3] : "");
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.out, c.text) << what;
        if (c.warning) {
            EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
        } else {
            EXPECT_FALSE(contains(r.err, "warning: grammar")) << r.err;
        }
    }
}

TEST(SpeechGrammar, ParsedGrammarIsPrintedEvenWithoutPrints)
{
    Fixture f;
    // The + needs a helper rule, named after the rule it occurs in and the next free id. root is 0
    // and w is 1, so it becomes root_2 and is printed last, in id order.
    RunResult r = f.run({"--grammar", "root ::= w+\nw ::= [a-c] | \"\\u00e9\"", "--grammar-rule", "root"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "main: grammar:\n"
                                "root ::= root_2 \n"
                                "w ::= [a-c] | [<U+00E9>] \n"
                                "root_2 ::= w root_2 | w \n"
                                "\n"))
        << r.err;
}

TEST(SpeechGrammar, UnparsableGrammarEndsWithStatus4)
{
    Fixture f;
    write_file(f.dir / "comments.gbnf", "# nothing but a comment\n");
    struct Case { std::string grammar; const char *parse_error; };
    // The first three break the syntax and bring a parser message. The last two parse without
    // complaint but hold no rules, which the program must refuse just the same.
    const Case cases[] = {
        {"root ::= \"a", "parse: error parsing grammar: unexpected end of input\n"},
        {"root ::= a", "parse: error parsing grammar: undefined rule 'a'\n"},
        {"root = \"a\"", "parse: error parsing grammar: expecting ::= at = \"a\"\n"},
        {"comments.gbnf", nullptr},
        {"   ", nullptr},
    };
    for (const Case &c : cases) {
        RunResult r = f.run({"--grammar", c.grammar, "--grammar-rule", "root"});
        EXPECT_EQ(r.status, 4) << c.grammar;
        // The message quotes the argument as typed, so for a file it shows the name and not the
        // contents.
        EXPECT_TRUE(contains(r.err, "error: failed to parse grammar \"" + c.grammar + "\"\n")) << r.err;
        if (c.parse_error) {
            EXPECT_TRUE(contains(r.err, c.parse_error)) << r.err;
        }
        // The run must stop before any output is written; run() has already removed an older
        // out.txt.
        EXPECT_FALSE(file_exists(f.dir / "out.txt")) << c.grammar;
    }
}

TEST(SpeechGrammar, RealSpeechWithAWordGrammar)
{
    TempDir dir;
    ASSERT_EQ(system(("cd " + shell_quote(dir.path) + " && flite -voice rms -t 'good morning' -o speech.wav").c_str()), 0);
    write_file(dir / "two.gbnf", "root ::= greeting\ngreeting ::= \" good evening\" | \" good morning\"\n");
    const std::string model = KX_SOURCE_DIR "/models/tensa-base.en.bin";
    // Without -of the output is named after the input, giving speech.wav.txt. The grammar allows
    // two phrases with the same first word, so the sound still has to decide between them.
    RunResult r = run_cli(dir.path, {"-m", model, "-np", "-otxt", "--grammar", "two.gbnf", "--grammar-rule", "root",
                                     "speech.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "speech.wav.txt"), "good morning\n");

    // A character class cannot become a word grammar: said, and decoded without it.
    r = run_cli(dir.path, {"-m", model, "-otxt", "--grammar", "root ::= [a-z]+", "--grammar-rule", "root",
                           "speech.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Rule 1 is the helper root_1 that the + creates; root itself is rule 0 and only refers to it.
    EXPECT_TRUE(contains(r.err, "pocketsphinx: the grammar cannot be turned into a word grammar (rule 1 holds a "
                                "character set) - decoding without it"))
        << r.err;
    // Free decoding may mishear the rest, so just one word is required here.
    EXPECT_TRUE(contains(read_file(dir / "speech.wav.txt"), "morning"));
}
