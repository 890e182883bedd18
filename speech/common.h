// Utilities shared by the speech project's programs: a text-generation option set, a
// vocabulary and tokenizer, top-k/top-p sampling, a high-pass filter and a simple voice
// check, text helpers, a memory-buffer audio reader, a speak command and a file test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

// Numbers as the tool's options read them: leading blanks and a sign are accepted and what
// follows the number is ignored ("12abc" is 12); no digit, a value outside the type or a
// non-finite float is refused.
bool parse_int32(const char *text, int32_t *out);
bool parse_float(const char *text, float *out);

struct gpt_params {
    int32_t seed = -1;
    int32_t n_threads = 4;
    int32_t n_predict = 200;
    int32_t n_parallel = 1;
    int32_t n_batch = 8;
    int32_t n_ctx = 2048;
    int32_t n_gpu_layers = 0;
    bool ignore_eos = false;
    int32_t top_k = 40;
    float top_p = 0.9f;
    float temp = 0.9f;
    int32_t repeat_last_n = 64;
    float repeat_penalty = 1.0f;
    std::string model = "models/tensa-model.bin";
    std::string prompt;
    std::string token_test;
    bool interactive = false;
    int32_t interactive_port = -1;
};

// Reads the options into `params`. Help exits with status 0, an unknown option, a missing
// or invalid value with status 1. Gives false when the file of -f cannot be read.
bool gpt_params_parse(int argc, char **argv, gpt_params &params);
void gpt_print_usage(int argc, char **argv, const gpt_params &params);

// One of ten story openings, chosen by one draw of `rng`.
std::string gpt_random_prompt(std::mt19937 &rng);

// `text` without leading and trailing white space.
std::string trim(const std::string &text);
// Every occurrence of `from` replaced by `to`, left to right; an empty `from` changes nothing.
std::string replace(const std::string &text, const std::string &from, const std::string &to);

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;
    std::map<token, id> ids_by_token;
    std::map<id, token> tokens_by_id;
    std::vector<std::string> special_tokens;
    void add_special_token(const std::string &token) { special_tokens.push_back(token); }
};

// Reads a flat JSON object of quoted keys and integer values; exits with status 1 when
// the file cannot be opened. Entries whose value is no integer are left out.
std::map<std::string, int32_t> json_parse(const std::string &path);
bool gpt_vocab_init(const std::string &path, gpt_vocab &vocab);

// Appends the words of `text` (contractions, letters, digits, other runs, blanks) to `words`.
void gpt_split_words(const std::string &text, std::vector<std::string> &words);
// Greedy longest-match tokenization; special tokens are always whole words.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text);
// Compares gpt_tokenize with the ids of a test file ("text => 1,2,3" lines) on standard error.
void test_gpt_tokenizer(gpt_vocab &vocab, const std::string &path);

// Draws a token from the top_k most likely (clamped to 1..vocabulary size), cut at top_p.
// A temperature of 0 or less gives the most likely token (the first of equal ones). Ids the
// logits do not cover are never candidates; -1 when there is no candidate at all.
gpt_vocab::id gpt_sample_top_k_top_p(const gpt_vocab &vocab, std::span<const float> logits, int top_k, double top_p,
                                     double temp, std::mt19937 &rng);
// As above, with the last `repeat_last_n` of `last_tokens` penalised by `repeat_penalty`.
gpt_vocab::id gpt_sample_top_k_top_p_repeat(const gpt_vocab &vocab, std::span<const float> logits,
                                            std::span<const int32_t> last_tokens, int top_k, double top_p,
                                            double temp, int repeat_last_n, float repeat_penalty, std::mt19937 &rng);

// First-order high-pass filter in place; sample 0 is kept.
void high_pass_filter(std::vector<float> &samples, float cutoff, float sample_rate);
// True when the last `last_ms` of the samples are quiet against the whole; filters the
// samples in place first when freq_thold > 0.
bool vad_simple(std::vector<float> &samples, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose);

// 1 - edit distance / longer length, byte by byte; two empty texts are equal (1).
float similarity(const std::string &a, const std::string &b);

// True when `path` names a file that can be opened for reading.
bool is_file_exist(const char *path);

// Decodes an audio file held in memory to 16 kHz samples, as the file reader does.
bool read_audio_data(const uint8_t *data, size_t size, std::vector<float> &samples,
                     std::vector<std::vector<float>> &channels, bool stereo);

// Writes `text` to `path`, then runs `command VOICE 'PATH'` through the shell (the path
// quoted so that it stays one argument). False when writing or the command fails.
bool speak_with_file(const std::string &command, const std::string &text, const std::string &path, int voice_id);
