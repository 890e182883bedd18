// The player's option handlers, the start-up volume and the volume keys' steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plovik/plovik_events.h"
#include "plovik/plovik_options.h"
#include "plovik/plovik_start.h"
#include "tqutil/error.h"

namespace {

// Parses a command line ("plovik" and the words) with the player's table and handler.
int parse_words(std::vector<std::string> words)
{
    // The settings are global, so each command line starts from the defaults and sees nothing of
    // the one before.
    reset_player_settings();
    // The program name takes the place of argv[0]. It goes in before any pointer is taken, because
    // inserting can move the strings.
    words.insert(words.begin(), "plovik");
    // The pointers lead into the buffers of words, which is a local copy and stays unchanged until
    // the parser returns.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // The closing null follows the usual argv convention; the count passed on leaves it out.
    argv.push_back(nullptr);
    return parse_options_in_order(nullptr, (int)words.size(), argv.data(), player_option_table,
                                  take_input_file_argument);
}

// Puts the global settings back after each test, also when an assertion ended the test early.
struct ResetSettings : ::testing::Test {
    void TearDown() override { reset_player_settings(); }
};

} // namespace

using PlayerOptions = ResetSettings;

// The sizes pin the range from 1 to 2147483647: 0 and 2147483648, one above the largest int, are
// refused. A codec option needs a known stream letter, and a second input name is an error.
TEST_F(PlayerOptions, HandlersStoreOrRefuseTheirArguments)
{
    struct Case {
        std::vector<std::string> words;
        int expect;
    } cases[] = {
        {{"-codec:x", "pcm_s16le"}, TQERROR(EINVAL)},
        {{"-codec", "pcm_s16le"}, TQERROR(EINVAL)},
        {{"-x", "0"}, TQERROR(EINVAL)},
        {{"-x", "2147483648"}, TQERROR(EINVAL)},
        {{"-y", "abc"}, TQERROR(EINVAL)},
        {{"-showmode", "3"}, TQERROR(EINVAL)},
        {{"-showmode", "abc"}, TQERROR(EINVAL)},
        {{"-f", "no_such_format"}, TQERROR(EINVAL)},
        {{"a.wav", "b.wav"}, TQERROR(EINVAL)},
        {{"-x", "2147483647", "-y", "1"}, 0},
    };
    // Every case has at least two words, which the message relies on when it prints words[1].
    for (const Case &c : cases)
        EXPECT_EQ(parse_words(c.words), c.expect) << c.words[0] << " " << c.words[1];
}

// Times are stored in microseconds, so -ss 1.5 becomes 1500000. A repeated -vf adds a chain
// instead of replacing the first, and a decoder can be named through -codec:a or -vcodec.
TEST_F(PlayerOptions, ValuesLandInTheSettings)
{
    ASSERT_EQ(parse_words({"-codec:a", "pcm_s16le", "-vcodec", "rawvideo", "-showmode", "waves", "-vf", "hflip",
                           "-vf", "vflip", "-x", "320", "-ss", "1.5", "-t", "2", "-volume", "50", "-"}),
              0);
    EXPECT_STREQ(player_settings.forced_audio_decoder, "pcm_s16le");
    EXPECT_STREQ(player_settings.forced_video_decoder, "rawvideo");
    EXPECT_EQ(player_settings.initial_show_mode, SHOW_MODE_WAVES);
    // The count is asserted because the next line reads the second chain.
    ASSERT_EQ(player_settings.video_filter_chain_count, 2);
    EXPECT_STREQ(player_settings.video_filter_chains[1], "vflip");
    EXPECT_EQ(player_settings.forced_window_width, 320);
    EXPECT_EQ(player_settings.start_position, 1500000);
    EXPECT_EQ(player_settings.play_duration, 2000000);
    EXPECT_EQ(player_settings.initial_volume, 50);
    EXPECT_STREQ(player_settings.input_name, "fd:") << "a lone - plays standard input";

    // The show mode may also be a number, here 2 for RDFT, and the prefix "no" clears a switch.
    ASSERT_EQ(parse_words({"-showmode", "2", "-noautorotate", "-sync", "ext", "in.mkv"}), 0);
    EXPECT_EQ(player_settings.initial_show_mode, SHOW_MODE_RDFT);
    EXPECT_EQ(player_settings.auto_rotate, 0);
    EXPECT_EQ(player_settings.sync_mode, SYNC_SOURCE_EXTERNAL);
}

// The match is exact, including case; any other text tested here gives -1.
TEST(PlayerSyncOption, NamesTheThreeClocks)
{
    EXPECT_EQ(sync_mode_from_text("audio"), SYNC_SOURCE_AUDIO);
    EXPECT_EQ(sync_mode_from_text("video"), SYNC_SOURCE_VIDEO);
    EXPECT_EQ(sync_mode_from_text("ext"), SYNC_SOURCE_EXTERNAL);
    EXPECT_EQ(sync_mode_from_text("Audio"), -1);
}

// The option is clamped to 0 to 100 and then scaled to SDL's 0 to 128: 50 gives 50 * 128 / 100 =
// 64, and 150 counts as 100.
TEST(PlayerVolume, StartupClampAndKeySteps)
{
    struct Clamp {
        int option, expect;
    } clamps[] = {{150, 128}, {-5, 0}, {50, 64}, {100, 128}, {0, 0}};
    for (const Clamp &c : clamps)
        EXPECT_EQ(startup_volume(c.option), c.expect) << c.option;

    // A key changes the volume by about nine percent, so 64 goes up to 70 and down to 59. At the
    // low end that would round back to the same number, so the step is at least one: 1 goes to 2
    // or 0. The ends 0 and 128 hold.
    struct Step {
        int volume;
        bool up;
        int expect;
    } steps[] = {{0, true, 1},    {1, false, 0},   {1, true, 2},     {64, true, 70},    {64, false, 59},
                 {100, true, 109}, {100, false, 92}, {128, true, 128}, {128, false, 117}, {0, false, 0}};
    for (const Step &s : steps)
        EXPECT_EQ(volume_step(s.volume, s.up), s.expect) << s.volume << (s.up ? " up" : " down");
}
