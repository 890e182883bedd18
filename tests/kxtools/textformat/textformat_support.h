// Shared helpers of the text-output tests: render a section tree to a string, capture logs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "textformat/tqtextformat.h"

struct LoggedLine {
    int level;
    std::string text;
};

// Collects every log message while it lives (and keeps them off standard error).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    const std::vector<LoggedLine> &lines() const;
    // True when some message at or below `max_level` contains `needle`.
    bool contains(const std::string &needle, int max_level = 64) const;
    int count(const std::string &needle) const;
};

struct RenderResult {
    int open_ret = 0;
    int close_ret = 0;
    std::string text;
};

// Output options as the prober uses them by default: optional fields left to the formatter.
TQTextOutputOptions default_output_options();

// Opens a context of `format` ("name" or "name=opts") over a buffer writer, runs `body`,
// closes everything and returns what was written.
RenderResult render(const char *format, const TQTextOutputOptions &options, const TQTextSectionDef *sections,
                    int nb_sections, const std::function<void(TQTextContext *)> &body, unsigned utf8_flags = 0,
                    const char *hash_name = nullptr);

// Runs a shell command with `input` on its standard input; returns its exit status and
// fills *output with what it printed.
int run_with_input(const std::string &command, const std::string &input, std::string *output);
