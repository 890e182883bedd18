/*
 * Builds the fixtures of the speech tests in memory and on disk: sine samples, a tones model with
 * its context, and grammar rules. Each temporary file is recorded in one process-wide list whose
 * destructor unlinks them at normal exit, so a path stays usable until then. Opening the small
 * model also changes the library's global log sink, which matters to tests that capture the log.
 */
#include "sorvan_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "sorvan/sorvan.h"

namespace {

struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles()
    {
        for (const auto &p : paths)
            unlink(p.c_str());
    }
} temp_files;

} // namespace

bool have_programs(const std::vector<std::string> &names)
{
    for (const std::string &n : names)
        if (std::system(("command -v " + n + " >/dev/null 2>&1").c_str()) != 0)
            return false;
    return true;
}

std::vector<float> tone_samples(const std::vector<Tone> &tones)
{
    std::vector<float> out;
    for (const Tone &t : tones) {
        // Rounding gives a whole sample count at 16 kHz, so 0.2 s is 3200 samples. The sine's
        // phase restarts with each tone.
        long n = std::lround(t.seconds * 16000);
        for (long i = 0; i < n; i++)
            out.push_back(t.hz > 0 ? static_cast<float>(0.5 * std::sin(2 * M_PI * t.hz * i / 16000.0)) : 0.0f);
    }
    return out;
}

std::string temp_file(const std::string &text)
{
    // mkstemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/sorvan-lib-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        abort();
    close(fd);
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // path is returned.
    std::ofstream(tmpl, std::ios::binary) << text;
    temp_files.paths.push_back(tmpl);
    return tmpl;
}

std::string small_model_text()
{
    return "sorvan-model 1\nbackend tones\ntype small\nmultilingual 1\nlanguages en fr\n"
           "token 500 0.9 \" one\"\ntoken 700 0.8 \" two\"\ntoken 900 1 \" three\"\nspecial 1100 0.5 \"[x]\"\n";
}

sorvan_context *open_small_model()
{
    // The model file is written on the first call and reused afterwards, while the context is new
    // each time and the caller frees it.
    static const std::string path = temp_file(small_model_text());
    sorvan_log_set([](tensa_log_level, const char *, void *) {}, nullptr);
    sorvan_context *ctx = sorvan_init_from_file_with_params(path.c_str(), sorvan_context_default_params());
    // This drops whatever sink was set before, so a test must start its log capture after opening
    // the model.
    sorvan_log_set(nullptr, nullptr);
    return ctx;
}

std::vector<sorvan_grammar_element> &append_literal(std::vector<sorvan_grammar_element> &rule, const std::string &text)
{
    // Going through unsigned char keeps bytes above 0x7F positive: a two-byte UTF-8 letter becomes
    // two elements such as 0xC3 and 0xA9. No end element is added, so callers can go on appending.
    for (unsigned char c : text)
        rule.push_back({SORVAN_GRETYPE_CHAR, c});
    return rule;
}

std::vector<sorvan_grammar_element> phrase_rule(const std::vector<std::string> &alternatives)
{
    std::vector<sorvan_grammar_element> r;
    // The separator goes between alternatives only: {" two", " one"} gives 4 characters, ALT, 4
    // characters and END, 10 elements.
    for (size_t i = 0; i < alternatives.size(); i++) {
        if (i > 0)
            r.push_back({SORVAN_GRETYPE_ALT, 0});
        append_literal(r, alternatives[i]);
    }
    r.push_back({SORVAN_GRETYPE_END, 0});
    return r;
}
