// PCM stream copy cut with -ss, -t and -to on the input or the output keeps exactly the
// samples asked for, into WAV and Matroska. The source counts its samples on one channel,
// so the kept stretch is compared with the source sample by sample, as the suite's
// demuxer, sox (WAV) and mkvextract (Matroska) read it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;
constexpr int kFrameBytes = 4;  // 16-bit stereo

std::string file_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CutCase {
    const char *input_args;   // before -i
    const char *output_args;  // after -i
    int first;                // first source sample kept
    int count;                // samples kept
};

// A Matroska source stamps its blocks in milliseconds (4096 samples are 85.333 ms): the
// cuts that follow the blocks from the start still fall on the exact sample.
const CutCase rounded_source_cases[] = {
    {"", "-t 1", 0, kRate},
    {"", "-ss 0.3 -to 0.7", kRate * 3 / 10, kRate * 4 / 10},
    {"-to 1.3", "", 0, kRate * 13 / 10},
};

const CutCase cut_cases[] = {
    {"", "-t 1", 0, kRate},
    {"", "-ss 0.5 -t 1", kRate / 2, kRate},
    {"", "-to 1.3", 0, kRate * 13 / 10},
    {"", "-ss 0.3", kRate * 3 / 10, 2 * kRate - kRate * 3 / 10},
    {"", "-ss 0.3 -to 0.7", kRate * 3 / 10, kRate * 4 / 10},
    {"-t 1", "", 0, kRate},
    {"-ss 0.25 -t 0.5", "", kRate / 4, kRate / 2},
    {"-to 1.3", "", 0, kRate * 13 / 10},
    {"-ss 0.3", "", kRate * 3 / 10, 2 * kRate - kRate * 3 / 10},
    {"-ss 0.5", "-t 0.75", kRate / 2, kRate * 3 / 4},
};

// The PCM payload of a written file as an outside reader gets it, with the sample count
// sox's soxi reports for a WAV file (-1 for Matroska), or a text of what failed.
struct OutsideRead {
    std::string pcm;
    long long soxi_samples = -1;
};

OutsideRead outside_pcm(const fs::path &out, const fs::path &dir)
{
    OutsideRead r;
    fs::path raw = dir / "outside.raw";
    fs::remove(raw);
    if (out.extension() == ".wav") {
        CommandResult n = run_shell("soxi -s '" + out.string() + "' 2>&1");
        r.soxi_samples = n.status == 0 ? std::atoll(n.all.c_str()) : -2;
        if (run_shell("sox '" + out.string() + "' -t raw '" + raw.string() + "' 2>&1").status == 0)
            r.pcm = file_bytes(raw);
        return r;
    }
    if (run_shell("mkvextract '" + out.string() + "' tracks 0:'" + raw.string() + "' 2>&1").status == 0) {
        std::string f = file_bytes(raw);
        r.pcm = f.compare(0, 4, "RIFF") == 0 ? wav_data(raw) : f;
    }
    return r;
}

void check_cuts(const fs::path &dir, const fs::path &source_file, const std::string &source, const CutCase *cases,
                size_t n)
{
    for (const char *ext : {".wav", ".mkv"}) {
        for (const CutCase &c : std::span(cases, n)) {
            SCOPED_TRACE(source_file.filename().string() + " to " + ext + ", input [" + c.input_args +
                         "] output [" + c.output_args + "]");
            fs::path out = dir / (std::string("cut") + ext);
            CommandResult r = run_korvex(std::string(c.input_args) + " -i '" + source_file.string() + "' " +
                                         c.output_args + " -c copy '" + out.string() + "'");
            ASSERT_EQ(r.status, 0) << r.all;
            const std::string expect = source.substr((size_t)c.first * kFrameBytes, (size_t)c.count * kFrameBytes);
            FileReadBack back = read_back(out);
            ASSERT_EQ(back.status, 0);
            ASSERT_EQ(back.tracks.size(), 1u);
            EXPECT_EQ(back.tracks[0].payload.size() / kFrameBytes, (size_t)c.count);
            EXPECT_TRUE(back.tracks[0].payload == expect) << "kept samples differ from the source's";
            OutsideRead outside = outside_pcm(out, dir);
            if (ext == std::string(".wav")) {
                EXPECT_EQ(outside.soxi_samples, c.count);
            }
            EXPECT_EQ(outside.pcm.size() / kFrameBytes, (size_t)c.count);
            EXPECT_TRUE(outside.pcm == expect) << "an outside reader gets other samples";
        }
    }
}

} // namespace

TEST(PcmCopyCut, KeepsExactlyTheSamplesOfTheWindow)
{
    if (!have_tool("sox") || !have_tool("soxi") || !have_tool("mkvextract"))
        GTEST_SKIP() << "sox, soxi and mkvextract read the cut files back";
    fs::path dir = make_test_dir("kx_pcm_cut_");
    const std::string source = tone_samples(kRate, 2 * kRate);
    write_wav(dir / "tone.wav", kRate, source);
    check_cuts(dir, dir / "tone.wav", source, cut_cases, std::size(cut_cases));

    CommandResult r =
        run_korvex("-i '" + (dir / "tone.wav").string() + "' -c copy '" + (dir / "tone.mkv").string() + "'");
    ASSERT_EQ(r.status, 0) << r.all;
    check_cuts(dir, dir / "tone.mkv", source, rounded_source_cases, std::size(rounded_source_cases));
    fs::remove_all(dir);
}
