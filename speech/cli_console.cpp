/*
 * Shows the transcript and the progress on the terminal while a run goes on. The segment callback
 * prints just the newest segments to stdout, with a speaker judged by the loudness of two channels
 * and, on request, each token in a colour or style picked by its probability; progress goes to
 * stderr. The colours are RGB values matched to the 256 xterm codes and built once at start-up.
 * Both callbacks get their options and state through print_callback_data.
 */
#include "cli_console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common_sorvan.h"
#include "sorvan/sorvan.h"

namespace {

constexpr int k_cube_values[] = {0, 95, 135, 175, 215, 255};

// Index of the nearest level in k_cube_values. From 115 on the levels are 40 apart: 200 gives 165
// / 40 = 4, level 215.
int cube_index(int c)
{
    return c < 48 ? 0 : c < 115 ? 1 : (c - 35) / 40;
}

// Left without the root, since the distances are only compared.
int squared_distance(int r, int g, int b, int r2, int g2, int b2)
{
    return (r - r2) * (r - r2) + (g - g2) * (g - g2) + (b - b2) * (b - b2);
}

// Ordered from red to green, because confidence_color_index uses the position as the degree of
// confidence.
std::vector<std::string> make_colors()
{
    static const int rgb[7][3] = {{220, 5, 12},    {232, 96, 28},   {241, 147, 45}, {246, 193, 65},
                                  {247, 240, 86},  {144, 201, 135}, {78, 178, 101}};
    std::vector<std::string> colors;
    for (const auto &c : rgb)
        colors.push_back(set_xterm256_foreground(c[0], c[1], c[2]));
    return colors;
}

const char *k_reset = "\033[0m";

} // namespace

const std::vector<std::string> k_colors = make_colors();
// Reverse, underline and dim, in the order of the indices from confidence_style_index.
const std::vector<std::string> k_styles = {"\033[7m", "\033[4m", "\033[2m"};

// Picks the closer of the best cube colour and the best grey, the cube on a tie. For 220, 5, 12
// the cube offers 215, 0, 0 at distance 194 and the grey 68 at 30209, so the code is 16 + 36 * 4 =
// 160.
int xterm256_code(int r, int g, int b)
{
    int a = static_cast<int>(0.587 * g + 0.299 * r + 0.114 * b + 0.5);
    int i = a > 238 ? 23 : (a - 3) / 10;
    int q = 10 * i + 8;
    int ri = cube_index(r), gi = cube_index(g), bi = cube_index(b);
    int cube = squared_distance(r, g, b, k_cube_values[ri], k_cube_values[gi], k_cube_values[bi]);
    int grey = squared_distance(r, g, b, q, q, q);
    return cube <= grey ? 16 + 36 * ri + 6 * gi + bi : 232 + i;
}

std::string set_xterm256_foreground(int r, int g, int b)
{
    return "\033[38;5;" + std::to_string(xterm256_code(r, g, b)) + "m";
}

int confidence_color_index(float p)
{
    // The third power keeps the upper colours for high values: with seven colours 0.5 gives 0.875,
    // index 0, and 0.9 gives 5.1, index 5. A value of 1 gives 7 and is held to 6 below.
    double v = std::pow(static_cast<double>(p), 3) * static_cast<double>(k_colors.size());
    if (!(v > 0)) // also NaN
        return 0;
    return static_cast<int>(std::min(v, static_cast<double>(k_colors.size() - 1)));
}

int confidence_style_index(float p)
{
    // Without this, NaN would fail both comparisons and come out as high confidence.
    if (std::isnan(p)) // as for the colours: no confidence at all
        return 0;
    return p < 0.33f ? 0 : p < 0.66f ? 1 : 2;
}

std::string estimate_diarization_speaker(const std::vector<std::vector<float>> &channels, int64_t t0, int64_t t1,
                                         bool id_only)
{
    std::string speaker = "?";
    if (channels.size() >= 2) {
        // Both channels bound the span, in case they ever differ in length.
        int n = static_cast<int>(std::min(channels[0].size(), channels[1].size()));
        int is0 = timestamp_to_sample(t0, n, 16000), is1 = timestamp_to_sample(t1, n, 16000);
        // Sums of absolute amplitude. One channel must exceed the other by more than a tenth: 105
        // against 100 stays "?", as do silence and an empty span.
        double e0 = 0, e1 = 0;
        for (int j = is0; j < is1; j++) {
            e0 += std::fabs(channels[0][j]);
            e1 += std::fabs(channels[1][j]);
        }
        if (e0 > 1.1 * e1)
            speaker = "0";
        else if (e1 > 1.1 * e0)
            speaker = "1";
    }
    return id_only ? speaker : "(speaker " + speaker + ")";
}

void sorvan_print_segment_callback(sorvan_context *ctx, sorvan_state *, int n_new, void *user_data)
{
    auto *data = static_cast<print_callback_data *>(user_data);
    const sorvan_params &params = *data->params;
    int n = sorvan_full_n_segments(ctx);
    // The new segments are the last `n_new`; at 0 they are the first of the run.
    int s0 = n - n_new;
    if (s0 == 0)
        printf("\n");
    std::string speaker;
    bool timestamps = !params.no_timestamps;
    for (int i = s0; i < n; i++) {
        int64_t t0 = 0, t1 = 0;
        // The times are also needed without timestamps, to find the speaker's span.
        if (timestamps || params.diarize) {
            t0 = sorvan_full_get_segment_t0(ctx, i);
            t1 = sorvan_full_get_segment_t1(ctx, i);
        }
        if (timestamps)
            printf("[%s --> %s]  ", to_timestamp(t0).c_str(), to_timestamp(t1).c_str());
        if (params.diarize && data->channels && data->channels->size() == 2)
            speaker = estimate_diarization_speaker(*data->channels, t0, t1);
        if (params.print_colors || params.print_confidence) {
            sorvan_token eot = sorvan_token_eot(ctx);
            for (int j = 0; j < sorvan_full_n_tokens(ctx, i); j++) {
                // Ids from the end-of-text token upwards are special tokens and stay hidden unless
                // asked for.
                if (!params.print_special && sorvan_full_get_token_id(ctx, i, j) >= eot)
                    continue;
                float p = sorvan_full_get_token_p(ctx, i, j);
                const std::string &escape = params.print_colors ? k_colors[confidence_color_index(p)]
                                                                : k_styles[confidence_style_index(p)];
                printf("%s%s%s%s", speaker.c_str(), escape.c_str(), sorvan_full_get_token_text(ctx, i, j), k_reset);
            }
        } else {
            printf("%s%s", speaker.c_str(), sorvan_full_get_segment_text(ctx, i));
        }
        if (params.tinydiarize && sorvan_full_get_segment_speaker_turn_next(ctx, i))
            printf("%s", params.speaker_turn_marker.c_str());
        // With neither times nor speakers, the segments run on as one text.
        if (timestamps || params.diarize)
            printf("\n");
        // Shows each segment at once, even when stdout is a pipe.
        fflush(stdout);
    }
}

void sorvan_print_progress_callback(sorvan_context *, sorvan_state *, int progress, void *user_data)
{
    auto *data = static_cast<print_callback_data *>(user_data);
    int threshold = data->progress_prev + data->params->progress_step;
    if (progress >= threshold) {
        // The mark moves by one step, not to `progress`: with step 5 and mark 0, a call at 12
        // prints one line and sets the mark to 5.
        data->progress_prev = threshold;
        fprintf(stderr, "%s: progress = %3d%%\n", "sorvan_print_progress_callback", progress);
    }
}
