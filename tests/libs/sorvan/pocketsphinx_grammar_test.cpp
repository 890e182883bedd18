// Word grammars with the pocketsphinx backend: a grammar of whole dictionary words limits
// the transcript to its phrases; one that cannot become a word grammar is reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "sorvan/sorvan.h"
#include "sorvan_support.h"

namespace {

// flite says "good morning"; sox makes raw 16 kHz floats of it.
std::vector<float> good_morning()
{
    std::string raw = temp_file("");
    std::string cmd = "d=$(mktemp -d) && flite -voice rms -t 'good morning' -o $d/a.wav && "
                      "sox $d/a.wav -r 16000 -c 1 -t raw -e floating-point -b 32 '" + raw + "' && rm -rf $d";
    if (system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    float v;
    while (in.read(reinterpret_cast<char *>(&v), sizeof(v)))
        samples.push_back(v);
    return samples;
}

struct Result {
    std::string text; // segments joined
    std::string log;
};

Result transcribe(sorvan_context *ctx, const std::vector<float> &pcm,
                  const std::vector<std::vector<sorvan_grammar_element>> &rules)
{
    Result r;
    sorvan_log_set([](tensa_log_level, const char *t, void *d) { *static_cast<std::string *>(d) += t; }, &r.log);
    std::vector<const sorvan_grammar_element *> ptrs;
    for (const auto &rule : rules)
        ptrs.push_back(rule.data());
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_BEAM_SEARCH);
    p.grammar_rules = ptrs.data();
    p.n_grammar_rules = ptrs.size();
    EXPECT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), static_cast<int>(pcm.size()), 1), 0);
    sorvan_log_set(nullptr, nullptr);
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++)
        r.text += sorvan_full_get_segment_text(ctx, i);
    return r;
}

} // namespace

TEST(SorvanPocketsphinxGrammar, TranscriptStaysInsideTheGrammar)
{
    if (!have_programs({"flite", "sox"}))
        GTEST_SKIP() << "flite or sox is not installed (scripts/install-deps.sh installs them)";
    std::vector<float> pcm = good_morning();
    ASSERT_GT(pcm.size(), 16000u / 2);
    sorvan_log_set([](tensa_log_level, const char *, void *) {}, nullptr);
    sorvan_context *ctx =
        sorvan_init_from_file_with_params(KX_SOURCE_DIR "/models/tensa-base.en.bin", sorvan_context_default_params());
    sorvan_log_set(nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);

    // Two phrases, one of them spoken: exactly that one.
    Result r = transcribe(ctx, pcm, {phrase_rule({" good evening", " good morning"})});
    EXPECT_EQ(r.text, " good morning") << r.log;
    EXPECT_EQ(r.log.find("warning"), std::string::npos) << r.log;

    // Neither phrase spoken: still one of them, never a word outside the grammar.
    r = transcribe(ctx, pcm, {phrase_rule({" hello world", " thank you"})});
    EXPECT_TRUE(r.text == " hello world" || r.text == " thank you" || r.text.empty()) << r.text;

    // References and a repetition: root ::= " good" tail ; tail ::= " morning" tail | <nothing>
    std::vector<sorvan_grammar_element> root, tail;
    append_literal(root, " good").push_back({SORVAN_GRETYPE_RULE_REF, 1});
    root.push_back({SORVAN_GRETYPE_END, 0});
    append_literal(tail, " morning").push_back({SORVAN_GRETYPE_RULE_REF, 1});
    tail.push_back({SORVAN_GRETYPE_ALT, 0});
    tail.push_back({SORVAN_GRETYPE_END, 0});
    r = transcribe(ctx, pcm, {root, tail});
    EXPECT_EQ(r.text, " good morning") << r.log;

    // The next run without a grammar is back on the language model.
    r = transcribe(ctx, pcm, {});
    EXPECT_NE(r.text.find("morning"), std::string::npos) << r.text;
    sorvan_free(ctx);
}

TEST(SorvanPocketsphinxGrammar, UnconvertibleGrammarsAreReported)
{
    if (!have_programs({"flite", "sox"}))
        GTEST_SKIP() << "flite or sox is not installed (scripts/install-deps.sh installs them)";
    std::vector<float> pcm = good_morning();
    ASSERT_GT(pcm.size(), 16000u / 2);
    sorvan_log_set([](tensa_log_level, const char *, void *) {}, nullptr);
    sorvan_context *ctx =
        sorvan_init_from_file_with_params(KX_SOURCE_DIR "/models/tensa-base.en.bin", sorvan_context_default_params());
    sorvan_log_set(nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    std::vector<sorvan_grammar_element> char_set = {{SORVAN_GRETYPE_CHAR, 'a'}, {SORVAN_GRETYPE_CHAR_RNG_UPPER, 'z'},
                                                    {SORVAN_GRETYPE_END, 0}};
    // root ::= " good" root " morning" | <nothing>: not a finite-state network
    std::vector<sorvan_grammar_element> nested;
    append_literal(nested, " good").push_back({SORVAN_GRETYPE_RULE_REF, 0});
    append_literal(nested, " morning").push_back({SORVAN_GRETYPE_ALT, 0});
    nested.push_back({SORVAN_GRETYPE_END, 0});
    struct Case { std::vector<sorvan_grammar_element> rule; const char *why; };
    const Case cases[] = {
        {nested, "rule 0 comes back before its end"},
        {phrase_rule({" good mornin"}), "'mornin' is not a word of the dictionary"},
        {phrase_rule({" Good morning"}), "'Good' is not a word of the dictionary"},
        {char_set, "holds a character set"},
        {phrase_rule({" caf\xC3\xA9"}), "holds a character no dictionary word has"},
    };
    for (const Case &c : cases) {
        Result r = transcribe(ctx, pcm, {c.rule});
        EXPECT_NE(r.log.find("the grammar cannot be turned into a word grammar"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(c.why), std::string::npos) << r.log;
        EXPECT_NE(r.text.find("morning"), std::string::npos) << r.text; // decoded without the grammar
    }
    sorvan_free(ctx);
}
