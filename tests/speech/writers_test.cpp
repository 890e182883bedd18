// Writer behaviour beyond the golden files: escaping, the karaoke script as the shell sees
// it, the console target, missing fonts and unwritable outputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "cli_writers.h"
#include "speech_support.h"

TEST(SpeechWriters, JsonEscapesQuotesBackslashesAndControls)
{
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"l1\nl2\tt\r\b\f", "l1\\nl2\\tt\\r\\b\\f"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"caf\xC3\xA9 \x7f", "caf\xC3\xA9 \x7f"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_escape(c.in), c.out);
}

// Cue text is markup in WebVTT: "&", "<" and ">" of the transcript become references, while
// the voice tag the writer adds itself stays a tag.
TEST(SpeechWriters, WebVttEscapesMarkupInCueText)
{
    TempDir dir;
    write_file(dir / "markup.model", "sorvan-model 1\nbackend tones\nmultilingual 0\nlanguages en\n"
                                     "token 500 1.0 \" R&D <b>\"\ntoken 700 1.0 \" a->b\"\n");
    write_tones(dir / "in.wav", {{0, 0.5, 0.5, 0.5}, {500, 0.3, 0.5, 0.05}, {700, 0.3, 0.5, 0.05}, {0, 0.5}}, 16000,
                2);
    RunResult r = run_cli(dir.path, {"-m", "markup.model", "-np", "-ovtt", "-di", "in.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string vtt = read_file(dir / "in.wav.vtt");
    EXPECT_NE(vtt.find("\n<v Speaker0> R&amp;D &lt;b&gt; a-&gt;b\n\n"), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find("<b>"), std::string::npos);
    EXPECT_EQ(vtt.find("->b"), std::string::npos);
}

TEST(SpeechWriters, ShellQuoting)
{
    EXPECT_EQ(shell_single_quote("it's $x.wav"), "'it'\\''s $x.wav'");
    EXPECT_EQ(shell_escape_double_quoted("a\\b\"c$d`e'f"), "a\\\\b\\\"c\\$d\\`e'f");
}

namespace {

struct Fixture {
    TempDir dir;
    Fixture()
    {
        write_file(dir / "tones.model", tones_model_text());
        write_file(dir / "font.ttf", "x");
        write_tones(dir / "it's $x.wav", golden_spans(false));
    }
};

} // namespace

// Sources the script with korvex and plovik replaced by functions that print their
// arguments: the input name must arrive as one word, token texts literally.
TEST(SpeechWriters, KaraokeScriptReachesKorvexUnexpanded)
{
    Fixture f;
    RunResult r = run_cli(f.dir.path, {"-m", "tones.model", "-np", "-owts", "-fp", "font.ttf", "it's $x.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("# output_wts: run 'source it's $x.wav.wts' to generate karaoke video\n"), std::string::npos);
    std::string script = f.dir / "it's $x.wav.wts";
    ASSERT_EQ(system(("bash -n " + shell_quote(script)).c_str()), 0);
    std::string probe = "x=EXPANDED; HOME=EXPANDED; korvex() { printf '%s\\n' \"$@\"; }; "
                        "source " + shell_quote(script) + " > " + shell_quote(f.dir / "args.txt");
    ASSERT_EQ(system(("bash -c " + shell_quote(probe)).c_str()), 0);
    std::string args = read_file(f.dir / "args.txt");
    EXPECT_EQ(args.substr(0, 18), "-i\nit's $x.wav\n-f\n");
    EXPECT_NE(args.find("\n-c:v\nrawvideo\n-pix_fmt\nyuv420p\n-y\nit's $x.wav.mkv\n"), std::string::npos);
    // drawtext takes a backslash as an escape, so the token's own backslash arrives doubled.
    EXPECT_NE(args.find(" it\xE2\x80\x99s \"quoted\" $HOME back\\\\slash `tick`'"), std::string::npos);
    EXPECT_EQ(args.find("EXPANDED"), std::string::npos);
    EXPECT_NE(args.find("Your video has been saved to it's $x.wav.mkv\n  plovik it's $x.wav.mkv\n"),
              std::string::npos);
}

namespace {

constexpr int k_karaoke_width = 1200, k_karaoke_height = 120;

// Pixels of one grey frame brighter than the black background.
int lit_pixels(const std::string &frames, int index)
{
    size_t size = size_t(k_karaoke_width) * k_karaoke_height, at = size * size_t(index);
    int lit = 0;
    for (size_t i = at; i < at + size && i < frames.size(); i++)
        lit += static_cast<unsigned char>(frames[i]) > 80;
    return lit;
}

std::string run_script(const std::string &dir, const std::string &script)
{
    std::string cmd = "cd " + shell_quote(dir) + " && PATH=" + shell_quote(KX_BINARY_DIR "/bin") +
                      ":\"$PATH\" bash " + shell_quote(script) + " >" + shell_quote(dir + "/script.out") + " 2>" +
                      shell_quote(dir + "/script.err") + " </dev/null; echo $? >" + shell_quote(dir + "/script.status");
    if (system(cmd.c_str()) != 0)
        return "";
    return read_file(dir + "/script.status");
}

} // namespace

// The script runs korvex for real with the default font: the words show while they are
// sung, the screen is black before the first one and after the last, and a korvex failure
// is said and kept as the script's status.
TEST(SpeechWriters, KaraokeScriptRendersTheWordsWithKorvex)
{
    Fixture f;
    RunResult r = run_cli(f.dir.path, {"-m", "tones.model", "-np", "-owts", "it's $x.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_script(f.dir.path, "it's $x.wav.wts"), "0\n") << read_file(f.dir / "script.err");
    EXPECT_EQ(read_file(f.dir / "script.out"),
              "Your video has been saved to it's $x.wav.mkv\n  plovik it's $x.wav.mkv\n");

    // An outside reader sees the video track (checked last when the machine has none).
    const bool have_mkvmerge = system("command -v mkvmerge >/dev/null 2>&1") == 0;
    if (have_mkvmerge) {
        std::string info_cmd = "mkvmerge -i " + shell_quote(f.dir / "it's $x.wav.mkv") + " > " +
                               shell_quote(f.dir / "info.txt") + " 2>&1";
        EXPECT_EQ(system(info_cmd.c_str()), 0) << read_file(f.dir / "info.txt");
        EXPECT_NE(read_file(f.dir / "info.txt").find("Track ID 0: video"), std::string::npos);
    }

    std::string grey_cmd = "cd " + shell_quote(f.dir.path) + " && " + shell_quote(KX_BINARY_DIR "/bin/korvex") +
                           " -v error -i " + shell_quote("it's $x.wav.mkv") +
                           " -map 0:v -c:v rawvideo -pix_fmt gray -f rawvideo frames.gray </dev/null";
    ASSERT_EQ(system(grey_cmd.c_str()), 0);
    std::string frames = read_file(f.dir / "frames.gray");
    ASSERT_EQ(frames.size() % (size_t(k_karaoke_width) * k_karaoke_height), 0u);
    // 25 frames a second; the segments are 1.5-3.2 s, 3.7-4.3 s, 4.8-5.0 s and 5.3-5.8 s.
    struct Moment { int frame; bool text; };
    const Moment moments[] = {{10, false}, {30, false}, {42, true}, {70, true}, {100, true}, {140, true},
                              {150, false}};
    ASSERT_GT(frames.size() / (size_t(k_karaoke_width) * k_karaoke_height), 150u);
    for (const Moment &m : moments)
        EXPECT_EQ(lit_pixels(frames, m.frame) > 50, m.text) << "frame " << m.frame;
    // The highlighted word moves: two moments of one segment show different pictures.
    size_t size = size_t(k_karaoke_width) * k_karaoke_height;
    EXPECT_NE(frames.substr(40 * size, size), frames.substr(75 * size, size));

    // Without its input korvex fails: the script says so and keeps korvex's status.
    ASSERT_EQ(system(("rm " + shell_quote(f.dir / "it's $x.wav")).c_str()), 0);
    std::string status = run_script(f.dir.path, "it's $x.wav.wts");
    EXPECT_NE(status, "0\n");
    EXPECT_NE(status, "");
    EXPECT_NE(read_file(f.dir / "script.err").find("korvex failed (exit status "), std::string::npos);
    EXPECT_EQ(read_file(f.dir / "script.out"), "");
    if (!have_mkvmerge)
        GTEST_SKIP() << "mkvmerge is not installed: the video track was not read back outside the suite";
}

namespace {

// The frames of a video in the directory as 8-bit grey pictures, one after the other.
std::string grey_frames(const std::string &dir, const std::string &video, const std::string &out)
{
    std::string cmd = "cd " + shell_quote(dir) + " && " + shell_quote(KX_BINARY_DIR "/bin/korvex") +
                      " -v error -y -i " + shell_quote(video) + " -map 0:v -c:v rawvideo -pix_fmt gray -f rawvideo " +
                      shell_quote(out) + " </dev/null";
    return system(cmd.c_str()) == 0 ? read_file(dir + "/" + out) : "";
}

// The words of the first segment as the tones model gives them.
const char *const k_segment_words[] = {" Hello", " it's", " \"quoted\"", " $HOME", " back\\slash", " `tick`"};

// What a karaoke frame shows while word j is sung, written plainly: the line in grey, then
// the word in green at its place followed by a bar, and its underline below.
struct KaraokeLine {
    std::string line, word, underline;
};

KaraokeLine karaoke_line(size_t j)
{
    KaraokeLine l{"> ", "> ", "  "};
    for (size_t k = 0; k < std::size(k_segment_words); k++) {
        std::string w = k_segment_words[k];
        std::string shown;
        for (char c : w)
            shown += c == '\'' ? std::string("\xE2\x80\x99") : std::string(1, c);
        l.line += shown;
        l.word += k == j ? shown + "|" : std::string(w.size(), ' ');
        l.underline += std::string(w.size(), k == j ? '_' : ' ');
    }
    return l;
}

// A drawtext text between single quotes: only its own escape character needs escaping.
std::string drawtext_quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "'";
}

} // namespace

// Every moment of the first segment shows the transcript's words, the sung one highlighted
// and underlined: the script's picture is the very picture of the same texts drawn without
// any escapes (blanks as blanks, the backslash of "back\slash" drawn).
TEST(SpeechWriters, KaraokeFramesShowTheTranscript)
{
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
    if (!file_exists(font))
        GTEST_SKIP() << "the default font is not installed";
    Fixture f;
    RunResult r = run_cli(f.dir.path, {"-m", "tones.model", "-np", "-owts", "it's $x.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_script(f.dir.path, "it's $x.wav.wts"), "0\n") << read_file(f.dir / "script.err");
    std::string frames = grey_frames(f.dir.path, "it's $x.wav.mkv", "frames.gray");
    const size_t size = size_t(k_karaoke_width) * k_karaoke_height;
    // Frames at 25 a second inside each word's time: 1.6-1.9, 1.95-2.15, 2.15-2.35, 2.35-2.6,
    // 2.6-2.9 and 2.9-3.2 s.
    const int moments[] = {44, 52, 56, 62, 69, 76};
    ASSERT_GE(frames.size(), size * 77);
    for (size_t j = 0; j < std::size(moments); j++) {
        SCOPED_TRACE(k_segment_words[j]);
        KaraokeLine l = karaoke_line(j);
        auto layer = [&](const char *colour, const char *x, const char *y, const std::string &text) {
            return "drawtext=fontfile=" + font + ":fontsize=24:fontcolor=" + colour + ":x=" + x + ":y=" + y +
                   ":text=" + drawtext_quoted(text);
        };
        std::string graph = layer("gray", "(w-text_w)/2", "h/2", l.line) + "," +
                            layer("lightgreen", "(w-text_w)/2+8", "h/2", l.word) + "," +
                            layer("lightgreen", "(w-text_w)/2+8", "h/2+16", l.underline);
        std::string cmd = "cd " + shell_quote(f.dir.path) + " && " + shell_quote(KX_BINARY_DIR "/bin/korvex") +
                          " -v error -y -f ltqfi -i color=size=1200x120:duration=0.04:rate=25:color=black -vf " +
                          shell_quote(graph) + " -c:v rawvideo -pix_fmt yuv420p ref.mkv </dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << graph;
        std::string ref = grey_frames(f.dir.path, "ref.mkv", "ref.gray");
        ASSERT_GE(ref.size(), size);
        EXPECT_TRUE(frames.compare(size * size_t(moments[j]), size, ref, 0, size) == 0)
            << "frame " << moments[j] << " differs from " << l.line << " / " << l.word;
    }
}

TEST(SpeechWriters, MissingFontLeavesAnEmptyScript)
{
    Fixture f;
    RunResult r = run_cli(f.dir.path, {"-m", "tones.model", "-np", "-owts", "-fp", "nofont.ttf", "it's $x.wav"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("output_wts: font not found at 'nofont.ttf', please specify a monospace font with -fp\n"),
              std::string::npos);
    EXPECT_EQ(r.err.find("source"), std::string::npos);
    EXPECT_TRUE(file_exists(f.dir / "it's $x.wav.wts"));
    EXPECT_EQ(read_file(f.dir / "it's $x.wav.wts"), "");
}

TEST(SpeechWriters, ConsoleTargetTakesOnlyTheFirstWriter)
{
    Fixture f;
    RunResult r = run_cli(f.dir.path, {"-m", "tones.model", "-otxt", "-oj", "-pp", "-of", "-", "it's $x.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello it's \"quoted\" $HOME back\\slash `tick`\ntab\there caf\xC3\xA9\n\nHello [music]\n");
    EXPECT_NE(r.err.find("warning: Not appending multiple file formats to stdout\n"), std::string::npos);
    EXPECT_EQ(r.err.find("progress"), std::string::npos);
    EXPECT_FALSE(file_exists(f.dir / "-.txt"));
    EXPECT_FALSE(file_exists(f.dir / "CON"));

}

// Without a format to write, a console target gets the live transcript, as a file input does;
// reading standard input makes "-" the target by itself.
TEST(SpeechWriters, ConsoleTargetWithoutFormatsPrintsTheTranscript)
{
    Fixture f;
    struct Case { std::vector<std::string> args; std::string stdin_path; };
    const Case cases[] = {
        {{"-m", "tones.model", "-of", "-", "it's $x.wav"}, ""},
        {{"-m", "tones.model", "-"}, f.dir / "it's $x.wav"},
        {{"-m", "tones.model", "-f", "-"}, f.dir / "it's $x.wav"},
    };
    for (const Case &c : cases) {
        RunResult r = run_cli(f.dir.path, c.args, {}, c.stdin_path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("]   Hello it's"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("-->"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("warning: '--output-file -'"), std::string::npos) << r.err;
    }
}

// Appending to a redirected standard output must keep what was there.
TEST(SpeechWriters, ConsoleTargetAppendsToRedirectedOutput)
{
    Fixture f;
    write_file(f.dir / "log.txt", "before\n");
    std::string cmd = "cd " + shell_quote(f.dir.path) + " && " + shell_quote(KX_BINARY_DIR "/bin/sorvan-cli") +
                      " -m tones.model -np -otxt -of - " + shell_quote("it's $x.wav") + " >> log.txt 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string log = read_file(f.dir / "log.txt");
    EXPECT_EQ(log.substr(0, 13), "before\nHello ");
}

TEST(SpeechWriters, UnwritableOutputFailsTheInputButNotTheOtherWriters)
{
    Fixture f;
    RunResult r = run_cli(f.dir.path, {"-m", "tones.model", "-np", "-otxt", "-osrt", "-of", "nodir/out", "-of",
                                       "ok", "it's $x.wav", "it's $x.wav"});
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.err.find("open: failed to open 'nodir/out.txt' for writing\n"), std::string::npos);
    EXPECT_NE(r.err.find("open: failed to open 'nodir/out.srt' for writing\n"), std::string::npos);
    EXPECT_NE(r.err.find("error: 1 input file(s) failed\n"), std::string::npos);
    EXPECT_TRUE(file_exists(f.dir / "ok.txt"));
    EXPECT_TRUE(file_exists(f.dir / "ok.srt"));
}
