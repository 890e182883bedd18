// Editing the cuts of a pipeline through the built plyth: mixes and their transitions,
// transitions between tracks, splitting, joining, swapping, removing and repeating cuts,
// chains with links. Frames are written as raw RGBA and read back pixel by pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plyth_run_support.h"

namespace {

// These must match the frame size of the profile that render() asks for, because frame counts and
// pixel offsets are worked out from them.
constexpr int kWidth = 8, kHeight = 6; // the "tiny" profile
// Four bytes per pixel, so 8 × 6 × 4 = 192 bytes a frame.
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

// The outcome of one plyth run together with the raw file it wrote. Check run.exit_code and
// count() before calling at(), which does no bounds check of its own.
struct Frames {
    RunResult run;
    std::string bytes;
    // Whole frames only: the division drops a partial frame at the end.
    size_t count() const { return bytes.size() / kFrameBytes; }
    // Byte c of pixel (x, y) of frame f.
    int at(size_t f, int x, int y, int c) const
    {
        // The cast to uint8_t matters where char is signed: a full channel would otherwise come
        // back as -1 instead of 255.
        return uint8_t(bytes[f * kFrameBytes + (size_t(y) * kWidth + size_t(x)) * 4 + size_t(c)]);
    }
};

// Runs the given arguments between a fixed profile and a raw video consumer, then loads the file
// into memory. The pipeline must not bring its own consumer.
Frames render(std::vector<std::string> pipeline)
{
    TempDir t;
    std::vector<std::string> args = {"-profile", "tiny"};
    args.insert(args.end(), pipeline.begin(), pipeline.end());
    // The empty string holds the place of the consumer's target, which is built at run time and so
    // cannot sit in this list of literals.
    for (const char* a : {"-consumer", "", "real_time=0", "-silent"})
        args.push_back(a);
    // Third from the end is the empty placeholder, with "real_time=0" and "-silent" after it.
    // Adding an argument to the list above shifts this index.
    args[args.size() - 3] = "rawvideo:" + t.file("o.raw");
    Frames f;
    f.run = run_plyth(args);
    // The bytes are copied into the result here, while the temporary folder is still in scope.
    f.bytes = read_file(t.file("o.raw"));
    return f;
}

// The colours of the frames' first pixels as letters: R, G, B, or '?' for anything else.
std::string colour_letters(const Frames& f)
{
    std::string s;
    for (size_t i = 0; i < f.count(); i++) {
        const int r = f.at(i, 0, 0, 0), g = f.at(i, 0, 0, 1), b = f.at(i, 0, 0, 2);
        // A letter needs a channel at exactly 255 and the other two at 0, so a blended pixel gives
        // '?'. Alpha is not looked at.
        s += r == 255 && !g && !b ? 'R' : g == 255 && !r && !b ? 'G' : b == 255 && !r && !g ? 'B' : '?';
    }
    return s;
}

// Which pattern frame each output frame shows (the pattern writes position × 8 in byte 2).
std::vector<int> pattern_positions(const Frames& f)
{
    // Dividing by 8 recovers the position as long as position × 8 fits in a byte, that is for
    // positions 0 to 31.
    std::vector<int> positions;
    for (size_t i = 0; i < f.count(); i++)
        positions.push_back(f.at(i, 0, 0, 2) / 8);
    return positions;
}

TEST(PlythEdit, DissolveMixBlendsFromTheFirstCutToTheSecond)
{
    // 25 + 25 frames sharing 10 give 40: frames 0 to 14 are red, 15 to 24 mixed and 25 to 39 blue.
    const Frames f = render({"colour:red", "length=25", "colour:blue", "length=25", "-mix", "10", "-mixer", "dissolve"});
    ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
    ASSERT_EQ(f.count(), 40u) << "the cuts overlap by the mix";
    EXPECT_EQ(colour_letters(f).substr(0, 15), std::string(15, 'R'));
    EXPECT_EQ(colour_letters(f).substr(25), std::string(15, 'B'));
    // Starting at full red makes the first mixed frame prove that it is already darker than a pure
    // one.
    int last_red = 255;
    // Ten mixed frames divide the change into eleven steps, so neither end of the mix repeats a
    // pure cut: blue goes from about 23 (255 × 1/11) to about 232 (255 × 10/11). The tolerance of
    // 1 allows for rounding.
    for (size_t k = 0; k < 10; k++) {
        const int red = f.at(15 + k, 3, 2, 0), blue = f.at(15 + k, 3, 2, 2);
        EXPECT_LT(red, last_red) << "mixed frame " << k;
        EXPECT_NEAR(red + blue, 255, 1) << "mixed frame " << k;
        EXPECT_NEAR(blue, 255.0 * (k + 1) / 11, 1) << "mixed frame " << k;
        last_red = red;
    }
}

TEST(PlythEdit, WipeMixAndMixWithoutMixer)
{
    // 4 + 4 - 3 = 5 frames: one red, three mixed at indexes 1 to 3, one blue.
    Frames f = render({"colour:red", "length=4", "colour:blue", "length=4", "-mix", "3", "-mixer", "wipe"});
    ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
    ASSERT_EQ(f.count(), 5u);
    // Mixed frame 1 of 3: t = 2/4, the left half shows the incoming blue.
    EXPECT_EQ(f.at(2, 0, 0, 2), 255);
    // Columns 3 and 4 lie on either side of the wipe's edge, and rows 0 and 5 show that the edge
    // spans the full height.
    EXPECT_EQ(f.at(2, 3, 5, 2), 255);
    EXPECT_EQ(f.at(2, 4, 0, 0), 255);
    EXPECT_EQ(f.at(2, 7, 5, 0), 255);

    // 4 + 4 - 2 = 6 frames: two red, two from the mix, two blue.
    f = render({"colour:red", "length=4", "colour:blue", "length=4", "-mix", "2"});
    ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
    EXPECT_EQ(colour_letters(f), "RRBBBB") << "without a mixer the incoming cut shows";
}

TEST(PlythEdit, TransitionBlendsTwoTracksOverItsRange)
{
    // The range includes both ends, so in=1 and out=4 cover four frames, leaving frames 0 and 5
    // outside it.
    const Frames f = render({"colour:red", "length=6", "-track", "colour:blue", "length=6", "-transition", "dissolve",
                             "in=1", "out=4"});
    ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
    ASSERT_EQ(f.count(), 6u);
    EXPECT_EQ(colour_letters(f).front(), 'R');
    EXPECT_EQ(colour_letters(f).back(), 'R') << "outside its range the first track shows";
    // Four frames make five steps of 255 / 5 = 51, so the blend reaches neither pure red nor pure
    // blue inside the range.
    const int expected_blue[] = {51, 102, 153, 204};
    for (int k = 0; k < 4; k++)
        EXPECT_NEAR(f.at(size_t(1 + k), 0, 0, 2), expected_blue[k], 1) << "frame " << 1 + k;
}

// One pipeline and the string colour_letters() should give for it, one letter per output frame.
struct CutCase {
    const char* name;
    std::vector<std::string> pipeline;
    std::string letters;
};

TEST(PlythEdit, CutOperationsReorderTheTrack)
{
    // Lengths differ between cuts where it helps, so the letters show both the order of the cuts
    // and how many frames each kept. In the join case green and blue become one cut, and the swap
    // then moves red behind the pair: "GBR". In the split case red becomes 1 + 3 frames, and blue
    // changes places with the second part: "RBRRR".
    const CutCase cases[] = {
        {"remove drops the last cut", {"colour:red", "length=3", "colour:blue", "length=2", "-remove"}, "RRR"},
        {"repeat appends copies", {"colour:red", "length=2", "colour:blue", "length=1", "-repeat", "2"}, "RRBBB"},
        {"repeat 0 adds nothing", {"colour:red", "length=2", "-repeat", "0"}, "RR"},
        {"swap exchanges the last two",
         {"colour:red", "length=1", "colour:green", "length=2", "colour:blue", "length=1", "-swap"}, "RBGG"},
        {"join makes one cut that moves as one",
         {"colour:red", "length=1", "colour:green", "length=1", "colour:blue", "length=1", "-join", "2", "-swap"},
         "GBR"},
        {"split makes two cuts of one clip",
         {"colour:red", "length=4", "-split", "1", "colour:blue", "length=1", "-swap"}, "RBRRR"},
    };
    for (const CutCase& c : cases) {
        const Frames f = render(c.pipeline);
        // An assertion ends the whole test, so cases after a failed run are not tried.
        ASSERT_EQ(f.run.exit_code, 0) << c.name << ": " << f.run.err;
        EXPECT_EQ(colour_letters(f), c.letters) << c.name;
    }
}

TEST(PlythEdit, SplitAndChainsKeepFramePositions)
{
    // Splitting at 2 gives positions 0 to 1 and 2 to 5; after the swap the second part plays
    // first, still with its own positions rather than counting from 0 again.
    Frames f = render({"pattern:", "length=6", "-split", "2", "-swap"});
    ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
    EXPECT_EQ(pattern_positions(f), (std::vector<int>{2, 3, 4, 5, 0, 1}));

    // At speed 2 each output frame steps two source frames, so six source frames yield positions
    // 0, 2 and 4.
    f = render({"-chain", "pattern:", "length=6", "-link", "timeremap", "speed=2"});
    ASSERT_EQ(f.run.exit_code, 0) << f.run.err;
    EXPECT_EQ(pattern_positions(f), (std::vector<int>{0, 2, 4})) << "twice as fast, a third of the frames";
}

TEST(PlythEdit, MisplacedOrBadOperationsFailTheRun)
{
    // The message is searched for as part of standard error, so surrounding text may differ. The
    // number ranges in the messages follow the cuts: a mix cannot exceed the shorter cut (2 of 2
    // and 5), a split must leave a frame on both sides (1 to 2 of 3), and a join cannot take more
    // cuts than there are.
    const struct {
        std::vector<std::string> pipeline;
        const char* message;
    } cases[] = {
        {{"colour:red", "length=5", "-mix", "2"}, "-mix needs 2 cuts"},
        {{"colour:red", "length=2", "colour:blue", "length=5", "-mix", "3"}, "-mix needs a number from 1 to 2"},
        {{"colour:red", "length=2", "-mixer", "dissolve"}, "-mixer needs a -mix"},
        {{"colour:red", "length=2", "colour:blue", "length=2", "-mix", "1", "-mixer", "nosuch"}, "no transition"},
        {{"colour:red", "length=2", "-transition", "nosuch"}, "failed to load transition"},
        {{"colour:red", "length=3", "-split", "3"}, "-split needs a number from 1 to 2"},
        {{"colour:red", "length=3", "-join", "2"}, "-join needs a number from 1 to 1"},
        {{"colour:red", "length=3", "-link", "timeremap"}, "-link needs a -chain"},
        {{"-chain", "colour:red", "length=3", "-link", "nosuch"}, "failed to load link"},
        {{"colour:red", "length=3", "-repeat", "x"}, "-repeat needs a number"},
    };
    for (const auto& c : cases) {
        // Only the exit code and standard error count here; the frames are not looked at.
        const Frames f = render(c.pipeline);
        EXPECT_EQ(f.run.exit_code, 1) << c.message;
        EXPECT_NE(f.run.err.find(c.message), std::string::npos) << f.run.err;
    }
}

TEST(PlythEdit, XmlDescribesMixesTransitionsAndChains)
{
    // Called directly instead of through render(), which would add a raw video consumer. The xml
    // consumer has no target here and its text is read from standard output.
    RunResult r = run_plyth({"-profile", "tiny", "colour:red", "length=4", "colour:blue", "length=4", "-mix", "2",
                             "-mixer", "wipe", "-track", "-chain", "pattern:", "length=4", "-link", "timeremap",
                             "speed=2", "-transition", "dissolve", "out=3", "-consumer", "xml", "-silent"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A mix of 2 takes the last two frames of red and the first two of blue, which leaves entries
    // 0 to 1 and 2 to 3 as the unmixed parts. Each text is looked for by itself, so order and
    // nesting are not checked.
    for (const char* text : {"<entry in=\"0\" out=\"1\">", "<property name=\"mixer\">wipe</property>",
                             "<entry in=\"2\" out=\"3\">", "<chain>", "<property name=\"qpf_service\">timeremap</property>",
                             "<property name=\"speed\">2</property>", "<transition>",
                             "<property name=\"qpf_service\">dissolve</property>"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

} // namespace
