// Parallel decoding over chunks: same result as one decoder, callbacks on the caller's thread.
#include <gtest/gtest.h>

#include <thread>

#include "sorvan/sorvan.h"
#include "sorvan_support.h"

// The same 6 s of sound is decoded twice on one context, first by one decoder and then with four
// processors, and start times and texts must match. Comparing start times as well as texts shows
// that each chunk's times are shifted to its place in the whole.
TEST(SorvanParallel, ChunksDecodeOnWorkersAndMergeInOrder)
{
    sorvan_context *ctx = open_small_model();
    ASSERT_NE(ctx, nullptr);
    // Silence at every quarter boundary, so chunking cannot cut a token.
    std::vector<Tone> tones;
    // Each round lasts 0.6 + 0.3 + 0.6 = 1.5 s, so quarter cuts at 1.5, 3 and 4.5 s fall midway
    // through 1.2 s of silence.
    for (int i = 0; i < 4; i++) {
        tones.push_back({0, 0.6});
        tones.push_back({i % 2 ? 700.0 : 500.0, 0.3});
        tones.push_back({0, 0.6});
    }
    std::vector<float> pcm = tone_samples(tones);
    int n = static_cast<int>(pcm.size());
    ASSERT_EQ(sorvan_full_parallel(ctx, sorvan_full_default_params(SORVAN_SAMPLING_GREEDY), pcm.data(), n, 1), 0);
    // Texts are copied into strings because the second run refills the same context's results.
    std::vector<std::pair<int64_t, std::string>> single;
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++)
        single.emplace_back(sorvan_full_get_segment_t0(ctx, i), sorvan_full_get_segment_text(ctx, i));
    ASSERT_EQ(single.size(), 4u);

    struct Seen { std::thread::id caller; bool other_thread = false; int n = 0; } seen{std::this_thread::get_id()};
    sorvan_full_params p = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    p.new_segment_callback = [](sorvan_context *, sorvan_state *, int k, void *u) {
        auto *s = static_cast<Seen *>(u);
        s->other_thread |= std::this_thread::get_id() != s->caller;
        // Adding k keeps the total at 4 however the segments are batched.
        s->n += k;
    };
    p.new_segment_callback_user_data = &seen;
    ASSERT_EQ(sorvan_full_parallel(ctx, p, pcm.data(), n, 4), 0);
    std::vector<std::pair<int64_t, std::string>> parallel;
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++)
        parallel.emplace_back(sorvan_full_get_segment_t0(ctx, i), sorvan_full_get_segment_text(ctx, i));
    EXPECT_EQ(parallel, single);
    EXPECT_EQ(seen.n, 4);
    EXPECT_FALSE(seen.other_thread);
    sorvan_free(ctx);
}
