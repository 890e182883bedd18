// Unit suffixes on whole runs: a byte suffix on a frequency or a sample rate stops the run
// with the option named (it used to make 1kB a tone of 8000 Hz); prefixes keep working, and
// so do bytes on a bit rate. The written files are read back with sox and exiftool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

// A field of a tool's output after `label`, as a number; -1 when it cannot be read.
double tool_number(const std::string &cmd, const std::string &label)
{
    CommandResult r = run_shell(cmd + " 2>&1");
    size_t at = r.all.find(label);
    return r.status == 0 && at != std::string::npos ? std::atof(r.all.c_str() + at + label.size()) : -1;
}

} // namespace

TEST(NumberUnitsE2e, BytesOnAFrequencyOrARateStopTheRunNamingTheOption)
{
    fs::path dir = make_test_dir("kx_number_units_");
    struct RefusedCase {
        const char *args;
        const char *message;
    };
    const RefusedCase cases[] = {
        {"-f ltqfi -i sine=frequency=1kB:duration=1", "Option 'frequency' takes no value in bytes: \"1kB\""},
        {"-f ltqfi -i sine=frequency=1k:sample_rate=8KiB:duration=1",
         "Option 'sample_rate' takes no value in bytes: \"8KiB\""},
        {"-f ltqfi -i sine=duration=1 -ar 8kB", "Option 'ar' takes no value in bytes: \"8kB\""},
        {"-f ltqfi -i sine=duration=1 -af aresample=8kB", "Option 'sample_rate' takes no value in bytes: \"8kB\""},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.args);
        fs::path out = dir / "out.wav";
        fs::remove(out);
        CommandResult r = run_korvex(std::string(c.args) + " '" + out.string() + "'");
        EXPECT_NE(r.status, 0) << r.all;
        EXPECT_NE(r.all.find(c.message), std::string::npos) << r.all;
        EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 44) << "audio was written";
    }
    fs::remove_all(dir);
}

TEST(NumberUnitsE2e, PrefixesScaleFrequenciesAndRatesAndBytesStillCountOnBitRates)
{
    if (!have_tool("sox") || !have_tool("soxi") || !have_tool("exiftool"))
        GTEST_SKIP() << "sox, soxi and exiftool read the written files back";
    fs::path dir = make_test_dir("kx_number_units_");
    fs::path tone = dir / "tone.wav";
    CommandResult r = run_korvex("-f ltqfi -i sine=frequency=1k:duration=1 '" + tone.string() + "'");
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_NEAR(tool_number("sox '" + tone.string() + "' -n stat", "Rough   frequency:"), 1000, 20);

    fs::path low = dir / "low.wav";
    r = run_korvex("-i '" + tone.string() + "' -ar 8k '" + low.string() + "'");
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(tool_number("soxi -r '" + low.string() + "'", ""), 8000);

    // 16 kB/s is 128 000 bit/s: the frame headers carry the rate.
    fs::path mp3 = dir / "o.mp3";
    r = run_korvex("-i '" + tone.string() + "' -c:a libmp3lame -b:a 16kB '" + mp3.string() + "'");
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(tool_number("exiftool -s3 -AudioBitrate '" + mp3.string() + "'", ""), 128);
    fs::remove_all(dir);
}
