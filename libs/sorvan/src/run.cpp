// sorvan_full_parallel: window, chunks, backend decoding, token filtering, segment
// re-splitting, and the callbacks in the order the caller sees them.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

#include "internal.h"

// Runs one transcription: cuts the requested window into chunks, decodes them on one or more
// threads, then builds the stored segments on the calling thread. Parameters, filter and grammar
// are settled before any decoder exists. Each chunk's raw output waits in its job until all
// decoding has finished; only then are tokens filtered, segments split and callbacks made, in
// chunk order. The context's result grows as this happens, so a callback can already read the
// segment it is told about.
struct sorvan_state {
    int chunk;
};

namespace {

constexpr int k_samples_per_cs = SORVAN_SAMPLE_RATE / 100;

struct TokenFilter {
    bool suppress_nst = false;
    bool use_regex = false;
    std::regex regex;
};

// Each worker writes only to its own job, and the vector of jobs does not grow while they run, so
// no lock is needed.
struct ChunkJob {
    int begin = 0, length = 0;
    void *decoder = nullptr;
    std::vector<SorvanRawSegment> segments;
    int lang_id = -1;
    int status = 0;
};

size_t utf8_length(const std::string &s)
{
    size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" adds 1.
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool token_suppressed(const TokenFilter &filter, const SorvanRawToken &raw, const char *text)
{
    if (filter.suppress_nst && raw.non_speech)
        return true;
    // regex_match needs the whole token text to match: the pattern "um" leaves " um", with its
    // leading space, in place.
    return filter.use_regex && std::regex_match(text, filter.regex);
}

// Turns one backend segment into a stored one: filters tokens, adds the time offset, fills
// the token data. Gives false when no token is left.
bool build_segment(const sorvan_context *ctx, const sorvan_full_params &p, const TokenFilter &filter,
                   const SorvanRawSegment &raw, int64_t offset_cs, SorvanSegment *out)
{
    // Ids from eot upward are special tokens. They stay in the token list but enter the segment
    // text only with print_special, so a segment can have tokens and no text.
    sorvan_token eot = ctx->backend->eot(ctx);
    for (const SorvanRawToken &rt : raw.tokens) {
        const char *text = ctx->backend->token_text(ctx, rt.id, p.translate);
        if (!text)
            text = "";
        if (token_suppressed(filter, rt, text))
            continue;
        SorvanToken t;
        t.text = text;
        sorvan_token_data &d = t.data;
        d.id = rt.id;
        d.tid = rt.id;
        // Clamping alone would let NaN through, so non-finite values become 0, and plog below
        // becomes minus infinity.
        d.p = std::isfinite(rt.p) ? std::clamp(rt.p, 0.0f, 1.0f) : 0.0f;
        d.plog = d.p > 0 ? std::log(d.p) : -INFINITY;
        d.pt = d.p;
        d.ptsum = 1.0f;
        d.t0 = rt.t0 + offset_cs;
        d.t1 = rt.t1 + offset_cs;
        d.t_dtw = ctx->cparams.dtw_token_timestamps ? d.t0 : -1;
        d.vlen = rt.vlen;
        if (rt.id < eot || p.print_special)
            out->text += t.text;
        out->tokens.push_back(std::move(t));
    }
    if (out->tokens.empty())
        return false;
    // Times come from the surviving tokens, so suppressing the first or last token narrows the
    // segment.
    out->t0 = out->tokens.front().data.t0;
    out->t1 = out->tokens.back().data.t1;
    out->speaker_turn_next = raw.speaker_turn_next;
    return true;
}

// Re-splits a segment so that no piece's text is longer than max_len characters (a single
// longer token stays whole); with split_on_word, only before a token that starts a word.
void split_segment(const sorvan_context *ctx, const sorvan_full_params &p, SorvanSegment &&seg,
                   std::vector<SorvanSegment> *out)
{
    sorvan_token eot = ctx->backend->eot(ctx);
    // The caller must ensure max_len is above 0; a negative value would turn into a huge limit
    // here.
    size_t limit = static_cast<size_t>(p.max_len);
    SorvanSegment cur;
    cur.t0 = seg.t0;
    for (SorvanToken &t : seg.tokens) {
        bool counted = t.data.id < eot || p.print_special;
        bool word_start = !t.text.empty() && t.text[0] == ' ';
        // With max_len 6, " ab" and " cd" fill a piece exactly (3 + 3), and " ef" starts the next.
        // With split_on_word, a token without a leading space is still added, so a piece can grow
        // past the limit. Non-empty text also means cur.tokens has an element, which the back()
        // below needs.
        if (counted && !cur.text.empty() && utf8_length(cur.text) + utf8_length(t.text) > limit &&
            (!p.split_on_word || word_start)) {
            cur.t1 = cur.tokens.back().data.t1;
            out->push_back(std::move(cur));
            cur = SorvanSegment();
            cur.t0 = t.data.t0;
        }
        if (counted)
            cur.text += t.text;
        cur.tokens.push_back(std::move(t));
    }
    // Only the last piece carries the speaker turn, since the turn comes after the whole original
    // segment.
    cur.t1 = seg.t1;
    cur.speaker_turn_next = seg.speaker_turn_next;
    out->push_back(std::move(cur));
}

// A null or empty pattern means no regex. The exception from a bad pattern is turned into -EINVAL
// so that it does not leave the library call.
int compile_filter(const sorvan_full_params &p, TokenFilter *filter)
{
    filter->suppress_nst = p.suppress_nst;
    if (!p.suppress_regex || !*p.suppress_regex)
        return 0;
    try {
        filter->regex = std::regex(p.suppress_regex);
        filter->use_regex = true;
    } catch (const std::regex_error &e) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "sorvan_full_parallel: invalid suppress regex '%s': %s\n",
                   p.suppress_regex, e.what());
        return -EINVAL;
    }
    return 0;
}

// Makes the handed grammar ready for the backend. A grammar that fails the check, that the
// matcher cannot expand or that the backend cannot use is never walked: decoding runs
// without it after a warning.
bool prepare_grammar(const sorvan_context *ctx, const sorvan_full_params &p, SorvanGrammar *g)
{
    // Null rules with a zero count mean no grammar was asked for, so there is no warning. If only
    // one of them is set, the check below reports it.
    if (!p.grammar_rules && p.n_grammar_rules == 0)
        return false;
    const char *why = nullptr;
    if (sorvan_grammar_check(p.grammar_rules, p.n_grammar_rules, p.i_start_rule, &why) < 0) {
        sorvan_log(TENSA_LOG_LEVEL_WARN, "sorvan_full_parallel: invalid grammar (%s), decoding without it\n", why);
        return false;
    }
    // Copies the rule pointers, not the elements, so the caller's grammar must stay alive for the
    // whole run.
    g->rules.assign(p.grammar_rules, p.grammar_rules + p.n_grammar_rules);
    g->start = p.i_start_rule;
    // Below 1 the penalty would favour what the grammar refuses; NaN would decide nothing.
    g->penalty = std::isfinite(p.grammar_penalty) && p.grammar_penalty > 1.0f ? p.grammar_penalty : 1.0f;
    SorvanGrammarStacks start;
    // A trial expansion: the stacks are dropped, and only whether they fit the matcher's limits
    // matters.
    if (sorvan_grammar_start(*g, &start) < 0) {
        sorvan_log(TENSA_LOG_LEVEL_WARN,
                   "sorvan_full_parallel: grammar is left-recursive or too ambiguous to match, decoding without it\n");
        return false;
    }
    return !ctx->backend->grammar_usable || ctx->backend->grammar_usable(ctx, *g);
}

void run_chunks(sorvan_context *ctx, const SorvanDecodeSettings &settings, const float *samples,
                std::vector<ChunkJob> &jobs)
{
    const SorvanBackend *b = ctx->backend;
    auto decode = [&](ChunkJob &job) {
        job.status = b->decode(ctx, job.decoder, samples + job.begin, job.length, settings, &job.segments,
                               &job.lang_id);
    };
    // A single chunk is decoded on the calling thread, which is what lets the backend poll the
    // abort callback.
    if (jobs.size() == 1) {
        decode(jobs[0]);
        return;
    }
    // Worker threads never call back into the caller: abort polling stays on this thread.
    SorvanDecodeSettings worker = settings;
    worker.abort = nullptr;
    std::vector<std::thread> threads;
    // The init-capture binds each thread to its own element instead of to the loop variable, which
    // changes with every pass.
    for (ChunkJob &job : jobs)
        threads.emplace_back([&, &job = job] {
            job.status = b->decode(ctx, job.decoder, samples + job.begin, job.length, worker, &job.segments,
                                   &job.lang_id);
        });
    // The threads hold references to `worker` and `jobs`, so all must end before this function
    // returns.
    for (auto &t : threads)
        t.join();
}

std::vector<ChunkJob> plan_chunks(int begin, int length, int n_processors)
{
    // A chunk shorter than a second holds no useful speech; use fewer decoders then.
    int n = std::max(1, std::min(n_processors, length / SORVAN_SAMPLE_RATE));
    std::vector<ChunkJob> jobs(n);
    int size = length / n;
    for (int i = 0; i < n; i++) {
        jobs[i].begin = begin + i * size;
        // The last chunk takes the samples left over by the integer division, so the chunks cover
        // the window without gap or overlap.
        jobs[i].length = i == n - 1 ? length - i * size : size;
    }
    return jobs;
}

bool aborted(const sorvan_full_params &p)
{
    return p.abort_callback && p.abort_callback(p.abort_callback_user_data);
}

void report_progress(sorvan_context *ctx, const sorvan_full_params &p, sorvan_state *state, int percent,
                     int *last)
{
    percent = std::clamp(percent, 0, 100);
    // Reported values only rise, and repeats are dropped. *last starts at -1 so that 0 percent can
    // still be reported.
    if (percent <= *last)
        return;
    *last = percent;
    if (p.progress_callback)
        p.progress_callback(ctx, state, percent, p.progress_callback_user_data);
}

} // namespace

int sorvan_full_parallel(sorvan_context *ctx, sorvan_full_params params, const float *samples, int n_samples,
                         int n_processors)
{
    // Null samples are accepted when the count is 0; that call ends below as an empty window.
    if (!ctx || !ctx->backend || n_samples < 0 || (!samples && n_samples > 0))
        return -EINVAL;
    // Cleared before the other parameters are checked, so a call that fails on them leaves no
    // segments from an earlier run.
    ctx->result.clear();
    ctx->result_lang_id = ctx->info.languages[0];

    TokenFilter filter;
    if (compile_filter(params, &filter) < 0)
        return -EINVAL;
    int requested_lang = -1;
    // Null, "" and "auto" all leave requested_lang at -1, which keeps the model's default language
    // unless the backend detects one.
    if (params.language && *params.language && strcmp(params.language, "auto") != 0) {
        requested_lang = sorvan_lang_id(params.language);
        if (requested_lang < 0) {
            sorvan_log(TENSA_LOG_LEVEL_ERROR, "sorvan_full_parallel: unknown language '%s'\n", params.language);
            return -EINVAL;
        }
    }
    SorvanGrammar grammar;
    bool use_grammar = prepare_grammar(ctx, params, &grammar);

    // Computed in 64 bits because milliseconds times samples can exceed an int. An offset past the
    // end is then cut to n_samples, giving an empty window.
    int64_t offset = static_cast<int64_t>(std::max(0, params.offset_ms)) * (SORVAN_SAMPLE_RATE / 1000);
    int begin = static_cast<int>(std::min<int64_t>(offset, n_samples));
    int length = n_samples - begin;
    // Zero or a negative duration means up to the end of the samples.
    if (params.duration_ms > 0)
        length = static_cast<int>(
            std::min<int64_t>(length, static_cast<int64_t>(params.duration_ms) * (SORVAN_SAMPLE_RATE / 1000)));
    if (requested_lang >= 0)
        ctx->result_lang_id = requested_lang;

    sorvan_state state{0};
    int last_progress = -1;
    // A refusal is not an error: the run returns 0 with an empty result.
    if (params.encoder_begin_callback &&
        !params.encoder_begin_callback(ctx, &state, params.encoder_begin_callback_user_data)) {
        sorvan_log(TENSA_LOG_LEVEL_WARN, "sorvan_full_parallel: encoder_begin_callback returned false - stopping\n");
        return 0;
    }
    if (length == 0) {
        report_progress(ctx, params, &state, 100, &last_progress);
        return 0;
    }

    SorvanDecodeSettings settings;
    settings.translate = params.translate;
    settings.tdrz = params.tdrz_enable;
    settings.vad = params.vad;
    settings.vad_params = params.vad_params;
    settings.abort = params.abort_callback;
    settings.abort_data = params.abort_callback_user_data;
    settings.grammar = use_grammar ? &grammar : nullptr;

    auto start = std::chrono::steady_clock::now();
    std::vector<ChunkJob> jobs = plan_chunks(begin, length, std::max(1, n_processors));
    // All decoders are created here, before any thread starts, as the backend interface requires.
    for (size_t i = 0; i < jobs.size(); i++)
        jobs[i].decoder = ctx->backend->decoder_new(ctx, static_cast<int>(i));
    int status = 0;
    // One missing decoder cancels decoding for all chunks; the ones that were created are still
    // freed below.
    for (const ChunkJob &job : jobs)
        if (!job.decoder)
            status = -ENOMEM;
    if (status == 0)
        run_chunks(ctx, settings, samples, jobs);
    for (size_t i = 0; i < jobs.size(); i++)
        if (jobs[i].decoder)
            ctx->backend->decoder_free(ctx, jobs[i].decoder, static_cast<int>(i));
    // Failed runs count too, since the status is examined only afterwards.
    ctx->timings.decode_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ctx->timings.audio_s += length / static_cast<double>(SORVAN_SAMPLE_RATE);
    ctx->timings.runs++;
    // When several chunks fail, the status of the last one is returned.
    for (const ChunkJob &job : jobs)
        if (job.status < 0)
            status = job.status;
    if (status < 0) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "sorvan_full_parallel: decoding failed (%d)\n", status);
        return status;
    }
    // The first chunk's detection speaks for the whole run and replaces even a requested language.
    if (jobs[0].lang_id >= 0)
        ctx->result_lang_id = jobs[0].lang_id;
    // Decoding has already run in full; its segments are dropped and only the language is kept.
    if (params.detect_language) {
        sorvan_log(TENSA_LOG_LEVEL_INFO, "sorvan_full_parallel: detected language: %s\n",
                   sorvan_lang_str(ctx->result_lang_id));
        report_progress(ctx, params, &state, 100, &last_progress);
        return 0;
    }

    for (ChunkJob &job : jobs) {
        // Callbacks therefore see chunk numbers from 1; 0 is what encoder_begin_callback saw.
        state.chunk++;
        for (const SorvanRawSegment &raw : job.segments) {
            SorvanSegment seg;
            // job.begin already includes the window offset, so the stored times count from the
            // start of the caller's samples, not of the window.
            if (!build_segment(ctx, params, filter, raw, job.begin / k_samples_per_cs, &seg))
                continue;
            std::vector<SorvanSegment> pieces;
            if (params.max_len > 0)
                split_segment(ctx, params, std::move(seg), &pieces);
            else
                pieces.push_back(std::move(seg));
            for (SorvanSegment &piece : pieces) {
                int64_t end_sample = piece.t1 * k_samples_per_cs;
                // Stored before the callback, which is told of 1 new segment and finds it at the
                // end of the result.
                ctx->result.push_back(std::move(piece));
                if (params.new_segment_callback)
                    params.new_segment_callback(ctx, &state, 1, params.new_segment_callback_user_data);
                report_progress(ctx, params, &state,
                                static_cast<int>((end_sample - begin) * 100 / std::max(1, length)), &last_progress);
                // Segments stored so far stay in the result when the run is cancelled.
                if (aborted(params)) {
                    sorvan_log(TENSA_LOG_LEVEL_WARN, "sorvan_full_parallel: aborted\n");
                    return -ECANCELED;
                }
            }
        }
        // Also covers a chunk that gave no segments, where the check in the loop never ran.
        if (aborted(params)) {
            sorvan_log(TENSA_LOG_LEVEL_WARN, "sorvan_full_parallel: aborted\n");
            return -ECANCELED;
        }
    }
    // Brings progress to 100 even when the last segment ends early or nothing was kept; it is
    // silent if 100 was already reported.
    report_progress(ctx, params, &state, 100, &last_progress);
    return 0;
}
