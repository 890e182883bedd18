/*
 * Drives the speech program from outside and builds its inputs. A test creates a temporary folder,
 * writes the model text and a tone file into it, then runs the program there through a shell and
 * gets back its status and both output streams. The only state shared between these steps is the
 * folder on disk, which goes away with its owner. Names with quotes or dollar signs survive
 * because every variable word of a command passes through the same quoting.
 */
#include "speech_support.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sndfile.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir()
{
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a literal
    // pointer.
    char tmpl[] = "/tmp/sorvan-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir()
{
    std::string cmd = "rm -rf " + shell_quote(path);
    if (system(cmd.c_str()) != 0) {
    }
}

std::string shell_quote(const std::string &s)
{
    // Inside single quotes the shell expands nothing; only an apostrophe must close, escape and
    // reopen them: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

RunResult run_cli(const std::string &dir, const std::vector<std::string> &args, const std::vector<std::string> &env,
                  const std::string &stdin_path)
{
    // The redirections take effect after the cd, so dir must be absolute; a relative one would be
    // resolved against itself.
    std::string out = dir + "/.run.out", err = dir + "/.run.err";
    std::string cmd = "cd " + shell_quote(dir) + " && env";
    for (const std::string &e : env)
        cmd += " " + shell_quote(e);
    cmd += " " + shell_quote(KX_BINARY_DIR "/bin/sorvan-cli");
    for (const std::string &a : args)
        cmd += " " + shell_quote(a);
    cmd += " >" + shell_quote(out) + " 2>" + shell_quote(err);
    cmd += " <" + (stdin_path.empty() ? std::string("/dev/null") : shell_quote(stdin_path));
    RunResult r;
    int status = system(cmd.c_str());
    // -1 means the shell did not exit normally; a failed cd shows up as a non-zero status instead.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

void write_tones(const std::string &path, const std::vector<ToneSpan> &spans, int rate, int channels, int format)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format ? format : (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    std::vector<float> frames;
    for (const ToneSpan &s : spans) {
        // Rounded per span: 0.05 s at 16000 Hz gives 800 frames. The sine phase restarts at zero
        // with each span.
        long n = std::lround(s.seconds * rate);
        for (long i = 0; i < n; i++) {
            double v = s.hz > 0 ? std::sin(2.0 * M_PI * s.hz * i / rate) : 0.0;
            frames.push_back(static_cast<float>(v * s.left));
            if (channels == 2)
                frames.push_back(static_cast<float>(v * s.right));
        }
    }
    // Takes frames, not samples, hence the division: 1600 stereo floats are 800 frames.
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
    sf_close(f);
}

// Every text case the writers must handle: quotes, an apostrophe, "$", a backtick, a
// backslash, a tab, a character split over two tokens, special and non-speech tokens.
std::string tones_model_text()
{
    // Backslashes are doubled so that the escapes reach the model file as text: its line holds
    // \xC3 as four characters, not one byte.
    return "sorvan-model 1\n"
           "# vocabulary of the speech tool's tests\n"
           "backend tones\n"
           "type tones-test\n"
           "multilingual 1\n"
           "languages en de\n"
           "audio_ctx 1500\n"
           "audio_state 384\n"
           "text_layer 4\n"
           "mels 80\n"
           "ftype 1\n"
           "gap_ms 200\n"
           "token 500 1.0 \" Hello\" \" Hallo\"\n"
           "token 700 0.9 \" it's\"\n"
           "token 900 0.5 \" \\\"quoted\\\"\"\n"
           "token 1100 0.33 \" $HOME\"\n"
           "token 1300 0.66 \" back\\\\slash\"\n"
           "token 1500 0.25 \" tab\\there\"\n"
           "token 1700 0.8 \" caf\"\n"
           "token 1900 0.7 \"\\xC3\"\n"
           "token 2100 0.7 \"\\xA9\"\n"
           "token 2300 0.95 \" `tick`\"\n"
           "nonspeech 2700 0.6 \" [music]\"\n"
           "special 2500 0.4 \"[_BEG_]\"\n"
           "turn 2900\n"
           "language 3100 de\n";
}

std::vector<ToneSpan> golden_spans(bool stereo)
{
    // Segment 1 is loud on the left, 2 on the right, 3 equal, 4 on the left.
    double hi = 0.45, lo = stereo ? 0.05 : 0.45;
    // Speech starts after 1.5 s; the four segments then begin at 1.5, 3.7, 4.8 and 5.3 s, times
    // the karaoke tests rely on.
    return {
        {0, 1.5},
        {2500, 0.10, hi, lo}, {500, 0.30, hi, lo}, {0, 0.05}, {700, 0.20, hi, lo}, {900, 0.20, hi, lo},
        {1100, 0.25, hi, lo}, {1300, 0.30, hi, lo}, {2300, 0.30, hi, lo},
        {0, 0.50},
        {1500, 0.20, lo, hi}, {1700, 0.20, lo, hi}, {1900, 0.10, lo, hi}, {2100, 0.10, lo, hi}, {2900, 0.10, lo, hi},
        {0, 0.40},
        {2500, 0.20, 0.3, 0.3},
        {0, 0.30},
        {500, 0.30, hi, lo}, {2700, 0.20, hi, lo},
        {0, 0.30},
    };
}

std::string fixture_path(const std::string &name)
{
    return KX_SOURCE_DIR "/tests/fixtures/speech/" + name;
}
