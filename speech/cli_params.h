// The settings of one run of sorvan-cli, the command-line parser and the usage text.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "grammar_parser.h"

// The model used without -m; looked for beside the program and in the current folder.
inline constexpr const char *k_default_model = "models/tensa-base.en.bin";

struct sorvan_params {
    int32_t threads;
    int32_t processors = 1;
    int32_t offset_t_ms = 0;
    int32_t offset_n = 0;
    int32_t duration_ms = 0;
    int32_t progress_step = 5;
    int32_t max_context = -1;
    int32_t max_len = 0;
    int32_t best_of;
    int32_t beam_size;
    int32_t audio_ctx = 0;

    float word_thold = 0.01f;
    float entropy_thold = 2.40f;
    float logprob_thold = -1.00f;
    float no_speech_thold = 0.6f;
    float grammar_penalty = 100.0f;
    float temperature = 0.0f;
    float temperature_inc = 0.2f;

    bool debug_mode = false;
    bool translate = false;
    bool detect_language = false;
    bool diarize = false;
    bool tinydiarize = false;
    bool split_on_word = false;
    bool no_fallback = false;
    bool output_txt = false;
    bool output_vtt = false;
    bool output_srt = false;
    bool output_wts = false;
    bool output_csv = false;
    bool output_json = false;
    bool output_json_full = false;
    bool output_lrc = false;
    bool no_prints = false;
    bool print_special = false;
    bool print_colors = false;
    bool print_confidence = false;
    bool print_progress = false;
    bool no_timestamps = false;
    bool log_score = false;
    bool use_gpu = true;
    bool flash_attn = true;
    int32_t gpu_device = 0;
    bool suppress_nst = false;
    bool carry_initial_prompt = false;

    std::string language = "en";
    std::string prompt;
    std::string font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"; // fonts-dejavu-core
    std::string model = k_default_model;
    std::string grammar;
    std::string grammar_rule;
    std::string speaker_turn_marker = " [SPEAKER_TURN]";
    std::string suppress_regex;
    std::string openvino_device = "CPU";
    std::string dtw;

    std::vector<std::string> input_files;
    std::vector<std::string> output_files;

    grammar_parser::parse_state grammar_parsed; // filled by the driver from `grammar`

    bool vad = false;
    std::string vad_model;
    float vad_threshold = 0.5f;
    int32_t vad_min_speech_ms = 250;
    int32_t vad_min_silence_ms = 100;
    float vad_max_speech_s = FLT_MAX;
    int32_t vad_speech_pad_ms = 30;
    float vad_samples_overlap = 0.1f;

    // threads, best_of and beam_size come from the hardware and the library's defaults.
    sorvan_params();
};

// Status of the parsing steps: a value of kParseContinue goes on, any other is the exit code.
constexpr int kParseContinue = -1;

// Replaces a command line of exactly one "@file" argument by the file's lines.
// `args` receives the argument list to use (the original when there is no response file).
int sorvan_expand_response_file(int argc, char **argv, std::vector<std::string> *args);

// Fills `params` from the command line and the environment; prints help, version and errors.
int sorvan_params_parse_status(int argc, char **argv, sorvan_params &params);

// As above, but ends the process on help, version or an error.
void sorvan_params_parse(int argc, char **argv, sorvan_params &params);

void sorvan_print_usage(int argc, char **argv, const sorvan_params &params);

// After an error: one line that points to -h, in place of the whole usage text.
void sorvan_print_usage_hint(char **argv);

// Lower-cases ASCII letters of `text` in place; returns it.
char *sorvan_param_turn_lowercase(char *text);

// Prints "error: argument OPT requires value" and ends the process (status 1).
[[noreturn]] void requires_value_error(const std::string &option);

// The checks the driver runs after parsing: input files (missing ones are removed and
// counted in *failed_inputs), model, language, diarization options.
int sorvan_params_check(int argc, char **argv, sorvan_params &params, int *failed_inputs);
