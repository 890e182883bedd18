// Helpers of the option tests: a log capture, fake opened inputs and one output group
// parsed from a command line.
#pragma once

#include <string>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_opt.h"

struct LoggedLine {
    int level;
    std::string text;
};

// Collects every log message while alive; the previous callback comes back after.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    bool contains(const std::string &part, int level = -1000) const;
    std::string all() const;
    std::vector<LoggedLine> lines;
};

// One stream of a fake input.
struct FakeStream {
    int media_type; // TQMediaType
    int tb_num = 1, tb_den = 25;
    int64_t start_time = NO_TIMESTAMP; // in the time base
    int discard = 0;                   // container stream discard level
    int user_discard = 0;              // the -vn/-discard level of the input stream
};

struct FakeInput {
    std::vector<FakeStream> streams;
    int64_t start_time = NO_TIMESTAMP; // container start, microseconds
    int64_t start_time_realtime = NO_TIMESTAMP;
    bool ts_discont = false;           // a format with TQFMT_TS_DISCONT
    bool nofile = false;               // a format with TQFMT_NOFILE
    const char *url = "in.fake";
};

// Registers fake opened inputs in input_files for the life of the object.
class FakeInputs {
public:
    explicit FakeInputs(const std::vector<FakeInput> &inputs);
    ~FakeInputs();
    FakeInputs(const FakeInputs &) = delete;
    FakeInputs &operator=(const FakeInputs &) = delete;
    InputFile *file(int i) const { return input_files[i]; }
};

// Resets the process-wide settings that the options write, between tests.
void reset_transcode_settings(void);

// The options of one output group, parsed from words as typed before "out.nut".
class ParsedOutput {
public:
    explicit ParsedOutput(const std::vector<std::string> &words, const char *output = "out.nut");
    ~ParsedOutput();
    ParsedOutput(const ParsedOutput &) = delete;
    ParsedOutput &operator=(const ParsedOutput &) = delete;
    int split_result = 0;
    int apply_result = 0;
    FileOptions o;
    ParsedOptionGroup *group = nullptr;

private:
    std::vector<std::string> storage_;
    std::vector<char *> argv_;
    CommandLineSplit split_;
};

// A group on its own, for handler calls outside a command line.
struct StandaloneGroup {
    StandaloneGroup();
    ~StandaloneGroup();
    ParsedOptionGroup group;
    FileOptions o;
};

// The value of key in d, or "<none>".
std::string dict_value(const TQDictionary *d, const char *key);
// "specifier=value" for each element of a list, joined by spaces.
std::string list_text(const SpecifiedOptionList &l);
