// The `pocketsphinx` backend: US-English speech with Debian's recogniser and model.
//
//   hmm PATH     acoustic model folder      lm PATH    language model
//   dict PATH    pronunciation dictionary   (relative paths are taken from the manifest's folder)
//
// Audio is cut into utterances by the energy segmenter; each utterance is one segment and
// each recognised word one token (" word"), filler words becoming special tokens.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/jsgf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

#include "internal.h"

namespace {

struct SphinxModel {
    cmd_ln_t *config = nullptr;
    ps_decoder_t *shared = nullptr;                 // decoder of chunk 0, made while loading
    std::vector<std::string> texts;                 // by token id
    std::unordered_map<std::string, sorvan_token> ids; // dictionary word or filler -> id
    int n_words = 0;                                // = the end-of-text id
    sorvan_token unknown = 0;                       // a word missing from both tables
};

constexpr int k_feed = SORVAN_SAMPLE_RATE / 10; // 0.1 s per feed, so aborts are noticed quickly

// The recogniser logs through one process-wide hook; its chatter becomes debug text.
void sphinx_log(void *, err_lvl_t level, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    tensa_log_level to = level == ERR_WARN                       ? TENSA_LOG_LEVEL_WARN
                         : level == ERR_ERROR || level == ERR_FATAL ? TENSA_LOG_LEVEL_ERROR
                                                                    : TENSA_LOG_LEVEL_DEBUG;
    sorvan_log(to, "pocketsphinx: %s", buf);
}

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::ifstream(path).good();
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The recogniser ends the whole process on a model it cannot read, so every file it will
// open is checked here first.
const char *check_paths(const std::string &hmm, const std::string &lm, const std::string &dict)
{
    if (!is_dir(hmm))
        return "acoustic model folder";
    for (const char *part : {"mdef", "means", "variances", "transition_matrices", "feat.params", "noisedict"})
        if (!is_file(hmm + "/" + part))
            return "acoustic model file";
    if (!is_file(lm))
        return "language model";
    if (!is_file(dict))
        return "dictionary";
    return nullptr;
}

std::string base_word(const std::string &w)
{
    size_t paren = w.find('(');
    return paren == std::string::npos || paren == 0 ? w : w.substr(0, paren);
}

void add_word(SphinxModel *m, const std::string &word, const std::string &text)
{
    if (m->ids.emplace(word, static_cast<sorvan_token>(m->texts.size())).second)
        m->texts.push_back(text);
}

// Ids follow the dictionary's line order, so they are stable for one model.
int read_word_table(SphinxModel *m, const std::string &dict, const std::string &noisedict)
{
    std::ifstream in(dict);
    std::string line;
    while (std::getline(in, line)) {
        std::string word = base_word(line.substr(0, line.find_first_of(" \t")));
        if (!word.empty())
            add_word(m, word, " " + word);
    }
    m->n_words = static_cast<int>(m->texts.size());
    m->texts.push_back("[_EOT_]");
    std::ifstream noise(noisedict);
    while (std::getline(noise, line)) {
        std::string word = line.substr(0, line.find_first_of(" \t"));
        if (!word.empty())
            add_word(m, word, word);
    }
    m->unknown = static_cast<sorvan_token>(m->texts.size());
    m->texts.push_back("[_UNK_]");
    return m->n_words > 0 ? 0 : -EINVAL;
}

void model_free(SphinxModel *m)
{
    if (m->shared)
        ps_free(m->shared);
    if (m->config)
        cmd_ln_free_r(m->config);
    delete m;
}

int sphinx_open(sorvan_context *ctx, const SorvanManifest &manifest)
{
    std::string hmm, lm, dict;
    for (size_t i = 0; i < manifest.entries.size(); i++) {
        const std::string &key = manifest.entries[i].first, &value = manifest.entries[i].second;
        if (key == "hmm")
            hmm = sorvan_manifest_resolve(manifest, value);
        else if (key == "lm")
            lm = sorvan_manifest_resolve(manifest, value);
        else if (key == "dict")
            dict = sorvan_manifest_resolve(manifest, value);
        else if (!sorvan_manifest_is_common_key(key)) {
            sorvan_log(TENSA_LOG_LEVEL_ERROR, "pocketsphinx: %s:%d: unknown setting '%s'\n", manifest.path.c_str(),
                       manifest.lines[i], key.c_str());
            return -EINVAL;
        }
    }
    if (const char *what = check_paths(hmm, lm, dict)) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "pocketsphinx: %s: missing or unreadable %s (hmm '%s', lm '%s', dict '%s')\n",
                   manifest.path.c_str(), what, hmm.c_str(), lm.c_str(), dict.c_str());
        return -ENOENT;
    }
    // The recogniser also dumps its configuration straight to its log file; with no file
    // that goes away, and every other message reaches the sink through the callback.
    err_set_logfp(nullptr);
    err_set_callback(sphinx_log, nullptr);
    auto *m = new SphinxModel;
    if (read_word_table(m, dict, hmm + "/noisedict") < 0) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "pocketsphinx: dictionary '%s' holds no words\n", dict.c_str());
        model_free(m);
        return -EINVAL;
    }
    m->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                            dict.c_str(), "-samprate", "16000", nullptr);
    m->shared = m->config ? ps_init(m->config) : nullptr;
    if (!m->shared) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "pocketsphinx: failed to load the model of '%s'\n", manifest.path.c_str());
        model_free(m);
        return -EINVAL;
    }
    ctx->backend_data = m;
    ctx->info.n_vocab = static_cast<int>(m->texts.size());
    return 0;
}

void sphinx_close(sorvan_context *ctx)
{
    model_free(static_cast<SphinxModel *>(ctx->backend_data));
    ctx->backend_data = nullptr;
}

void *sphinx_decoder_new(sorvan_context *ctx, int index)
{
    auto *m = static_cast<SphinxModel *>(ctx->backend_data);
    return index == 0 ? m->shared : ps_init(m->config);
}

void sphinx_decoder_free(sorvan_context *ctx, void *decoder, int index)
{
    auto *m = static_cast<SphinxModel *>(ctx->backend_data);
    if (index != 0 && decoder != m->shared)
        ps_free(static_cast<ps_decoder_t *>(decoder));
}

sorvan_token word_id(const SphinxModel &m, const char *word)
{
    auto it = m.ids.find(word);
    if (it == m.ids.end())
        it = m.ids.find(base_word(word));
    return it == m.ids.end() ? m.unknown : it->second;
}

int decode_utterance(const SphinxModel &m, ps_decoder_t *ps, const float *x, int n,
                     const SorvanDecodeSettings &settings, SorvanRawSegment *seg)
{
    std::vector<int16_t> pcm(n);
    for (int i = 0; i < n; i++) // the stereo sum may reach +-2: clamp rather than wrap
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
    // Frame numbers count from the start of the stream; restart it so they count from
    // the start of this utterance.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
        return -EIO;
    for (int i = 0; i < n; i += k_feed) {
        if (settings.abort && settings.abort(settings.abort_data)) {
            ps_end_utt(ps);
            return -ECANCELED;
        }
        if (ps_process_raw(ps, pcm.data() + i, std::min(k_feed, n - i), FALSE, FALSE) < 0) {
            ps_end_utt(ps);
            return -EIO;
        }
    }
    if (ps_end_utt(ps) < 0)
        return -EIO;
    int32 score = 0;
    if (!ps_get_hyp(ps, &score))
        return 0;
    ps_get_prob(ps); // computes the word posteriors that ps_seg_prob reports
    logmath_t *lmath = ps_get_logmath(ps);
    for (ps_seg_t *it = ps_seg_iter(ps); it; it = ps_seg_next(it)) {
        const char *word = ps_seg_word(it);
        if (!word || !strcmp(word, "<s>") || !strcmp(word, "</s>"))
            continue;
        int sf = 0, ef = 0;
        ps_seg_frames(it, &sf, &ef);
        int32 ascr, lscr, lback;
        float p = static_cast<float>(logmath_exp(lmath, ps_seg_prob(it, &ascr, &lscr, &lback)));
        sorvan_token id = word_id(m, word);
        seg->tokens.push_back({id, std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f, sf, ef + 1,
                               static_cast<float>(ef + 1 - sf), id >= m.n_words});
    }
    return 0;
}

// --- grammars ---
//
// The recogniser takes word grammars, not character ones. A grammar converts when every
// rule reachable from the start holds only literal characters (no sets, ranges or
// negations) and references, and every word of its literals, split at blanks, is a word
// of the dictionary. Each element boundary is taken as a word boundary.

constexpr const char *k_grammar_search = "sorvan_grammar";

bool is_word_blank(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class JsgfWriter {
public:
    JsgfWriter(const SphinxModel &m, const SorvanGrammar &g) : m_(m), g_(g) {}

    // The grammar as JSGF text, or false with the reason in *why.
    bool write(std::string *jsgf, std::string *why)
    {
        std::vector<Entered> stack = {{g_.start, true}};
        size_t budget = k_max_expansions;
        if (!only_tail_recursion(&stack, &budget, why))
            return false;
        std::vector<bool> seen(g_.rules.size());
        std::vector<size_t> todo = {g_.start};
        seen[g_.start] = true;
        std::string body;
        while (!todo.empty()) {
            size_t id = todo.back();
            todo.pop_back();
            std::string rule;
            if (!write_rule(id, &rule, &seen, &todo, why))
                return false;
            body += (id == g_.start ? "public <r" : "<r") + std::to_string(id) + "> = " + rule + ";\n";
        }
        *jsgf = "#JSGF V1.0;\ngrammar sorvan;\n" + body;
        return true;
    }

private:
    const SphinxModel &m_;
    const SorvanGrammar &g_;

    // A word grammar is a finite-state network: a rule may come back to one it is part of
    // only as the very last item of every rule on the way. The recogniser's compiler
    // checks less than that and then builds a wrong network, so it is checked here by
    // expanding the grammar as the compiler does.
    struct Entered { size_t rule; bool at_tail; };
    static constexpr size_t k_max_expansions = 100000;

    bool only_tail_recursion(std::vector<Entered> *stack, size_t *budget, std::string *why) const
    {
        if ((*budget)-- == 0) {
            *why = "it is too large";
            return false;
        }
        size_t id = stack->back().rule;
        for (const sorvan_grammar_element *e = g_.rules[id]; e->type != SORVAN_GRETYPE_END; e++) {
            if (e->type != SORVAN_GRETYPE_RULE_REF)
                continue;
            bool at_tail = at_alternative_end(e + 1);
            auto open = std::find_if(stack->begin(), stack->end(), [&](const Entered &x) { return x.rule == e->value; });
            if (open != stack->end()) {
                bool loop_at_tail = at_tail && std::all_of(open + 1, stack->end(), [](const Entered &x) {
                    return x.at_tail;
                });
                if (!loop_at_tail) {
                    *why = "rule " + std::to_string(e->value) + " comes back before its end";
                    return false;
                }
                continue;
            }
            stack->push_back({e->value, at_tail});
            bool ok = only_tail_recursion(stack, budget, why);
            stack->pop_back();
            if (!ok)
                return false;
        }
        return true;
    }

    static bool at_alternative_end(const sorvan_grammar_element *e)
    {
        return e->type == SORVAN_GRETYPE_END || e->type == SORVAN_GRETYPE_ALT;
    }

    bool is_dictionary_word(const std::string &w) const
    {
        auto it = m_.ids.find(w);
        return it != m_.ids.end() && it->second < m_.n_words &&
               w.find_first_of(";=|*+<>()[]{}/\"\\") == std::string::npos;
    }

    bool flush_words(std::string *literal, std::vector<std::string> *items, std::string *why) const
    {
        size_t pos = 0;
        while (pos < literal->size()) {
            size_t start = literal->find_first_not_of(" \t\r\n", pos);
            if (start == std::string::npos)
                break;
            size_t end = std::min(literal->find_first_of(" \t\r\n", start), literal->size());
            std::string word = literal->substr(start, end - start);
            if (!is_dictionary_word(word)) {
                *why = "'" + word + "' is not a word of the dictionary";
                return false;
            }
            items->push_back(word);
            pos = end;
        }
        literal->clear();
        return true;
    }

    bool write_rule(size_t id, std::string *out, std::vector<bool> *seen, std::vector<size_t> *todo,
                    std::string *why) const
    {
        std::vector<std::string> alternatives, items;
        std::string literal;
        for (const sorvan_grammar_element *e = g_.rules[id];; e++) {
            if (e->type == SORVAN_GRETYPE_CHAR && e[1].type != SORVAN_GRETYPE_CHAR_ALT &&
                e[1].type != SORVAN_GRETYPE_CHAR_RNG_UPPER) {
                if (e->value >= 128 || (e->value < 32 && !is_word_blank(e->value))) {
                    *why = "rule " + std::to_string(id) + " holds a character no dictionary word has";
                    return false;
                }
                literal += static_cast<char>(e->value);
                continue;
            }
            if (!flush_words(&literal, &items, why))
                return false;
            if (e->type == SORVAN_GRETYPE_RULE_REF) {
                items.push_back("<r" + std::to_string(e->value) + ">");
                if (!(*seen)[e->value]) {
                    (*seen)[e->value] = true;
                    todo->push_back(e->value);
                }
                continue;
            }
            if (e->type != SORVAN_GRETYPE_ALT && e->type != SORVAN_GRETYPE_END) {
                *why = "rule " + std::to_string(id) + " holds a character set";
                return false;
            }
            std::string alt;
            for (const std::string &item : items)
                alt += (alt.empty() ? "" : " ") + item;
            alternatives.push_back(alt.empty() ? "<NULL>" : alt);
            items.clear();
            if (e->type == SORVAN_GRETYPE_END)
                break;
        }
        for (size_t i = 0; i < alternatives.size(); i++)
            *out += (i ? " | " : "") + alternatives[i];
        return true;
    }
};

// Compiles the JSGF text into a finite-state search of the decoder. Done here rather than
// with the decoder's own string call, which leaks the parsed grammar.
bool set_jsgf_search(ps_decoder_t *ps, cmd_ln_t *config, const std::string &jsgf)
{
    // Chunk decoders compile on their worker threads; the grammar compiler is not known to
    // be reentrant, so one compiles at a time.
    static std::mutex compile_lock;
    std::lock_guard<std::mutex> guard(compile_lock);
    jsgf_t *grammar = jsgf_parse_string(jsgf.c_str(), nullptr);
    if (!grammar)
        return false;
    bool ok = false;
    if (jsgf_rule_t *rule = jsgf_get_public_rule(grammar)) {
        float32 lw = static_cast<float32>(cmd_ln_float_r(config, "-lw"));
        if (fsg_model_t *fsg = jsgf_build_fsg(grammar, rule, ps_get_logmath(ps), lw)) {
            ok = ps_set_fsg(ps, k_grammar_search, fsg) >= 0;
            fsg_model_free(fsg);
        }
    }
    jsgf_grammar_free(grammar);
    return ok;
}

bool sphinx_grammar_usable(const sorvan_context *ctx, const SorvanGrammar &g)
{
    const auto &m = *static_cast<const SphinxModel *>(ctx->backend_data);
    std::string jsgf, why;
    if (!JsgfWriter(m, g).write(&jsgf, &why)) {
        sorvan_log(TENSA_LOG_LEVEL_WARN,
                   "pocketsphinx: the grammar cannot be turned into a word grammar (%s) - decoding without it\n",
                   why.c_str());
        return false;
    }
    sorvan_log(TENSA_LOG_LEVEL_DEBUG, "pocketsphinx: word grammar:\n%s", jsgf.c_str());
    // Compiled once here so that a refusal is reported once per run, not once per chunk.
    if (!set_jsgf_search(m.shared, m.config, jsgf)) {
        sorvan_log(TENSA_LOG_LEVEL_WARN, "pocketsphinx: the recogniser refused the word grammar - decoding without it\n");
        return false;
    }
    return true;
}

// The name the decoder gives the search it builds from its language model. Asking the
// decoder for its current search leaks an iterator in this recogniser version, so the
// name is fixed here; restoring it is checked.
constexpr const char *k_default_search = "_default";

// Switches the decoder to the grammar for one chunk and back to the language model after.
class GrammarSearch {
public:
    GrammarSearch(const SphinxModel &m, ps_decoder_t *ps, const SorvanGrammar *g) : ps_(ps)
    {
        if (!g)
            return;
        std::string jsgf, why;
        if (!JsgfWriter(m, *g).write(&jsgf, &why) || !set_jsgf_search(ps, m.config, jsgf) ||
            ps_set_search(ps, k_grammar_search) < 0) {
            sorvan_log(TENSA_LOG_LEVEL_WARN, "pocketsphinx: the word grammar was refused - decoding without it\n");
            return;
        }
        active_ = true;
    }
    ~GrammarSearch()
    {
        if (active_ && ps_set_search(ps_, k_default_search) < 0)
            sorvan_log(TENSA_LOG_LEVEL_ERROR, "pocketsphinx: could not return to the language model search\n");
    }
    GrammarSearch(const GrammarSearch &) = delete;
    GrammarSearch &operator=(const GrammarSearch &) = delete;

private:
    ps_decoder_t *ps_;
    bool active_ = false;
};

int sphinx_decode(const sorvan_context *ctx, void *decoder, const float *samples, int n,
                  const SorvanDecodeSettings &settings, std::vector<SorvanRawSegment> *out, int *lang_id)
{
    const auto &m = *static_cast<const SphinxModel *>(ctx->backend_data);
    auto *ps = static_cast<ps_decoder_t *>(decoder);
    *lang_id = -1;
    GrammarSearch grammar(m, ps, settings.grammar);
    const sorvan_vad_params &v = settings.vad_params;
    std::vector<SorvanRegion> regions = settings.vad ? sorvan_speech_regions(samples, n, v.min_silence_duration_ms,
                                                                           v.min_speech_duration_ms, v.speech_pad_ms)
                                                     : sorvan_speech_regions(samples, n, 400, 100, 150);
    for (const SorvanRegion &r : regions) {
        SorvanRawSegment seg;
        int ret = decode_utterance(m, ps, samples + r.begin, r.end - r.begin, settings, &seg);
        if (ret < 0)
            return ret;
        int64_t offset = r.begin / (SORVAN_SAMPLE_RATE / 100);
        for (SorvanRawToken &t : seg.tokens) {
            t.t0 += offset;
            t.t1 += offset;
        }
        if (!seg.tokens.empty())
            out->push_back(std::move(seg));
    }
    return 0;
}

const char *sphinx_token_text(const sorvan_context *ctx, sorvan_token id, bool)
{
    const auto *m = static_cast<const SphinxModel *>(ctx->backend_data);
    if (id < 0 || id >= static_cast<int>(m->texts.size()))
        return nullptr;
    return m->texts[id].c_str();
}

sorvan_token sphinx_eot(const sorvan_context *ctx)
{
    return static_cast<const SphinxModel *>(ctx->backend_data)->n_words;
}

} // namespace

const SorvanBackend sorvan_backend_pocketsphinx = {
    "pocketsphinx", sphinx_open, sphinx_close, sphinx_decoder_new, sphinx_decoder_free,
    sphinx_decode, sphinx_token_text, sphinx_eot, sphinx_grammar_usable,
};
