// The shared utilities: text helpers, vocabulary and tokenizer, sampling, the filter and
// voice check, the memory-buffer reader, the speak command and the option set.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common.h"
#include "common_sorvan.h"
#include "speech_support.h"

namespace {

// Builds a small vocabulary in which a token's id is its position in the list, filling both lookup
// directions so they agree. The tests below rely on this when they write expected ids as bare
// numbers: in {"a", "ab", "abc"}, id 2 means "abc". A token listed twice would keep its last id in
// ids_by_token while tokens_by_id held both entries, so callers pass distinct tokens.
gpt_vocab vocab_of(const std::vector<std::string> &tokens)
{
    gpt_vocab v;
    for (size_t i = 0; i < tokens.size(); i++) {
        v.ids_by_token[tokens[i]] = static_cast<int32_t>(i);
        v.tokens_by_id[static_cast<int32_t>(i)] = tokens[i];
    }
    return v;
}

} // namespace

TEST(SpeechCommon, TextHelpers)
{
    struct Sim { const char *a, *b; float expect; };
    // The score is one minus the edit distance divided by the longer length. "flaw" to "lawn"
    // takes two edits (drop f, add n) over length 4, hence 0.5. Two empty strings have no length
    // to divide by and must still count as equal.
    for (const Sim &c : {Sim{"flaw", "lawn", 0.5f}, Sim{"", "", 1.0f}, Sim{"a", "", 0.0f}, Sim{"", "abc", 0.0f},
                         Sim{"kitten", "sitting", 1.0f - 3.0f / 7.0f}, Sim{"same", "same", 1.0f}})
        EXPECT_FLOAT_EQ(similarity(c.a, c.b), c.expect) << c.a << "/" << c.b;

    struct Rep { const char *text, *from, *to, *expect; };
    // Scanning goes left to right and resumes after the inserted text. "aaa" therefore uses its
    // first two letters and leaves one, and replacing "a" by "aa" ends instead of matching its own
    // output. An empty search string leaves the text as it was.
    for (const Rep &c : {Rep{"a-b-c", "-", "+", "a+b+c"}, Rep{"aaa", "aa", "b", "ba"}, Rep{"aa", "a", "aa", "aaaa"},
                         Rep{"abc", "", "x", "abc"}, Rep{"abc", "abc", "", ""}, Rep{"", "a", "b", ""}})
        EXPECT_EQ(replace(c.text, c.from, c.to), c.expect) << c.text << " " << c.from;

    // Blanks inside the text stay and those at the ends go. The first element spells out std::pair
    // because the bare braces after it cannot supply a type.
    for (auto [in, out] : {std::pair{"  a b \n", "a b"}, {"", ""}, {"\t\r\n", ""}, {"x", "x"}})
        EXPECT_EQ(trim(in), out) << in;
}

TEST(SpeechCommon, FileExistence)
{
    TempDir dir;
    write_file(dir / "f.txt", "x");
    EXPECT_TRUE(is_file_exist((dir / "f.txt").c_str()));
    EXPECT_FALSE(is_file_exist((dir / "missing").c_str()));
    // The path exists but is a directory, which must not count as a file. A null pointer, next,
    // has to give false too instead of being opened.
    EXPECT_FALSE(is_file_exist(dir.path.c_str()));
    EXPECT_FALSE(is_file_exist(nullptr));
}

TEST(SpeechCommon, SplitAndTokenize)
{
    std::vector<std::string> words;
    gpt_split_words("Hello world's 42!!  ", words);
    // A single space belongs to the word after it, so joining the pieces gives back the input.
    // Letters, digits and punctuation form separate runs, "'s" is cut off as a unit, and trailing
    // blanks become a piece of their own.
    EXPECT_EQ(words, (std::vector<std::string>{"Hello", " world", "'s", " 42", "!!", "  "}));

    gpt_vocab v = vocab_of({"a", "ab", "abc", "[x]", "<|a-b]|>", "."});
    // Matching is greedy and longest first: at the start "abc" (2) beats "ab" and "a", and the
    // remaining "ab" gives 1.
    EXPECT_EQ(gpt_tokenize(v, "abcab"), (std::vector<int32_t>{2, 1}));

    testing::internal::CaptureStderr();
    // A character with no token is reported and skipped, while the ids already found are kept:
    // "ab" gives 1 and "z" adds nothing.
    EXPECT_EQ(gpt_tokenize(v, "abz"), (std::vector<int32_t>{1}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_tokenize: unknown token 'z'\n");

    // Special tokens are whole words however many pattern characters they hold.
    v.add_special_token("[x]");
    v.add_special_token("<|a-b]|>");
    v.add_special_token("a.b"); // must not match "axb"
    struct Case { const char *text; std::vector<int32_t> ids; };
    // Special tokens are cut out first and the text between them is tokenized as usual. "ab[x]a"
    // splits into "ab" (1), "[x]" (3) and "a" (0).
    for (const Case &c : {Case{"ab[x]a", {1, 3, 0}}, Case{"a<|a-b]|>[x]", {0, 4, 3}}, Case{"[x]", {3}}})
        EXPECT_EQ(gpt_tokenize(v, c.text), c.ids) << c.text;
    testing::internal::CaptureStderr();
    // Here the text goes through ordinary matching: "a" gives 0, while "x" and "b" have no token
    // of their own and are reported one by one. If the dot in "a.b" acted as a wildcard, "axb"
    // would be taken as one special piece.
    EXPECT_EQ(gpt_tokenize(v, "axb"), (std::vector<int32_t>{0}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_tokenize: unknown token 'x'\ngpt_tokenize: unknown token 'b'\n");
}

TEST(SpeechCommon, VocabularyFiles)
{
    TempDir dir;
    write_file(dir / "vocab.json", "{\"a\": 1, \"\\u0120b\": 2, \"c\\u010a\": 3, \"q\\\"t\": 4,\n"
                                   " \"x\": \"str\", \"y\": 1.5, \"z\": -7, \"w\" : 1, \"e\\\\\": 5}");
    std::map<std::string, int32_t> m = json_parse(dir / "vocab.json");
    EXPECT_EQ(m, (std::map<std::string, int32_t>{
                     {"a", 1}, {" b", 2}, {"c\n", 3}, {"q\"t", 4}, {"z", -7}, {"w", 1}, {"e\\\\", 5}}));

    gpt_vocab v;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpt_vocab_init(dir / "vocab.json", v));
    std::string out = testing::internal::GetCapturedStdout();
    // The reported size is the number of tokens, 7, and not the number of distinct ids, which is 6
    // because "a" and "w" share one.
    EXPECT_EQ(out, "gpt_vocab_init: loading vocab from '" + (dir / "vocab.json") + "'\ngpt_vocab_init: vocab size = 7\n");
    EXPECT_EQ(v.tokens_by_id.at(1), "w"); // "a" and "w" share id 1: the later in sorted order wins

    // The call ends the process, so gtest runs it in a child process and matches the text against
    // that child's stderr.
    EXPECT_EXIT(json_parse(dir / "missing.json"), testing::ExitedWithCode(1), "Failed to open ");
}

TEST(SpeechCommon, TokenizerTestFile)
{
    TempDir dir;
    gpt_vocab v = vocab_of({"a", "ab", "abc"});
    // Each usable line holds a text, the separator and the expected ids. The first agrees with the
    // tokenizer, the second has no separator and is not counted, and the third asks for 0,0 where
    // the tokenizer gives 1, so one of two tests fails.
    write_file(dir / "tests.txt", "abcab => 2,1\nno separator here\nab => 0,0\n");
    testing::internal::CaptureStderr();
    test_gpt_tokenizer(v, dir / "tests.txt");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "test_gpt_tokenizer : failed test: 'ab'\n"
                   "test_gpt_tokenizer : tokens in hf:   a(0), a(0), \n"
                   "test_gpt_tokenizer : tokens in tensa: ab(1), \n"
                   "test_gpt_tokenizer : 1 tests failed out of 2 tests.\n");
    testing::internal::CaptureStderr();
    // An empty file name is reported and leads to a run over zero tests, not to an abort.
    test_gpt_tokenizer(v, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "extract_tests_from_file : No test file found.\n"
                                                      "test_gpt_tokenizer : 0 tests failed out of 0 tests.\n");
}

TEST(SpeechCommon, Sampling)
{
    gpt_vocab v = vocab_of({"a", "b", "c", "d"});
    // The fixed seed makes the draws repeat from run to run. The generator is shared by the cases
    // below, so adding or reordering draws changes the later ones.
    std::mt19937 rng(1);
    struct Case { std::vector<float> logits; int top_k; double top_p, temp; int32_t expect; };
    // The columns are logits, top_k, top_p, temperature and expected id. A top_k of 40 exceeds the
    // four candidates and must be cut to what exists. In the top_p row, logit 9 against 0, 1 and 2
    // holds over 99 % of the probability, so 0.5 is reached with one candidate.
    const Case cases[] = {
        {{1, 3, 3, 2}, 40, 1.0, 0.0, 1},  // greedy: the first of equal maxima
        {{1, 3, 3, 2}, 40, 1.0, -1.0, 1}, // a negative temperature is greedy too
        {{0, 5, 1, 2}, 1, 1.0, 1.0, 1},   // top_k 1 keeps only the best
        {{0, 5, 1, 2}, 0, 1.0, 1.0, 1},   // top_k 0 is clamped to 1
        {{0, 9, 1, 2}, 4, 0.5, 1.0, 1},   // top_p: the best alone already passes 0.5
        {{0, 9}, 4, 1.0, 0.0, 1},         // logits shorter than the vocabulary
    };
    // One draw could hit the expected id by luck, so each case is drawn twenty times.
    for (const Case &c : cases)
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(gpt_sample_top_k_top_p(v, c.logits, c.top_k, c.top_p, c.temp, rng), c.expect);

    // Logits shorter than the vocabulary: only covered ids are drawn.
    std::vector<float> two = {0, 0};
    // The vocabulary has four ids and top_k asks for four, but there are just two logits. A draw
    // of id 2 or 3 would mean that the sampler had read past the end of the vector.
    for (int i = 0; i < 50; i++)
        EXPECT_LT(gpt_sample_top_k_top_p(v, two, 4, 1.0, 1.0, rng), 2);
    // With an empty vocabulary there is nothing to draw from, and -1 marks that since real ids
    // here start at 0.
    EXPECT_EQ(gpt_sample_top_k_top_p(gpt_vocab{}, two, 4, 1.0, 1.0, rng), -1);

    // Probabilities follow exp(logit): id 1 three times as likely as id 0.
    std::vector<float> odds = {0.0f, std::log(3.0f)};
    int ones = 0;
    for (int i = 0; i < 4000; i++)
        ones += gpt_sample_top_k_top_p(vocab_of({"a", "b"}), odds, 2, 1.0, 1.0, rng) == 1;
    // Over 4000 draws the share of ones has a standard deviation of about 0.007, so a tolerance of
    // 0.03 allows more than four of them.
    EXPECT_NEAR(ones / 4000.0, 0.75, 0.03);
}

TEST(SpeechCommon, RepeatPenalty)
{
    gpt_vocab v = vocab_of({"a", "b", "c"});
    std::mt19937 rng(7);
    struct Case { std::vector<float> logits; std::vector<int32_t> last; int repeat_last_n; int32_t expect; };
    const Case cases[] = {
        {{1, 4, 3}, {1}, 64, 2},    // positive logit divided: 4/2 < 3
        {{-1, -2, -9}, {0}, 64, 1}, // negative logit multiplied: -1 becomes -2.5
        {{1, 4, 3}, {1, 0}, 1, 1},  // only the last token counts: 0 is penalised, 1 is not
        {{1, 4, 3}, {1}, 0, 1},     // no window
    };
    // With top_k 1 the draw has a single candidate, the best logit after the penalty, so the
    // result is certain. The call passes 2.5 as the penalty: in the first case 4 becomes 1.6 and
    // loses to 3, in the second -1 becomes -2.5 and loses to -2, and in the third 1 becomes 0.4
    // while 4 stays on top.
    for (const Case &c : cases)
        EXPECT_EQ(gpt_sample_top_k_top_p_repeat(v, c.logits, c.last, 1, 1.0, 1.0, c.repeat_last_n, 2.5f, rng), c.expect);
    // The logits, history and window match the first case above. Temperature 0 alone turns the
    // result from 2 into 1.
    EXPECT_EQ(gpt_sample_top_k_top_p_repeat(v, std::vector<float>{1, 4, 3}, std::vector<int32_t>{1}, 1, 1.0, 0.0, 64,
                                            2.5f, rng),
              1); // greedy ignores the penalty
}

TEST(SpeechCommon, HighPassFilterAndVoiceCheck)
{
    // A constant is removed: each sample keeps (1 - alpha) of the one before.
    std::vector<float> dc(100, 1.0f);
    high_pass_filter(dc, 100.0f, 16000.0f);
    // This works out the expected decay apart from the filter itself. A cutoff of 100 Hz at 16000
    // Hz gives rc of about 0.00159 and dt of 0.0000625, so keep is about 0.962 and sample 99 has
    // fallen to about 0.022.
    const float rc = 1.0f / (2.0f * static_cast<float>(M_PI) * 100.0f), dt = 1.0f / 16000.0f;
    const float keep = 1.0f - dt / (rc + dt);
    EXPECT_FLOAT_EQ(dc[0], 1.0f);
    EXPECT_FLOAT_EQ(dc[1], keep);
    EXPECT_NEAR(dc[99], std::pow(keep, 99.0f), 1e-5);
    // The highest frequency passes almost unchanged.
    std::vector<float> nyquist(200);
    // Flipping the sign at each sample gives half the sample rate, the highest frequency the
    // signal can hold. The check below takes the absolute value because odd samples are negative.
    for (size_t i = 0; i < nyquist.size(); i++)
        nyquist[i] = i % 2 ? -0.5f : 0.5f;
    high_pass_filter(nyquist, 100.0f, 16000.0f);
    EXPECT_NEAR(std::fabs(nyquist[199]), 0.5f, 0.05f);
    // A lone sample has no predecessor to filter against and must come back unchanged.
    std::vector<float> one = {0.3f};
    high_pass_filter(one, 100.0f, 16000.0f);
    EXPECT_EQ(one[0], 0.3f);

    // Makes a 440 Hz tone at 16 kHz that drops from amplitude 0.5 to 0.01 after loud_s seconds.
    // The voice check compares the last last_ms with the whole signal, so the two lengths decide
    // what its window sees.
    auto signal = [](double loud_s, double quiet_s) {
        std::vector<float> x;
        for (int i = 0; i < loud_s * 16000; i++)
            x.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 16000.0)));
        for (int i = 0; i < quiet_s * 16000; i++)
            x.push_back(static_cast<float>(0.01 * std::sin(2 * M_PI * 440 * i / 16000.0)));
        return x;
    };
    struct Case { double loud, quiet; int last_ms; float freq; bool expect; };
    // True means that the tail is quiet against the whole. With two loud seconds and one quiet,
    // the last second lies far below 0.6 of the overall level. With three loud seconds, tail and
    // whole are equal, a ratio of 1. A window that is empty, negative or as long as the signal
    // leaves nothing to compare and gives false.
    const Case cases[] = {
        {1.0, 0.0, 1000, 0.0f, false}, // no samples before the window
        {2.0, 1.0, 1000, 0.0f, true},  // quiet tail
        {2.0, 1.0, 1000, 100.0f, true},
        {3.0, 0.0, 1000, 0.0f, false}, // loud tail
        {2.0, 1.0, 0, 0.0f, false},    // empty window
        {2.0, 1.0, -5, 0.0f, false},
    };
    for (const Case &c : cases) {
        // The signal is built anew for each case, so filtering done for one cannot carry over to
        // the next.
        std::vector<float> x = signal(c.loud, c.quiet);
        EXPECT_EQ(vad_simple(x, 16000, c.last_ms, 0.6f, c.freq, false), c.expect) << c.loud << " " << c.last_ms;
    }
    std::vector<float> x = signal(2.0, 1.0);
    testing::internal::CaptureStderr();
    vad_simple(x, 16000, 1000, 0.6f, 0.0f, true);
    // Searching backwards from position 0 can match nowhere but at the start, which makes this a
    // prefix test. The energy figures that follow are not pinned.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("vad_simple: energy_all: ", 0), 0u);
}

TEST(SpeechCommon, MemoryBufferAudio)
{
    TempDir dir;
    // Stereo at 22050 Hz makes both readers convert the rate and handle two channels, so the
    // comparison covers more than copying samples.
    write_tones(dir / "a.wav", {{500, 0.3}, {0, 0.1}, {900, 0.2}}, 22050, 2);
    std::string bytes = read_file(dir / "a.wav");
    std::vector<float> from_memory, from_file;
    std::vector<std::vector<float>> ch_memory, ch_file;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(read_audio_data(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), from_memory, ch_memory,
                                true));
    ASSERT_TRUE(read_audio_data(dir / "a.wav", from_file, ch_file, true));
    // The text is thrown away, but the call is still needed: gtest allows one stderr capture at a
    // time, and another starts below.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(from_memory, from_file);
    EXPECT_EQ(ch_memory, ch_file);
    // The three spans add up to 0.6 s, which is 9600 samples at 16000 Hz, whatever the rate of the
    // file.
    EXPECT_EQ(from_memory.size(), static_cast<size_t>(std::ceil(0.6 * 16000)));

    const std::string junk = "this is not audio at all";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_audio_data(reinterpret_cast<const uint8_t *>(junk.data()), junk.size(), from_memory, ch_memory,
                                 false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: failed to decode audio data from memory buffer\n");
}

TEST(SpeechCommon, SpeakWithFile)
{
    TempDir dir;
    write_file(dir / "say.sh", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
    // The name holds a quote, blanks, a dollar sign and backticks. Unless it is quoted properly,
    // the shell would split or expand it, and args.txt would not show it as one unchanged line
    // after the voice number.
    const std::string path = dir / "it's a $HOME `x`.txt";
    const std::string command = "sh " + shell_quote(dir / "say.sh");
    EXPECT_TRUE(speak_with_file(command, "hello there", path, 3));
    EXPECT_EQ(read_file(path), "hello there");
    EXPECT_EQ(read_file(dir / "args.txt"), "3\n" + path + "\n");

    testing::internal::CaptureStderr();
    // The two failures differ: here the text file can be written but the command exits with an
    // error, while in the next call the folder does not exist and the file cannot be opened.
    EXPECT_FALSE(speak_with_file("false", "x", dir / "t.txt", 0));
    EXPECT_FALSE(speak_with_file(command, "x", dir / "no/such/dir.txt", 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "speak_with_file: failed to speak\nspeak_with_file: failed to open speak_file\n");
}

TEST(SpeechCommon, RandomPrompt)
{
    std::mt19937 rng; // the generator's first draw from its default seed is 3499211612
    // The C++ standard fixes the mt19937 sequence, so the expected word is the same on each
    // platform. It does depend on how the draw is turned into a word and on the number of draws
    // made before.
    EXPECT_EQ(gpt_random_prompt(rng), "When");
}

TEST(SpeechCommon, GptOptions)
{
    TempDir dir;
    write_file(dir / "prompt.txt", "line one\nline two\n\n");
    // The arguments are taken by value because the parser wants writable char pointers. "prog"
    // must be inserted before the pointers are collected, since inserting can move the strings,
    // and the pointers are valid until the lambda returns.
    auto parse = [](std::vector<std::string> args, gpt_params &p) {
        args.insert(args.begin(), "prog");
        std::vector<char *> av;
        for (std::string &a : args)
            av.push_back(a.data());
        return gpt_params_parse(static_cast<int>(av.size()), av.data(), p);
    };
    // The same object goes through the later parses, which change just the options they name. The
    // seed check further down depends on this.
    gpt_params p;
    ASSERT_TRUE(parse({"-s", "7", "--threads", "3", "-p", "hi", "-n", "5", "-np", "2", "--top_k", "9", "--top_p",
                       "0.5", "--temp", "0.25", "--repeat-last-n", "16", "--repeat-penalty", "1.5", "-b", "4", "-c",
                       "128", "--n-gpu-layers", "2", "--ignore-eos", "-m", "m.bin", "-tt", "tt", "-ip", "8080"},
                      p));
    EXPECT_EQ(p.seed, 7);
    EXPECT_EQ(p.n_threads, 3);
    EXPECT_EQ(p.prompt, "hi");
    EXPECT_EQ(p.n_predict, 5);
    EXPECT_EQ(p.n_parallel, 2);
    EXPECT_EQ(p.top_k, 9);
    EXPECT_FLOAT_EQ(p.top_p, 0.5f);
    EXPECT_FLOAT_EQ(p.temp, 0.25f);
    EXPECT_EQ(p.repeat_last_n, 16);
    EXPECT_FLOAT_EQ(p.repeat_penalty, 1.5f);
    EXPECT_EQ(p.n_batch, 4);
    EXPECT_EQ(p.n_ctx, 128);
    EXPECT_EQ(p.n_gpu_layers, 2);
    EXPECT_TRUE(p.ignore_eos);
    EXPECT_EQ(p.model, "m.bin");
    EXPECT_EQ(p.token_test, "tt");
    // No option asked for interactive mode by itself: giving the port with -ip turns it on.
    EXPECT_TRUE(p.interactive);
    EXPECT_EQ(p.interactive_port, 8080);

    ASSERT_TRUE(parse({"-f", dir / "prompt.txt"}, p));
    EXPECT_EQ(p.prompt, "line one\nline two\n"); // one final line feed removed
    testing::internal::CaptureStderr();
    // A prompt file that cannot be opened makes the parser return false, unlike the bad options
    // below, which end the process.
    EXPECT_FALSE(parse({"-f", dir / "missing.txt", "-s", "9"}, p));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: failed to open file '" + (dir / "missing.txt") + "'\n");
    EXPECT_EQ(p.seed, 7); // parsing stopped at -f

    EXPECT_EXIT(parse({"-h"}, p), testing::ExitedWithCode(0), "usage: prog \\[options\\]");
    EXPECT_EXIT(parse({"--bogus"}, p), testing::ExitedWithCode(1), "error: unknown argument: --bogus");
    EXPECT_EXIT(parse({"-s"}, p), testing::ExitedWithCode(1), "error: -s requires one argument.");
    // A value starting with a minus is taken for the next option, so -1 gives the same message as
    // no value at all.
    EXPECT_EXIT(parse({"-s", "-1"}, p), testing::ExitedWithCode(1), "error: -s requires one argument.");
    EXPECT_EXIT(parse({"-t", "many"}, p), testing::ExitedWithCode(1), "error: invalid value 'many' for argument -t");
}
