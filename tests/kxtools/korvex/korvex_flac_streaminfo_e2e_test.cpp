// FLAC written by the suite: the STREAMINFO of every container that carries one (native
// FLAC, Ogg, Matroska CodecPrivate, MP4 dfLa) ends with the MD5 of the samples and their
// count, so that `flac -t` checks the audio; the source's depth is kept; a copy that is cut
// does not keep an MD5 of samples it no longer holds; a file cut inside its PADDING opens.
// STREAMINFO is found here from the containers' public layouts; the MD5 is computed here
// from the source samples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"
#include "tqutil/hash.h"

namespace fs = std::filesystem;

namespace {

// Stereo PCM of `bits` per sample (8 unsigned, otherwise signed little-endian) whose every
// bit varies, so that any lost low bit shows.
std::string pcm_samples(int bits, int frames)
{
    std::string out;
    uint32_t x = 0x1234567u;
    for (int i = 0; i < frames * 2; i++) {
        x = x * 1664525u + 1013904223u;
        for (int b = 0; b < bits / 8; b++)
            out.push_back((char)(x >> (8 * b + (32 - bits))));
    }
    return out;
}

void write_pcm_wav(const fs::path &path, int rate, int bits, const std::string &data)
{
    std::string w = "RIFF";
    put_le(w, (uint32_t)(36 + data.size()), 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2);
    put_le(w, 2, 2);
    put_le(w, (uint32_t)rate, 4);
    put_le(w, (uint32_t)(rate * 2 * bits / 8), 4);
    put_le(w, (uint32_t)(2 * bits / 8), 2);
    put_le(w, (uint32_t)bits, 2);
    w += "data";
    put_le(w, (uint32_t)data.size(), 4);
    write_file(path, w + data);
}

// MD5 of the samples as STREAMINFO defines it: interleaved, signed, little-endian, in
// whole bytes of the stream's depth.
std::string samples_md5(const std::string &pcm, int bits)
{
    std::string s = pcm;
    if (bits == 8)  // WAV keeps 8-bit samples unsigned
        for (char &c : s)
            c = (char)((uint8_t)c ^ 0x80);
    TQHashContext *h = nullptr;
    EXPECT_GE(tq_hash_alloc(&h, "md5"), 0);
    tq_hash_init(h);
    tq_hash_update(h, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    uint8_t d[16];
    tq_hash_final(h, d);
    tq_hash_freep(&h);
    return std::string(reinterpret_cast<char *>(d), 16);
}

// The 34 STREAMINFO bytes behind the marker each container puts before them.
std::string find_streaminfo(const std::string &file, const std::string &ext)
{
    std::string marker;
    if (ext == "flac")
        marker = std::string("fLaC\x00\x00\x00\x22", 8);
    else if (ext == "oga")
        marker = std::string("\x7f" "FLAC\x01\x00\x00\x01" "fLaC\x00\x00\x00\x22", 17);
    else if (ext == "mka")
        marker = std::string("fLaC\x80\x00\x00\x22", 8);
    else
        marker = std::string("dfLa\x00\x00\x00\x00\x80\x00\x00\x22", 12);
    size_t at = file.find(marker);
    if (at == std::string::npos || at + marker.size() + 34 > file.size())
        return {};
    return file.substr(at + marker.size(), 34);
}

int64_t total_samples(const std::string &info)
{
    int64_t n = (uint8_t)info[13] & 0x0F;
    for (int i = 14; i < 18; i++)
        n = n << 8 | (uint8_t)info[(size_t)i];
    return n;
}

constexpr int kRate = 48000;
constexpr int kFrames = 30011;  // not a whole number of FLAC blocks

TEST(FlacStreamInfo, EveryContainerEndsWithTheMd5AndCountOfTheSamples)
{
    if (!have_tool("flac"))
        GTEST_SKIP() << "flac is not installed";
    const fs::path dir = make_test_dir("flac_md5");
    const std::string pcm = pcm_samples(16, kFrames);
    write_pcm_wav(dir / "in.wav", kRate, 16, pcm);
    const std::string want = samples_md5(pcm, 16);
    struct Case {
        const char *name, *ext, *args;
    };
    const Case cases[] = {
        {"flac", "flac", ""},
        {"ogg", "oga", ""},
        {"matroska", "mka", ""},
        {"mp4", "mp4", ""},
        {"fragmented mp4", "mp4", "-movflags frag_keyframe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / (std::string("out_") + std::to_string(&c - cases) + "." + c.ext);
        CommandResult r = run_korvex("-i " + (dir / "in.wav").string() + " -c:a flac " + c.args + " " + out.string());
        ASSERT_EQ(r.status, 0) << r.all;
        const std::string info = find_streaminfo(read_file(out), c.ext);
        ASSERT_EQ(info.size(), 34u);
        EXPECT_EQ(info.substr(18), want);
        EXPECT_EQ(total_samples(info), kFrames);
        // Back to native FLAC from the container's own STREAMINFO, then checked outside.
        const fs::path back = dir / (std::string("back_") + std::to_string(&c - cases) + ".flac");
        r = run_korvex("-i " + out.string() + " -c:a copy " + back.string());
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_shell("flac -t -s " + back.string());
        EXPECT_EQ(r.status, 0) << r.all;
        EXPECT_EQ(r.all.find("MD5"), std::string::npos) << r.all;
    }
    CommandResult md5 = run_shell("metaflac --show-md5sum " + (dir / "out_0.flac").string());
    EXPECT_EQ(md5.status, 0);
    EXPECT_EQ(md5.all.find("00000000000000000000000000000000"), std::string::npos) << md5.all;
}

// 24 and 32 bits stay as they are; 8-bit samples reach the encoder converted to 16 bits,
// which they fill losslessly, unless the depth is given.
TEST(FlacStreamInfo, TheSourceDepthIsKept)
{
    if (!have_tool("flac") || !have_tool("metaflac"))
        GTEST_SKIP() << "flac and metaflac are not installed";
    const fs::path dir = make_test_dir("flac_depth");
    struct Case {
        int bits, flac_bits;
        const char *pcm_codec, *args;
    };
    const Case cases[] = {
        {8, 16, "pcm_u8", ""},          {8, 8, "pcm_u8", "-bits_per_raw_sample 8"}, {16, 16, "pcm_s16le", ""},
        {24, 24, "pcm_s24le", ""},      {32, 32, "pcm_s32le", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flac_bits);
        const std::string pcm = pcm_samples(c.bits, kFrames);
        const std::string tag = std::to_string(c.bits) + "_" + std::to_string(c.flac_bits);
        const fs::path in = dir / ("in" + tag + ".wav"), flac = dir / ("d" + tag + ".flac");
        write_pcm_wav(in, kRate, c.bits, pcm);
        CommandResult r = run_korvex("-i " + in.string() + " -c:a flac " + c.args + " " + flac.string());
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_shell("metaflac --show-bps " + flac.string());
        EXPECT_EQ(r.all, std::to_string(c.flac_bits) + "\n");
        r = run_shell("flac -t -s " + flac.string());
        EXPECT_EQ(r.status, 0) << r.all;
        const std::string info = find_streaminfo(read_file(flac), "flac");
        ASSERT_EQ(info.size(), 34u);
        if (c.flac_bits == c.bits) {
            EXPECT_EQ(info.substr(18), samples_md5(pcm, c.bits));
        }
        // The suite's own decoder gives back every bit.
        const fs::path back = dir / ("back" + tag + ".wav");
        r = run_korvex("-i " + flac.string() + " -c:a " + c.pcm_codec + " " + back.string());
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_TRUE(wav_data(back) == pcm);
    }
}

TEST(FlacStreamInfo, ACutCopyKeepsNoMd5OfSamplesItLacks)
{
    if (!have_tool("flac"))
        GTEST_SKIP() << "flac is not installed";
    const fs::path dir = make_test_dir("flac_cut_copy");
    write_pcm_wav(dir / "in.wav", kRate, 16, pcm_samples(16, kFrames));
    ASSERT_EQ(run_korvex("-i " + (dir / "in.wav").string() + " -c:a flac " + (dir / "full.flac").string()).status, 0);
    for (const char *ext : {"flac", "mka", "oga"}) {
        SCOPED_TRACE(ext);
        const fs::path cut = dir / (std::string("cut.") + ext), back = dir / (std::string("cut_") + ext + ".flac");
        CommandResult r = run_korvex("-i " + (dir / "full.flac").string() + " -t 0.3 -c copy " + cut.string());
        ASSERT_EQ(r.status, 0) << r.all;
        const std::string info = find_streaminfo(read_file(cut), ext);
        ASSERT_EQ(info.size(), 34u);
        EXPECT_LT(total_samples(info), kFrames);
        EXPECT_EQ(info.substr(18), std::string(16, '\0'));
        ASSERT_EQ(run_korvex("-i " + cut.string() + " -c copy " + back.string()).status, 0);
        r = run_shell("flac -t -s " + back.string());
        EXPECT_EQ(r.status, 0) << r.all;
    }
}

// A native FLAC file with a PADDING block between its metadata and its frames.
std::string with_padding(const std::string &flac, size_t padding)
{
    // fLaC, STREAMINFO (4 + 34), then the muxer's last block, VORBIS_COMMENT.
    size_t at = 4 + 4 + 34;
    if (flac.size() < at + 4 || ((uint8_t)flac[at] & 0x7F) != 4)
        return {};
    size_t len = (size_t)(uint8_t)flac[at + 1] << 16 | (size_t)(uint8_t)flac[at + 2] << 8 | (uint8_t)flac[at + 3];
    std::string out = flac.substr(0, at + 4 + len);
    out[at] = 4;  // no longer the last block
    out += std::string{(char)0x81, (char)(padding >> 16), (char)(padding >> 8), (char)padding};
    out += std::string(padding, '\0');
    return out + flac.substr(at + 4 + len);
}

TEST(FlacTruncated, AFileCutInsideItsPaddingOpens)
{
    const fs::path dir = make_test_dir("flac_padding_cut");
    write_pcm_wav(dir / "in.wav", kRate, 16, pcm_samples(16, 4800));
    ASSERT_EQ(run_korvex("-i " + (dir / "in.wav").string() + " -c:a flac " + (dir / "full.flac").string()).status, 0);
    const std::string padded = with_padding(read_file(dir / "full.flac"), 8192);
    ASSERT_FALSE(padded.empty());
    const size_t padding_start = padded.find(std::string{(char)0x81, 0, 0x20, 0}) + 4;
    for (size_t into : {(size_t)0, (size_t)1, (size_t)4000, (size_t)8191}) {
        SCOPED_TRACE(into);
        const fs::path cut = dir / ("cut" + std::to_string(into) + ".flac");
        write_file(cut, padded.substr(0, padding_start + into));
        CommandResult r = run_korvex("-i " + cut.string() + " -f wav " + (dir / "out.wav").string());
        EXPECT_EQ(r.status, 0) << r.all;
        EXPECT_NE(r.all.find("ends inside"), std::string::npos) << r.all;
        EXPECT_TRUE(wav_data(dir / "out.wav").empty());
        r = run_shell(std::string(KX_BINARY_DIR) + "/bin/sondrix -v error -show_streams " + cut.string());
        EXPECT_EQ(r.status, 0) << r.all;
        EXPECT_NE(r.all.find("codec_name=flac"), std::string::npos) << r.all;
    }
    // Cut after the padding, the frames before the cut are read.
    const fs::path cut = dir / "cut_frames.flac";
    write_file(cut, padded.substr(0, padded.size() - 100));
    CommandResult r = run_korvex("-i " + cut.string() + " -f wav " + (dir / "out.wav").string());
    EXPECT_EQ(r.status, 0) << r.all;
    EXPECT_GE(wav_data(dir / "out.wav").size(), 4 * 4096u);
}

// The blocks are as long as the level makes them, whatever size of frames the filters
// hand over: frames from a resampler are larger than a streamable block may be at this
// rate, and would once have become the block size (and been refused).
TEST(FlacBlockSize, TheLevelSetsItWhateverTheFramesAre)
{
    if (!have_tool("flac") || !have_tool("metaflac"))
        GTEST_SKIP() << "flac and metaflac are not installed";
    const fs::path dir = make_test_dir("flac_blocks");
    write_pcm_wav(dir / "in.wav", 22050, 16, pcm_samples(16, kFrames));
    struct Case {
        const char *args;
        const char *blocksize;
    };
    const Case cases[] = {
        {"-ar 48000", "4096"},
        {"-ar 48000 -compression_level 1", "1152"},
        {"-ar 44100 -frame_size 2048", "2048"},
        {"", "4096"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const fs::path out = dir / "out.flac";
        CommandResult r = run_korvex("-i " + (dir / "in.wav").string() + " " + c.args + " -c:a flac " + out.string());
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_shell("flac -t -s " + out.string());
        EXPECT_EQ(r.status, 0) << r.all;
        r = run_shell("metaflac --show-max-blocksize " + out.string());
        EXPECT_EQ(r.status, 0) << r.all;
        EXPECT_EQ(r.all, std::string(c.blocksize) + "\n");
    }
}

} // namespace
