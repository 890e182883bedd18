// Real speech through the default model: flite speaks two phrases, sox puts them on the
// two channels of a 44.1 kHz FLAC, and the recogniser must find most of the words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "speech_support.h"

namespace {

bool run_shell(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        if (w[0] != '(' && w[0] != '[' && w.back() != ')')
            words.push_back(w);
    return words;
}

int64_t srt_millis(const std::string &stamp)
{
    int h, m, s, ms;
    sscanf(stamp.c_str(), "%d:%d:%d,%d", &h, &m, &s, &ms);
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

} // namespace

TEST(SpeechRealSpeech, FliteSentencesAreRecognised)
{
    if (!run_shell("command -v flite >/dev/null 2>&1 && command -v sox >/dev/null 2>&1"))
        GTEST_SKIP() << "flite or sox is not installed (scripts/install-deps.sh installs them)";
    TempDir dir;
    std::string d = shell_quote(dir.path);
    ASSERT_TRUE(run_shell("cd " + d + " && flite -voice rms -t 'hello world' -o a.wav && "
                          "flite -voice rms -t 'good morning' -o b.wav && "
                          "sox a.wav left.wav pad 0.3 3.0 && sox b.wav right.wav pad 2.6 0.4 && "
                          "sox -M left.wav right.wav -r 44100 \"it's \\$x.flac\""));
    write_file(dir / "font.ttf", "x");
    RunResult r = run_cli(dir.path, {"-m", KX_SOURCE_DIR "/models/tensa-base.en.bin", "-di", "-otxt", "-osrt",
                                     "-ojf", "-owts", "-fp", "font.ttf", "-of", "out", "it's $x.flac"});
    ASSERT_EQ(r.status, 0) << r.err;

    // Word error bound: at least three of the four words, in order of the phrases.
    std::vector<std::string> heard = words_of(read_file(dir / "out.txt"));
    const std::vector<std::string> said = {"hello", "world", "good", "morning"};
    size_t k = 0, found = 0;
    for (const std::string &w : heard)
        for (size_t j = k; j < said.size(); j++)
            if (w == said[j]) {
                found++;
                k = j + 1;
                break;
            }
    EXPECT_GE(found, 3u) << read_file(dir / "out.txt");

    // Each phrase is on its own channel, so the speaker labels follow them.
    std::string txt = read_file(dir / "out.txt");
    std::istringstream lines(txt);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.substr(0, 12), "(speaker 0) ") << txt;
    EXPECT_EQ(second.substr(0, 12), "(speaker 1) ") << txt;

    // Cue times are ordered and fall inside the 4.46 s file.
    std::string srt = read_file(dir / "out.srt");
    std::regex cue("(\\d\\d:\\d\\d:\\d\\d,\\d\\d\\d) --> (\\d\\d:\\d\\d:\\d\\d,\\d\\d\\d)");
    int64_t last = 0;
    int cues = 0;
    for (auto it = std::sregex_iterator(srt.begin(), srt.end(), cue); it != std::sregex_iterator(); ++it, ++cues) {
        int64_t t0 = srt_millis((*it)[1]), t1 = srt_millis((*it)[2]);
        EXPECT_LE(last, t0);
        EXPECT_LT(t0, t1);
        EXPECT_LE(t1, 4460);
        last = t1;
    }
    EXPECT_GE(cues, 2);

    EXPECT_TRUE(run_shell("jq -e '.transcription | length >= 2' " + shell_quote(dir / "out.json") + " >/dev/null"));
    EXPECT_TRUE(run_shell("jq -e '[.transcription[].tokens[].p | select(. < 0 or . > 1)] | length == 0' " +
                          shell_quote(dir / "out.json") + " >/dev/null"));
    EXPECT_TRUE(run_shell("bash -n " + shell_quote(dir / "out.wts")));
}
