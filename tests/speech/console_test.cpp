// Confidence colours, styles, progress lines and the stereo speaker estimate.
#include <gtest/gtest.h>

#include <cmath>

#include "cli_console.h"

// Calls the console helpers directly with fixed inputs and compares their return values or the
// text they write to stderr. A token's probability selects a palette entry and a style, and the
// palette entries are terminal codes worked out from RGB values. The progress callback keeps its
// position in a data object that the caller owns and passes to each call. The speaker estimate
// compares the loudness of two channels over a time span and answers "?" when neither clearly
// wins.
TEST(SpeechConsole, ProbabilityPicksColourAndStyle)
{
    struct Case { float p; int colour; int style; };
    // The colours fit the cube of p times 7, cut to 0 to 6: 0.9 gives 5.1 and so 5, while 0.5
    // gives 0.875 and so 0. Styles change at exactly 0.33 and 0.66, hence the values just below
    // each. NaN must land on 0, as it cannot be turned into an index.
    const Case cases[] = {
        {1.0f, 6, 2}, {0.5f, 0, 1}, {0.9f, 5, 2}, {0.0f, 0, 0}, {NAN, 0, 0}, {0.329f, 0, 0},
        {0.33f, 0, 1}, {0.66f, 2, 2}, {0.659f, 2, 1}, {0.6f, 1, 1}, {5.0f, 6, 2}, {-1.0f, 0, 0}, {INFINITY, 6, 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(confidence_color_index(c.p), c.colour) << c.p;
        EXPECT_EQ(confidence_style_index(c.p), c.style) << c.p;
    }
}

TEST(SpeechConsole, XtermCodesOfThePalette)
{
    struct Case { int r, g, b, code; };
    // Codes from 16 form a colour cube numbered 16 + 36r + 6g + b with levels 0 to 5. (220, 5, 12)
    // is nearest to levels 4, 0, 0 and gives 160. Code 244 is exactly grey 128, closer than the
    // cube's 135.
    const Case cases[] = {
        {220, 5, 12, 160},  {232, 96, 28, 166},  {241, 147, 45, 208}, {246, 193, 65, 215},
        {247, 240, 86, 227}, {144, 201, 135, 114}, {78, 178, 101, 71},
        {128, 128, 128, 244}, // grey ramp wins
        {0, 0, 0, 16}, {255, 255, 255, 231},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xterm256_code(c.r, c.g, c.b), c.code) << c.r << "," << c.g << "," << c.b;
    // The size is asserted first because the lines below index up to entry 6.
    ASSERT_EQ(k_colors.size(), 7u);
    EXPECT_EQ(k_colors[0], "\033[38;5;160m");
    EXPECT_EQ(k_colors[6], "\033[38;5;71m");
}

TEST(SpeechConsole, ProgressCatchesUpOneStepPerCall)
{
    sorvan_params params;
    print_callback_data data;
    data.params = &params;
    testing::internal::CaptureStderr();
    // The mark starts at 0 and rises by 5 per printed line, however far the percentage jumped. 3
    // is below 5 and prints nothing, then 12, 40, 41 and 100 pass 5, 10, 15 and 20, which leaves
    // the mark at 20.
    for (int percent : {3, 12, 40, 41, 100})
        sorvan_print_progress_callback(nullptr, nullptr, percent, &data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sorvan_print_progress_callback: progress =  12%\n"
              "sorvan_print_progress_callback: progress =  40%\n"
              "sorvan_print_progress_callback: progress =  41%\n"
              "sorvan_print_progress_callback: progress = 100%\n");
    EXPECT_EQ(data.progress_prev, 20);
}

TEST(SpeechConsole, SpeakerFromChannelEnergy)
{
    // Constant channels make the energy proportional to the level, and separate lengths allow
    // uneven channels.
    auto channels = [](float l, float r, size_t n0, size_t n1) {
        return std::vector<std::vector<float>>{std::vector<float>(n0, l), std::vector<float>(n1, r)};
    };
    struct Case { std::vector<std::vector<float>> ch; int64_t t0, t1; const char *id; };
    const Case cases[] = {
        {channels(0.5f, 0.1f, 16000, 16000), 0, 50, "0"},
        {channels(-0.1f, -0.5f, 16000, 16000), 0, 50, "1"},  // absolute values count
        {channels(0.5f, 0.5f, 16000, 16000), 0, 50, "?"},
        {channels(0.5f, 0.46f, 16000, 16000), 0, 50, "?"},   // within 10 %
        {channels(0.5f, 0.1f, 16000, 16000), 30, 30, "?"},   // empty span
        {channels(0.5f, 0.1f, 0, 0), 0, 50, "?"},            // no samples
        {channels(0.1f, 0.5f, 16000, 800), 0, 100, "1"},     // right channel shorter: bounded by it
        {{std::vector<float>(100, 1.0f)}, 0, 1, "?"},        // one channel
    };
    for (const Case &c : cases) {
        EXPECT_EQ(estimate_diarization_speaker(c.ch, c.t0, c.t1, true), c.id);
        // Without the last argument the id comes wrapped as "(speaker 0)", the form meant for text
        // output.
        EXPECT_EQ(estimate_diarization_speaker(c.ch, c.t0, c.t1), std::string("(speaker ") + c.id + ")");
    }
}
