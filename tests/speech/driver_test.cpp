// The transcription driver through the real program: inputs and output names, exit codes,
// settings that reach the library, and the messages around them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <utility>

#include "speech_support.h"

namespace {

// Gives a test its own temporary folder with a model and a recording, then runs the real program
// there, so arguments can be plain relative names. Tests judge a run by its exit status, its
// captured output and the files it leaves, which file() reads back from the same folder. Output
// names follow the input, so a second run on in.wav overwrites the first one's results unless -of
// names another.
struct Fixture {
    TempDir dir;
    Fixture()
    {
        write_file(dir / "tones.model", tones_model_text());
        write_tones(dir / "in.wav", golden_spans(false));
    }
    RunResult run(const std::vector<std::string> &args) const { return run_cli(dir.path, args); }
    std::string file(const std::string &name) const { return read_file(dir / name); }
};

// An empty part is found in any text, so table rows with an empty message check the exit status
// alone.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(SpeechDriver, ExitCodesOfTheWholeRun)
{
    Fixture f;
    // The header is accepted but the token line is not, so this file exists and still fails to
    // load. Together with a missing model and a recording passed as a model, it covers three ways
    // to reach exit code 3.
    write_file(f.dir / "bad.model", "sorvan-model 1\nbackend tones\ntoken 500 2.0 \" x\"\n");
    write_file(f.dir / "args.txt", "-m\ntones.model\n-np\nin.wav\n");
    struct Case { std::vector<std::string> args; int status; const char *message; };
    // The status tells how far a run got: 1 for bad arguments, 2 when no input is left, 3 when the
    // model cannot be used and 10 when processing fails. The unclosed "(" is of the last kind
    // because the pattern is not rejected while the arguments are parsed.
    const Case cases[] = {
        {{"-m", "tones.model", "-np", "in.wav"}, 0, ""},
        {{"@args.txt"}, 0, ""},
        {{"@missing.txt"}, 1, "error: response file 'missing.txt' not found\n"},
        {{"-h"}, 0, "usage: "},
        {{"--version"}, 0, ""},
        {{"--frobnicate", "in.wav"}, 1, "error: unknown argument: --frobnicate\n"},
        {{"-m", "tones.model", "-l", "xx", "in.wav"}, 1, "error: unknown language 'xx'\n"},
        {{"-m", "tones.model", "-di", "-tdrz", "in.wav"}, 1, "error: cannot use both --diarize and --tinydiarize\n"},
        {{"-m", "tones.model", "nothere.wav"}, 2, "error: input file not found 'nothere.wav'\nerror: no input files"},
        {{"-m", "none.model", "in.wav"}, 3, "error: model file not found 'none.model'\n"},
        {{"-m", "bad.model", "in.wav"}, 3, "error: failed to initialize sorvan context\n"},
        {{"-m", "in.wav", "in.wav"}, 3, "error: failed to initialize sorvan context\n"},
        {{"-m", "tones.model", "--suppress-regex", "(", "in.wav"}, 10, "failed to process audio\n"},
    };
    for (const Case &c : cases) {
        RunResult r = f.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

TEST(SpeechDriver, MissingInputShiftsOutputNames)
{
    Fixture f;
    // Output names pair up with the inputs that remain. gone.wav drops out, so "out" goes to
    // in.wav, and the default name in.wav.txt must not appear.
    RunResult r = f.run({"-m", "tones.model", "-np", "-otxt", "gone.wav", "-of", "out", "in.wav"});
    // Status 11 reports a failed input even though the other file was transcribed and written.
    EXPECT_EQ(r.status, 11);
    EXPECT_TRUE(contains(r.err, "error: input file not found 'gone.wav'\n"));
    EXPECT_TRUE(contains(r.err, "error: 1 input file(s) failed\n"));
    EXPECT_EQ(f.file("out.txt").substr(0, 6), "Hello ");
    EXPECT_FALSE(file_exists(f.dir / "in.wav.txt"));
}

TEST(SpeechDriver, DtwPresetIsCheckedBeforeTheModelLoads)
{
    Fixture f;
    RunResult bad = f.run({"-m", "tones.model", "-dtw", "huge", "in.wav"});
    EXPECT_EQ(bad.status, 3);
    EXPECT_TRUE(contains(bad.err, "error: unknown DTW preset 'huge'\n"));
    // The absence of the loading message proves the order: a wrong preset stops the run before
    // time is spent on the model.
    EXPECT_FALSE(contains(bad.err, "loading model"));
    // With DTW on, token DTW times are set (the tones backend gives their start).
    RunResult good = f.run({"-m", "tones.model", "-np", "-dtw", "large.v3.turbo", "-ojf", "in.wav"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(contains(f.file("in.wav.json"), "\"t_dtw\": 160\n"));
    // A value of -1 stands for a token without a DTW time, so finding none shows that no token in
    // the file was left out.
    EXPECT_FALSE(contains(f.file("in.wav.json"), "\"t_dtw\": -1"));
}

TEST(SpeechDriver, ModelThatIsNotMultilingualForcesEnglishOnce)
{
    Fixture f;
    std::string text = tones_model_text();
    // The 14 is the length of "multilingual 1". If the model text no longer held that phrase, find
    // would return npos and replace would throw, so the test cannot quietly run with an unchanged
    // model.
    text.replace(text.find("multilingual 1"), 14, "multilingual 0");
    write_file(f.dir / "en.model", text);
    write_tones(f.dir / "second.wav", golden_spans(false));
    // Two inputs are needed here: the settings must stay forced for the second file while the
    // warning is not repeated.
    RunResult r = f.run({"-m", "en.model", "-l", "de", "-tr", "-oj", "in.wav", "second.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = "main: WARNING: model is not multilingual, ignoring language and translation options\n";
    size_t first = r.err.find(warning);
    // This has to stop the test on failure, because adding 1 to npos wraps to 0 and the next
    // search would start over from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos);
    for (const char *json : {"in.wav.json", "second.wav.json"}) {
        EXPECT_TRUE(contains(f.file(json), "\t\t\"language\": \"en\",\n\t\t\"translate\": false\n")) << json;
        EXPECT_FALSE(contains(f.file(json), "Hallo")) << json;
    }
    EXPECT_TRUE(contains(r.err, "lang = en, task = transcribe, timestamps = 1 ...\n"));
}

TEST(SpeechDriver, LanguageTranslationAndDetection)
{
    Fixture f;
    // The 500 Hz tone that reads "Hello" in the English runs is expected as "Hallo" here, which
    // shows that the language reached the library.
    write_tones(f.dir / "de.wav", {{0, 0.3}, {3100, 0.1}, {0, 0.05}, {500, 0.3}, {0, 0.3}});
    RunResult tr = f.run({"-m", "tones.model", "-np", "-l", "de", "-tr", "-otxt", "-oj", "de.wav"});
    EXPECT_EQ(tr.status, 0) << tr.err;
    EXPECT_EQ(f.file("de.wav.txt"), "Hallo\n");
    EXPECT_TRUE(contains(f.file("de.wav.json"), "\"result\": {\n\t\t\"language\": \"de\"\n"));

    // Detection alone ends before any text is made, so the transcription list is empty. The JSON
    // keeps the requested language, "auto", apart from the detected one, "de".
    RunResult dl = f.run({"-m", "tones.model", "-np", "-dl", "-oj", "de.wav"});
    EXPECT_EQ(dl.status, 0) << dl.err;
    std::string json = f.file("de.wav.json");
    EXPECT_TRUE(contains(json, "\t\t\"language\": \"auto\",\n")) << json;
    EXPECT_TRUE(contains(json, "\"result\": {\n\t\t\"language\": \"de\"\n"));
    EXPECT_TRUE(contains(json, "\"transcription\": [\n\t]\n}\n"));
}

TEST(SpeechDriver, WindowAndTokenSuppression)
{
    Fixture f;
    struct Case { std::vector<std::string> extra; std::string txt; };
    // Offset and duration are in milliseconds. A negative offset still starts with the first
    // words, and one past the end gives an empty file and a successful run. The pattern for
    // [music] begins with a blank because tokens carry their leading space, and the second
    // alternative drops the token with the dollar sign.
    const Case cases[] = {
        {{"-ot", "3500", "-d", "1000"}, "tab\there caf\xC3\xA9\n"},
        {{"-ot", "-500", "-d", "3300"}, "Hello it's \"quoted\" $HOME back\\slash `tick`\n"},
        {{"-ot", "99999"}, ""},
        {{"-sns", "-ot", "4700"}, "\nHello\n"},
        {{"--suppress-regex", " \\[music\\]|.*\\$.*", "-ot", "1000", "-d", "2500"},
         "Hello it's \"quoted\" back\\slash `tick`\n"},
    };
    for (const Case &c : cases) {
        // The extra options go before the input name. Each row needs at least two of them, since
        // the failure message prints the first two.
        std::vector<std::string> args = {"-m", "tones.model", "-np", "-otxt"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back("in.wav");
        RunResult r = f.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(f.file("in.wav.txt"), c.txt) << c.extra[0] << " " << c.extra[1];
    }
    RunResult srt = f.run({"-m", "tones.model", "-np", "-osrt", "-ot", "3500", "-d", "1000", "in.wav"});
    // Cue times count from the start of the recording, not of the window: the window opens at 3.5
    // s and the cue still says 3.7 s. SRT text keeps the leading space that the plain text output
    // removes.
    EXPECT_EQ(f.file("in.wav.srt"), "1\n00:00:03,700 --> 00:00:04,300\n tab\there caf\xC3\xA9\n\n");
}

TEST(SpeechDriver, SegmentLengthLimit)
{
    Fixture f;
    // The leading space counts towards the limit: " Hello" and " it's" make 11 characters, one too
    // many for a shared segment. A token longer than the limit is kept whole, as with "
    // back\slash".
    RunResult r = f.run({"-m", "tones.model", "-np", "-otxt", "-osrt", "-ml", "10", "in.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(f.file("in.wav.txt"),
              "Hello\nit's\n\"quoted\"\n$HOME\nback\\slash\n`tick`\ntab\there\ncaf\xC3\xA9\n\nHello\n[music]\n");
    const std::string first_cues =
        "1\n00:00:01,500 --> 00:00:01,900\n Hello\n\n2\n00:00:01,950 --> 00:00:02,150\n it's\n\n";
    EXPECT_EQ(f.file("in.wav.srt").substr(0, first_cues.size()), first_cues);

    // Splitting on words keeps " caf" and the two bytes of "\xC3\xA9" together.
    f.run({"-m", "tones.model", "-np", "-otxt", "-ml", "4", "-ot", "3500", "-d", "1000", "in.wav"});
    EXPECT_EQ(f.file("in.wav.txt"), "tab\there\ncaf\n\xC3\xA9\n");
    // A break may now fall only before a token that starts with a space. The accented letter does
    // not, so it stays with " caf" even though the limit of 4 is exceeded.
    f.run({"-m", "tones.model", "-np", "-otxt", "-ml", "4", "-sow", "-ot", "3500", "-d", "1000", "in.wav"});
    EXPECT_EQ(f.file("in.wav.txt"), "tab\there\ncaf\xC3\xA9\n");

    // The karaoke script asks for 60-character segments unless -ml says otherwise.
    std::vector<ToneSpan> spans = {{0, 0.2}};
    for (int i = 0; i < 12; i++) {
        spans.push_back({500, 0.1});
        spans.push_back({0, 0.05});
    }
    write_tones(f.dir / "long.wav", spans);
    // The font only has to exist for this run, so its content does not matter.
    write_file(f.dir / "font.ttf", "x");
    f.run({"-m", "tones.model", "-np", "-otxt", "-owts", "-fp", "font.ttf", "long.wav"});
    std::string hello10;
    // " Hello" has six characters, so ten of them fill the limit of 60 exactly and the eleventh
    // starts a new segment. The expected text drops the first space, as the text output does.
    for (int i = 0; i < 10; i++)
        hello10 += " Hello";
    EXPECT_EQ(f.file("long.wav.txt"), hello10.substr(1) + "\nHello Hello\n");
    // The same recording without the karaoke output has no limit and stays on one line, so the
    // split above came from that option.
    f.run({"-m", "tones.model", "-np", "-otxt", "long.wav"});
    EXPECT_EQ(f.file("long.wav.txt"), hello10.substr(1) + " Hello Hello\n");
}

TEST(SpeechDriver, ParallelChunksGiveTheSameTranscript)
{
    Fixture f;
    // The recording lasts 4 s, so two equal chunks meet at 2 s, inside the silence from 1.3 s to
    // 2.7 s, and no tone is cut. The second tone lies 0.7 s into its chunk and must be shifted by
    // 2 s to match the single run.
    write_tones(f.dir / "two.wav", {{0, 1.0}, {500, 0.3}, {0, 1.4}, {700, 0.3}, {0, 1.0}});
    f.run({"-m", "tones.model", "-np", "-osrt", "-of", "one", "two.wav"});
    RunResult r = f.run({"-m", "tones.model", "-np", "-p", "2", "-osrt", "-of", "par", "two.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The single run is checked against fixed text first, so two runs that went wrong in the same
    // way could not pass by agreeing.
    EXPECT_EQ(f.file("one.srt"), "1\n00:00:01,000 --> 00:00:01,300\n Hello\n\n2\n00:00:02,700 --> 00:00:03,000\n it's\n\n");
    EXPECT_EQ(f.file("par.srt"), f.file("one.srt"));
}

TEST(SpeechDriver, BannerAndProgressLines)
{
    Fixture f;
    RunResult r = f.run({"-m", "tones.model", "-pp", "-t", "2", "-p", "1", "-bs", "3", "in.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 97600 samples at 16000 per second are 6.1 s. The beam count comes from -bs, while "best of
    // 5" was not set on the command line.
    EXPECT_TRUE(contains(r.err, "main: processing 'in.wav' (97600 samples, 6.1 sec), 2 threads, 1 processors, "
                                "3 beams + best of 5, lang = en, task = transcribe, timestamps = 1 ...\n"));
    EXPECT_TRUE(contains(r.err, "sorvan_print_progress_callback: progress =  "));
    EXPECT_TRUE(contains(r.err, "sorvan_print_progress_callback: progress = 100%\n"));
    EXPECT_TRUE(contains(r.err, "sorvan_print_timings:"));
    // The 34 characters are the line feed, the bracketed times and the two spaces after them, so
    // the check stops just before the text.
    EXPECT_EQ(r.out.substr(0, 34), "\n[00:00:01.500 --> 00:00:03.200]  ");

    RunResult quiet = f.run({"-m", "tones.model", "-np", "in.wav"});
    // The comparison is for equality, so it also proves that -np silences the banner, timings and
    // model messages. The two lines from the audio reader remain.
    EXPECT_EQ(quiet.err, "read_audio_data: reading audio data from 'in.wav' ...\n"
                         "read_audio_data: trying to decode with miniaudio\n");
}

// Counts at the edge of the int range: the thread total in the banner saturates instead of
// overflowing, and the run completes.
TEST(SpeechDriver, ExtremeThreadAndProcessorCountsRun)
{
    Fixture f;
    // Both values are the largest 32-bit int, so multiplying them would overflow unless the total
    // is capped.
    RunResult r = f.run({"-m", "tones.model", "-t", "2147483647", "-p", "2147483647", "in.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "system_info: n_threads = 2147483647 / ")) << r.err;
    // "runtime error" is the wording of the undefined behaviour sanitizer, so this line has an
    // effect in builds that enable it.
    EXPECT_FALSE(contains(r.err, "runtime error")) << r.err;
}

// An error gives its line and a pointer to -h; the usage text is for -h alone.
TEST(SpeechDriver, ErrorsPointToHelpInsteadOfPrintingIt)
{
    Fixture f;
    // The rows fail at different stages: parsing, a missing value, a bad number, no input, a
    // missing model and settings that are unknown or clash. Each path must end with the same
    // pointer to -h.
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate", "in.wav"},
        {"-m"},
        {"-m", "tones.model", "-t", "many", "in.wav"},
        {"-m", "tones.model"},
        {"-m", "none.model", "in.wav"},
        {"-m", "tones.model", "-l", "xx", "in.wav"},
        {"-m", "tones.model", "-di", "-tdrz", "in.wav"},
    };
    for (const auto &args : cases) {
        RunResult r = f.run(args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_TRUE(contains(r.err, "error: ")) << r.err;
        // The match starts at the slash because the folder printed before the program name depends
        // on where it was built.
        EXPECT_TRUE(contains(r.err, "/sorvan-cli -h' for the list of options.\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "usage:")) << r.err;
    }
}

// The default model is looked for in the data folder beside the program before the current
// folder, so the tool works from anywhere; the error names every place it looked.
TEST(SpeechDriver, DefaultModelIsFoundBesideTheProgram)
{
    Fixture f;
    TempDir install;
    // The program is copied into a folder of its own, so the test decides what lies beside it. The
    // search goes by the program's location, and the copy has no models until the test adds them.
    ASSERT_EQ(system(("mkdir -p " + shell_quote(install / "bin") + " && cp " +
                      shell_quote(KX_BINARY_DIR "/bin/sorvan-cli") + " " + shell_quote(install / "bin/"))
                         .c_str()),
              0);
    // Runs the copy from the fixture's folder, keeping program folder and current folder apart.
    // Input comes from /dev/null so the run cannot wait for a terminal, and -1 stands for a
    // program that did not exit normally.
    auto run_installed = [&](const std::vector<std::string> &args) {
        std::string cmd = "cd " + shell_quote(f.dir.path) + " && " + shell_quote(install / "bin/sorvan-cli");
        for (const std::string &a : args)
            cmd += " " + shell_quote(a);
        cmd += " >" + shell_quote(f.dir / "out") + " 2>" + shell_quote(f.dir / "err") + " </dev/null";
        int status = system(cmd.c_str());
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(f.dir / "err"));
    };

    auto [missing_status, missing_err] = run_installed({"-np", "in.wav"});
    EXPECT_EQ(missing_status, 3);
    const std::string bin = install / "bin";
    // The places are listed in the order they are tried: two relative to the program's folder,
    // then the current folder.
    EXPECT_TRUE(contains(missing_err, "error: model file not found 'models/tensa-base.en.bin' (tried '" + bin +
                                          "/../models/tensa-base.en.bin', '" + bin +
                                          "/../share/kxsuite/models/tensa-base.en.bin', "
                                          "'models/tensa-base.en.bin')\n"))
        << missing_err;

    // In the current folder only.
    ASSERT_EQ(system(("mkdir -p " + shell_quote(f.dir / "models")).c_str()), 0);
    write_file(f.dir / "models/tensa-base.en.bin", tones_model_text());
    auto [cwd_status, cwd_err] = run_installed({"-np", "-otxt", "in.wav"});
    EXPECT_EQ(cwd_status, 0) << cwd_err;
    EXPECT_EQ(f.file("in.wav.txt").substr(0, 6), "Hello ");

    // Beside the program, which wins over the current folder.
    ASSERT_EQ(system(("mkdir -p " + shell_quote(install / "models")).c_str()), 0);
    write_file(install / "models/tensa-base.en.bin", tones_model_text());
    // The copy in the current folder is spoiled on purpose. If it were still picked, loading would
    // fail, so a zero status shows that the one beside the program was used.
    write_file(f.dir / "models/tensa-base.en.bin", "not a model\n");
    auto [beside_status, beside_err] = run_installed({"-np", "-otxt", "in.wav"});
    EXPECT_EQ(beside_status, 0) << beside_err;
    EXPECT_EQ(f.file("in.wav.txt").substr(0, 6), "Hello ");
}
