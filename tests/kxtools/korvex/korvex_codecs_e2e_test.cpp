// The built korvex with the wrapped codecs: encode generated sources, decode the results
// again and compare with the source; check the files with outside readers where the
// machine has them (mkvmerge, GStreamer).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// string, which read_y4m turns into zero frames.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The luma planes of a 4:2:0 YUV4MPEG2 file.
struct Y4m {
    int width = 0, height = 0;
    std::vector<std::string> luma;
};

// Takes the picture size from the W and H words of the first line, then walks the frames, each of
// which has a text line of its own before its planes. Without a complete first line the result has
// size zero and no frames.
Y4m read_y4m(const fs::path &p)
{
    Y4m y;
    std::string data = slurp(p);
    size_t eol = data.find('\n');
    if (eol == std::string::npos)
        return y;
    std::istringstream header(data.substr(0, eol));
    for (std::string word; header >> word;) {
        if (word[0] == 'W')
            y.width = std::atoi(word.c_str() + 1);
        else if (word[0] == 'H')
            y.height = std::atoi(word.c_str() + 1);
    }
    // The two chroma planes hold a quarter of the luma size each, so a 64x48 frame takes 3072 * 3
    // / 2 = 4608 bytes.
    const size_t frame = (size_t)y.width * y.height * 3 / 2;
    for (size_t pos = eol + 1; pos < data.size();) {
        size_t nl = data.find('\n', pos);
        // A frame whose line or planes are cut short is left out, so a truncated file shows up as
        // a lower frame count in the callers.
        if (nl == std::string::npos || nl + 1 + frame > data.size())
            break;
        // Only luma is kept; the step to the next frame still has to cover the chroma planes.
        y.luma.push_back(data.substr(nl + 1, (size_t)y.width * y.height));
        pos = nl + 1 + frame;
    }
    return y;
}

// Peak signal-to-noise ratio in decibels for 8-bit samples; both planes must be non-empty and of
// the same size. A mean squared error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB.
// Identical planes give 99, since the formula would divide by zero.
double psnr(const std::string &a, const std::string &b)
{
    double se = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        // Through uint8_t first, because a plain char may be signed and would turn bright samples
        // negative.
        double d = (double)(uint8_t)a[i] - (double)(uint8_t)b[i];
        se += d * d;
    }
    double mse = se / (double)a.size();
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Mono 16-bit samples of a WAV file's data chunk (the first channel).
std::vector<double> wav_channel0(const fs::path &p, int *channels)
{
    std::string data = wav_data(p), all = slurp(p);
    // The channel count follows the four tag bytes, the four-byte chunk size and the two-byte
    // format code, hence offset 10. Without the chunk the file counts as mono.
    size_t fmt = all.find("fmt ");
    *channels = fmt != std::string::npos ? (uint8_t)all[fmt + 10] : 1;
    std::vector<double> out;
    // Each step covers one sample of every channel and keeps the first channel's; an incomplete
    // group at the end is dropped. Samples are little-endian, so the bytes 00 40 make 16384, which
    // is scaled to 0.5.
    for (size_t i = 0; i + 2 * *channels <= data.size(); i += 2 * (size_t)*channels)
        out.push_back((int16_t)((uint8_t)data[i] | (uint8_t)data[i + 1] << 8) / 32768.0);
    return out;
}

// Measures only the middle half of the samples, so an encoder's start and end effects stay out of
// the result. The frequency is the number of upward zero crossings per second: with 96000 samples
// at 48000 Hz the window is one second long, and one crossing more or less moves the result by 1
// Hz. At least four samples are needed, because the loop also reads the sample before the window.
void tone_measure(const std::vector<double> &x, int rate, double *freq, double *rms)
{
    size_t a = x.size() / 4, b = x.size() * 3 / 4;
    int crossings = 0;
    double sum = 0;
    for (size_t i = a; i < b; i++) {
        crossings += x[i - 1] < 0 && x[i] >= 0;
        sum += x[i] * x[i];
    }
    *freq = crossings * (double)rate / (double)(b - a);
    *rms = std::sqrt(sum / (double)(b - a));
}

// Gives each test a fresh directory with two sources made by korvex itself: 50 pictures of 64x48
// and a two-second 440 Hz tone at 48 kHz. A failed assertion in SetUp keeps the test body from
// running, so the tests can rely on both files.
class KorvexCodecs : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_codecs_");
        CommandResult r = run_korvex("-f ltqfi -i testsrc=size=64x48:rate=25:duration=2 -pix_fmt yuv420p " +
                                     p("in.y4m"));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-f ltqfi -i sine=frequency=440:sample_rate=48000:duration=2 " + p("tone.wav"));
        ASSERT_EQ(r.status, 0) << r.all;
    }
    void TearDown() override { fs::remove_all(dir); }
    // Quoted for the shell command lines. Code that opens a file itself uses dir / name, where the
    // quotes would become part of the name.
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }
    fs::path dir;
};

// The quality floor min_psnr is in decibels and holds for each frame on its own, so one bad
// picture cannot hide in a good average.
struct VideoEncoderCase {
    const char *encoder;
    const char *options;
    const char *file;
    double min_psnr;
};

// Rows may share a file name, as the two libvpx ones do, because each case is decoded and compared
// before the next one encodes.
const VideoEncoderCase video_encoders[] = {
    {"libx264", "-crf 23", "out.mkv", 30},
    {"libx264", "-crf 18 -bf 0 -g 10", "intra.mkv", 32},
    {"libx265", "-crf 24 -preset ultrafast", "hevc.mkv", 28},
    {"libaom-av1", "-crf 30 -cpu-used 10 -usage realtime", "av1.webm", 26},
    {"libtheora", "", "theora.mkv", 30},
    {"png", "", "png.mkv", 35},
    {"mjpeg", "", "mjpeg.mkv", 30},
    {"libvpx", "-b:v 500k -deadline realtime -cpu-used 8", "out.webm", 26},
    {"libvpx-vp9", "-crf 30 -deadline realtime -cpu-used 8", "out.webm", 26},
};

TEST_F(KorvexCodecs, VideoEncodersRoundTripWithQualityAndFrameCount)
{
    const Y4m src = read_y4m(dir / "in.y4m");
    // Two seconds at 25 frames per second.
    ASSERT_EQ(src.luma.size(), 50u);
    std::string left_out;  // cases this build cannot run; the test then counts as skipped
    for (const VideoEncoderCase &c : video_encoders) {
        // Goes on with the next encoder instead of skipping here, because GTEST_SKIP returns from
        // the test and would leave the remaining cases unrun.
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            left_out += std::string(" ") + c.encoder;
            continue;
        }
        CommandResult r = run_korvex("-i " + p("in.y4m") + " -c:v " + c.encoder + " " + c.options + " " + p(c.file));
        ASSERT_EQ(r.status, 0) << c.encoder << ": " << r.all;
        // Decoding to the source's pixel format makes the luma planes comparable sample by sample,
        // whatever format the encoder stored.
        r = run_korvex("-i " + p(c.file) + " -pix_fmt yuv420p " + p("back.y4m"));
        ASSERT_EQ(r.status, 0) << c.encoder << ": " << r.all;
        const Y4m back = read_y4m(dir / "back.y4m");
        // Count and size are hard assertions because the loop below indexes both lists with the
        // source's count and psnr expects planes of equal size.
        ASSERT_EQ(back.luma.size(), src.luma.size()) << c.encoder;
        ASSERT_EQ(back.width, 64);
        ASSERT_EQ(back.height, 48);
        for (size_t i = 0; i < src.luma.size(); i++)
            EXPECT_GT(psnr(src.luma[i], back.luma[i]), c.min_psnr) << c.encoder << " frame " << i;
        // Removed so that a later case cannot be judged on this one's pictures.
        fs::remove(dir / "back.y4m");
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

// An empty options string leaves the encoder at its defaults.
struct AudioEncoderCase {
    const char *encoder;
    const char *options;
    const char *file;
    int max_extra;  // samples the decoded stream may be longer
};

// The encoders' delay and the padding of their last frame are marked in the file and dropped.
const AudioEncoderCase audio_encoders[] = {
    {"libopus", "-b:a 96k", "tone.webm", 0},
    {"libvorbis", "", "tone_vorbis.mka", 0},
    {"flac", "", "tone_flac.mka", 0},
    {"libmp3lame", "-b:a 128k", "tone_mp3.mka", 0},
};

TEST_F(KorvexCodecs, AudioEncodersRoundTripWithToneLevelAndLength)
{
    int src_channels = 0;
    double src_freq, src_rms;
    const std::vector<double> src = wav_channel0(dir / "tone.wav", &src_channels);
    // The level to expect is measured on the source, so the test does not depend on the amplitude
    // the generator happens to use.
    tone_measure(src, 48000, &src_freq, &src_rms);
    std::string left_out;  // cases this build cannot run; the test then counts as skipped
    for (const AudioEncoderCase &c : audio_encoders) {
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            left_out += std::string(" ") + c.encoder;
            continue;
        }
        CommandResult r = run_korvex("-i " + p("tone.wav") + " -c:a " + c.encoder + " " + c.options + " " + p(c.file));
        ASSERT_EQ(r.status, 0) << c.encoder << ": " << r.all;
        r = run_korvex("-i " + p(c.file) + " -c:a pcm_s16le " + p("back.wav"));
        ASSERT_EQ(r.status, 0) << c.encoder << ": " << r.all;
        int channels = 0;
        std::vector<double> x = wav_channel0(dir / "back.wav", &channels);
        EXPECT_EQ(channels, 1) << c.encoder;
        // Together with the upper bound below, a max_extra of 0 demands exactly the source's
        // length.
        EXPECT_GE(x.size(), src.size()) << c.encoder;
        EXPECT_LE(x.size(), src.size() + (size_t)c.max_extra) << c.encoder;
        double freq, rms;
        tone_measure(x, 48000, &freq, &rms);
        EXPECT_NEAR(freq, 440, 5) << c.encoder;
        EXPECT_NEAR(rms, src_rms, 0.1 * src_rms) << c.encoder;  // within 1 dB
        fs::remove(dir / "back.wav");
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

// mkvmerge's view of one track: codec id and CodecPrivate as hexadecimal text.
struct OutsideTrack {
    std::string codec_id, codec_private;
};

// Lists the tracks in the order mkvmerge reports them. The Python part prints two words for each
// track, with "-" where there is no private data; without that placeholder the pairwise reading
// below would slip by one word and mix up the tracks.
std::vector<OutsideTrack> mkvmerge_tracks(const fs::path &file)
{
    CommandResult r = run_shell("mkvmerge -J '" + file.string() +
                                "' | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                                "[print(t[\"properties\"].get(\"codec_id\",\"\"), "
                                "t[\"properties\"].get(\"codec_private_data\",\"-\")) for t in d[\"tracks\"]]'");
    std::vector<OutsideTrack> tracks;
    std::istringstream in(r.all);
    for (OutsideTrack t; in >> t.codec_id >> t.codec_private;)
        tracks.push_back(t);
    return tracks;
}

// Checks what a foreign reader makes of the headers korvex writes. Each block depends only on its
// own encoders, so a missing one does not keep the others from being checked.
TEST_F(KorvexCodecs, OutsideReaderSeesCodecIdsAndPrivateData)
{
    if (!have_tool("mkvmerge") || !have_tool("python3"))
        GTEST_SKIP() << "mkvmerge or python3 missing";
    std::string left_out;  // encoders this build lacks; the test then counts as skipped
    for (const char *encoder : {"libx264", "libvpx-vp9", "libopus", "libaom-av1"})
        if (!tqcodec_find_encoder_by_name(encoder))
            left_out += std::string(" ") + encoder;
    if (tqcodec_find_encoder_by_name("libx264")) {
        CommandResult r = run_korvex("-i " + p("in.y4m") + " -c:v libx264 -crf 23 " + p("out.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
        // The private data is hexadecimal text, two digits to a byte, so substr(0, 2) below is the
        // first byte.
        std::vector<OutsideTrack> t = mkvmerge_tracks(dir / "out.mkv");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].codec_id, "V_MPEG4/ISO/AVC");
        // An avcC record: version 1, then the profile, compatibility and level of the SPS.
        EXPECT_EQ(t[0].codec_private.substr(0, 2), "01") << t[0].codec_private;
    }
    if (tqcodec_find_encoder_by_name("libvpx-vp9") && tqcodec_find_encoder_by_name("libopus")) {
        CommandResult r = run_korvex("-i " + p("in.y4m") + " -i " + p("tone.wav") +
                                     " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus " + p("out.webm"));
        ASSERT_EQ(r.status, 0) << r.all;
        std::vector<OutsideTrack> t = mkvmerge_tracks(dir / "out.webm");
        // The picture track is expected first and the tone second, in the order of the inputs.
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].codec_id, "V_VP9");
        EXPECT_EQ(t[1].codec_id, "A_OPUS");
        // Sixteen digits are eight bytes, the ASCII text OpusHead that opens the Opus header.
        EXPECT_EQ(t[1].codec_private.substr(0, 16), "4f70757348656164") << "OpusHead: " << t[1].codec_private;
    }
    if (tqcodec_find_encoder_by_name("libaom-av1")) {
        CommandResult r = run_korvex("-i " + p("in.y4m") + " -c:v libaom-av1 -cpu-used 10 -usage realtime " +
                                     p("av1.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
        std::vector<OutsideTrack> t = mkvmerge_tracks(dir / "av1.mkv");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].codec_id, "V_AV1");
        // av1C: marker and version, main profile, then 8-bit 4:2:0 and the sequence header OBU (type 1).
        EXPECT_EQ(t[0].codec_private.substr(0, 2), "81") << t[0].codec_private;
        // Third byte: 0x0c is binary 00001100. The two set bits say that chroma is halved across
        // and down; the clear bits above them say 8 bits and not monochrome.
        EXPECT_EQ(t[0].codec_private.substr(4, 2), "0c") << t[0].codec_private;
        // Fifth byte, right after the four fixed ones: 0x0a is OBU type 1 shifted left by three,
        // plus 2 for the flag that a size follows.
        EXPECT_EQ(t[0].codec_private.substr(8, 2), "0a") << t[0].codec_private;
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

// Encodes with korvex and decodes with GStreamer, which would expose files that only korvex's own
// decoders accept. The output is raw, so its size divided by the size of a unit gives the number
// of pictures or samples.
TEST_F(KorvexCodecs, OutsideDecodersAgreeOnFramesAndSamples)
{
    if (!have_tool("gst-launch-1.0") || !tqcodec_find_encoder_by_name("libvpx-vp9") ||
        !tqcodec_find_encoder_by_name("libopus") || !tqcodec_find_encoder_by_name("libvorbis"))
        GTEST_SKIP() << "GStreamer or the VP9/Opus encoders missing";
    struct Case {
        const char *korvex_args;
        const char *pipeline;  // after the demuxer; ends in raw data of known size per unit
        // Bytes of one picture (4608) or of one mono 16-bit sample (2). The tone's 96000 units are
        // two seconds at 48000 Hz.
        size_t unit;
        size_t expected_units;
        double max_extra;
    } cases[] = {
        {"-c:v libvpx-vp9 -deadline realtime -cpu-used 8", "vp9dec ! video/x-raw,format=I420", 64 * 48 * 3 / 2, 50, 0},
        {"-c:v libvpx -deadline realtime -cpu-used 8", "vp8dec ! video/x-raw,format=I420", 64 * 48 * 3 / 2, 50, 0},
        {"-c:a libopus", "opusdec ! audioconvert ! audio/x-raw,format=S16LE,channels=1,rate=48000", 2, 96000, 0},
        {"-c:a libvorbis", "vorbisdec ! audioconvert ! audio/x-raw,format=S16LE,channels=1,rate=48000", 2, 96000,
         2048},
    };
    std::string left_out;  // outside decoders this machine lacks; the test then counts as skipped
    for (const Case &c : cases) {
        // A unit of two bytes can only be a sample here, so it also selects the tone as the input.
        const bool audio = c.unit == 2;
        CommandResult r = run_korvex("-i " + p(audio ? "tone.wav" : "in.y4m") + " " + c.korvex_args + " " +
                                     p("check.webm"));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_shell("gst-launch-1.0 -q filesrc location=" + p("check.webm") + " ! matroskademux ! " + c.pipeline +
                      " ! filesink location=" + p("check.raw") + " 2>&1");
        // Only a missing GStreamer element excuses a failure; a pipeline that breaks for another
        // reason fails the assertion below.
        if (r.status != 0 && r.all.find("no element") != std::string::npos) {
            left_out += " " + r.all;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.all;
        const size_t size = fs::file_size(dir / "check.raw");
        // The outside Opus decoder drops the marked pre-skip and padding; the Vorbis one keeps
        // the padding of the last block, which Matroska has no Vorbis convention to mark.
        if (audio)
            EXPECT_NEAR((double)(size / c.unit), (double)c.expected_units, c.max_extra) << c.pipeline;
        else
            EXPECT_EQ(size / c.unit, c.expected_units) << c.pipeline;
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

// Packet lines of the framecrc muxer without the dts: pts, duration, size and checksum.
std::vector<std::string> packet_lines(const CommandResult &r)
{
    std::vector<std::string> out;
    std::istringstream in(r.all);
    for (std::string line; std::getline(in, line);) {
        // Packet lines open with their stream number, so this keeps stream 0 and drops the '#'
        // header lines and other text in the output.
        if (line.empty() || line[0] != '0')
            continue;
        // Cuts at the second comma, after stream and dts. The comma itself stays in front, so "0,
        // 24, 25, 1, 9216" becomes ", 25, 1, 9216" and a reader of the pts has to step over one
        // character.
        size_t first = line.find(','), second = line.find(',', first + 1);
        out.push_back(line.substr(second));
    }
    return out;
}

// Encodes with B-frames, copies the stream into a second file and compares the packet lists of
// both, so a lost, swapped or retimed packet shows up as a difference.
TEST_F(KorvexCodecs, StreamCopyOfReorderedVideoKeepsEveryFrameInOrder)
{
    struct Case {
        const char *encoder;
        const char *options;
        bool decode;  // also compare the decoded pictures
    } cases[] = {
        {"libx264", "-bf 3 -crf 23", true},
        {"libx265", "-bf 4 -crf 24 -preset ultrafast", true},
    };
    std::string left_out;  // cases this build cannot run; the test then counts as skipped
    for (const Case &c : cases) {
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            left_out += std::string(" ") + c.encoder;
            continue;
        }
        CommandResult r = run_korvex("-i " + p("in.y4m") + " -c:v " + c.encoder + " " + c.options + " " + p("b.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-i " + p("b.mkv") + " -c copy " + p("copy.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
        // A copy can finish with status 0 and still have complained about its timestamps, so the
        // log is searched too.
        EXPECT_EQ(r.all.find("Invalid DTS"), std::string::npos) << c.encoder << ": " << r.all;

        // With -c copy the listing describes the packets as stored, in file order, without
        // decoding them.
        CommandResult a = run_korvex("-i " + p("b.mkv") + " -c copy -f framecrc -");
        CommandResult b = run_korvex("-i " + p("copy.mkv") + " -c copy -f framecrc -");
        std::vector<std::string> src = packet_lines(a), copy = packet_lines(b);
        // Also keeps two empty listings from passing as equal, since the exit statuses of these
        // two runs are not checked.
        ASSERT_EQ(src.size(), 50u) << a.all;
        EXPECT_EQ(copy, src) << c.encoder;
        // The source really is reordered: some packet shows before the one stored ahead of it.
        bool reordered = false;
        // A stored order of pts 0, 4, 2, 1, 3 is found at the step from 4 to 2. Without such a
        // step the encoder made no reordered frames and the comparison above would prove little.
        for (size_t i = 1; i < src.size(); i++)
            reordered |= std::stoll(src[i].substr(1)) < std::stoll(src[i - 1].substr(1));
        EXPECT_TRUE(reordered) << c.encoder;

        if (!c.decode)
            continue;
        // Without -c copy the pictures are decoded and hashed. The lines have the same leading
        // fields as framecrc, so packet_lines serves for both.
        CommandResult da = run_korvex("-i " + p("b.mkv") + " -f framemd5 -");
        CommandResult db = run_korvex("-i " + p("copy.mkv") + " -f framemd5 -");
        ASSERT_EQ(da.status, 0) << da.all;
        EXPECT_EQ(packet_lines(db), packet_lines(da)) << c.encoder;
        EXPECT_EQ(packet_lines(da).size(), 50u) << c.encoder;
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

} // namespace
