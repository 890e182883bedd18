// Every writer and the live console output, byte for byte, through the real program on a
// tone fixture whose tokens hold quotes, "$", backticks, backslashes, a tab, a character
// split over two tokens, special and non-speech tokens, and a speaker turn.
//
// The expected files live in tests/fixtures/speech/golden/<run>/. After a deliberate
// change of an output format, run the test once with KX_UPDATE_GOLDEN=1 to rewrite them,
// and review the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "speech_support.h"

namespace {

struct GoldenRun {
    const char *name;
    bool stereo;
    const char *input;
    std::vector<std::string> args;
    std::vector<std::string> files; // outputs compared besides standard output
};

const GoldenRun k_runs[] = {
    {"diarized", true, "it's $x.wav",
     {"-m", "tones.model", "-di", "-otxt", "-ovtt", "-osrt", "-owts", "-ocsv", "-ojf", "-olrc", "-ls", "-on", "10",
      "-fp", "font's $f.ttf", "-of", "out", "it's $x.wav"},
     {"out.txt", "out.vtt", "out.srt", "out.wts", "out.csv", "out.json", "out.lrc", "out.score.txt"}},
    {"turns", false, "plain.wav",
     {"-m", "tones.model", "-tdrz", "-otxt", "-oj", "-owts", "-ocsv", "-osrt", "-fp", "font.ttf", "plain.wav"},
     {"plain.wav.txt", "plain.wav.json", "plain.wav.wts", "plain.wav.csv", "plain.wav.srt"}},
    {"colors", false, "plain.wav", {"-m", "tones.model", "-pc", "plain.wav"}, {}},
    {"confidence", false, "plain.wav", {"-m", "tones.model", "--print-confidence", "-ps", "plain.wav"}, {}},
    {"no_timestamps", false, "plain.wav", {"-m", "tones.model", "-nt", "-np", "plain.wav"}, {}},
};

void compare_or_update(const std::string &golden, const std::string &actual, const std::string &what)
{
    if (getenv("KX_UPDATE_GOLDEN")) {
        std::string dir = golden.substr(0, golden.rfind('/'));
        std::string cmd = "mkdir -p '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        write_file(golden, actual);
        return;
    }
    ASSERT_TRUE(file_exists(golden)) << golden;
    EXPECT_EQ(read_file(golden), actual) << what;
}

} // namespace

TEST(SpeechGolden, EveryWriterAndTheConsoleMatch)
{
    for (const GoldenRun &run : k_runs) {
        SCOPED_TRACE(run.name);
        TempDir dir;
        write_file(dir / "tones.model", tones_model_text());
        write_file(dir / "font.ttf", "not really a font");
        write_file(dir / "font's $f.ttf", "not really a font");
        write_tones(dir / run.input, golden_spans(run.stereo), 16000, run.stereo ? 2 : 1);
        RunResult r = run_cli(dir.path, run.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string golden = fixture_path(std::string("golden/") + run.name + "/");
        compare_or_update(golden + "stdout.txt", r.out, "standard output");
        for (const std::string &f : run.files)
            compare_or_update(golden + f, read_file(dir / f), f);
    }
}
