// Transcript writers: text, WebVTT, SRT, karaoke script, CSV, JSON, LRC and token scores.
#pragma once

#include <fstream>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli_params.h"
#include "sorvan/sorvan.h"

// Opens the output of each writer for one input: the base plus the writer's extension, or
// standard output when the base is "-" (then only the first writer gets it).
struct fout_factory {
    std::string path;
    size_t base_length;
    bool is_console;
    bool console_used = false;
    bool failed = false;
    sorvan_new_segment_callback segment_callback;
    std::ofstream file;
    std::ostream *stream = nullptr;

    explicit fout_factory(const std::string &base);
    ~fout_factory();
    fout_factory(const fout_factory &) = delete;
    fout_factory &operator=(const fout_factory &) = delete;

    bool open(const char *extension, const char *writer_name);
    std::ostream &out() { return *stream; }
};

using channel_list = std::vector<std::vector<float>>;

void output_txt(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels);
void output_vtt(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels);
void output_srt(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels);
void output_csv(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels);
void output_lrc(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels);
void output_score(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels);
void output_json(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels);
void output_wts(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels,
                const std::string &fname, int n_samples);

// Escaping helpers (exposed for tests).
std::string json_escape(const std::string &text);
std::string vtt_escape(const std::string &text);
std::string shell_single_quote(const std::string &text);
std::string shell_escape_double_quoted(const std::string &text);
