// The built korvex program copying streams end to end: generated WAV and Y4M inputs, the
// outputs read back byte for byte (WAV) or through the container library (Matroska).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "korvex_e2e_support.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"

namespace fs = std::filesystem;

namespace {

// Runs the built korvex program on small generated inputs and compares its output files with what
// went in. Before each test SetUp creates a new folder with a WAV tone and a Y4M clip, and keeps
// the tone's bytes in samples as the reference. A test builds a command line with p(), checks the
// exit status, and reads the result back through wav_data or read_back. Because streams are copied
// and not encoded again, the audio has to match the reference byte for byte. TearDown removes the
// folder with all outputs.
class KorvexStreamCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_e2e_");
        // The tone has to be long enough for the cases that skip 0.5 s and then copy 1 s, which
        // need at least 72000 frames.
        samples = tone_samples(48000, 2 * 48000);
        write_wav(dir / "tone.wav", 48000, samples);
        write_y4m(dir / "b.y4m");
    }
    void TearDown() override { fs::remove_all(dir); }
    // The path is put in single quotes for the shell, so neither the folder nor the name may
    // contain one.
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }

    fs::path dir;
    std::string samples;
};

TEST_F(KorvexStreamCopy, WavToWavKeepsEverySample)
{
    CommandResult r = run_korvex("-i " + p("tone.wav") + " -c copy " + p("out.wav"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(r.all.find("Conversion failed"), std::string::npos);
    std::string out = wav_data(dir / "out.wav");
    ASSERT_EQ(out.size(), samples.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary content, as
    // EXPECT_EQ would.
    EXPECT_TRUE(out == samples);
}

TEST_F(KorvexStreamCopy, StartAndDurationCutTheCopy)
{
    // Stream copy cuts at packet boundaries: an output -ss starts at the first packet at or
    // after it, -t keeps the packet that starts before the limit whole and nothing after
    // it. An input -ss on WAV is exact.
    struct Case {
        const char *input_opts;
        const char *output_opts;
        // The frame of the input at which the output may begin. The range is a single value where
        // the cut is exact, and 2048 frames wide for the output -ss, which has to wait for the
        // next packet to start.
        size_t first_frame_min, first_frame_max;
        size_t frames;  // the length asked for
    } cases[] = {
        {"", "-t 1", 0, 0, 48000},
        {"", "-to 0.5", 0, 0, 24000},
        {"-ss 0.5", "-t 1", 24000, 24000, 48000},
        {"", "-ss 0.5 -t 1", 24000, 24000 + 2048, 48000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.input_opts) + " | " + c.output_opts);
        CommandResult r = run_korvex(std::string(c.input_opts) + " -i " + p("tone.wav") + " " + c.output_opts +
                                     " -c copy " + p("cut.wav"));
        ASSERT_EQ(r.status, 0) << r.all;
        std::string out = wav_data(dir / "cut.wav");
        // A frame is 4 bytes: two channels of 16-bit samples.
        size_t frames = out.size() / 4;
        EXPECT_GE(frames, c.frames);
        // The last packet is kept whole, so the copy may be longer than asked for, though by less
        // than 4096 frames: -t 1 gives from 48000 to 52095 frames.
        EXPECT_LT(frames, c.frames + 4096u);
        ASSERT_GE(out.size(), 4096u);
        // The first 4096 bytes, 1024 frames, are looked up in the reference to find where the cut
        // began. find returns the earliest match, so this relies on the tone not repeating itself.
        size_t first = samples.find(out.substr(0, 4096));
        ASSERT_NE(first, std::string::npos);
        // A match inside a frame would mean that channels or sample bytes had shifted.
        EXPECT_EQ(first % 4, 0u);
        EXPECT_GE(first / 4, c.first_frame_min);
        EXPECT_LE(first / 4, c.first_frame_max);
        // From that start the whole output must be one unbroken piece of the input, so a dropped
        // or repeated packet in the middle fails here.
        EXPECT_TRUE(samples.compare(first, out.size(), out) == 0);
    }
}

TEST_F(KorvexStreamCopy, WavAndY4mIntoMatroskaInMapOrder)
{
    // The video comes from the second input but is mapped first, so it has to become track 0; the
    // order of the -map options decides, not that of the inputs.
    CommandResult r = run_korvex("-i " + p("tone.wav") + " -i " + p("b.y4m") + " -map 1:v -map 0:a -c copy " + p("out.mkv"));
    ASSERT_EQ(r.status, 0) << r.all;
    FileReadBack back = read_back(dir / "out.mkv");
    ASSERT_GE(back.status, 0);
    ASSERT_EQ(back.tracks.size(), 2u);
    const TrackReadBack &v = back.tracks[0], &a = back.tracks[1];
    EXPECT_EQ(v.type, TQMEDIA_TYPE_VIDEO);
    EXPECT_EQ(v.codec, TQ_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(v.width, 16);
    EXPECT_EQ(v.height, 8);
    ASSERT_EQ(v.payload.size(), (size_t)Y4M_FRAMES * Y4M_FRAME_SIZE);
    // Frame n starts with a byte of value n, so a lost, doubled or swapped frame shows up at its
    // own position.
    for (int n = 0; n < Y4M_FRAMES; n++)
        EXPECT_EQ((uint8_t)v.payload[(size_t)n * Y4M_FRAME_SIZE], n) << "frame " << n;
    EXPECT_EQ(a.type, TQMEDIA_TYPE_AUDIO);
    EXPECT_EQ(a.codec, TQ_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(a.sample_rate, 48000);
    EXPECT_EQ(a.channels, 2);
    EXPECT_TRUE(a.payload == samples);

    // An independent reader of the container.
    if (std::system("command -v mkvmerge >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkvmerge is not installed (scripts/install-deps.sh installs it)";
    std::string cmd = "mkvmerge --identify " + p("out.mkv");
    FILE *f = popen(cmd.c_str(), "r");
    std::string text;
    char buf[1024];
    size_t n;
    // The output is read to its end before pclose, so mkvmerge cannot block on a full pipe while
    // this process waits for it.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    // pclose returns the wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(pclose(f), 0) << text;
    EXPECT_NE(text.find("Track ID 0: video"), std::string::npos) << text;
    EXPECT_NE(text.find("Track ID 1: audio"), std::string::npos) << text;
}

TEST_F(KorvexStreamCopy, MapsSelectDuplicateAndDropStreams)
{
    struct Case {
        const char *maps;
        // The expected tracks in output order. A repeated map duplicates the stream, -map -1:v
        // takes back what -map 1 added, the ? lets 0:s match nothing in a WAV file, and -an drops
        // audio even when it was mapped.
        std::vector<TQMediaType> types;
    } cases[] = {
        {"-map 0:a -map 0:a", {TQMEDIA_TYPE_AUDIO, TQMEDIA_TYPE_AUDIO}},
        {"-map 0 -map 1 -map -1:v", {TQMEDIA_TYPE_AUDIO}},
        {"-map 1:v -map 0:s?", {TQMEDIA_TYPE_VIDEO}},
        {"-map 1 -map 0 -an", {TQMEDIA_TYPE_VIDEO}},
        {"", {TQMEDIA_TYPE_VIDEO, TQMEDIA_TYPE_AUDIO}},  // automatic: the best video, then audio
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maps);
        CommandResult r = run_korvex("-i " + p("tone.wav") + " -i " + p("b.y4m") + " " + c.maps + " -c copy " + p("m.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
        FileReadBack back = read_back(dir / "m.mkv");
        ASSERT_EQ(back.tracks.size(), c.types.size());
        for (size_t i = 0; i < c.types.size(); i++) {
            EXPECT_EQ(back.tracks[i].type, c.types[i]) << "track " << i;
            if (c.types[i] == TQMEDIA_TYPE_AUDIO) {
                // Duplicated tracks must each carry the complete audio, not share it between them.
                EXPECT_TRUE(back.tracks[i].payload == samples) << "track " << i;
            }
        }
    }
}

TEST_F(KorvexStreamCopy, MetadataDispositionsAndAttachmentsReachTheOutput)
{
    fs::create_directories(dir / "notes");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // korvex opens it.
    std::ofstream(dir / "notes" / "readme.txt") << "hello";
    // The same audio is mapped twice so that options aimed at a:0 or a:1 can be seen to reach one
    // track and leave the other alone.
    CommandResult r = run_korvex("-i " + p("tone.wav") + " -map 0:a -map 0:a -c copy -metadata title=T -metadata:s:a:1 language=eng"
                       " -disposition:a:0 default -disposition:a:1 0 -attach " + p("notes/readme.txt") + " " + p("md.mkv"));
    ASSERT_EQ(r.status, 0) << r.all;
    FileReadBack back = read_back(dir / "md.mkv");
    // Two audio tracks, followed by the attachment as a track of its own.
    ASSERT_EQ(back.tracks.size(), 3u);
    EXPECT_EQ(back.tracks[2].type, TQMEDIA_TYPE_ATTACHMENT);
    // The attachment is stored under its base name, without the notes folder.
    EXPECT_EQ(back.tracks[2].filename, "readme.txt");
    EXPECT_EQ(back.title, "T");
    EXPECT_NE(back.tracks[1].language, back.tracks[0].language);
    EXPECT_EQ(back.tracks[1].language, "eng");
    EXPECT_TRUE(back.tracks[0].disposition & TQ_DISPOSITION_DEFAULT);
    EXPECT_FALSE(back.tracks[1].disposition & TQ_DISPOSITION_DEFAULT);
}

TEST_F(KorvexStreamCopy, RefusedOutputsFailWithTheirMessages)
{
    struct Case {
        std::string args;
        const char *message;
        // For example, EINVAL is 22 on Linux, so -22 is seen as 256 - 22 = 234. A 0 here means
        // that any nonzero status will do.
        int status;  // the negative error modulo 256
    } cases[] = {
        {"-i " + p("tone.wav") + " -map 5:v -c copy " + p("x.wav"), "Invalid input file index", 234},
        {"-i " + p("tone.wav") + " -c:a nosuch " + p("x.wav"), "Unknown encoder 'nosuch'", 0},
        {"-i " + p("tone.wav") + " -c:a pcm_s16le -tag:a 4294967296 " + p("x.mkv"), "Invalid codec tag", 234},
        {"-i " + p("tone.wav") + " -c copy -af anull " + p("x.wav"), "Filtering and streamcopy cannot be used together", 234},
        {"-i " + p("tone.wav") + " -vn -an -c copy " + p("x.wav"), "Output file does not contain any stream", 234},
        {"-i " + p("tone.wav") + " -map 0:a -streamid 0:12x -c copy " + p("x.mkv"), "Invalid stream id: 12x", 234},
        {"-i " + p("tone.wav") + " -map 0:a -tag:a 4294967296 -c copy " + p("x.mkv"), "Invalid codec tag", 234},
        {"-i " + p("tone.wav") + " -bsf:a nosuch -c copy " + p("x.mkv"), "Error parsing bitstream filter sequence", 0},
        {"-i " + p("tone.wav") + " -attach " + p("missing.txt") + " -c copy " + p("x.mkv"),
         "Could not open attachment file", 0},
        {"-i " + p("tone.wav") + " -attach " + p("empty.txt") + " -c copy " + p("x.mkv"),
         "Could not get size of the attachment", 0},
    };
    // The attachment that cannot be sized must exist but be empty, while missing.txt is never
    // created, so the two cases fail at different steps.
    std::ofstream(dir / "empty.txt").close();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult r = run_korvex(c.args);
        EXPECT_NE(r.status, 0) << r.all;
        if (c.status) {
            EXPECT_EQ(r.status, c.status) << r.all;
        }
        EXPECT_NE(r.all.find(c.message), std::string::npos) << r.all;
    }
}

}  // namespace
