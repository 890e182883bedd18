// The speech library's front and its tones backend: manifests, the result store, callback
// order, the run's guards and grammar checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "sorvan/sorvan.h"
#include "sorvan_support.h"

namespace {

// Collects the library's log for as long as the object lives. The sink is global and holds this
// object's address, so the object must not be copied or moved, and two must not overlap: the
// destructor resets the sink to null, not to the previous one.
struct LogCapture {
    std::string text;
    LogCapture() { sorvan_log_set([](tensa_log_level, const char *t, void *u) { static_cast<LogCapture *>(u)->text += t; }, this); }
    ~LogCapture() { sorvan_log_set(nullptr, nullptr); }
};

// Three segments: "one two", "three [x]", "one".
const std::vector<Tone> k_three = {{0, 0.2}, {500, 0.2}, {700, 0.3}, {0, 0.4}, {900, 0.1}, {1100, 0.1},
                                   {0, 0.5}, {500, 0.2}, {0, 0.1}};

// Record shared by the callbacks of one run, reached through their user-data pointers.
struct Events {
    std::vector<int> new_counts;
    std::vector<int> progress;
    int aborts_polled = 0;
    bool abort_after_first = false;
    int segments_seen = 0;
};

// Wires the callbacks to `ev`, which has to outlive the run because only its address is stored.
// The lambdas capture nothing, so they convert to plain C function pointers and find their state
// through `u`.
sorvan_full_params params_with(Events *ev)
{
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    p.new_segment_callback = [](sorvan_context *, sorvan_state *, int n, void *u) {
        auto *e = static_cast<Events *>(u);
        e->new_counts.push_back(n);
        e->segments_seen += n;
    };
    p.new_segment_callback_user_data = ev;
    p.progress_callback = [](sorvan_context *, sorvan_state *, int pc, void *u) { static_cast<Events *>(u)->progress.push_back(pc); };
    p.progress_callback_user_data = ev;
    p.abort_callback = [](void *u) {
        auto *e = static_cast<Events *>(u);
        e->aborts_polled++;
        // True asks the run to stop. It depends on the segment callback having raised
        // segments_seen, so with the flag set the polls before the first segment still let
        // decoding go on.
        return e->abort_after_first && e->segments_seen >= 1;
    };
    p.abort_callback_user_data = ev;
    return p;
}

} // namespace

// Each manifest breaks one rule, and the log must name that rule, so a refusal for some other
// reason does not pass.
TEST(SorvanModel, BadManifestsGiveNoContext)
{
    struct Case { const char *text; const char *log; };
    // The "bad line" cases are, in order, a probability of 1.5, an unclosed quote, a frequency
    // given twice, 9000 Hz (above 8000, half the sample rate) and an unknown key. The last case
    // names an installed acoustic model, so that the language model is the missing piece.
    const Case cases[] = {
        {"", "not a model manifest"},
        {"backend tones\n", "first line must be"},
        {"sorvan-model 1\n", "names no known backend"},
        {"sorvan-model 1\nbackend neural\n", "names no known backend"},
        {"sorvan-model 1\nbackend tones\n", "no 'token' lines"},
        {"sorvan-model 1\nbackend tones\ntoken 500 1.5 \" x\"\n", "bad line"},
        {"sorvan-model 1\nbackend tones\ntoken 500 1 \" x\ntoken 600 1 \"y\"\n", "bad line"},
        {"sorvan-model 1\nbackend tones\ntoken 500 1 \"x\"\ntoken 500 1 \"y\"\n", "bad line"},
        {"sorvan-model 1\nbackend tones\ntoken 9000 1 \"x\"\n", "bad line"},
        {"sorvan-model 1\nbackend tones\nlanguages en zz\ntoken 500 1 \"x\"\n", "bad value 'en zz'"},
        {"sorvan-model 1\nbackend tones\nmels many\ntoken 500 1 \"x\"\n", "bad value 'many'"},
        {"sorvan-model 1\nbackend tones\ncolour red\ntoken 500 1 \"x\"\n", "bad line"},
        {"sorvan-model 1\nbackend pocketsphinx\nhmm /nonexistent/hmm\nlm /nonexistent/lm\ndict /nonexistent/dict\n",
         "missing or unreadable acoustic model folder"},
        {"sorvan-model 1\nbackend pocketsphinx\nhmm /usr/share/pocketsphinx/model/en-us/en-us\nlm /nonexistent\n"
         "dict /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict\n",
         "missing or unreadable language model"},
    };
    for (const Case &c : cases) {
        // A new capture per case keeps an earlier case's message from satisfying this one.
        LogCapture log;
        sorvan_context *ctx = sorvan_init_from_file_with_params(temp_file(c.text).c_str(), sorvan_context_default_params());
        EXPECT_EQ(ctx, nullptr) << c.text;
        EXPECT_NE(log.text.find(c.log), std::string::npos) << c.text << "\nlog: " << log.text;
        // The pointer is null when the case passes, so this also requires that freeing null is
        // accepted. A context opened by mistake would be released here.
        sorvan_free(ctx);
    }
    LogCapture log;
    EXPECT_EQ(sorvan_init_from_file_with_params("/nonexistent/model", sorvan_context_default_params()), nullptr);
    EXPECT_EQ(sorvan_init_from_file_with_params(nullptr, sorvan_context_default_params()), nullptr);
}

// Ids follow the manifest's order: the words take 0 to 2, end of text takes 3, and the special
// token comes after it as 4.
TEST(SorvanModel, InformationComesFromTheManifest)
{
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(sorvan_model_type_readable(ctx), "small");
    EXPECT_EQ(sorvan_is_multilingual(ctx), 1);
    EXPECT_EQ(sorvan_model_n_vocab(ctx), 5); // three words, end of text, one special
    EXPECT_EQ(sorvan_token_eot(ctx), 3);
    EXPECT_STREQ(sorvan_token_to_str(ctx, 1), " two");
    EXPECT_STREQ(sorvan_token_to_str(ctx, 3), "[_EOT_]");
    EXPECT_STREQ(sorvan_token_to_str(ctx, 4), "[x]");
    // An id past the vocabulary gives an empty string, whereas sorvan_lang_str gives null for an
    // id out of range.
    EXPECT_STREQ(sorvan_token_to_str(ctx, 99), "");
    EXPECT_NE(sorvan_ctx_init_openvino_encoder(ctx, nullptr, "CPU", nullptr), 0);
    sorvan_free(ctx);
}

TEST(SorvanLanguages, CodesAndIds)
{
    EXPECT_EQ(sorvan_lang_id("en"), 0);
    EXPECT_EQ(sorvan_lang_id("de"), 2);
    // Lookup is case-sensitive, and "auto" is not itself a code, so both give the same -1 as a
    // null pointer.
    EXPECT_EQ(sorvan_lang_id("EN"), -1);
    EXPECT_EQ(sorvan_lang_id("auto"), -1);
    EXPECT_EQ(sorvan_lang_id(nullptr), -1);
    // Cantonese closes the list of a hundred languages.
    EXPECT_EQ(sorvan_lang_id("yue"), 99);
    EXPECT_EQ(sorvan_lang_max_id(), 99);
    EXPECT_STREQ(sorvan_lang_str(99), "yue");
    EXPECT_STREQ(sorvan_lang_str(6), "fr");
    EXPECT_EQ(sorvan_lang_str(-1), nullptr);
    EXPECT_EQ(sorvan_lang_str(sorvan_lang_max_id() + 1), nullptr);
}

TEST(SorvanRun, TokensTimesAndTheResultStore)
{
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> pcm = tone_samples(k_three);
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    p.language = "fr";
    ASSERT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), static_cast<int>(pcm.size()), 1), 0);
    ASSERT_EQ(sorvan_full_n_segments(ctx), 3);
    EXPECT_STREQ(sorvan_full_get_segment_text(ctx, 0), " one two");
    // The segment text leaves out the special "[x]", yet the token count below is 2 because the
    // token itself is stored.
    EXPECT_STREQ(sorvan_full_get_segment_text(ctx, 1), " three");
    // Times count in units of 10 ms. The spans before "three" add up to 0.2 + 0.2 + 0.3 + 0.4 =
    // 1.1 s, giving 110, and the two 0.1 s tones end the segment at 130.
    EXPECT_EQ(sorvan_full_get_segment_t0(ctx, 1), 110);
    EXPECT_EQ(sorvan_full_get_segment_t1(ctx, 1), 130);
    ASSERT_EQ(sorvan_full_n_tokens(ctx, 1), 2);
    sorvan_token_data d = sorvan_full_get_token_data(ctx, 0, 1);
    EXPECT_EQ(d.id, 1);
    // The tones backend reports the probability on the manifest's token line, 0.8 for 700 Hz, and
    // plog is its natural logarithm.
    EXPECT_FLOAT_EQ(d.p, 0.8f);
    EXPECT_NEAR(d.plog, std::log(0.8f), 1e-6);
    EXPECT_EQ(d.t0, 40);
    EXPECT_EQ(d.t1, 70);
    EXPECT_EQ(d.t_dtw, -1);
    EXPECT_EQ(sorvan_full_get_token_id(ctx, 1, 1), 4);
    EXPECT_STREQ(sorvan_full_get_token_text(ctx, 1, 1), "[x]");
    // French is the seventh language of the model's list: en zh de es ru ko fr.
    EXPECT_EQ(sorvan_full_lang_id(ctx), 6);

    // Out-of-range indices never read outside the result.
    for (int i : {-1, 3, 1 << 30}) {
        EXPECT_EQ(sorvan_full_get_segment_t0(ctx, i), -1);
        EXPECT_STREQ(sorvan_full_get_segment_text(ctx, i), "");
        EXPECT_FALSE(sorvan_full_get_segment_speaker_turn_next(ctx, i));
        EXPECT_EQ(sorvan_full_n_tokens(ctx, i), 0);
    }
    // Segment 1 holds two tokens, so 2 is the first index past the end. Each getter has its own
    // fallback: -1 for an id or time, 0 for a probability, an empty string for text.
    for (int j : {-1, 2, 100}) {
        EXPECT_EQ(sorvan_full_get_token_id(ctx, 1, j), -1);
        EXPECT_EQ(sorvan_full_get_token_p(ctx, 1, j), 0.0f);
        EXPECT_STREQ(sorvan_full_get_token_text(ctx, 1, j), "");
        EXPECT_EQ(sorvan_full_get_token_data(ctx, 1, j).t0, -1);
    }
    EXPECT_EQ(sorvan_full_n_segments(nullptr), 0);
    sorvan_free(ctx);
}

// The counts are summed because one callback may announce several segments. Progress must rise
// strictly, with no value repeated, and finish at 100.
TEST(SorvanRun, CallbackCadence)
{
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> pcm = tone_samples(k_three);
    Events ev;
    ASSERT_EQ(sorvan_full_parallel(ctx, params_with(&ev), pcm.data(), static_cast<int>(pcm.size()), 1), 0);
    int sum = 0;
    for (int n : ev.new_counts)
        sum += n;
    EXPECT_EQ(sum, sorvan_full_n_segments(ctx));
    ASSERT_FALSE(ev.progress.empty());
    for (size_t i = 1; i < ev.progress.size(); i++)
        EXPECT_LT(ev.progress[i - 1], ev.progress[i]);
    EXPECT_EQ(ev.progress.back(), 100);
    EXPECT_GT(ev.aborts_polled, 0);
    sorvan_free(ctx);
}

TEST(SorvanRun, AbortAndEncoderRefusal)
{
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> pcm = tone_samples(k_three);
    // Set up after open_small_model, which would otherwise take the log sink away.
    LogCapture log;
    Events ev;
    ev.abort_after_first = true;
    EXPECT_EQ(sorvan_full_parallel(ctx, params_with(&ev), pcm.data(), static_cast<int>(pcm.size()), 1), -ECANCELED);
    // Exactly one segment shows that the abort is polled between segments, since a later poll
    // would have let the second one through.
    EXPECT_EQ(ev.segments_seen, 1);

    // A second record keeps the aborted run's counts out of the checks below.
    Events ev2;
    sorvan_full_params p = params_with(&ev2);
    // Refusing the encoder is not an error: the run returns 0 but yields no segments and announces
    // none.
    p.encoder_begin_callback = [](sorvan_context *, sorvan_state *, void *) { return false; };
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), static_cast<int>(pcm.size()), 1), 0);
    EXPECT_EQ(sorvan_full_n_segments(ctx), 0);
    EXPECT_TRUE(ev2.new_counts.empty());
    sorvan_free(ctx);
}

// One parameter set is changed step by step, so each setting stays in force for later runs until
// it is reset.
TEST(SorvanRun, GuardsOnSettingsAndInput)
{
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> pcm = tone_samples(k_three);
    int n = static_cast<int>(pcm.size());
    LogCapture log;
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_BEAM_SEARCH);
    // No samples is a successful run with an empty result, whereas a null buffer with a positive
    // count is refused.
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), 0, 1), 0);
    EXPECT_EQ(sorvan_full_n_segments(ctx), 0);
    EXPECT_EQ(sorvan_full_parallel(ctx, p, nullptr, 10, 1), -EINVAL);
    EXPECT_EQ(sorvan_full_parallel(nullptr, p, pcm.data(), n, 1), -EINVAL);
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), n, 0), 0); // processors <= 0 means one
    EXPECT_EQ(sorvan_full_n_segments(ctx), 3);
    p.offset_ms = -300;
    // At 16 samples per millisecond, 2^30 ms would be 2^34 samples, too many for a 32-bit int. All
    // three segments must still come out, with the negative offset losing nothing at the start.
    p.duration_ms = 1 << 30;
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), n, -4), 0);
    EXPECT_EQ(sorvan_full_n_segments(ctx), 3);
    p.suppress_regex = "[";
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), n, 1), -EINVAL);
    EXPECT_NE(log.text.find("invalid suppress regex '['"), std::string::npos);
    // Cleared so that the next -EINVAL can come only from the unknown language.
    p.suppress_regex = nullptr;
    p.language = "xx";
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), n, 1), -EINVAL);
    sorvan_free(ctx);
}

TEST(SorvanGrammar, InvalidGrammarsAreRefusedBeforeUse)
{
    using E = sorvan_grammar_element;
    // Reads as 'a' or rule 1, so it is valid only in a list that has a usable second rule.
    const E ok_rule[] = {{SORVAN_GRETYPE_CHAR, 'a'}, {SORVAN_GRETYPE_ALT, 0}, {SORVAN_GRETYPE_RULE_REF, 1},
                         {SORVAN_GRETYPE_END, 0}};
    const E leaf[] = {{SORVAN_GRETYPE_CHAR, 'a'}, {SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'}, {SORVAN_GRETYPE_END, 0}};
    // Rule 7 does not exist in the two-rule list this is tried in.
    const E ref_far[] = {{SORVAN_GRETYPE_RULE_REF, 7}, {SORVAN_GRETYPE_END, 0}};
    const E bad_range[] = {{SORVAN_GRETYPE_CHAR, 'z'}, {SORVAN_GRETYPE_CHAR_RNG_UPPER, 'a'}, {SORVAN_GRETYPE_END, 0}};
    // CHAR_ALT extends a character set already begun, so it cannot open a rule.
    const E lone_alt[] = {{SORVAN_GRETYPE_CHAR_ALT, 'b'}, {SORVAN_GRETYPE_END, 0}};
    const E bad_type[] = {{static_cast<sorvan_gretype>(42), 0}, {SORVAN_GRETYPE_END, 0}};
    struct Case { std::vector<const E *> rules; size_t start; bool valid; const char *why; };
    // In the fourth case the rules are sound but the start index is 2, one past the last of two
    // rules.
    const Case cases[] = {
        {{ok_rule, leaf}, 0, true, nullptr},
        {{ok_rule, nullptr}, 0, false, "empty"},
        {{ref_far, leaf}, 0, false, "past the rule count"},
        {{ok_rule, leaf}, 2, false, "start rule"},
        {{bad_range}, 0, false, "ends below"},
        {{lone_alt}, 0, false, "follows no character"},
        {{bad_type}, 0, false, "unknown type"},
        {{}, 0, false, "no rules"},
    };
    for (const Case &c : cases) {
        // Reset for each case so that a reason left by the previous one cannot match.
        const char *why = nullptr;
        std::vector<const E *> rules = c.rules;
        int ret = sorvan_grammar_check(rules.data(), rules.size(), c.start, &why);
        EXPECT_EQ(ret == 0, c.valid) << (why ? why : "");
        if (c.why) {
            EXPECT_NE(std::string(why ? why : "").find(c.why), std::string::npos) << why;
        }
    }

    // A run handed an invalid grammar warns and decodes without it.
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> pcm = tone_samples(k_three);
    LogCapture log;
    // The parameters keep only a pointer to this array, so it must live until the run returns.
    std::vector<const E *> rules = {ok_rule, nullptr};
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_BEAM_SEARCH);
    p.grammar_rules = rules.data();
    p.n_grammar_rules = rules.size();
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), static_cast<int>(pcm.size()), 1), 0);
    EXPECT_EQ(sorvan_full_n_segments(ctx), 3);
    EXPECT_NE(log.text.find("invalid grammar"), std::string::npos);
    sorvan_free(ctx);
}

TEST(SorvanText, VersionSystemInfoAndTimings)
{
    EXPECT_STREQ(sorvan_version(), "1.0.0");
    EXPECT_NE(std::string(sorvan_print_system_info()).find("CPU"), std::string::npos);
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    std::vector<float> pcm = tone_samples(k_three);
    sorvan_full_parallel(ctx, sorvan_full_default_params(SORVAN_SAMPLING_GREEDY), pcm.data(),
                         static_cast<int>(pcm.size()), 1);
    // Timings are printed through the log sink, so the capture has to be in place before the call.
    LogCapture log;
    sorvan_print_timings(ctx);
    EXPECT_NE(log.text.find("load time ="), std::string::npos);
    // The nine spans of k_three add up to 2.1 s of audio.
    EXPECT_NE(log.text.find("audio time =     2.10 s"), std::string::npos) << log.text;
    sorvan_free(ctx);
    tensa_backend_load_all();
    EXPECT_EQ(tensa_backend_count(), 2);
}
