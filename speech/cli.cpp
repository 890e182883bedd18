// sorvan-cli: transcribes audio files and writes the result in the requested formats.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_console.h"
#include "cli_params.h"
#include "cli_writers.h"
#include "common.h"
#include "common_sorvan.h"
#include "grammar_parser.h"
#include "sorvan/sorvan.h"
#include "tqutil/checked_math.h"

namespace {

// Preset names the DTW option accepts, each with its library code. The match is exact, case
// included.
struct DtwPreset { const char *name; int code; };
constexpr DtwPreset k_dtw_presets[] = {
    {"tiny.en", SORVAN_AHEADS_TINY_EN},     {"tiny", SORVAN_AHEADS_TINY},
    {"base.en", SORVAN_AHEADS_BASE_EN},     {"base", SORVAN_AHEADS_BASE},
    {"small.en", SORVAN_AHEADS_SMALL_EN},   {"small", SORVAN_AHEADS_SMALL},
    {"medium.en", SORVAN_AHEADS_MEDIUM_EN}, {"medium", SORVAN_AHEADS_MEDIUM},
    {"large.v1", SORVAN_AHEADS_LARGE_V1},   {"large.v2", SORVAN_AHEADS_LARGE_V2},
    {"large.v3", SORVAN_AHEADS_LARGE_V3},   {"large.v3.turbo", SORVAN_AHEADS_LARGE_V3_TURBO},
};

// Nothing in the tool sets these; they are the hooks a signal handler would use.
bool g_encoder_abort = false;
bool g_run_abort = false;

// Replaces the log output when printing is turned off, so messages are dropped.
void cb_log_disable(tensa_log_level, const char *, void *) {}

// The two callbacks have opposite senses: while its flag is false this one returns true, and
// abort_callback returns false.
bool encoder_begin_callback(sorvan_context *, sorvan_state *, void *user_data)
{
    return !*static_cast<bool *>(user_data);
}

bool abort_callback(void *user_data)
{
    return *static_cast<bool *>(user_data);
}

// Returns -1 for an unknown name. create_context takes any negative value as unknown, so a preset
// code must not be negative.
int dtw_preset_code(const std::string &name)
{
    for (const DtwPreset &p : k_dtw_presets)
        if (name == p.name)
            return p.code;
    return -1;
}

// The rules handed to the library when a grammar is in use.
struct GrammarHandover {
    std::vector<const sorvan_grammar_element *> rules;
    size_t start_rule = 0;
    bool parsed = false;     // the grammar text gave a non-empty rule list
    bool rule_found = false; // `grammar_rule` names a rule of it
};

// The option is a grammar file when one of that name can be read, else the grammar itself.
std::string grammar_text(const std::string &value)
{
    if (!is_file_exist(value.c_str()))
        return value;
    std::ifstream in(value, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns 0 or the exit code for main. Without a grammar option `grammar` stays as it was. A start
// rule that is not in the symbol table is no error here: `rule_found` stays false, and main warns
// for each file.
int load_grammar(sorvan_params &params, GrammarHandover *grammar)
{
    if (params.grammar.empty())
        return 0;
    params.grammar_parsed = grammar_parser::parse(grammar_text(params.grammar));
    if (params.grammar_parsed.rules.empty()) {
        fprintf(stderr, "error: failed to parse grammar \"%s\"\n", params.grammar.c_str());
        return 4;
    }
    fprintf(stderr, "%s: grammar:\n", "main");
    grammar_parser::print_grammar(stderr, params.grammar_parsed);
    fprintf(stderr, "\n");
    grammar->rules = params.grammar_parsed.c_rules();
    grammar->parsed = true;
    auto it = params.grammar_parsed.symbol_table.find(params.grammar_rule);
    grammar->rule_found = it != params.grammar_parsed.symbol_table.end();
    if (grammar->rule_found)
        grammar->start_rule = it->second;
    return 0;
}

void print_banner(const sorvan_params &params, const std::string &fname, size_t n_samples)
{
    fprintf(stderr, "\n");
    // The first figure is threads times processors: 4 threads on 2 processors print as 8.
    fprintf(stderr, "system_info: n_threads = %d / %d | %s\n", tq_sat_mul(params.threads, params.processors),
            static_cast<int>(std::thread::hardware_concurrency()), sorvan_print_system_info());
    fprintf(stderr, "\n");
    // The length assumes 16 kHz samples: 176000 of them print as 11.0 sec.
    fprintf(stderr,
            "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, %d beams + best of %d, "
            "lang = %s, task = %s, %stimestamps = %d ...\n",
            "main", fname.c_str(), static_cast<int>(n_samples), static_cast<float>(n_samples) / 16000.0f,
            params.threads, params.processors, params.beam_size, params.best_of, params.language.c_str(),
            params.translate ? "translate" : "transcribe", params.tinydiarize ? "tdrz = 1, " : "",
            params.no_timestamps ? 0 : 1);
    if (params.print_colors)
        fprintf(stderr, "%s: color scheme: red (low confidence), yellow (medium), green (high confidence)\n", "main");
    else if (params.print_confidence)
        fprintf(stderr, "%s: confidence: highlighted (low confidence), underlined (medium), dim (high confidence)\n",
                "main");
    fprintf(stderr, "\n");
}

// The result holds bare pointers into `params`, `grammar` and `cb_data`. All three must outlive
// the run, and the strings must not change between this call and sorvan_full_parallel. That is why
// main settles the language first and builds the parameters anew for each file.
sorvan_full_params make_full_params(const sorvan_params &params, const GrammarHandover &grammar,
                                    const fout_factory &fout, print_callback_data *cb_data)
{
    sorvan_full_params wp = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    bool use_grammar = grammar.parsed && !params.grammar_rule.empty();
    // A parsed grammar with a rule name asks for beam search even at beam size 1. This does not
    // depend on the rule having been found; only the handover of the rules further down does.
    wp.strategy = params.beam_size > 1 || use_grammar ? SORVAN_SAMPLING_BEAM_SEARCH : SORVAN_SAMPLING_GREEDY;
    wp.n_threads = params.threads;
    // A negative value keeps the library's default.
    if (params.max_context >= 0)
        wp.n_max_text_ctx = params.max_context;
    wp.offset_ms = params.offset_t_ms;
    wp.duration_ms = params.duration_ms;
    wp.translate = params.translate;
    wp.no_timestamps = params.no_timestamps;
    wp.print_special = params.print_special;
    wp.print_progress = params.print_progress;
    // Live text comes from the segment callback set below, not from the library's own printing.
    wp.print_realtime = false;
    wp.print_timestamps = !params.no_timestamps;
    // Any of these three options needs times per token: the wts output, the full JSON and a
    // segment length limit.
    wp.token_timestamps = params.output_wts || params.output_json_full || params.max_len > 0;
    wp.thold_pt = params.word_thold;
    // The wts output gets a limit of 60 when none was given; an explicit 40 stays 40, and without
    // wts a 0 stays 0.
    wp.max_len = params.output_wts && params.max_len == 0 ? 60 : params.max_len;
    wp.split_on_word = params.split_on_word;
    wp.debug_mode = params.debug_mode;
    wp.audio_ctx = params.audio_ctx;
    wp.tdrz_enable = params.tinydiarize;
    // An empty option is passed as null, meaning no expression at all.
    wp.suppress_regex = params.suppress_regex.empty() ? nullptr : params.suppress_regex.c_str();
    wp.initial_prompt = params.prompt.c_str();
    wp.carry_initial_prompt = params.carry_initial_prompt;
    wp.language = params.language.c_str();
    wp.detect_language = params.detect_language;
    wp.suppress_nst = params.suppress_nst;
    wp.temperature = params.temperature;
    // Turning fallback off is passed on as a zero step, whatever step was given.
    wp.temperature_inc = params.no_fallback ? 0.0f : params.temperature_inc;
    wp.entropy_thold = params.entropy_thold;
    wp.logprob_thold = params.logprob_thold;
    wp.no_speech_thold = params.no_speech_thold;
    wp.greedy.best_of = params.best_of;
    wp.beam_search.beam_size = params.beam_size;
    wp.new_segment_callback = fout.segment_callback;
    wp.new_segment_callback_user_data = cb_data;
    if (params.print_progress) {
        wp.progress_callback = sorvan_print_progress_callback;
        wp.progress_callback_user_data = cb_data;
    }
    // The flags go in by address, so a change during the run is seen at the next callback.
    wp.encoder_begin_callback = encoder_begin_callback;
    wp.encoder_begin_callback_user_data = &g_encoder_abort;
    wp.abort_callback = abort_callback;
    wp.abort_callback_user_data = &g_run_abort;
    // If the rule was not found, `grammar_rules` keeps its default, and main takes a null there as
    // the sign to warn.
    if (use_grammar && grammar.rule_found) {
        // The field wants a non-const array of pointers, so only the vector's own const is cast
        // away. The array still belongs to `grammar`.
        wp.grammar_rules = const_cast<const sorvan_grammar_element **>(grammar.rules.data());
        wp.n_grammar_rules = grammar.rules.size();
        wp.i_start_rule = grammar.start_rule;
        wp.grammar_penalty = params.grammar_penalty;
    }
    wp.vad = params.vad;
    wp.vad_model_path = params.vad_model.c_str();
    wp.vad_params.threshold = params.vad_threshold;
    wp.vad_params.min_speech_duration_ms = params.vad_min_speech_ms;
    wp.vad_params.min_silence_duration_ms = params.vad_min_silence_ms;
    wp.vad_params.max_speech_duration_s = params.vad_max_speech_s;
    wp.vad_params.speech_pad_ms = params.vad_speech_pad_ms;
    wp.vad_params.samples_overlap = params.vad_samples_overlap;
    return wp;
}

// Each requested format is written on its own, so several can be combined; on a console they
// follow each other in this order. Failures are not returned: main reads `fout.failed` afterwards.
void run_writers(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels,
                 const std::string &fname, size_t n_samples)
{
    if (params.output_txt)
        output_txt(ctx, fout, params, channels);
    if (params.output_vtt)
        output_vtt(ctx, fout, params, channels);
    if (params.output_srt)
        output_srt(ctx, fout, params, channels);
    if (params.output_wts)
        output_wts(ctx, fout, params, channels, fname, static_cast<int>(n_samples));
    if (params.output_csv)
        output_csv(ctx, fout, params, channels);
    if (params.output_json)
        output_json(ctx, fout, params, channels);
    if (params.output_lrc)
        output_lrc(ctx, fout, params, channels);
    if (params.log_score)
        output_score(ctx, fout, params, channels);
}

// Must list the same options as run_writers. One missing here would let the live transcript mix
// with that format on a console.
bool any_writer(const sorvan_params &p)
{
    return p.output_txt || p.output_vtt || p.output_srt || p.output_wts || p.output_csv || p.output_json ||
           p.output_lrc || p.log_score;
}

// Null means failure, with `exit_code` set to 3. The preset name is checked before the model is
// loaded, so a misspelt one fails at once.
sorvan_context *create_context(const sorvan_params &params, int *exit_code)
{
    sorvan_context_params cparams = sorvan_context_default_params();
    cparams.use_gpu = params.use_gpu;
    cparams.flash_attn = params.flash_attn;
    cparams.gpu_device = params.gpu_device;
    if (!params.dtw.empty()) {
        int code = dtw_preset_code(params.dtw);
        if (code < 0) {
            fprintf(stderr, "error: unknown DTW preset '%s'\n", params.dtw.c_str());
            *exit_code = 3;
            return nullptr;
        }
        cparams.dtw_token_timestamps = true;
        cparams.dtw_aheads_preset = code;
    }
    sorvan_context *ctx = sorvan_init_from_file_with_params(params.model.c_str(), cparams);
    if (!ctx) {
        fprintf(stderr, "error: failed to initialize sorvan context\n");
        *exit_code = 3;
    }
    return ctx;
}

} // namespace

// Exit codes: the status of the option handling if that ends the run, 3 for no context, 4 for a
// bad grammar, 10 when processing fails, 11 when input files failed, else 0. A file that cannot be
// read or written is counted and the loop goes on; a failure of the processing itself ends the
// run.
int main(int argc, char **argv)
{
    // The console takes UTF-8 here already; nothing to switch.
    std::vector<std::string> args;
    // Here and in the two steps below, any status other than kParseContinue is the exit code.
    int status = sorvan_expand_response_file(argc, argv, &args);
    if (status != kParseContinue)
        return status;
    // These pointers lead into the strings of `args`, which must stay unchanged as long as `av` is
    // used; av[0] is still printed in the loop.
    std::vector<char *> av;
    for (std::string &a : args)
        av.push_back(a.data());
    // Ends the array with null as argv does; `ac` does not count it.
    av.push_back(nullptr);
    int ac = static_cast<int>(args.size());

    sorvan_params params;
    status = sorvan_params_parse_status(ac, av.data(), params);
    if (status != kParseContinue)
        return status;
    // Shared by the check and the loop, so files already counted as failed there also lead to exit
    // code 11.
    int failed = 0;
    status = sorvan_params_check(ac, av.data(), params, &failed);
    if (status != kParseContinue)
        return status;

    // Has to come before the backends and the model are loaded, or their messages would still
    // appear.
    if (params.no_prints)
        sorvan_log_set(cb_log_disable, nullptr);
    tensa_backend_load_all();
    int exit_code = 0;
    sorvan_context *ctx = create_context(params, &exit_code);
    if (!ctx)
        return exit_code;
    sorvan_ctx_init_openvino_encoder(ctx, nullptr, params.openvino_device.c_str(), nullptr);

    GrammarHandover grammar;
    // The context exists by now, so from here on each way out frees it.
    status = load_grammar(params, &grammar);
    if (status != 0) {
        sorvan_free(ctx);
        return status;
    }

    for (size_t f = 0; f < params.input_files.size(); f++) {
        const std::string &fname = params.input_files[f];
        // Output names pair with inputs by index. With two inputs and one output name, the second
        // file's output is named after its input, and so is that of an empty name.
        std::string base = f < params.output_files.size() && !params.output_files[f].empty() ? params.output_files[f]
                                                                                             : fname;
        fout_factory fout(base);
        if (fout.is_console && !any_writer(params)) {
            // No format asked for: the live transcript is the output, as for a file input.
            fout.segment_callback = sorvan_print_segment_callback;
        } else if (fout.is_console) {
            // A requested format goes to the console here, so progress lines are kept out. The
            // change is made in the shared `params` and holds for later files too.
            params.print_progress = false;
        }

        std::vector<float> pcmf32;
        channel_list pcmf32s;
        if (!read_audio_data(fname, pcmf32, pcmf32s, params.diarize)) {
            fprintf(stderr, "error: failed to read audio file '%s'\n", fname.c_str());
            failed++;
            continue;
        }
        // One model serves all files, so the changed options may stay in `params` for those that
        // follow.
        if (!sorvan_is_multilingual(ctx) && (params.language != "en" || params.translate)) {
            params.language = "en";
            params.translate = false;
            fprintf(stderr, "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                    "main");
        }
        // Detection wins over a language given by name. It has to be set before make_full_params
        // takes the pointer to the string.
        if (params.detect_language)
            params.language = "auto";
        if (!params.no_prints)
            print_banner(params, fname, pcmf32.size());

        // A new one for each file, so that the progress mark starts afresh. It must live until the
        // run below returns, as the callbacks use it.
        print_callback_data cb_data;
        cb_data.params = &params;
        cb_data.channels = &pcmf32s;
        sorvan_full_params wp = make_full_params(params, grammar, fout, &cb_data);
        if (!params.grammar_rule.empty() && grammar.parsed && wp.grammar_rules == nullptr)
            fprintf(stderr, "%s: warning: grammar rule '%s' not found - skipping grammar sampling\n", "main",
                    params.grammar_rule.c_str());
        if (sorvan_full_parallel(ctx, wp, pcmf32.data(), static_cast<int>(pcmf32.size()), params.processors) != 0) {
            fprintf(stderr, "%s: failed to process audio\n", av[0]);
            sorvan_free(ctx);
            return 10;
        }
        // The next file uses the same context, so the results are written out before the loop goes
        // on.
        run_writers(ctx, fout, params, pcmf32s, fname, pcmf32.size());
        // Adds one per file, however many of its formats failed.
        if (fout.failed)
            failed++;
    }

    if (!params.no_prints)
        sorvan_print_timings(ctx);
    sorvan_free(ctx);
    if (failed > 0) {
        fprintf(stderr, "error: %d input file(s) failed\n", failed);
        return 11;
    }
    return 0;
}
