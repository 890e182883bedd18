// Helpers of the speech tool's tests: temporary folders, running the built program,
// and tone fixtures for the `tones` model.
#pragma once

#include <string>
#include <vector>
#include "support/test_files.h"

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built sorvan-cli in `dir` with `args`; `env` is prepended to the command as
// NAME=value words, `stdin_path` (if not empty) becomes its standard input.
RunResult run_cli(const std::string &dir, const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                  const std::string &stdin_path = "");

bool file_exists(const std::string &path);
std::string shell_quote(const std::string &s);

// One span of a tone fixture: frequency 0 is silence. Amplitudes per channel.
struct ToneSpan {
    double hz;
    double seconds;
    double left = 0.5;
    double right = 0.5;
};

// Writes the spans as a file of `channels` channels at `rate` in libsndfile `format`.
void write_tones(const std::string &path, const std::vector<ToneSpan> &spans, int rate = 16000, int channels = 1,
                 int format = 0);

// The tone vocabulary used by the tests (see tones_model_text in the support file).
std::string tones_model_text();

// The fixture of the golden tests: four segments exercising every writer case.
std::vector<ToneSpan> golden_spans(bool stereo);

// Path of a committed fixture file.
std::string fixture_path(const std::string &name);
