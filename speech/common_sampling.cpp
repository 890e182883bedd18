// Top-k/top-p sampling of the text-generation programs.
#include "common.h"

#include <algorithm>
#include <cmath>

namespace {

using Candidate = std::pair<double, gpt_vocab::id>; // scaled logit, id

// Every vocabulary id the logits cover, with its logit times 1/temp.
std::vector<Candidate> scaled_candidates(const gpt_vocab &vocab, std::span<const float> logits, double temp)
{
    // Positions double as ids, so the shorter of the two sizes bounds both the ids and the reads
    // from logits.
    size_t n = std::min(vocab.tokens_by_id.size(), logits.size());
    std::vector<Candidate> out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++)
        out.emplace_back(logits[i] / temp, static_cast<gpt_vocab::id>(i));
    return out;
}

gpt_vocab::id argmax(const gpt_vocab &vocab, std::span<const float> logits)
{
    size_t n = std::min(vocab.tokens_by_id.size(), logits.size());
    // An empty range has no maximum to point at; -1 tells the caller that there is no token.
    if (n == 0)
        return -1;
    // max_element keeps the first of equal values.
    return static_cast<gpt_vocab::id>(std::max_element(logits.begin(), logits.begin() + static_cast<long>(n)) -
                                      logits.begin());
}

// Keeps the top_k best candidates, turns them into probabilities, cuts at top_p and draws.
gpt_vocab::id draw(std::vector<Candidate> candidates, int top_k, double top_p, std::mt19937 &rng)
{
    if (candidates.empty())
        return -1;
    // A top_k of 0 or less becomes 1, and one beyond the candidate count keeps them all. The clamp
    // needs a non-empty list, which the check above ensures.
    size_t k = static_cast<size_t>(std::clamp<long long>(top_k, 1, static_cast<long long>(candidates.size())));
    auto greater = [](const Candidate &a, const Candidate &b) { return a.first > b.first; };
    // Puts the k largest in descending order, which both the maximum and the top_p cut below
    // depend on.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<long>(k), candidates.end(), greater);
    candidates.resize(k);
    double max = candidates.front().first, sum = 0;
    std::vector<double> probs;
    probs.reserve(k);
    for (const Candidate &c : candidates) {
        // Subtracting the maximum makes the largest term exp(0) = 1, so large logits cannot
        // overflow, and the ratios stay the same.
        probs.push_back(std::exp(c.first - max));
        sum += probs.back();
    }
    for (double &p : probs)
        p /= sum;
    // Probabilities 0.5, 0.3, 0.2 with top_p 0.7 reach 0.8 at the second entry, so two are kept
    // and become 0.625 and 0.375. The entry that crosses the limit is kept, so at least one
    // remains.
    if (top_p < 1.0) {
        double cumsum = 0;
        for (size_t i = 0; i < probs.size(); i++) {
            cumsum += probs[i];
            if (cumsum >= top_p) {
                probs.resize(i + 1);
                break;
            }
        }
        for (double &p : probs)
            p /= cumsum;
    }
    std::discrete_distribution<> dist(probs.begin(), probs.end());
    // The cut shortens just the tail of probs, so an index drawn from it still matches the same
    // candidate.
    return candidates[static_cast<size_t>(dist(rng))].second;
}

} // namespace

gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab &vocab, std::span<const float> logits, int top_k, double top_p,
                                     double temp, std::mt19937 &rng)
{
    if (temp <= 0) // 1/temp would be infinite or flip the order
        return argmax(vocab, logits);
    return draw(scaled_candidates(vocab, logits, temp), top_k, top_p, rng);
}

gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab &vocab, std::span<const float> logits,
                                            std::span<const int32_t> last_tokens, int top_k, double top_p,
                                            double temp, int repeat_last_n, float repeat_penalty, std::mt19937 &rng)
{
    // The greedy path compares the raw logits, so neither the penalty nor the random generator
    // plays a part.
    if (temp <= 0)
        return argmax(vocab, logits);
    std::vector<Candidate> candidates = scaled_candidates(vocab, logits, temp);
    // A negative repeat_last_n counts as 0, and the cap at the history length keeps last() within
    // its precondition.
    size_t window = std::min(last_tokens.size(), static_cast<size_t>(std::max(0, repeat_last_n)));
    std::span<const int32_t> recent = last_tokens.last(window);
    for (Candidate &c : candidates) {
        // An id is penalised once, however often it occurs in the window.
        if (std::find(recent.begin(), recent.end(), c.second) == recent.end())
            continue;
        // Multiplying a negative value or dividing a positive one both lower it when the penalty
        // exceeds 1: at 1.25, -2 becomes -2.5 and 2 becomes 1.6. The raw logit has the same sign
        // as the scaled one, since temp is positive here.
        if (logits[static_cast<size_t>(c.second)] < 0)
            c.first *= repeat_penalty;
        else
            c.first /= repeat_penalty;
    }
    return draw(std::move(candidates), top_k, top_p, rng);
}
