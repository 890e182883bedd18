// Command-line options of sorvan-cli.
#include "cli_params.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "common.h"
#include "model_search.h"
#include "sorvan/sorvan.h"

namespace {

// Says how an option acts on the settings. Int to List store through the row's member pointer,
// while Language, JsonFull, Help and Version have their effect written out in apply_option. A new
// kind needs a case there, since the switch has no default and an unhandled kind would be accepted
// with no effect, and an entry in takes_value if it reads an argument.
enum class OptKind { Int, Float, String, Set, Clear, List, Language, JsonFull, Help, Version };

// Ties the spellings of one option to one field of sorvan_params. The targets are pointers to
// members, not addresses, so the constant table works with whichever params object the parser is
// given. At most one of the five pointers is set, and it must be the one that the row's kind
// reads.
struct OptionRow {
    const char *short_name; // may be null
    const char *long_name;
    OptKind kind;
    // apply_option follows the pointer for the row's kind without testing it, so an Int row with a
    // null i, for example, would be undefined behaviour.
    int32_t sorvan_params::*i = nullptr;
    float sorvan_params::*f = nullptr;
    std::string sorvan_params::*s = nullptr;
    bool sorvan_params::*b = nullptr;
    std::vector<std::string> sorvan_params::*l = nullptr;
};

using P = sorvan_params;
// These helpers keep kind and pointer in step: a float field passed to opt_int does not compile.
// The nulls are positional, so the order of the fields in OptionRow matters; opt_set, for
// instance, passes three nulls to skip i, f and s and reach b. Moving a field means changing every
// helper after it.
OptionRow opt_int(const char *s, const char *l, int32_t P::*m) { return {s, l, OptKind::Int, m}; }
OptionRow opt_float(const char *s, const char *l, float P::*m) { return {s, l, OptKind::Float, nullptr, m}; }
OptionRow opt_str(const char *s, const char *l, std::string P::*m) { return {s, l, OptKind::String, nullptr, nullptr, m}; }
OptionRow opt_set(const char *s, const char *l, bool P::*m) { return {s, l, OptKind::Set, nullptr, nullptr, nullptr, m}; }
// Stores false, for fields that start as true, such as use_gpu and flash_attn.
OptionRow opt_clear(const char *s, const char *l, bool P::*m) { return {s, l, OptKind::Clear, nullptr, nullptr, nullptr, m}; }
OptionRow opt_list(const char *s, const char *l, std::vector<std::string> P::*m)
{
    return {s, l, OptKind::List, nullptr, nullptr, nullptr, nullptr, m};
}

// Rows are searched from the top and the first match wins, so a spelling used twice would hide the
// later row. The usage text is not built from this table: a new option also needs its own line in
// sorvan_print_usage. Options without a plain target field are written out directly and leave all
// member pointers null. -fa and -nfa write the same field, so whichever comes later on the command
// line decides.
const OptionRow k_options[] = {
    {"-h", "--help", OptKind::Help},
    {nullptr, "--version", OptKind::Version},
    opt_int("-t", "--threads", &P::threads),
    opt_int("-p", "--processors", &P::processors),
    opt_int("-ot", "--offset-t", &P::offset_t_ms),
    opt_int("-on", "--offset-n", &P::offset_n),
    opt_int("-d", "--duration", &P::duration_ms),
    opt_int("-mc", "--max-context", &P::max_context),
    opt_int("-ml", "--max-len", &P::max_len),
    opt_int("-bo", "--best-of", &P::best_of),
    opt_int("-bs", "--beam-size", &P::beam_size),
    opt_int("-ac", "--audio-ctx", &P::audio_ctx),
    opt_float("-wt", "--word-thold", &P::word_thold),
    opt_float("-et", "--entropy-thold", &P::entropy_thold),
    opt_float("-lpt", "--logprob-thold", &P::logprob_thold),
    opt_float("-nth", "--no-speech-thold", &P::no_speech_thold),
    opt_float(nullptr, "--grammar-penalty", &P::grammar_penalty),
    opt_float("-tp", "--temperature", &P::temperature),
    opt_float("-tpi", "--temperature-inc", &P::temperature_inc),
    opt_set("-debug", "--debug-mode", &P::debug_mode),
    opt_set("-tr", "--translate", &P::translate),
    opt_set("-dl", "--detect-language", &P::detect_language),
    opt_set("-di", "--diarize", &P::diarize),
    opt_set("-tdrz", "--tinydiarize", &P::tinydiarize),
    opt_set("-sow", "--split-on-word", &P::split_on_word),
    opt_set("-nf", "--no-fallback", &P::no_fallback),
    opt_set("-otxt", "--output-txt", &P::output_txt),
    opt_set("-ovtt", "--output-vtt", &P::output_vtt),
    opt_set("-osrt", "--output-srt", &P::output_srt),
    opt_set("-owts", "--output-words", &P::output_wts),
    opt_set("-ocsv", "--output-csv", &P::output_csv),
    opt_set("-oj", "--output-json", &P::output_json),
    {"-ojf", "--output-json-full", OptKind::JsonFull},
    opt_set("-olrc", "--output-lrc", &P::output_lrc),
    opt_set("-np", "--no-prints", &P::no_prints),
    opt_set("-ps", "--print-special", &P::print_special),
    opt_set("-pc", "--print-colors", &P::print_colors),
    opt_set(nullptr, "--print-confidence", &P::print_confidence),
    opt_set("-pp", "--print-progress", &P::print_progress),
    opt_set("-nt", "--no-timestamps", &P::no_timestamps),
    opt_set("-ls", "--log-score", &P::log_score),
    opt_clear("-ng", "--no-gpu", &P::use_gpu),
    opt_set("-fa", "--flash-attn", &P::flash_attn),
    opt_clear("-nfa", "--no-flash-attn", &P::flash_attn),
    opt_int("-dev", "--device", &P::gpu_device),
    opt_set("-sns", "--suppress-nst", &P::suppress_nst),
    opt_set(nullptr, "--carry-initial-prompt", &P::carry_initial_prompt),
    {"-l", "--language", OptKind::Language},
    opt_str(nullptr, "--prompt", &P::prompt),
    opt_str("-fp", "--font-path", &P::font_path),
    opt_str("-m", "--model", &P::model),
    opt_str(nullptr, "--grammar", &P::grammar),
    opt_str(nullptr, "--grammar-rule", &P::grammar_rule),
    opt_str(nullptr, "--suppress-regex", &P::suppress_regex),
    opt_str("-oved", "--ov-e-device", &P::openvino_device),
    opt_str("-dtw", "--dtw", &P::dtw),
    opt_list("-f", "--file", &P::input_files),
    opt_list("-of", "--output-file", &P::output_files),
    opt_set(nullptr, "--vad", &P::vad),
    opt_str("-vm", "--vad-model", &P::vad_model),
    opt_float("-vt", "--vad-threshold", &P::vad_threshold),
    opt_int("-vspd", "--vad-min-speech-duration-ms", &P::vad_min_speech_ms),
    opt_int("-vsd", "--vad-min-silence-duration-ms", &P::vad_min_silence_ms),
    opt_float("-vmsd", "--vad-max-speech-duration-s", &P::vad_max_speech_s),
    opt_int("-vp", "--vad-speech-pad-ms", &P::vad_speech_pad_ms),
    opt_float("-vo", "--vad-samples-overlap", &P::vad_samples_overlap),
};

// Compares whole arguments only, so "-t4" and "--threads=4" are unknown options and the number has
// to be an argument of its own. The result points into the static table and stays valid for the
// whole run; null means that no row matches.
const OptionRow *find_option(const char *arg)
{
    // The short name is tested for null before strcmp, which must not be given a null pointer. The
    // long name has no such test, so every row needs one.
    for (const OptionRow &row : k_options)
        if ((row.short_name && strcmp(arg, row.short_name) == 0) || strcmp(arg, row.long_name) == 0)
            return &row;
    return nullptr;
}

// Tells the parser whether to consume the next argument. It has to list exactly the kinds whose
// case in apply_option uses value, because for the others value stays null.
bool takes_value(OptKind k)
{
    return k == OptKind::Int || k == OptKind::Float || k == OptKind::String || k == OptKind::List ||
           k == OptKind::Language;
}

// Returns the status as well as printing, so that a failed conversion can be reported and returned
// in one expression. The parser adds the usage hint when it sees this 1.
int invalid_value(const char *option, const char *value)
{
    fprintf(stderr, "error: invalid value '%s' for argument %s\n", value, option);
    return 1;
}

// Carries out one matched option. The result follows the rule of the parsing steps: kParseContinue
// to go on, 0 after help or version, 1 for a number that does not parse. `arg` is the spelling the
// user typed, so the error names the short or long form as given.
int apply_option(const OptionRow &row, const char *arg, const char *value, int argc, char **argv, P &params)
{
    switch (row.kind) {
    // The usage text shows the settings as they are at this moment, so "-t 2 -h" lists 2 for
    // threads, while options after -h are not read at all.
    case OptKind::Help:
        sorvan_print_usage(argc, argv, params);
        return 0;
    case OptKind::Version:
        // The version goes to standard output, where a script can capture it; the usage text goes
        // to standard error.
        fprintf(stdout, "sorvan.kit version: %s\n", sorvan_version());
        return 0;
    case OptKind::Int:
        return parse_int32(value, &(params.*row.i)) ? kParseContinue : invalid_value(arg, value);
    case OptKind::Float:
        return parse_float(value, &(params.*row.f)) ? kParseContinue : invalid_value(arg, value);
    // Text is stored unchecked and replaces the former value, so the last use of a repeated option
    // counts. An empty argument is accepted and empties the field.
    case OptKind::String:
        params.*row.s = value;
        break;
    // Lists grow instead: "-f a.wav -f b.wav" keeps both names in order, in the same list that
    // plain file arguments go to.
    case OptKind::List:
        (params.*row.l).push_back(value);
        break;
    case OptKind::Language: {
        // Works on a copy, which leaves the argument itself as typed. "EN" is stored as "en" and
        // "AUTO" as "auto", the spelling sorvan_params_check compares with.
        std::string lang = value;
        sorvan_param_turn_lowercase(lang.data());
        params.language = lang;
        break;
    }
    case OptKind::Set:
        params.*row.b = true;
        break;
    case OptKind::Clear:
        params.*row.b = false;
        break;
    // Sets both flags, so -ojf alone requests the JSON output as well as the token details in it.
    case OptKind::JsonFull:
        params.output_json = params.output_json_full = true;
        break;
    }
    return kParseContinue;
}

const char *yes_no(bool b)
{
    return b ? "true" : "false";
}

} // namespace

sorvan_params::sorvan_params()
{
    // hardware_concurrency may return 0 when the count is unknown. The bounds turn that into 1
    // thread and cap large machines at 4: 0 gives 1, 2 gives 2, 16 gives 4.
    unsigned hw = std::thread::hardware_concurrency();
    threads = static_cast<int32_t>(std::min(4u, std::max(1u, hw)));
    // Each default is read from the parameter set of the strategy it belongs to, best_of from
    // greedy and beam_size from beam search, so both follow the library if its defaults change.
    best_of = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY).greedy.best_of;
    beam_size = sorvan_full_default_params(SORVAN_SAMPLING_BEAM_SEARCH).beam_search.beam_size;
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched. For 'G' the sum is 71 - 65 + 97 = 103, which is 'g'. A null pointer is
// returned as it came.
char *sorvan_param_turn_lowercase(char *text)
{
    for (char *c = text; c && *c; c++)
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c - 'A' + 'a');
    return text;
}

// Kept apart from the exit below, so that the parser can print the same message and still return a
// status.
static void print_requires_value(const std::string &option)
{
    fprintf(stderr, "error: argument %s requires value\n", option.c_str());
}

void requires_value_error(const std::string &option)
{
    print_requires_value(option);
    exit(1);
}

// Works only when the "@file" argument stands alone; next to other arguments it is left in the
// list like an ordinary word. Returns 1 after an error message when the file cannot be used, and
// kParseContinue otherwise.
int sorvan_expand_response_file(int argc, char **argv, std::vector<std::string> *args)
{
    // Filled before the test, so the caller can use `args` in either case. The strings are copies
    // and do not depend on argv.
    args->assign(argv, argv + argc);
    if (argc != 2 || argv[1][0] != '@')
        return kParseContinue;
    const char *name = argv[1] + 1;
    std::ifstream in(name, std::ios::binary);
    // Both tests have to pass: the stream must have opened and the name must count as an existing
    // file.
    if (!in || !is_file_exist(name)) {
        fprintf(stderr, "error: response file '%s' not found\n", name);
        return 1;
    }
    // Keeps the program name at index 0, where the parser skips it and the usage text prints it,
    // and drops the "@file" argument.
    args->resize(1);
    std::string line;
    while (std::getline(in, line)) {
        // The file may come from a system that ends its lines with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // One line is one argument, with no splitting at blanks and no handling of quotes. A name
        // with spaces therefore needs no quoting, but "-t 4" on one line would be a single unknown
        // option; it takes two lines. An empty line becomes an empty argument.
        args->push_back(line);
    }
    return kParseContinue;
}

// Reads the arguments from left to right and stops at the first one that ends the run. Settings
// made before that point stay in `params`. Whether files exist and whether options go together is
// left to sorvan_params_check.
int sorvan_params_parse_status(int argc, char **argv, sorvan_params &params)
{
    // The environment is read before the loop, so a -dev option on the command line overrides it.
    // A malformed value ends the run even when -dev is also given.
    if (const char *dev = getenv("SORVAN_ARG_DEVICE")) {
        if (!parse_int32(dev, &params.gpu_device)) {
            fprintf(stderr, "error: invalid value '%s' for SORVAN_ARG_DEVICE\n", dev);
            return 1;
        }
    }
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Anything without a leading dash is an input file, and so is a single "-", which
        // sorvan_params_check later accepts without looking for a file of that name.
        if (arg[0] != '-' || strcmp(arg, "-") == 0) {
            params.input_files.emplace_back(arg);
            continue;
        }
        const OptionRow *row = find_option(arg);
        if (!row) {
            fprintf(stderr, "error: unknown argument: %s\n", arg);
            sorvan_print_usage_hint(argv);
            return 1;
        }
        // Stays null for switches, which apply_option carries out without reading it.
        const char *value = nullptr;
        if (takes_value(row->kind)) {
            if (i + 1 >= argc) {
                print_requires_value(arg);
                sorvan_print_usage_hint(argv);
                return 1;
            }
            // The next argument is taken whatever it looks like, so negative numbers work: "-mc
            // -1" stores -1. It also means that an option whose value was forgotten swallows the
            // option after it. Advancing i keeps the value from being parsed again as an argument.
            value = argv[++i];
        }
        int status = apply_option(*row, arg, value, argc, argv, params);
        // Only status 1 gets the hint; after help or version, status 0, it would be noise.
        if (status == 1) // a value the option refuses
            sorvan_print_usage_hint(argv);
        if (status != kParseContinue)
            return status;
    }
    return kParseContinue;
}

// Help and version end the process with exit status 0 and errors with 1. Code that has to clean up
// or go on should call sorvan_params_parse_status instead.
void sorvan_params_parse(int argc, char **argv, sorvan_params &params)
{
    int status = sorvan_params_parse_status(argc, argv, params);
    if (status != kParseContinue)
        exit(status);
}

// Prints the current contents of `params` in brackets, which are the defaults only if nothing was
// changed before. The text is maintained by hand beside k_options. The column width of 7 is a
// minimum, so longer values such as paths are shown in full and push the description to the right.
void sorvan_print_usage(int /*argc*/, char **argv, const sorvan_params &params)
{
    const P &p = params;
    // Standard error keeps the help out of standard output, which may be carrying a transcript.
    FILE *o = stderr;
    fprintf(o, "\n");
    fprintf(o, "usage: %s [options] file0 file1 ...\n", argv[0]);
    fprintf(o, "supported audio formats: flac, mp3, ogg, wav\n");
    fprintf(o, "\n");
    fprintf(o, "options:\n");
    fprintf(o, "  -h,        --help                 [default] show this help message and exit\n");
    fprintf(o, "             --version              show version information and exit\n");
    fprintf(o, "  -t N,      --threads N            [%-7d] number of threads to use during computation\n", p.threads);
    fprintf(o, "  -p N,      --processors N         [%-7d] number of processors to use during computation\n", p.processors);
    fprintf(o, "  -ot N,     --offset-t N           [%-7d] time offset in milliseconds\n", p.offset_t_ms);
    fprintf(o, "  -on N,     --offset-n N           [%-7d] segment index offset\n", p.offset_n);
    fprintf(o, "  -d  N,     --duration N           [%-7d] duration of audio to process in milliseconds\n", p.duration_ms);
    fprintf(o, "  -mc N,     --max-context N        [%-7d] maximum number of text context tokens to store\n", p.max_context);
    fprintf(o, "  -ml N,     --max-len N            [%-7d] maximum segment length in characters\n", p.max_len);
    fprintf(o, "  -sow,      --split-on-word        [%-7s] split on word rather than on token\n", yes_no(p.split_on_word));
    fprintf(o, "  -bo N,     --best-of N            [%-7d] number of best candidates to keep\n", p.best_of);
    fprintf(o, "  -bs N,     --beam-size N          [%-7d] beam size for beam search\n", p.beam_size);
    fprintf(o, "  -ac N,     --audio-ctx N          [%-7d] audio context size (0 - all)\n", p.audio_ctx);
    fprintf(o, "  -wt N,     --word-thold N         [%-7.2f] word timestamp probability threshold\n", p.word_thold);
    fprintf(o, "  -et N,     --entropy-thold N      [%-7.2f] entropy threshold for decoder fail\n", p.entropy_thold);
    fprintf(o, "  -lpt N,    --logprob-thold N      [%-7.2f] log probability threshold for decoder fail\n", p.logprob_thold);
    fprintf(o, "  -nth N,    --no-speech-thold N    [%-7.2f] no speech threshold\n", p.no_speech_thold);
    fprintf(o, "  -tp,       --temperature N        [%-7.2f] The sampling temperature, between 0 and 1\n", p.temperature);
    fprintf(o, "  -tpi,      --temperature-inc N    [%-7.2f] The increment of temperature, between 0 and 1\n", p.temperature_inc);
    fprintf(o, "  -debug,    --debug-mode           [%-7s] enable debug mode (eg. dump log_mel)\n", yes_no(p.debug_mode));
    fprintf(o, "  -tr,       --translate            [%-7s] translate from source language to english\n", yes_no(p.translate));
    fprintf(o, "  -di,       --diarize              [%-7s] stereo audio diarization\n", yes_no(p.diarize));
    fprintf(o, "  -tdrz,     --tinydiarize          [%-7s] enable tinydiarize (requires a tdrz model)\n", yes_no(p.tinydiarize));
    fprintf(o, "  -nf,       --no-fallback          [%-7s] do not use temperature fallback while decoding\n", yes_no(p.no_fallback));
    fprintf(o, "  -otxt,     --output-txt           [%-7s] output result in a text file\n", yes_no(p.output_txt));
    fprintf(o, "  -ovtt,     --output-vtt           [%-7s] output result in a vtt file\n", yes_no(p.output_vtt));
    fprintf(o, "  -osrt,     --output-srt           [%-7s] output result in a srt file\n", yes_no(p.output_srt));
    fprintf(o, "  -olrc,     --output-lrc           [%-7s] output result in a lrc file\n", yes_no(p.output_lrc));
    fprintf(o, "  -owts,     --output-words         [%-7s] output script for generating karaoke video\n", yes_no(p.output_wts));
    fprintf(o, "  -fp,       --font-path            [%-7s] path to a monospace font for karaoke video\n", p.font_path.c_str());
    fprintf(o, "  -ocsv,     --output-csv           [%-7s] output result in a CSV file\n", yes_no(p.output_csv));
    fprintf(o, "  -oj,       --output-json          [%-7s] output result in a JSON file\n", yes_no(p.output_json));
    fprintf(o, "  -ojf,      --output-json-full     [%-7s] include more information in the JSON file\n", yes_no(p.output_json_full));
    // The list options -of and -f have no single default, so their brackets stay blank.
    fprintf(o, "  -of FNAME, --output-file FNAME    [%-7s] output file path (without file extension)\n", "");
    fprintf(o, "  -np,       --no-prints            [%-7s] do not print anything other than the results\n", yes_no(p.no_prints));
    fprintf(o, "  -ps,       --print-special        [%-7s] print special tokens\n", yes_no(p.print_special));
    fprintf(o, "  -pc,       --print-colors         [%-7s] print colors\n", yes_no(p.print_colors));
    fprintf(o, "             --print-confidence     [%-7s] print confidence\n", yes_no(p.print_confidence));
    fprintf(o, "  -pp,       --print-progress       [%-7s] print progress\n", yes_no(p.print_progress));
    fprintf(o, "  -nt,       --no-timestamps        [%-7s] do not print timestamps\n", yes_no(p.no_timestamps));
    fprintf(o, "  -l LANG,   --language LANG        [%-7s] spoken language ('auto' for auto-detect)\n", p.language.c_str());
    fprintf(o, "  -dl,       --detect-language      [%-7s] exit after automatically detecting language\n", yes_no(p.detect_language));
    fprintf(o, "             --prompt PROMPT        [%-7s] initial prompt (max n_text_ctx/2 tokens)\n", p.prompt.c_str());
    fprintf(o, "             --carry-initial-prompt [%-7s] always prepend initial prompt\n", yes_no(p.carry_initial_prompt));
    fprintf(o, "  -m FNAME,  --model FNAME          [%-7s] model path\n", p.model.c_str());
    fprintf(o, "  -f FNAME,  --file FNAME           [%-7s] input audio file path\n", "");
    fprintf(o, "  -oved D,   --ov-e-device DNAME    [%-7s] the OpenVINO device used for encode inference\n", p.openvino_device.c_str());
    fprintf(o, "  -dtw MODEL --dtw MODEL            [%-7s] compute token-level timestamps\n", p.dtw.c_str());
    fprintf(o, "  -ls,       --log-score            [%-7s] log best decoder scores of tokens\n", yes_no(p.log_score));
    // Shown inverted, because the field says that the GPU is used while the option says that it is
    // not. The brackets thus tell whether the option is in effect; --no-flash-attn does the same.
    fprintf(o, "  -ng,       --no-gpu               [%-7s] disable GPU\n", yes_no(!p.use_gpu));
    fprintf(o, "  -dev N,    --device N             [%-7d] GPU device ID (default: 0)\n", p.gpu_device);
    fprintf(o, "  -fa,       --flash-attn           [%-7s] enable flash attention\n", yes_no(p.flash_attn));
    fprintf(o, "  -nfa,      --no-flash-attn        [%-7s] disable flash attention\n", yes_no(!p.flash_attn));
    fprintf(o, "  -sns,      --suppress-nst         [%-7s] suppress non-speech tokens\n", yes_no(p.suppress_nst));
    fprintf(o, "  --suppress-regex REGEX            [%-7s] regular expression matching tokens to suppress\n", p.suppress_regex.c_str());
    fprintf(o, "  --grammar GRAMMAR                 [%-7s] TBNF grammar to guide decoding\n", p.grammar.c_str());
    fprintf(o, "  --grammar-rule RULE               [%-7s] top-level TBNF grammar rule name\n", p.grammar_rule.c_str());
    fprintf(o, "  --grammar-penalty N               [%-7.1f] scales down logits of nongrammar tokens\n", p.grammar_penalty);
    fprintf(o, "\nVoice Activity Detection (VAD) options:\n");
    fprintf(o, "             --vad                           [%-7s] enable Voice Activity Detection (VAD)\n", yes_no(p.vad));
    fprintf(o, "  -vm FNAME, --vad-model FNAME               [%-7s] VAD model path\n", p.vad_model.c_str());
    fprintf(o, "  -vt N,     --vad-threshold N               [%-7.2f] VAD threshold for speech recognition\n", p.vad_threshold);
    fprintf(o, "  -vspd N,   --vad-min-speech-duration-ms  N [%-7d] VAD min speech duration (0.0-1.0)\n", p.vad_min_speech_ms);
    fprintf(o, "  -vsd N,    --vad-min-silence-duration-ms N [%-7d] VAD min silence duration (to split segments)\n", p.vad_min_silence_ms);
    // FLT_MAX stands for no limit. Printed with %f it would be 39 digits and six decimals, so its
    // name is shown instead. The buffer holds even that longest positive number, 46 characters.
    char max_speech[64];
    if (p.vad_max_speech_s == FLT_MAX)
        snprintf(max_speech, sizeof(max_speech), "FLT_MAX");
    else
        snprintf(max_speech, sizeof(max_speech), "%f", p.vad_max_speech_s);
    fprintf(o, "  -vmsd N,   --vad-max-speech-duration-s   N [%-7s] VAD max speech duration (auto-split longer)\n", max_speech);
    fprintf(o, "  -vp N,     --vad-speech-pad-ms           N [%-7d] VAD speech padding (extend segments)\n", p.vad_speech_pad_ms);
    fprintf(o, "  -vo N,     --vad-samples-overlap         N [%-7.2f] VAD samples overlap (seconds between segments)\n", p.vad_samples_overlap);
    fprintf(o, "\n");
}

// A model named with -m is taken as given; the default one is looked for beside the
// program first, so that the tool works from any folder. The error names every place tried.
static bool find_model(sorvan_params &params)
{
    // Starts with the given path alone. The test below compares the text, so spelling out the
    // default path after -m also gets the wider search.
    std::vector<std::string> places = {params.model};
    if (params.model == k_default_model)
        places = model_candidates(params.model, program_directory());
    // The first existing place wins, and its path replaces params.model, so later steps open the
    // file that was found and the JSON output names it.
    for (const std::string &place : places) {
        if (is_file_exist(place.c_str())) {
            params.model = place;
            return true;
        }
    }
    // With a single place the message already names it. With two places a and b the text grows to
    // " (tried 'a', 'b'", and the closing bracket is added when printing.
    std::string tried;
    if (places.size() > 1)
        for (const std::string &place : places)
            tried += (tried.empty() ? " (tried '" : ", '") + place + "'";
    fprintf(stderr, "error: model file not found '%s'%s%s\n", params.model.c_str(), tried.c_str(),
            tried.empty() ? "" : ")");
    return false;
}

void sorvan_print_usage_hint(char **argv)
{
    fprintf(stderr, "Run '%s -h' for the list of options.\n", argv[0]);
}

// Checks what the parser cannot judge from one option alone, and stops at the first failure. The
// results are exit codes: 2 for no usable input, 3 for no model, 1 for a bad language or a
// conflict of options. It also edits `params`, dropping missing inputs and setting the model path.
// *failed_inputs is only added to, so the caller has to set it first.
int sorvan_params_check(int /*argc*/, char **argv, sorvan_params &params, int *failed_inputs)
{
    std::vector<std::string> kept;
    for (const std::string &name : params.input_files) {
        // The name "-" is exempt from the file test. A missing file does not stop the run while
        // others remain; it is reported and counted, so that the caller can still tell that
        // something failed.
        if (name != "-" && !is_file_exist(name.c_str())) {
            fprintf(stderr, "error: input file not found '%s'\n", name.c_str());
            ++*failed_inputs;
            continue;
        }
        kept.push_back(name);
    }
    params.input_files = std::move(kept);
    // Covers both an empty command line and one whose files were all missing; in the second case
    // this message follows the ones for the single files.
    if (params.input_files.empty()) {
        fprintf(stderr, "error: no input files specified\n");
        sorvan_print_usage_hint(argv);
        return 2;
    }
    if (!find_model(params)) {
        sorvan_print_usage_hint(argv);
        return 3;
    }
    // "auto" is not looked up as a language, so it is let through before the library is asked for
    // the id.
    if (params.language != "auto" && sorvan_lang_id(params.language.c_str()) == -1) {
        fprintf(stderr, "error: unknown language '%s'\n", params.language.c_str());
        sorvan_print_usage_hint(argv);
        return 1;
    }
    if (params.diarize && params.tinydiarize) {
        fprintf(stderr, "error: cannot use both --diarize and --tinydiarize\n");
        sorvan_print_usage_hint(argv);
        return 1;
    }
    return kParseContinue;
}
