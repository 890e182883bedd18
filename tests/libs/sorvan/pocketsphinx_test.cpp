// The pocketsphinx backend on real speech: words become tokens " word" below the end-of-text
// id, with ordered times inside the audio and probabilities in 0..1; a pause splits segments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sorvan/sorvan.h"
#include "sorvan_support.h"

namespace {

// flite speaks two phrases with a pause between; sox turns them into raw 16 kHz floats.
std::vector<float> spoken_samples()
{
    std::string raw = temp_file("");
    std::string cmd = "d=$(mktemp -d) && flite -voice rms -t 'hello world' -o $d/a.wav && "
                      "flite -voice rms -t 'good morning' -o $d/b.wav && sox $d/a.wav $d/pad.wav pad 0.2 1.2 && "
                      "sox $d/pad.wav $d/b.wav -r 16000 -c 1 -t raw -e floating-point -b 32 '" + raw +
                      "' && rm -rf $d";
    if (system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    float v;
    while (in.read(reinterpret_cast<char *>(&v), sizeof(v)))
        samples.push_back(v);
    return samples;
}

} // namespace

TEST(SorvanPocketsphinx, WordsBecomeTimedTokens)
{
    if (!have_programs({"flite", "sox"}))
        GTEST_SKIP() << "flite or sox is not installed (scripts/install-deps.sh installs them)";
    std::vector<float> pcm = spoken_samples();
    ASSERT_GT(pcm.size(), 16000u * 3);
    sorvan_log_set([](tensa_log_level, const char *, void *) {}, nullptr);
    sorvan_context *ctx =
        sorvan_init_from_file_with_params(KX_SOURCE_DIR "/models/tensa-base.en.bin", sorvan_context_default_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sorvan_is_multilingual(ctx), 0);
    sorvan_token eot = sorvan_token_eot(ctx);
    EXPECT_STREQ(sorvan_token_to_str(ctx, eot), "[_EOT_]");

    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    ASSERT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), static_cast<int>(pcm.size()), 1), 0);
    ASSERT_EQ(sorvan_full_n_segments(ctx), 2);
    int64_t end = static_cast<int64_t>(pcm.size()) / 160, last = 0;
    int words = 0;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(sorvan_full_get_segment_t0(ctx, i), sorvan_full_get_token_data(ctx, i, 0).t0);
        for (int j = 0; j < sorvan_full_n_tokens(ctx, i); j++) {
            sorvan_token_data d = sorvan_full_get_token_data(ctx, i, j);
            EXPECT_LE(last, d.t0);
            EXPECT_LT(d.t0, d.t1);
            EXPECT_LE(d.t1, end);
            EXPECT_GE(d.p, 0.0f);
            EXPECT_LE(d.p, 1.0f);
            last = d.t1;
            const char *text = sorvan_full_get_token_text(ctx, i, j);
            if (d.id < eot) {
                words++;
                EXPECT_EQ(text[0], ' ') << text;
                EXPECT_STREQ(sorvan_token_to_str(ctx, d.id), text);
            }
        }
    }
    EXPECT_GE(words, 3);
    // The second phrase starts after the 1.2 s pause that follows the first.
    EXPECT_GT(sorvan_full_get_segment_t0(ctx, 1), 150);
    sorvan_free(ctx);
    sorvan_log_set(nullptr, nullptr);
}
