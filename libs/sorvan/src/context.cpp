// Context creation, the result store and its accessors, model information and texts.
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cstring>
#include <iterator>

#include "internal.h"

namespace {

// This table is the only registry: lookup by name scans it and the backend count is taken from its
// size, so adding a backend here updates both. Entries are pointers to constant objects defined
// elsewhere.
const SorvanBackend *const k_backends[] = {
    &sorvan_backend_tones,
    &sorvan_backend_pocketsphinx,
};

// Stays 0 until tensa_backend_load_all runs. It is only a reported count; sorvan_backend_find does
// not consult it.
int backends_loaded = 0;

// Shared bounds check for the segment accessors: a null context, a negative index or one past the
// end gives null. The pointer refers into ctx->result, so it must not be kept once that vector
// changes or the context is freed.
const SorvanSegment *segment_at(const sorvan_context *ctx, int i)
{
    if (!ctx || i < 0 || i >= static_cast<int>(ctx->result.size()))
        return nullptr;
    return &ctx->result[i];
}

const SorvanToken *token_at(const sorvan_context *ctx, int i, int j)
{
    const SorvanSegment *seg = segment_at(ctx, i);
    if (!seg || j < 0 || j >= static_cast<int>(seg->tokens.size()))
        return nullptr;
    return &seg->tokens[j];
}

} // namespace

void tensa_backend_load_all(void)
{
    // Assigns rather than adds, so repeated calls still leave 2.
    backends_loaded = static_cast<int>(std::size(k_backends));
}

int tensa_backend_count(void)
{
    return backends_loaded;
}

const SorvanBackend *sorvan_backend_find(const char *name)
{
    // The match is exact and case-sensitive, and name must not be null because strcmp reads it.
    for (const SorvanBackend *b : k_backends)
        if (strcmp(b->name, name) == 0)
            return b;
    return nullptr;
}

sorvan_context_params sorvan_context_default_params(void)
{
    sorvan_context_params p{};
    p.use_gpu = true;
    p.flash_attn = true;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    p.dtw_aheads_preset = SORVAN_AHEADS_NONE;
    return p;
}

sorvan_context *sorvan_init_from_file_with_params(const char *path, sorvan_context_params params)
{
    if (!path)
        return nullptr;
    // Taken before the manifest is read, so load_ms covers parsing as well as the backend's open.
    auto start = std::chrono::steady_clock::now();
    sorvan_log(TENSA_LOG_LEVEL_INFO, "%s: loading model from '%s'\n", __func__, path);
    SorvanManifest manifest;
    if (sorvan_manifest_read(path, &manifest) < 0)
        return nullptr;
    const std::string *name = sorvan_manifest_get(manifest, "backend");
    // A missing key and an unknown name both end as a null backend and share the error below.
    const SorvanBackend *backend = name ? sorvan_backend_find(name->c_str()) : nullptr;
    if (!backend) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "%s: '%s' names no known backend ('%s')\n", __func__, path,
                   name ? name->c_str() : "");
        return nullptr;
    }
    auto *ctx = new sorvan_context;
    ctx->cparams = params;
    // The info is read first because open may add to it: tones_open sets n_vocab. On failure the
    // context is deleted without calling close, so open must release whatever it allocated, as
    // tones_open does with its model.
    if (sorvan_manifest_read_info(manifest, &ctx->info) < 0 || backend->open(ctx, manifest) < 0) {
        delete ctx;
        return nullptr;
    }
    // Set only once open has succeeded, since sorvan_free takes a non-null backend as the sign
    // that close is due.
    ctx->backend = backend;
    // Gives sorvan_full_lang_id a value before any decoding. This needs at least one entry in
    // languages.
    ctx->result_lang_id = ctx->info.languages[0];
    if (params.use_gpu)
        sorvan_log(TENSA_LOG_LEVEL_INFO, "%s: no GPU available, using the CPU\n", __func__);
    ctx->timings.load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sorvan_log(TENSA_LOG_LEVEL_INFO, "%s: backend = %s, type = %s, vocab = %d\n", __func__, backend->name,
               ctx->info.type.c_str(), ctx->info.n_vocab);
    return ctx;
}

int sorvan_ctx_init_openvino_encoder(sorvan_context *, const char *, const char *, const char *)
{
    sorvan_log(TENSA_LOG_LEVEL_DEBUG, "%s: not supported by this build\n", __func__);
    return 1;
}

void sorvan_free(sorvan_context *ctx)
{
    if (!ctx)
        return;
    // Close must come before the delete, because the backend reaches its own data through the
    // context, as tones_close does with backend_data.
    if (ctx->backend)
        ctx->backend->close(ctx);
    delete ctx;
}

sorvan_full_params sorvan_full_default_params(sorvan_sampling_strategy strategy)
{
    sorvan_full_params p{};
    p.strategy = strategy;
    p.n_threads = 4;
    p.n_max_text_ctx = 16384;
    p.print_progress = true;
    p.print_timestamps = true;
    p.thold_pt = 0.01f;
    p.language = "en";
    p.temperature_inc = 0.2f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.6f;
    p.greedy.best_of = 5;
    // The beam width applies only to the beam search strategy; any other gets -1.
    p.beam_search.beam_size = strategy == SORVAN_SAMPLING_BEAM_SEARCH ? 5 : -1;
    p.grammar_penalty = 100.0f;
    p.vad_params.threshold = 0.5f;
    p.vad_params.min_speech_duration_ms = 250;
    // With VAD on, tones_decode takes its segment gap from the setting of this name instead of the
    // manifest's gap_ms; 100 ms would be 10 frames.
    p.vad_params.min_silence_duration_ms = 100;
    // In effect, no upper limit on the length of speech.
    p.vad_params.max_speech_duration_s = FLT_MAX;
    p.vad_params.speech_pad_ms = 30;
    p.vad_params.samples_overlap = 0.1f;
    return p;
}

int sorvan_full_n_segments(sorvan_context *ctx)
{
    return ctx ? static_cast<int>(ctx->result.size()) : 0;
}

int64_t sorvan_full_get_segment_t0(sorvan_context *ctx, int i)
{
    const SorvanSegment *s = segment_at(ctx, i);
    return s ? s->t0 : -1;
}

int64_t sorvan_full_get_segment_t1(sorvan_context *ctx, int i)
{
    const SorvanSegment *s = segment_at(ctx, i);
    return s ? s->t1 : -1;
}

const char *sorvan_full_get_segment_text(sorvan_context *ctx, int i)
{
    const SorvanSegment *s = segment_at(ctx, i);
    // The text belongs to the stored segment, so callers must not free it. A bad index gives an
    // empty string, never null.
    return s ? s->text.c_str() : "";
}

bool sorvan_full_get_segment_speaker_turn_next(sorvan_context *ctx, int i)
{
    const SorvanSegment *s = segment_at(ctx, i);
    return s && s->speaker_turn_next;
}

int sorvan_full_n_tokens(sorvan_context *ctx, int i)
{
    const SorvanSegment *s = segment_at(ctx, i);
    return s ? static_cast<int>(s->tokens.size()) : 0;
}

sorvan_token_data sorvan_full_get_token_data(sorvan_context *ctx, int i, int j)
{
    const SorvanToken *t = token_at(ctx, i, j);
    if (t)
        return t->data;
    // Placeholder for a bad index: ids and times are -1, all other fields zero.
    sorvan_token_data none{};
    none.id = none.tid = -1;
    none.t0 = none.t1 = none.t_dtw = -1;
    return none;
}

sorvan_token sorvan_full_get_token_id(sorvan_context *ctx, int i, int j)
{
    const SorvanToken *t = token_at(ctx, i, j);
    return t ? t->data.id : -1;
}

float sorvan_full_get_token_p(sorvan_context *ctx, int i, int j)
{
    const SorvanToken *t = token_at(ctx, i, j);
    // A result of 0 does not prove the index was bad, since the tones vocabulary accepts a
    // probability of 0.
    return t ? t->data.p : 0.0f;
}

const char *sorvan_full_get_token_text(sorvan_context *ctx, int i, int j)
{
    const SorvanToken *t = token_at(ctx, i, j);
    return t ? t->text.c_str() : "";
}

sorvan_token sorvan_token_eot(sorvan_context *ctx)
{
    // For tones this equals the number of normal tokens: with 3 of them, ids 0 to 2 are normal, 3
    // is end-of-text and special ones start at 4.
    return ctx && ctx->backend ? ctx->backend->eot(ctx) : 0;
}

const char *sorvan_token_to_str(sorvan_context *ctx, sorvan_token token)
{
    if (!ctx || !ctx->backend)
        return "";
    const char *s = ctx->backend->token_text(ctx, token, false);
    // tones_token_text returns null for an id outside the vocabulary; callers here get an empty
    // string instead.
    return s ? s : "";
}

int sorvan_full_lang_id(sorvan_context *ctx)
{
    return ctx ? ctx->result_lang_id : -1;
}

int sorvan_is_multilingual(sorvan_context *ctx)
{
    return ctx && ctx->info.multilingual ? 1 : 0;
}

const char *sorvan_model_type_readable(sorvan_context *ctx)
{
    return ctx ? ctx->info.type.c_str() : "";
}

// Each use defines one public getter that returns 0 for a null context.
#define MODEL_INT(name, field) \
    int sorvan_model_##name(sorvan_context *ctx) { return ctx ? ctx->info.field : 0; }
MODEL_INT(n_vocab, n_vocab)
MODEL_INT(n_audio_ctx, audio_ctx)
MODEL_INT(n_audio_state, audio_state)
MODEL_INT(n_audio_head, audio_head)
MODEL_INT(n_audio_layer, audio_layer)
MODEL_INT(n_text_ctx, text_ctx)
MODEL_INT(n_text_state, text_state)
MODEL_INT(n_text_head, text_head)
MODEL_INT(n_text_layer, text_layer)
MODEL_INT(n_mels, n_mels)
MODEL_INT(ftype, ftype)
#undef MODEL_INT

const char *sorvan_print_system_info(void)
{
    // The backend names are written out by hand, so keep them in step with k_backends.
    return "CPU = 1 | GPU = 0 | OPENVINO = 0 | BACKENDS = tones, pocketsphinx";
}

const char *sorvan_version(void)
{
    return "1.0.0";
}

void sorvan_print_timings(sorvan_context *ctx)
{
    if (!ctx)
        return;
    const SorvanTimings &t = ctx->timings;
    sorvan_log(TENSA_LOG_LEVEL_INFO, "\n");
    sorvan_log(TENSA_LOG_LEVEL_INFO, "%s:     load time = %8.2f ms\n", __func__, t.load_ms);
    sorvan_log(TENSA_LOG_LEVEL_INFO, "%s:   decode time = %8.2f ms / %d runs\n", __func__, t.decode_ms, t.runs);
    sorvan_log(TENSA_LOG_LEVEL_INFO, "%s:    audio time = %8.2f s\n", __func__, t.audio_s);
    // Decode time over audio time, both in seconds: 500 ms for 10 s of audio gives 0.050. The
    // check avoids dividing by zero before any audio has been counted.
    double rtf = t.audio_s > 0 ? t.decode_ms / 1000.0 / t.audio_s : 0.0;
    sorvan_log(TENSA_LOG_LEVEL_INFO, "%s: real-time factor = %6.3f\n", __func__, rtf);
}
