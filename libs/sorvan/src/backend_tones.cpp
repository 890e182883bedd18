// The `tones` backend: a deterministic recogniser of tone sequences. Its manifest declares
// a vocabulary of sine frequencies; every run of 10 ms frames dominated by one of them is a
// token, and a silence of `gap_ms` ends a segment. Times are exact to the frame, so tests
// can make every case of the tool's output happen through the real program.
//
//   token HZ P "text" ["translation"]   a normal token
//   nonspeech HZ P "text"               a normal token that suppress_nst removes
//   special HZ P "text"                 a special token (id above the end-of-text token)
//   turn HZ                             speaker turn: ends the segment under tdrz
//   language HZ CODE                    sets the detected language
//   eot "text"                          text of the end-of-text token
//   gap_ms N, min_tone_ms N, level X    segmenting and the energy gate (RMS)
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "internal.h"

namespace {

enum class ToneKind { Token, NonSpeech, Special, Turn, Language };

struct Tone {
    ToneKind kind;
    double hz;
    double coeff; // Goertzel coefficient at 16 kHz over one frame
    float p = 1.0f;
    sorvan_token id = -1;
    int lang_id = -1;
};

struct TonesModel {
    std::vector<Tone> tones;
    std::vector<std::string> texts;        // by token id
    std::vector<std::string> translations; // by token id, empty = same as text
    int n_normal = 0;
    int gap_ms = 200;
    int min_tone_ms = 30;
    double level = 0.02;
};

constexpr int k_frame = SORVAN_SAMPLE_RATE / 100;
constexpr double k_pi = 3.14159265358979323846;

const TonesModel *model_of(const sorvan_context *ctx)
{
    return static_cast<const TonesModel *>(ctx->backend_data);
}

bool parse_positive(const std::string &word, double max, double *out)
{
    char *end = nullptr;
    double v = strtod(word.c_str(), &end);
    if (word.empty() || *end || !std::isfinite(v) || v <= 0 || v > max)
        return false;
    *out = v;
    return true;
}

struct PendingToken { ToneKind kind; double hz; float p; std::string text, translation; };

// Parses one vocabulary line ("HZ P "text" ["translation"]", or "HZ" / "HZ CODE").
bool parse_tone_line(ToneKind kind, const std::string &value, PendingToken *t, int *lang_id)
{
    std::istringstream in(value);
    std::string hz;
    in >> hz;
    t->kind = kind;
    if (!parse_positive(hz, SORVAN_SAMPLE_RATE / 2 - 100, &t->hz))
        return false;
    std::string extra;
    if (kind == ToneKind::Turn)
        return !(in >> extra);
    if (kind == ToneKind::Language) {
        std::string code;
        in >> code;
        *lang_id = sorvan_lang_id(code.c_str());
        return *lang_id >= 0 && !(in >> extra);
    }
    std::string p;
    in >> p;
    double pv = 0;
    if (!(parse_positive(p, 1.0, &pv) || p == "0"))
        return false;
    t->p = static_cast<float>(pv);
    std::string rest;
    std::getline(in, rest);
    size_t pos = 0;
    if (!sorvan_parse_quoted(rest, &pos, &t->text))
        return false;
    std::string tail = rest.substr(pos);
    if (tail.find_first_not_of(" \t") == std::string::npos)
        return true;
    pos = 0;
    return kind == ToneKind::Token && sorvan_parse_quoted(tail, &pos, &t->translation) &&
           tail.find_first_not_of(" \t", pos) == std::string::npos;
}

int read_setting(TonesModel *m, const std::string &key, const std::string &value)
{
    double v = 0;
    if (key == "gap_ms" || key == "min_tone_ms") {
        if (!parse_positive(value, 60000, &v))
            return -EINVAL;
        (key == "gap_ms" ? m->gap_ms : m->min_tone_ms) = static_cast<int>(v);
        return 0;
    }
    if (key == "level") {
        if (!parse_positive(value, 1.0, &v))
            return -EINVAL;
        m->level = v;
        return 0;
    }
    return -ENOENT;
}

int tones_open(sorvan_context *ctx, const SorvanManifest &manifest)
{
    auto *m = new TonesModel;
    std::vector<PendingToken> normal, special;
    std::string eot_text = "[_EOT_]";
    std::set<double> used;
    for (size_t i = 0; i < manifest.entries.size(); i++) {
        const std::string &key = manifest.entries[i].first, &value = manifest.entries[i].second;
        bool ok = true;
        if (sorvan_manifest_is_common_key(key)) {
            continue;
        } else if (key == "eot") {
            size_t pos = 0;
            ok = sorvan_parse_quoted(value, &pos, &eot_text);
        } else if (key == "token" || key == "nonspeech" || key == "special" || key == "turn" || key == "language") {
            ToneKind kind = key == "token"       ? ToneKind::Token
                            : key == "nonspeech" ? ToneKind::NonSpeech
                            : key == "special"   ? ToneKind::Special
                            : key == "turn"      ? ToneKind::Turn
                                                 : ToneKind::Language;
            PendingToken t;
            int lang = -1;
            ok = parse_tone_line(kind, value, &t, &lang) && used.insert(t.hz).second;
            if (ok) {
                Tone tone{kind, t.hz, 2.0 * std::cos(2.0 * k_pi * t.hz / SORVAN_SAMPLE_RATE), t.p, -1, lang};
                m->tones.push_back(tone);
                (kind == ToneKind::Special ? special : normal).push_back(t);
                if (kind == ToneKind::Turn || kind == ToneKind::Language)
                    normal.pop_back();
            }
        } else {
            ok = read_setting(m, key, value) == 0;
        }
        if (!ok) {
            sorvan_log(TENSA_LOG_LEVEL_ERROR, "tones: %s:%d: bad line '%s %s'\n", manifest.path.c_str(),
                       manifest.lines[i], key.c_str(), value.c_str());
            delete m;
            return -EINVAL;
        }
    }
    if (normal.empty()) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "tones: %s: no 'token' lines\n", manifest.path.c_str());
        delete m;
        return -EINVAL;
    }
    // Ids: normal tokens in file order, then the end-of-text token, then the special ones.
    m->n_normal = static_cast<int>(normal.size());
    for (const auto &t : normal) {
        m->texts.push_back(t.text);
        m->translations.push_back(t.translation);
    }
    m->texts.push_back(eot_text);
    m->translations.emplace_back();
    for (const auto &t : special) {
        m->texts.push_back(t.text);
        m->translations.emplace_back();
    }
    int next_normal = 0, next_special = m->n_normal + 1;
    for (Tone &tone : m->tones) {
        if (tone.kind == ToneKind::Token || tone.kind == ToneKind::NonSpeech)
            tone.id = next_normal++;
        else if (tone.kind == ToneKind::Special)
            tone.id = next_special++;
    }
    ctx->backend_data = m;
    ctx->info.n_vocab = static_cast<int>(m->texts.size());
    return 0;
}

void tones_close(sorvan_context *ctx)
{
    delete static_cast<TonesModel *>(ctx->backend_data);
    ctx->backend_data = nullptr;
}

void *tones_decoder_new(sorvan_context *ctx, int)
{
    return ctx->backend_data; // the model is read-only while decoding
}

void tones_decoder_free(sorvan_context *, void *, int) {}

// Power of every vocabulary tone in one frame (Goertzel); empty below the energy gate.
std::vector<double> frame_powers(const TonesModel &m, const float *x, int n)
{
    double energy = 0;
    for (int i = 0; i < n; i++)
        energy += static_cast<double>(x[i]) * x[i];
    if (n == 0 || std::sqrt(energy / n) < m.level)
        return {};
    std::vector<double> powers(m.tones.size());
    for (size_t t = 0; t < m.tones.size(); t++) {
        double s1 = 0, s2 = 0, c = m.tones[t].coeff;
        for (int i = 0; i < n; i++) {
            double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        powers[t] = s1 * s1 + s2 * s2 - c * s1 * s2;
    }
    return powers;
}

// Index of the loudest tone, or -1 for silence.
int loudest(const std::vector<double> &powers)
{
    int best = -1;
    double best_power = 0;
    for (size_t t = 0; t < powers.size(); t++)
        if (powers[t] > best_power) {
            best_power = powers[t];
            best = static_cast<int>(t);
        }
    return best;
}

// Only tokens with text are constrained; special, turn and language tones pass freely.
bool is_text_tone(const Tone &t)
{
    return t.kind == ToneKind::Token || t.kind == ToneKind::NonSpeech;
}

// A tone this much weaker than the loudest one of its frame is leakage, never a candidate,
// however the grammar scales the others.
constexpr double k_min_candidate_power = 0.01;

// Chooses the label of each frame under a grammar: the loudest candidate after the scores
// of tones the grammar cannot accept at that point are divided by the penalty. The point
// is what the kept tokens of the current segment have matched; a new segment starts over.
class GrammarLabeller {
public:
    GrammarLabeller(const TonesModel &m, const SorvanGrammar &g, int min_frames, int gap, bool tdrz)
        : m_(m), g_(g), min_frames_(min_frames), gap_(gap), tdrz_(tdrz)
    {
        sorvan_grammar_start(g_, &initial_); // checked by the front before decoding
        restart();
    }

    int label(int frame, const std::vector<double> &powers)
    {
        int best = loudest(powers);
        int chosen = -1;
        if (best >= 0) {
            if (run_ < 0 && last_end_ >= 0 && frame - last_end_ >= gap_)
                restart();
            bool run_kept = run_ >= 0 && run_frames_ >= min_frames_;
            const std::vector<bool> &ok_next = run_kept ? ok_after_ : ok_committed_;
            double best_score = -1;
            for (size_t t = 0; t < powers.size(); t++) {
                if (powers[t] < k_min_candidate_power * powers[best])
                    continue;
                bool ok = static_cast<int>(t) == run_ ? run_ok_ : ok_next[t];
                double score = ok ? powers[t] : powers[t] / g_.penalty;
                if (score > best_score) {
                    best_score = score;
                    chosen = static_cast<int>(t);
                }
            }
        }
        if (chosen != run_)
            switch_run(frame, chosen);
        if (chosen >= 0)
            run_frames_++;
        return chosen;
    }

private:
    const TonesModel &m_;
    const SorvanGrammar &g_;
    int min_frames_, gap_;
    bool tdrz_;
    SorvanGrammarStacks initial_, committed_, after_run_;
    std::vector<bool> ok_committed_, ok_after_; // by tone: acceptable from that point
    int run_ = -1, run_frames_ = 0, last_end_ = -1;
    bool run_ok_ = true;

    void restart()
    {
        committed_ = initial_;
        ok_committed_ = acceptable(committed_);
    }

    SorvanGrammarStacks stacks_after(const SorvanGrammarStacks &from, int tone) const
    {
        const Tone &t = m_.tones[tone];
        if (!is_text_tone(t))
            return from;
        SorvanGrammarStacks out;
        if (sorvan_grammar_accept(g_, from, m_.texts[t.id], &out) < 0)
            out.clear(); // beyond the matcher's limits: treated as not acceptable
        return out;
    }

    std::vector<bool> acceptable(const SorvanGrammarStacks &from) const
    {
        std::vector<bool> ok(m_.tones.size());
        for (size_t t = 0; t < m_.tones.size(); t++)
            ok[t] = !is_text_tone(m_.tones[t]) || !stacks_after(from, static_cast<int>(t)).empty();
        return ok;
    }

    // The current run ends at `frame`; a run long enough to be a token moves the point on.
    void switch_run(int frame, int next)
    {
        if (run_ >= 0 && run_frames_ >= min_frames_) {
            last_end_ = frame;
            if (tdrz_ && m_.tones[run_].kind == ToneKind::Turn) {
                restart();
            } else {
                committed_ = std::move(after_run_);
                ok_committed_ = std::move(ok_after_);
            }
        }
        run_ = next;
        run_frames_ = 0;
        if (next >= 0) {
            run_ok_ = ok_committed_[next];
            after_run_ = stacks_after(committed_, next);
            ok_after_ = acceptable(after_run_);
        }
    }
};

struct ToneRun { int tone, begin, end; }; // frames [begin, end)

int tones_decode(const sorvan_context *ctx, void *decoder, const float *samples, int n,
                 const SorvanDecodeSettings &settings, std::vector<SorvanRawSegment> *out, int *lang_id)
{
    const TonesModel &m = *static_cast<const TonesModel *>(decoder);
    (void)ctx;
    *lang_id = -1;
    int nf = n / k_frame;
    int min_frames = std::max(1, m.min_tone_ms / 10);
    int gap_ms = settings.vad ? settings.vad_params.min_silence_duration_ms : m.gap_ms;
    int gap = std::max(1, gap_ms / 10);
    std::unique_ptr<GrammarLabeller> grammar;
    if (settings.grammar)
        grammar = std::make_unique<GrammarLabeller>(m, *settings.grammar, min_frames, gap, settings.tdrz);
    std::vector<int> labels(nf);
    for (int f = 0; f < nf; f++) {
        if (settings.abort && f % 10 == 0 && settings.abort(settings.abort_data))
            return -ECANCELED;
        std::vector<double> powers = frame_powers(m, samples + f * k_frame, k_frame);
        labels[f] = grammar ? grammar->label(f, powers) : loudest(powers);
    }
    std::vector<ToneRun> runs;
    for (int f = 0; f < nf;) {
        int b = f;
        while (f < nf && labels[f] == labels[b])
            f++;
        if (labels[b] >= 0 && f - b >= min_frames)
            runs.push_back({labels[b], b, f});
    }
    SorvanRawSegment cur;
    int last_end = -1;
    auto flush = [&](bool turn) {
        cur.speaker_turn_next = turn;
        if (!cur.tokens.empty())
            out->push_back(std::move(cur));
        cur = SorvanRawSegment();
    };
    for (const ToneRun &r : runs) {
        const Tone &tone = m.tones[r.tone];
        if (last_end >= 0 && r.begin - last_end >= gap)
            flush(false);
        last_end = r.end;
        if (tone.kind == ToneKind::Language) {
            if (*lang_id < 0)
                *lang_id = tone.lang_id;
            continue;
        }
        if (tone.kind == ToneKind::Turn) {
            if (settings.tdrz)
                flush(true);
            continue;
        }
        cur.tokens.push_back({tone.id, tone.p, r.begin, r.end, static_cast<float>(r.end - r.begin),
                              tone.kind == ToneKind::NonSpeech});
    }
    flush(false);
    return 0;
}

const char *tones_token_text(const sorvan_context *ctx, sorvan_token id, bool translate)
{
    const TonesModel *m = model_of(ctx);
    if (id < 0 || id >= static_cast<int>(m->texts.size()))
        return nullptr;
    if (translate && !m->translations[id].empty())
        return m->translations[id].c_str();
    return m->texts[id].c_str();
}

sorvan_token tones_eot(const sorvan_context *ctx)
{
    return model_of(ctx)->n_normal;
}

} // namespace

const SorvanBackend sorvan_backend_tones = {
    "tones", tones_open, tones_close, tones_decoder_new, tones_decoder_free, tones_decode, tones_token_text, tones_eot,
    nullptr,
};
