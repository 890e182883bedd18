// The speech library: model loading, full transcription with parameters and callbacks,
// segment and token access, language and model information, timings.
//
// A context owns its model and the result of its last run. Strings returned by the
// accessors stay valid until the next run on the same context or sorvan_free.
// Every accessor checks its indices: out of range gives 0, -1, false or "" and never
// reads outside the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sorvan/tensa.h"

#define SORVAN_SAMPLE_RATE 16000

typedef int32_t sorvan_token;

struct sorvan_context;
struct sorvan_state; // opaque; handed to the callbacks

// Alignment-head presets for DTW token timestamps; the tool's table maps names to 3..14.
enum sorvan_alignment_heads_preset {
    SORVAN_AHEADS_NONE = 0,
    SORVAN_AHEADS_N_TOP_MOST = 1,
    SORVAN_AHEADS_CUSTOM = 2,
    SORVAN_AHEADS_TINY_EN = 3,
    SORVAN_AHEADS_TINY = 4,
    SORVAN_AHEADS_BASE_EN = 5,
    SORVAN_AHEADS_BASE = 6,
    SORVAN_AHEADS_SMALL_EN = 7,
    SORVAN_AHEADS_SMALL = 8,
    SORVAN_AHEADS_MEDIUM_EN = 9,
    SORVAN_AHEADS_MEDIUM = 10,
    SORVAN_AHEADS_LARGE_V1 = 11,
    SORVAN_AHEADS_LARGE_V2 = 12,
    SORVAN_AHEADS_LARGE_V3 = 13,
    SORVAN_AHEADS_LARGE_V3_TURBO = 14,
};

struct sorvan_context_params {
    bool use_gpu;
    bool flash_attn;
    int gpu_device;
    bool dtw_token_timestamps;
    int dtw_aheads_preset; // enum sorvan_alignment_heads_preset
};

enum sorvan_sampling_strategy {
    SORVAN_SAMPLING_GREEDY = 0,
    SORVAN_SAMPLING_BEAM_SEARCH = 1,
};

// Grammar elements: a rule is an array of elements ended by SORVAN_GRETYPE_END;
// alternatives of a rule are separated by SORVAN_GRETYPE_ALT. The fixed underlying type lets
// the library check elements of unknown kind that a caller hands over.
enum sorvan_gretype : uint32_t {
    SORVAN_GRETYPE_END = 0,
    SORVAN_GRETYPE_ALT = 1,
    SORVAN_GRETYPE_RULE_REF = 2,
    SORVAN_GRETYPE_CHAR = 3,
    SORVAN_GRETYPE_CHAR_NOT = 4,
    SORVAN_GRETYPE_CHAR_RNG_UPPER = 5,
    SORVAN_GRETYPE_CHAR_ALT = 6,
};

struct sorvan_grammar_element {
    enum sorvan_gretype type;
    uint32_t value; // code point or rule id
};

struct sorvan_token_data {
    sorvan_token id;  // token id
    sorvan_token tid; // timestamp token id
    float p;          // probability
    float plog;       // natural log of p
    float pt;         // timestamp probability
    float ptsum;      // sum of timestamp probabilities
    int64_t t0;       // start, centiseconds, -1 when unknown
    int64_t t1;       // end, centiseconds, -1 when unknown
    int64_t t_dtw;    // DTW time, centiseconds, -1 when DTW is off
    float vlen;       // voice length of the token (frames)
};

typedef void (*sorvan_new_segment_callback)(sorvan_context *ctx, sorvan_state *state, int n_new, void *user_data);
typedef void (*sorvan_progress_callback)(sorvan_context *ctx, sorvan_state *state, int progress, void *user_data);
typedef bool (*sorvan_encoder_begin_callback)(sorvan_context *ctx, sorvan_state *state, void *user_data);

struct sorvan_vad_params {
    float threshold;
    int min_speech_duration_ms;
    int min_silence_duration_ms;
    float max_speech_duration_s;
    int speech_pad_ms;
    float samples_overlap;
};

struct sorvan_full_params {
    enum sorvan_sampling_strategy strategy;

    int n_threads;
    int n_max_text_ctx;
    int offset_ms;   // start of the audio window
    int duration_ms; // length of the window, 0 = to the end

    bool translate;
    bool no_timestamps;
    bool print_special;
    bool print_progress;
    bool print_realtime;
    bool print_timestamps;

    bool token_timestamps;
    float thold_pt;
    int max_len; // maximum segment length in characters, 0 = no limit
    bool split_on_word;

    bool debug_mode;
    int audio_ctx;
    bool tdrz_enable;

    const char *suppress_regex; // null or empty = none
    const char *initial_prompt;
    bool carry_initial_prompt;

    const char *language; // code, or "auto"
    bool detect_language; // only detect the language; no segments
    bool suppress_nst;

    float temperature;
    float temperature_inc;
    float entropy_thold;
    float logprob_thold;
    float no_speech_thold;

    struct { int best_of; } greedy;
    struct { int beam_size; } beam_search;

    sorvan_new_segment_callback new_segment_callback;
    void *new_segment_callback_user_data;
    sorvan_progress_callback progress_callback;
    void *progress_callback_user_data;
    sorvan_encoder_begin_callback encoder_begin_callback;
    void *encoder_begin_callback_user_data;
    tensa_abort_callback abort_callback;
    void *abort_callback_user_data;

    const sorvan_grammar_element **grammar_rules;
    size_t n_grammar_rules;
    size_t i_start_rule;
    float grammar_penalty;

    bool vad;
    const char *vad_model_path;
    struct sorvan_vad_params vad_params;
};

// Replaces the log sink (null restores the default, which writes to standard error).
// Every message of the library goes through it.
void sorvan_log_set(tensa_log_callback callback, void *user_data);

struct sorvan_context_params sorvan_context_default_params(void);

// Loads the model manifest at `path` (see models/README.md). Returns a new context the
// caller frees with sorvan_free, or null (with a log line) when the manifest is missing,
// malformed or names files that do not exist.
sorvan_context *sorvan_init_from_file_with_params(const char *path, struct sorvan_context_params params);

// No accelerated encoder exists here: always returns a non-zero value.
int sorvan_ctx_init_openvino_encoder(sorvan_context *ctx, const char *model_path, const char *device,
                                     const char *cache_dir);

void sorvan_free(sorvan_context *ctx);

struct sorvan_full_params sorvan_full_default_params(enum sorvan_sampling_strategy strategy);

// Transcribes `n_samples` 16 kHz mono samples, split into `n_processors` chunks decoded in
// parallel. Returns 0 on success, a negative error otherwise (the result is then empty).
int sorvan_full_parallel(sorvan_context *ctx, struct sorvan_full_params params, const float *samples,
                         int n_samples, int n_processors);

int sorvan_full_n_segments(sorvan_context *ctx);
int64_t sorvan_full_get_segment_t0(sorvan_context *ctx, int i_segment);
int64_t sorvan_full_get_segment_t1(sorvan_context *ctx, int i_segment);
const char *sorvan_full_get_segment_text(sorvan_context *ctx, int i_segment);
bool sorvan_full_get_segment_speaker_turn_next(sorvan_context *ctx, int i_segment);
int sorvan_full_n_tokens(sorvan_context *ctx, int i_segment);
struct sorvan_token_data sorvan_full_get_token_data(sorvan_context *ctx, int i_segment, int i_token);
sorvan_token sorvan_full_get_token_id(sorvan_context *ctx, int i_segment, int i_token);
float sorvan_full_get_token_p(sorvan_context *ctx, int i_segment, int i_token);
const char *sorvan_full_get_token_text(sorvan_context *ctx, int i_segment, int i_token);

// Ids at or above the end-of-text token are special tokens.
sorvan_token sorvan_token_eot(sorvan_context *ctx);
const char *sorvan_token_to_str(sorvan_context *ctx, sorvan_token token);

// Language codes: -1 when `code` names no language; null for an id without a code.
int sorvan_lang_id(const char *code);
const char *sorvan_lang_str(int id);
int sorvan_lang_max_id(void);
int sorvan_full_lang_id(sorvan_context *ctx);
int sorvan_is_multilingual(sorvan_context *ctx);

const char *sorvan_model_type_readable(sorvan_context *ctx);
int sorvan_model_n_vocab(sorvan_context *ctx);
int sorvan_model_n_audio_ctx(sorvan_context *ctx);
int sorvan_model_n_audio_state(sorvan_context *ctx);
int sorvan_model_n_audio_head(sorvan_context *ctx);
int sorvan_model_n_audio_layer(sorvan_context *ctx);
int sorvan_model_n_text_ctx(sorvan_context *ctx);
int sorvan_model_n_text_state(sorvan_context *ctx);
int sorvan_model_n_text_head(sorvan_context *ctx);
int sorvan_model_n_text_layer(sorvan_context *ctx);
int sorvan_model_n_mels(sorvan_context *ctx);
int sorvan_model_ftype(sorvan_context *ctx);

const char *sorvan_print_system_info(void);
const char *sorvan_version(void);
// Writes load and decode times and the real-time factor through the log sink.
void sorvan_print_timings(sorvan_context *ctx);

// Checks a grammar before use: every rule non-null and ended by END, every reference
// below the rule count and to a non-empty rule, ranges well formed, start id in range.
// Returns 0 or a negative error; `why` (may be null) receives a short reason.
int sorvan_grammar_check(const sorvan_grammar_element **rules, size_t n_rules, size_t i_start_rule,
                         const char **why);
