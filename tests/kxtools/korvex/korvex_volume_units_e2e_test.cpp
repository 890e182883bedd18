// The volume filter's gain in decibels and plain ratios, read back from the written WAV
// both by this test and, when installed, by sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAmplitude = 16384;  // half of full scale, so +6 dB still fits

// One second of a 1 kHz sine at half scale on both channels.
std::string half_scale_sine(int rate)
{
    std::string data;
    for (int i = 0; i < rate; i++) {
        auto v = (uint16_t)(int16_t)std::lround(kAmplitude * std::sin(i * 2 * M_PI * 1000 / rate));
        put_le(data, v, 2);
        put_le(data, v, 2);
    }
    return data;
}

int peak_of(const std::string &pcm)
{
    int peak = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        int v = (int16_t)((uint8_t)pcm[i] | (uint8_t)pcm[i + 1] << 8);
        peak = std::max(peak, std::abs(v));
    }
    return peak;
}

// sox's "Maximum amplitude" (full scale is 1), or -1 when it cannot be read.
double sox_peak(const fs::path &path)
{
    CommandResult r = run_shell("sox '" + path.string() + "' -n stat 2>&1");
    size_t at = r.all.find("Maximum amplitude:");
    return r.status == 0 && at != std::string::npos ? std::atof(r.all.c_str() + at + 18) : -1;
}

} // namespace

TEST(VolumeUnits, DecibelsAndRatiosScaleTheSamples)
{
    fs::path dir = make_test_dir("kx_volume_units_");
    write_wav(dir / "tone.wav", 48000, half_scale_sine(48000));
    struct GainCase {
        const char *volume;
        double gain;
    };
    const GainCase cases[] = {
        {"-6dB", 0.50118723362727224},
        {"0dB", 1},
        {"6dB", 1.9952623149688795},
        {"-20dB", 0.1},
        {"0.5", 0.5},
        {"'2*-6dB'", 1.0023744672545445},
    };
    bool sox = have_tool("sox");
    for (const GainCase &c : cases) {
        SCOPED_TRACE(c.volume);
        fs::path out = dir / "out.wav";
        CommandResult r = run_korvex("-i '" + (dir / "tone.wav").string() + "' -af volume=" + c.volume + " '" +
                                     out.string() + "'");
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_NEAR(peak_of(wav_data(out)), kAmplitude * c.gain, 2.0);
        if (sox) {
            EXPECT_NEAR(sox_peak(out), kAmplitude * c.gain / 32768, 1e-4);
        }
    }
    fs::remove_all(dir);
    if (!sox)
        GTEST_SKIP() << "sox is not installed: the levels were not read back outside the suite";
}

// A suffix that is no unit of a gain (bytes) stops the run with the option named, instead
// of scaling by eight.
TEST(VolumeUnits, SuffixesThatAreNoGainAreRefused)
{
    fs::path dir = make_test_dir("kx_volume_units_");
    write_wav(dir / "tone.wav", 48000, half_scale_sine(48000));
    for (const char *volume : {"2B", "1KiB", "-6dBB"}) {
        SCOPED_TRACE(volume);
        fs::path out = dir / "out.wav";
        CommandResult r = run_korvex("-i '" + (dir / "tone.wav").string() + "' -af volume=" + volume + " '" +
                                     out.string() + "'");
        EXPECT_NE(r.status, 0) << r.all;
        EXPECT_NE(r.all.find("volume expression '" + std::string(volume) + "'"), std::string::npos) << r.all;
    }
    fs::remove_all(dir);
}
