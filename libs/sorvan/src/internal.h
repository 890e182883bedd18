// Private structures shared by the front and the backends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sorvan/sorvan.h"

// One decoded token as a backend reports it; times in centiseconds from the start of the
// samples the backend was given (the front adds the window and chunk offsets).
struct SorvanRawToken {
    sorvan_token id;
    float p;
    int64_t t0;
    int64_t t1;
    float vlen;
    bool non_speech; // noise or filler that suppress_nst removes
};

struct SorvanRawSegment {
    std::vector<SorvanRawToken> tokens;
    bool speaker_turn_next = false;
};

struct SorvanToken {
    sorvan_token_data data;
    std::string text;
};

struct SorvanSegment {
    int64_t t0 = 0;
    int64_t t1 = 0;
    std::string text;
    bool speaker_turn_next = false;
    std::vector<SorvanToken> tokens;
};

// A grammar that passed sorvan_grammar_check, ready for matching (grammar_match.cpp).
// Matching walks stacks of element positions: the top of a stack is the next character
// element to match; an empty stack is a completed grammar.
struct SorvanGrammar {
    std::vector<const sorvan_grammar_element *> rules;
    size_t start = 0;
    float penalty = 1.0f; // score divisor of tokens the grammar cannot accept, at least 1
};
using SorvanGrammarStack = std::vector<const sorvan_grammar_element *>;
using SorvanGrammarStacks = std::vector<SorvanGrammarStack>;

// The stacks before any text. Gives -E2BIG when expanding them exceeds the matcher's
// limits (a left-recursive or explosively ambiguous grammar), 0 otherwise.
int sorvan_grammar_start(const SorvanGrammar &g, SorvanGrammarStacks *out);
// The stacks after matching the UTF-8 `text` from `stacks`; an empty result means the
// grammar cannot accept the text there. -E2BIG as above.
int sorvan_grammar_accept(const SorvanGrammar &g, const SorvanGrammarStacks &stacks, const std::string &text,
                          SorvanGrammarStacks *out);

// Settings a backend needs for one chunk.
struct SorvanDecodeSettings {
    bool translate = false;
    bool tdrz = false;
    bool vad = false;
    sorvan_vad_params vad_params{};
    tensa_abort_callback abort = nullptr; // polled only when decoding on the calling thread
    void *abort_data = nullptr;
    const SorvanGrammar *grammar = nullptr; // null: decode without a grammar
};

// Key/value lines of a model manifest, in file order.
struct SorvanManifest {
    std::string path;
    std::string dir; // folder of the manifest; relative paths are resolved against it
    std::vector<std::pair<std::string, std::string>> entries; // key, rest of the line
    std::vector<int> lines;                                   // line number of each entry
};

struct SorvanModelInfo {
    std::string type = "unknown";
    bool multilingual = false;
    std::vector<int> languages; // language ids; the first is the default
    int n_vocab = 0;
    int audio_ctx = 0, audio_state = 0, audio_head = 0, audio_layer = 0;
    int text_ctx = 0, text_state = 0, text_head = 0, text_layer = 0;
    int n_mels = 0, ftype = 0;
};

struct SorvanBackend {
    const char *name;
    // Reads the backend's settings from the manifest and loads its model into ctx->backend.
    int (*open)(sorvan_context *ctx, const SorvanManifest &manifest);
    void (*close)(sorvan_context *ctx);
    // One decoder per chunk, created on the calling thread; index 0 may reuse a shared one.
    void *(*decoder_new)(sorvan_context *ctx, int index);
    void (*decoder_free)(sorvan_context *ctx, void *decoder, int index);
    // Decodes one chunk; may run on a worker thread, so it touches only its decoder and the
    // read-only model. Returns 0 or a negative error. *lang_id receives a detected language or -1.
    int (*decode)(const sorvan_context *ctx, void *decoder, const float *samples, int n_samples,
                  const SorvanDecodeSettings &settings, std::vector<SorvanRawSegment> *out, int *lang_id);
    const char *(*token_text)(const sorvan_context *ctx, sorvan_token id, bool translate);
    sorvan_token (*eot)(const sorvan_context *ctx);
    // Optional: whether this backend can decode with the grammar; logs why when it cannot.
    // Called once per run on the caller's thread. Null means every valid grammar is used.
    bool (*grammar_usable)(const sorvan_context *ctx, const SorvanGrammar &grammar);
};

struct SorvanTimings {
    double load_ms = 0;
    double decode_ms = 0;
    double audio_s = 0;
    int runs = 0;
};

struct sorvan_context {
    const SorvanBackend *backend = nullptr;
    void *backend_data = nullptr;
    sorvan_context_params cparams{};
    SorvanModelInfo info;
    std::vector<SorvanSegment> result;
    int result_lang_id = 0;
    SorvanTimings timings;
};

// Log sink of the library (printf-style).
void sorvan_log(tensa_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Manifest parsing (model_file.cpp).
int sorvan_manifest_read(const char *path, SorvanManifest *out);
const std::string *sorvan_manifest_get(const SorvanManifest &m, const char *key);
std::string sorvan_manifest_resolve(const SorvanManifest &m, const std::string &path);
int sorvan_manifest_read_info(const SorvanManifest &m, SorvanModelInfo *info);
bool sorvan_manifest_is_common_key(const std::string &key);
// Reads a double-quoted text with C escapes (\n \t \r \\ \" \xHH) from `s` at *pos.
bool sorvan_parse_quoted(const std::string &s, size_t *pos, std::string *out);

// Energy segmenter (segmenter.cpp): speech regions as [begin, end) sample ranges.
struct SorvanRegion { int begin, end; };
std::vector<SorvanRegion> sorvan_speech_regions(const float *samples, int n, int min_silence_ms,
                                                int min_speech_ms, int pad_ms);

const SorvanBackend *sorvan_backend_find(const char *name);
extern const SorvanBackend sorvan_backend_tones;
extern const SorvanBackend sorvan_backend_pocketsphinx;
