// Option set of the text-generation programs, text helpers, the file test and the speak
// command.
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

// Options run through one table: gpt_params_parse looks an argument up there, and the entry's kind
// decides whether it sets a flag, ends in the usage text or hands the next argument to
// apply_gpt_value, which stores it through the entry's member pointer. The number parsers leave
// their output alone on failure, so a refused value never half-changes the params. The text
// helpers work on copies and share no state with the options. speak_with_file must finish writing
// its file before the shell command that reads it starts.
bool parse_int32(const char *text, int32_t *out)
{
    char *end = nullptr;
    errno = 0;
    // Parsing in a wider type lets the range test see values just outside int32: "2147483648"
    // arrives intact and is refused instead of wrapping. errno is cleared first because strtoll
    // sets it on overflow but never resets it.
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool parse_float(const char *text, float *out)
{
    char *end = nullptr;
    errno = 0;
    float v = strtof(text, &end);
    // strtof accepts "inf" and "nan" without setting errno, so the isfinite test is what keeps
    // them out; "1e99" is caught by ERANGE.
    if (end == text || errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

namespace {

enum class GptKind { Int, Float, Text, File, Flag, Port, Help };

// Holds up to three spellings and the member to fill. The pointer that matches the kind must be
// set, since it is dereferenced unchecked: i for Int and Port, f for Float, s for Text, b for
// Flag. File and Help need none.
struct GptOption {
    const char *names[3];
    GptKind kind;
    int32_t gpt_params::*i = nullptr;
    float gpt_params::*f = nullptr;
    std::string gpt_params::*s = nullptr;
    bool gpt_params::*b = nullptr;
};

using G = gpt_params;
// Initialisers are positional, so the nullptr entries skip the pointers of other types: a Float
// entry has one before its member, a Text entry two and a Flag entry three.
const GptOption k_gpt_options[] = {
    {{"-s", "--seed"}, GptKind::Int, &G::seed},
    {{"-t", "--threads"}, GptKind::Int, &G::n_threads},
    {{"-p", "--prompt"}, GptKind::Text, nullptr, nullptr, &G::prompt},
    {{"-n", "--n_predict"}, GptKind::Int, &G::n_predict},
    {{"-np", "--n_parallel"}, GptKind::Int, &G::n_parallel},
    {{"--top_k"}, GptKind::Int, &G::top_k},
    {{"--top_p"}, GptKind::Float, nullptr, &G::top_p},
    {{"--temp"}, GptKind::Float, nullptr, &G::temp},
    {{"--repeat-last-n"}, GptKind::Int, &G::repeat_last_n},
    {{"--repeat-penalty"}, GptKind::Float, nullptr, &G::repeat_penalty},
    {{"-b", "--batch_size"}, GptKind::Int, &G::n_batch},
    {{"-c", "--context"}, GptKind::Int, &G::n_ctx},
    {{"-ngl", "--gpu-layers", "--n-gpu-layers"}, GptKind::Int, &G::n_gpu_layers},
    {{"--ignore-eos"}, GptKind::Flag, nullptr, nullptr, nullptr, &G::ignore_eos},
    {{"-m", "--model"}, GptKind::Text, nullptr, nullptr, &G::model},
    {{"-i", "--interactive"}, GptKind::Flag, nullptr, nullptr, nullptr, &G::interactive},
    {{"-ip", "--interactive-port"}, GptKind::Port, &G::interactive_port},
    {{"-f", "--file"}, GptKind::File},
    {{"-tt", "--token_test"}, GptKind::Text, nullptr, nullptr, &G::token_test},
    {{"-h", "--help"}, GptKind::Help},
};

const GptOption *find_gpt_option(const std::string &arg)
{
    for (const GptOption &o : k_gpt_options)
        for (const char *name : o.names)
            if (name && arg == name)
                return &o;
    return nullptr;
}

bool read_whole_file(const std::string &path, std::string *out)
{
    struct stat st;
    // Opening a folder as a stream can succeed on Linux, so folders are turned away before that.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    // An empty file inserts nothing and sets the fail bit of the string stream, which is not
    // checked, so the result is an empty text and still a success.
    text << in.rdbuf();
    *out = text.str();
    return true;
}

[[noreturn]] void usage_exit(int argc, char **argv, const gpt_params &params, int status)
{
    gpt_print_usage(argc, argv, params);
    exit(status);
}

// Applies one option that takes a value; gives false when parsing must stop with false.
bool apply_gpt_value(const GptOption &o, const char *arg, const char *value, gpt_params &params)
{
    switch (o.kind) {
    case GptKind::Int:
    case GptKind::Port:
        if (!parse_int32(value, &(params.*o.i))) {
            fprintf(stderr, "error: invalid value '%s' for argument %s\n", value, arg);
            exit(1);
        }
        // Giving a port also turns interactive mode on, but only once the number has been
        // accepted.
        if (o.kind == GptKind::Port)
            params.interactive = true;
        return true;
    case GptKind::Float:
        if (!parse_float(value, &(params.*o.f))) {
            fprintf(stderr, "error: invalid value '%s' for argument %s\n", value, arg);
            exit(1);
        }
        return true;
    case GptKind::Text: params.*o.s = value; return true;
    case GptKind::File: {
        std::string text;
        if (!read_whole_file(value, &text)) {
            fprintf(stderr, "error: failed to open file '%s'\n", value);
            return false;
        }
        // Drops just one final newline, as editors add it: "hi\n\n" becomes "hi\n". The text
        // replaces any earlier prompt, so the later of -p and -f wins.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        params.prompt = text;
        return true;
    }
    // Flag and Help are dealt with by the caller before a value is looked for.
    default: return true;
    }
}

} // namespace

bool gpt_params_parse(int argc, char **argv, gpt_params &params)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const GptOption *o = find_gpt_option(arg);
        if (!o) {
            fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            usage_exit(argc, argv, params, 1);
        }
        if (o->kind == GptKind::Help)
            usage_exit(argc, argv, params, 0);
        // Flags must be handled before the value check below, or "-i -m x" would report a missing
        // value for -i.
        if (o->kind == GptKind::Flag) {
            params.*o->b = true;
            continue;
        }
        // An argument starting with '-' counts as the next option, so "-n -t 4" reports that -n
        // lacks its value. An empty argument passes this test and reaches the parser for its kind.
        if (i + 1 >= argc || argv[i + 1][0] == '-') {
            fprintf(stderr, "error: %s requires one argument.\n", arg.c_str());
            usage_exit(argc, argv, params, 1);
        }
        // The increment consumes the value, so the loop does not read it again as an option.
        if (!apply_gpt_value(*o, arg.c_str(), argv[++i], params))
            return false;
    }
    return true;
}

// The values shown come from params as it stands at the call, so options read before --help appear
// in place of the initial ones.
void gpt_print_usage(int, char **argv, const gpt_params &params)
{
    FILE *o = stderr;
    fprintf(o, "usage: %s [options]\n", argv[0]);
    fprintf(o, "\n");
    fprintf(o, "options:\n");
    fprintf(o, "  -h, --help            show this help message and exit\n");
    fprintf(o, "  -s SEED, --seed SEED  RNG seed (default: -1)\n");
    fprintf(o, "  -t N, --threads N     number of threads to use during computation (default: %d)\n", params.n_threads);
    fprintf(o, "  -p PROMPT, --prompt PROMPT\n");
    fprintf(o, "                        prompt to start generation with (default: random)\n");
    fprintf(o, "  -f FNAME, --file FNAME\n");
    fprintf(o, "                        load prompt from a file\n");
    fprintf(o, "  -tt TOKEN_TEST, --token_test TOKEN_TEST\n");
    fprintf(o, "                        test tokenization\n");
    fprintf(o, "  -n N, --n_predict N   number of tokens to predict (default: %d)\n", params.n_predict);
    fprintf(o, "  --top_k N             top-k sampling (default: %d)\n", params.top_k);
    fprintf(o, "  --top_p N             top-p sampling (default: %.1f)\n", params.top_p);
    fprintf(o, "  --temp N              temperature (default: %.1f)\n", params.temp);
    fprintf(o, "  --repeat-last-n N     last n tokens to consider for penalize (default: %d, 0 = disabled)\n",
            params.repeat_last_n);
    fprintf(o, "  --repeat-penalty N    penalize repeat sequence of tokens (default: %.2f, 1.0 = disabled)\n",
            params.repeat_penalty);
    fprintf(o, "  -b N, --batch_size N  batch size for prompt processing (default: %d)\n", params.n_batch);
    fprintf(o, "  -c N, --context N     context / KV cache size (default: %d)\n", params.n_ctx);
    fprintf(o, "  --ignore-eos          ignore EOS token during generation\n");
    fprintf(o, "  -ngl N, --gpu-layers N  number of layers to offload to GPU on supported models (default: %d)\n",
            params.n_gpu_layers);
    fprintf(o, "  -m FNAME, --model FNAME\n");
    fprintf(o, "                        model path (default: %s)\n", params.model.c_str());
    fprintf(o, "\n");
}

std::string gpt_random_prompt(std::mt19937 &rng)
{
    static const char *const k_prompts[10] = {"So",    "Once upon a time", "When",   "The", "After",
                                              "If",    "import",           "He",     "She", "They"};
    // The modulus must stay equal to the array length, or some openings would be unreachable or
    // the index would run past the end.
    return k_prompts[rng() % 10];
}

std::string trim(const std::string &text)
{
    // Static, so the pattern is compiled once, on the first call. Text made only of blanks is
    // matched whole by the first alternative and becomes empty.
    static const std::regex k_edges("^\\s+|\\s+$");
    return std::regex_replace(text, k_edges, "");
}

std::string replace(const std::string &text, const std::string &from, const std::string &to)
{
    if (from.empty()) // every position would match and the search would never move on
        return text;
    std::string out;
    size_t pos = 0;
    // The search runs over the original text and resumes after each match, so inserted text is
    // never matched again and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size())
        out.append(text, pos, hit - pos).append(to);
    return out.append(text, pos, std::string::npos);
}

float similarity(const std::string &a, const std::string &b)
{
    size_t longest = std::max(a.size(), b.size());
    // Avoids dividing zero by zero at the end.
    if (longest == 0)
        return 1.0f;
    // Edit distance needs only two rows of the table: prev[j] is the cost of turning the first i-1
    // bytes of a into the first j bytes of b, and cur is the row for i bytes. The first row is j
    // insertions.
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        prev[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // Adding the comparison costs 1 when the bytes differ and 0 when they match.
            size_t substitute = prev[j - 1] + (a[i - 1] != b[j - 1]);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
        }
        std::swap(prev, cur);
    }
    // After the last swap the finished row is in prev. "kitten" and "sitting" have distance 3 and
    // longer length 7, giving 1 - 3/7, about 0.57. With a empty the loop never runs and prev still
    // holds b's length, giving 0.
    return 1.0f - static_cast<float>(prev[b.size()]) / static_cast<float>(longest);
}

bool is_file_exist(const char *path)
{
    if (!path)
        return false;
    struct stat st;
    // A folder opens for reading on Linux but is no file.
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    // stat succeeds on files the process may not read, so opening is the real test of readability.
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    fclose(f);
    return true;
}

namespace {

// The path becomes one word for the shell whatever it holds: single quotes take
// everything literally, and a quote inside is closed, escaped and reopened.
std::string shell_single_quote(const std::string &s)
{
    std::string out = "'";
    // For example, it's becomes 'it'\''s', which the shell joins back into one word.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

bool speak_with_file(const std::string &command, const std::string &text, const std::string &path, int voice_id)
{
    std::ofstream speak_file(path, std::ios::binary | std::ios::trunc);
    // Output is buffered, so a full disk may show only when close flushes it; the state is
    // therefore tested after closing. Closing also puts the whole text on disk before the command
    // reads it.
    if (!speak_file || !(speak_file << text) || (speak_file.close(), speak_file.fail())) {
        fprintf(stderr, "%s: failed to open speak_file\n", "speak_with_file");
        return false;
    }
    // The command goes in as given, so it may carry its own arguments: "say -q" with voice 2 and
    // path out.txt gives say -q 2 'out.txt'.
    std::string line = command + " " + std::to_string(voice_id) + " " + shell_single_quote(path);
    // Blocks until the command ends. A nonzero result covers both a failing command and a shell
    // that could not be started.
    if (system(line.c_str()) != 0) {
        fprintf(stderr, "%s: failed to speak\n", "speak_with_file");
        return false;
    }
    return true;
}
