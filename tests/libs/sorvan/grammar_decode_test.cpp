// Grammar-guided decoding with the tones backend: a grammar turns the choice between tones
// sounding at once towards what it accepts, by exactly the penalty it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sorvan/sorvan.h"
#include "sorvan_support.h"

namespace {

// One span of audio holding several tones at once (hz 0 = silence).
struct Mix {
    std::vector<std::pair<double, double>> tones; // hz, amplitude
    double seconds;
};

std::vector<float> mixed_samples(const std::vector<Mix> &spans)
{
    std::vector<float> out;
    for (const Mix &m : spans) {
        long n = std::lround(m.seconds * 16000);
        for (long i = 0; i < n; i++) {
            double v = 0;
            for (auto [hz, amp] : m.tones)
                v += amp * std::sin(2 * M_PI * hz * i / 16000.0);
            out.push_back(static_cast<float>(v));
        }
    }
    return out;
}

using Rule = std::vector<sorvan_grammar_element>;

Rule &lit(Rule &rule, const std::string &text)
{
    return append_literal(rule, text);
}

Rule phrases(const std::vector<std::string> &alternatives)
{
    return phrase_rule(alternatives);
}

struct LogCapture {
    std::string text;
    LogCapture()
    {
        sorvan_log_set([](tensa_log_level, const char *t, void *d) { static_cast<LogCapture *>(d)->text += t; }, this);
    }
    ~LogCapture() { sorvan_log_set(nullptr, nullptr); }
};

// Transcribes with the grammar `rules` (none when empty) and gives the segment texts
// joined by "|".
std::string transcribe(const std::vector<Rule> &rules, const std::vector<float> &samples, float penalty = 100.0f,
                       std::string *log = nullptr)
{
    sorvan_context *ctx = open_small_model();
    EXPECT_NE(ctx, nullptr);
    std::vector<const sorvan_grammar_element *> ptrs;
    for (const Rule &r : rules)
        ptrs.push_back(r.data());
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_BEAM_SEARCH);
    if (!rules.empty()) {
        p.grammar_rules = ptrs.data();
        p.n_grammar_rules = ptrs.size();
        p.i_start_rule = 0;
        p.grammar_penalty = penalty;
    }
    std::string out;
    {
        LogCapture capture;
        EXPECT_EQ(sorvan_full_parallel(ctx, p, samples.data(), static_cast<int>(samples.size()), 1), 0);
        if (log)
            *log = capture.text;
    }
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++)
        out += std::string(i ? "|" : "") + sorvan_full_get_segment_text(ctx, i);
    sorvan_free(ctx);
    return out;
}

// " one" (500 Hz) sounds louder than " two" (700 Hz) over the same half second.
const std::vector<Mix> k_one_over_two = {{{{500, 0.5}, {700, 0.2}}, 0.5}};

} // namespace

TEST(SorvanGrammarDecode, GrammarPhraseBeatsALouderCompetitor)
{
    std::vector<float> x = mixed_samples(k_one_over_two);
    EXPECT_EQ(transcribe({}, x), " one");
    EXPECT_EQ(transcribe({phrases({" two"})}, x), " two");
    // The penalty is what scales the louder token down: power 0.25 against 0.04 needs more than 6.25.
    struct Case { float penalty; const char *text; };
    const Case cases[] = {{1.0f, " one"}, {5.0f, " one"}, {7.0f, " two"}, {0.0f, " one"}, {NAN, " one"}, {-3.0f, " one"}};
    for (const Case &c : cases)
        EXPECT_EQ(transcribe({phrases({" two"})}, x, c.penalty), c.text) << c.penalty;
}

TEST(SorvanGrammarDecode, EachTokenIsCheckedFromWhereThePhraseStands)
{
    // Two tokens in one segment: 500 over 700, then 900 over 500.
    std::vector<float> x = mixed_samples({{{{500, 0.5}, {700, 0.2}}, 0.3}, {{{900, 0.5}, {500, 0.2}}, 0.3}});
    struct Case { std::vector<std::string> phrases; const char *text; };
    const Case cases[] = {
        {{}, " one three"},
        {{" two one"}, " two one"},
        {{" two three"}, " two three"},
        {{" one three", " two one"}, " one three"}, // both phrases are open: loudness decides
        {{" three"}, " one three"},             // nothing fits: no quieter tone is invented
    };
    for (const Case &c : cases) {
        std::vector<Rule> rules;
        if (!c.phrases.empty())
            rules.push_back(phrases(c.phrases));
        EXPECT_EQ(transcribe(rules, x), c.text) << (c.phrases.empty() ? "no grammar" : c.phrases[0]);
    }
}

TEST(SorvanGrammarDecode, EverySegmentStartsTheGrammarAgain)
{
    std::vector<float> x = mixed_samples({{{{500, 0.5}, {700, 0.2}}, 0.3}, {{}, 0.5}, {{{500, 0.5}, {700, 0.2}}, 0.3}});
    EXPECT_EQ(transcribe({phrases({" two"})}, x), " two| two");
}

TEST(SorvanGrammarDecode, CharacterSetsAndReferences)
{
    std::vector<float> x = mixed_samples({{{{500, 0.5}, {900, 0.2}}, 0.4}});
    // root ::= " t" letters ; letters ::= [a-z] letters | [a-z]
    Rule root;
    lit(root, " t").push_back({SORVAN_GRETYPE_RULE_REF, 1});
    root.push_back({SORVAN_GRETYPE_END, 0});
    Rule letters = {{SORVAN_GRETYPE_CHAR, 'a'}, {SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'}, {SORVAN_GRETYPE_RULE_REF, 1},
                    {SORVAN_GRETYPE_ALT, 0},    {SORVAN_GRETYPE_CHAR, 'a'},           {SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'},
                    {SORVAN_GRETYPE_END, 0}};
    EXPECT_EQ(transcribe({root, letters}, x), " three");
    // A negated set: anything but 'h' after " t" refuses " three".
    Rule not_h;
    lit(not_h, " t").push_back({SORVAN_GRETYPE_CHAR_NOT, 'h'});
    not_h.push_back({SORVAN_GRETYPE_END, 0});
    EXPECT_EQ(transcribe({not_h}, x), " one");
}

TEST(SorvanGrammarDecode, LeftRecursiveGrammarIsRefusedWithoutCrashing)
{
    // root ::= root " one" | " two"
    Rule root = {{SORVAN_GRETYPE_RULE_REF, 0}};
    lit(root, " one").push_back({SORVAN_GRETYPE_ALT, 0});
    lit(root, " two").push_back({SORVAN_GRETYPE_END, 0});
    std::string log;
    EXPECT_EQ(transcribe({root}, mixed_samples(k_one_over_two), 100.0f, &log), " one");
    EXPECT_NE(log.find("left-recursive"), std::string::npos) << log;
}
