// Live console output while a transcription runs: segments with timestamps, speaker labels
// and confidence colours on standard output, progress on standard error.
#pragma once

#include <string>
#include <vector>

#include "cli_params.h"

struct sorvan_context;
struct sorvan_state;

struct print_callback_data {
    sorvan_params *params = nullptr;
    const std::vector<std::vector<float>> *channels = nullptr;
    int progress_prev = 0;
};

// The seven colour escapes, lowest confidence first, and the three style escapes.
extern const std::vector<std::string> k_colors;
extern const std::vector<std::string> k_styles;

std::string set_xterm256_foreground(int r, int g, int b);
int xterm256_code(int r, int g, int b);

// Index into k_colors for a token probability: p cubed times 7, clamped (NaN gives 0).
int confidence_color_index(float p);
// Index into k_styles: 0 below 0.33, 1 below 0.66, else 2.
int confidence_style_index(float p);

std::string estimate_diarization_speaker(const std::vector<std::vector<float>> &channels, int64_t t0, int64_t t1,
                                         bool id_only = false);

void sorvan_print_segment_callback(sorvan_context *ctx, sorvan_state *state, int n_new, void *user_data);
void sorvan_print_progress_callback(sorvan_context *ctx, sorvan_state *state, int progress, void *user_data);
