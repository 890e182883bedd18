// Mixing a short and a long generated tone: the mix must be the same bytes on every run,
// end where the duration rule says and, without a volume ramp, carry the long tone alone
// and unchanged right after the short one ended. Read back by this test and, when
// installed, by sox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100, kShort = kRate, kLong = 2 * kRate;  // one and two seconds, mono
const std::string kShortTone = "-f ltqfi -i sine=frequency=440:duration=1";
const std::string kLongTone = "-f ltqfi -i sine=frequency=660:duration=2";

// sox's sample count of a file, or -1.
long sox_samples(const fs::path &path)
{
    CommandResult r = run_shell("soxi -s '" + path.string() + "' 2>&1");
    return r.status == 0 ? std::atol(r.all.c_str()) : -1;
}

// sox's RMS amplitude of the samples from `from` on, or -1.
double sox_rms_from(const fs::path &path, int from)
{
    CommandResult r = run_shell("sox '" + path.string() + "' -n trim " + std::to_string(from) + "s stat 2>&1");
    size_t at = r.all.find("RMS     amplitude:");
    return r.status == 0 && at != std::string::npos ? std::atof(r.all.c_str() + at + 18) : -1;
}

} // namespace

TEST(AmixEndToEnd, ShortAndLongInputsMixTheSameOnEveryRun)
{
    fs::path dir = make_test_dir("kx_amix_");
    fs::path lone = dir / "long.wav";
    CommandResult r = run_korvex(kLongTone + " '" + lone.string() + "'");
    ASSERT_EQ(r.status, 0) << r.all;
    const std::string long_pcm = wav_data(lone);
    ASSERT_EQ(long_pcm.size(), (size_t)kLong * 2);
    struct Case {
        const char *graph;
        int frames;
        bool tail_is_long_tone;  // the samples after the short tone ended equal the long tone's
    } cases[] = {
        {"amix=inputs=2:dropout_transition=0", kLong, true},
        {"amix=inputs=2:normalize=0", kLong, true},
        {"amix=inputs=2", kLong, false},  // ramps up over two seconds
        {"amix=inputs=2:duration=shortest", kShort, false},
        {"amix=inputs=2:duration=first", kShort, false},
    };
    bool sox = have_tool("sox");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.graph);
        std::string first;
        fs::path out = dir / "mix.wav";
        for (int run = 0; run < 6; run++) {
            r = run_korvex(kShortTone + " " + kLongTone + " -filter_complex " + c.graph + " '" + out.string() + "'");
            ASSERT_EQ(r.status, 0) << r.all;
            std::string pcm = wav_data(out);
            if (run == 0)
                first = pcm;
            else
                EXPECT_TRUE(pcm == first) << "run " << run << " differs from the first";
        }
        ASSERT_EQ(first.size(), (size_t)c.frames * 2);
        if (c.tail_is_long_tone) {
            EXPECT_TRUE(first.compare(kShort * 2, std::string::npos, long_pcm, kShort * 2, std::string::npos) == 0);
        }
        if (sox) {
            EXPECT_EQ(sox_samples(out), c.frames);
            if (c.tail_is_long_tone) {
                EXPECT_NEAR(sox_rms_from(out, kShort), sox_rms_from(lone, kShort), 1e-4);
            }
        }
    }
    fs::remove_all(dir);
    if (!sox)
        GTEST_SKIP() << "sox is not installed: the mix was not read back outside the suite";
}
