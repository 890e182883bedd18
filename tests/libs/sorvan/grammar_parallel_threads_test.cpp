// A grammar shared by the chunk decoders on worker threads: every chunk is constrained, and
// the result matches one decoder.
#include <gtest/gtest.h>

#include <cmath>

#include "sorvan/sorvan.h"
#include "sorvan_support.h"

TEST(SorvanGrammarParallel, EveryChunkIsConstrained)
{
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    // Four segments where " one" (500 Hz) sounds over a quieter " two" (700 Hz).
    std::vector<float> pcm;
    for (int seg = 0; seg < 4; seg++) {
        pcm.insert(pcm.end(), 9600, 0.0f);
        for (int i = 0; i < 4800; i++)
            pcm.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 500 * i / 16000.0) +
                                             0.2 * std::sin(2 * M_PI * 700 * i / 16000.0)));
        pcm.insert(pcm.end(), 9600, 0.0f);
    }
    std::vector<sorvan_grammar_element> rule = phrase_rule({" two"});
    const sorvan_grammar_element *rules[] = {rule.data()};
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_BEAM_SEARCH);
    p.grammar_rules = rules;
    p.n_grammar_rules = 1;
    p.grammar_penalty = 100.0f;
    for (int processors : {1, 4}) {
        ASSERT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), static_cast<int>(pcm.size()), processors), 0);
        ASSERT_EQ(sorvan_full_n_segments(ctx), 4) << processors;
        for (int i = 0; i < 4; i++)
            EXPECT_STREQ(sorvan_full_get_segment_text(ctx, i), " two") << processors << " " << i;
    }
    sorvan_free(ctx);
}
