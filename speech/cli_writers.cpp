/*
 * Writes a finished transcription as text, subtitles, tables, JSON or a karaoke script. Each
 * writer first asks the shared fout_factory for its target and gives up if that fails, then walks
 * the segments of the context by index and flushes at the end. The factory holds one base path and
 * one file stream, so writers sharing it must run one after another, and on the console only the
 * first gets through. Speaker labels need diarization and two channels. Segment times count
 * hundredths of a second, which each format converts its own way.
 */
#include "cli_writers.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "cli_console.h"
#include "common.h"
#include "common_sorvan.h"

namespace {

// The single test for labels, shared so that a column header and its rows, or a JSON comma and the
// member after it, cannot disagree. Asking for diarization is not enough: without exactly two
// channels there is nothing to compare.
bool labels_made(const sorvan_params &params, const channel_list &channels)
{
    return params.diarize && channels.size() == 2;
}

// Asks for the bare id, because each format wraps it differently: "(speaker 0)" in text, "<v
// Speaker0>" in WebVTT and the id alone in CSV and JSON.
std::string speaker_id(sorvan_context *ctx, int i, const channel_list &channels)
{
    return estimate_diarization_speaker(channels, sorvan_full_get_segment_t0(ctx, i),
                                        sorvan_full_get_segment_t1(ctx, i), true);
}

// An empty result means that no labels are made, which output_txt and karaoke_segment use as a
// test.
std::string long_label(sorvan_context *ctx, int i, const sorvan_params &params, const channel_list &channels)
{
    return labels_made(params, channels) ? "(speaker " + speaker_id(ctx, i, channels) + ")" : "";
}

// Turns null into an empty string, since building a std::string from a null pointer or streaming
// one is undefined behaviour.
const char *safe(const char *s)
{
    return s ? s : "";
}

} // namespace

// The base "-" selects standard output. The live segment callback is then left null, because it
// prints to standard output too and would mix with the result. Members are initialised in the
// order the class declares them, so is_console has to be declared before segment_callback.
fout_factory::fout_factory(const std::string &base)
    : path(base), base_length(base.size()), is_console(base == "-"),
      segment_callback(is_console ? nullptr : sorvan_print_segment_callback)
{
}

// Standard output outlives this object, so it is only flushed. The file stream closes itself when
// it is destroyed.
fout_factory::~fout_factory()
{
    if (stream == &std::cout)
        std::cout.flush();
}

// Points `stream` at the target for one format. On false the caller must return without writing.
// Being refused a second format on the console is only a warning and leaves `failed` alone; a file
// that cannot be opened sets it, and a later success does not reset it.
bool fout_factory::open(const char *extension, const char *writer_name)
{
    if (is_console) {
        if (console_used) {
            fprintf(stderr, "warning: Not appending multiple file formats to stdout\n");
            return false;
        }
        // Standard output's own buffer: opening a device file instead would truncate a
        // redirected target, and a file named like a console device is just a file here.
        console_used = true;
        stream = &std::cout;
        return true;
    }
    // Cuts off the extension of the previous format: with base "talk", ".txt" gives "talk.txt",
    // then the path shrinks back to 4 characters and ".srt" gives "talk.srt".
    path.resize(base_length);
    path += extension;
    if (file.is_open())
        file.close();
    // Drops error bits left over from an earlier file. Binary mode below keeps each "\n" a single
    // byte on every system.
    file.clear();
    file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        fprintf(stderr, "%s: failed to open '%s' for writing\n", "open", path.c_str());
        failed = true;
        stream = nullptr;
        return false;
    }
    fprintf(stderr, "%s: saving output to '%s'\n", writer_name, path.c_str());
    stream = &file;
    return true;
}

void output_txt(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels)
{
    if (!fout.open(".txt", "output_txt"))
        return;
    std::ostream &o = fout.out();
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++) {
        std::string label = long_label(ctx, i, params, channels);
        const char *text = safe(sorvan_full_get_segment_text(ctx, i));
        // Without a label the leading blanks of the text are dropped, so " Hello" starts at the
        // margin. With a label they stay, as they separate it from the words.
        if (label.empty())
            while (*text == ' ' || *text == '\t')
                text++;
        o << label << text << "\n";
    }
    o.flush();
}

void output_vtt(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels)
{
    if (!fout.open(".vtt", "output_vtt"))
        return;
    std::ostream &o = fout.out();
    o << "WEBVTT\n\n";
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++) {
        // The label is a WebVTT voice tag and must reach the file as markup, so only the segment
        // text below goes through vtt_escape. The blank line after the text ends the cue.
        std::string label = labels_made(params, channels) ? "<v Speaker" + speaker_id(ctx, i, channels) + ">" : "";
        o << to_timestamp(sorvan_full_get_segment_t0(ctx, i)) << " --> "
          << to_timestamp(sorvan_full_get_segment_t1(ctx, i)) << "\n";
        o << label << vtt_escape(safe(sorvan_full_get_segment_text(ctx, i))) << "\n\n";
    }
    o.flush();
}

void output_srt(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels)
{
    if (!fout.open(".srt", "output_srt"))
        return;
    std::ostream &o = fout.out();
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++) {
        // Numbering starts at 1 and is shifted by --offset-n: with an offset of 10 the first
        // segment is number 11.
        o << params.offset_n + i + 1 << "\n";
        o << to_timestamp(sorvan_full_get_segment_t0(ctx, i), true) << " --> "
          << to_timestamp(sorvan_full_get_segment_t1(ctx, i), true) << "\n";
        o << long_label(ctx, i, params, channels) << safe(sorvan_full_get_segment_text(ctx, i)) << "\n\n";
    }
    o.flush();
}

void output_csv(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels)
{
    if (!fout.open(".csv", "output_csv"))
        return;
    std::ostream &o = fout.out();
    bool labels = labels_made(params, channels);
    o << "start,end," << (labels ? "speaker," : "") << "text\n";
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++) {
        std::string text = safe(sorvan_full_get_segment_text(ctx, i)), quoted;
        // Inside a quoted CSV field a quote is written twice, so `say "hi"` becomes `"say
        // ""hi"""`. Commas and line breaks need no escape there.
        for (char c : text) {
            quoted += c;
            if (c == '"')
                quoted += '"';
        }
        // Times are in milliseconds: 150 hundredths are written as 1500.
        o << 10 * sorvan_full_get_segment_t0(ctx, i) << "," << 10 * sorvan_full_get_segment_t1(ctx, i) << ",";
        if (labels)
            o << speaker_id(ctx, i, channels) << ",";
        o << "\"" << quoted << "\"\n";
    }
    o.flush();
}

void output_lrc(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels)
{
    if (!fout.open(".lrc", "output_lrc"))
        return;
    std::ostream &o = fout.out();
    o << "[by:sorvan.kit]\n";
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++) {
        int64_t t = sorvan_full_get_segment_t0(ctx, i);
        char stamp[64];
        // Splits hundredths into minutes, seconds and hundredths. For t = 7534 the minutes are
        // 7534 / 6000 = 1, the seconds 75340 % 60000 = 15340, divided by 1000 = 15, and the rest
        // 75340 % 1000 = 340, divided by 10 = 34, giving [01:15.34]. Minutes are not wrapped into
        // hours and may grow past two digits.
        snprintf(stamp, sizeof(stamp), "[%02lld:%02d.%02d]", static_cast<long long>(t / 6000),
                 static_cast<int>((t * 10 % 60000) / 1000), static_cast<int>((t * 10 % 1000) / 10));
        o << stamp << long_label(ctx, i, params, channels) << safe(sorvan_full_get_segment_text(ctx, i)) << "\n";
    }
    o.flush();
}

// Writes one line per token, special tokens included, with a tab before the probability. The
// unused parameters keep the signature equal to that of the other writers. std::endl flushes every
// line, so no flush follows the loop.
void output_score(sorvan_context *ctx, fout_factory &fout, const sorvan_params &, const channel_list &)
{
    if (!fout.open(".score.txt", "output_score"))
        return;
    std::ostream &o = fout.out();
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++)
        for (int j = 0; j < sorvan_full_n_tokens(ctx, i); j++)
            o << safe(sorvan_full_get_token_text(ctx, i, j)) << "\t" << sorvan_full_get_token_p(ctx, i, j)
              << std::endl;
}

std::string json_escape(const std::string &text)
{
    std::string out;
    // The bytes are read as unsigned. As signed char, the bytes of multi-byte UTF-8 characters
    // would be negative, fall below 0x20 and be escaped as control characters; this way they pass
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Cue text is markup: a literal "&" or "<" would start an entity or a tag, and ">" could
// form "-->", so all three are written as character references.
std::string vtt_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Makes one complete shell word, quotes included. Nothing is special between single quotes except
// the closing quote itself, so an apostrophe ends the string, adds an escaped apostrophe and
// starts a new string: it's becomes 'it'\''s'.
std::string shell_single_quote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Adds no quotes of its own: the result has to be placed between double quotes by the caller.
// These four characters keep a meaning there, so a$b becomes a\$b.
std::string shell_escape_double_quoted(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    return out;
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------
namespace {

// Writes the hand-laid-out document: one member per line, tab indents, a comma exactly
// when a sibling follows (the caller says which member is the last).
struct JsonWriter {
    std::ostream &o;
    // Number of tabs before the next line. Every open needs a matching close, or the rest of the
    // document is indented wrongly and lacks a bracket.
    int depth = 0;

    void indent() { o << std::string(depth, '\t'); }
    void end_line(bool last) { o << (last ? "\n" : ",\n"); }
    void name(const char *n)
    {
        // Array elements have no name and pass null, which leaves just the indent.
        indent();
        if (n)
            o << "\"" << n << "\": ";
    }
    void open(const char *n, char bracket)
    {
        name(n);
        o << bracket << "\n";
        depth++;
    }
    void close(char bracket, bool last)
    {
        // Steps back before indenting, so the bracket lines up with the line that opened it.
        depth--;
        indent();
        o << bracket;
        end_line(last);
    }
    // Escapes the value but not the name, so names must be plain literals. A null value is written
    // as an empty string.
    void str(const char *n, const char *v, bool last)
    {
        name(n);
        o << "\"" << json_escape(safe(v)) << "\"";
        end_line(last);
    }
    void integer(const char *n, int64_t v, bool last)
    {
        name(n);
        o << v;
        end_line(last);
    }
    void boolean(const char *n, bool v, bool last)
    {
        name(n);
        o << (v ? "true" : "false");
        end_line(last);
    }
    void number(const char *n, float v, bool last)
    {
        name(n);
        // JSON has no notation for NaN or infinity, so such values are written as null.
        if (std::isfinite(v))
            o << v;
        else
            o << "null";
        end_line(last);
    }
    // Writes two members, the readable times and the offsets in milliseconds. `last` therefore
    // applies only to the second; the first is always followed by a comma.
    void times(int64_t t0, int64_t t1, bool last)
    {
        open("timestamps", '{');
        str("from", to_timestamp(t0, true).c_str(), false);
        str("to", to_timestamp(t1, true).c_str(), true);
        close('}', false);
        open("offsets", '{');
        integer("from", t0 * 10, false);
        integer("to", t1 * 10, true);
        close('}', last);
    }
};

void json_model(JsonWriter &w, sorvan_context *ctx)
{
    w.open("model", '{');
    w.str("type", sorvan_model_type_readable(ctx), false);
    w.boolean("multilingual", sorvan_is_multilingual(ctx), false);
    w.integer("vocab", sorvan_model_n_vocab(ctx), false);
    w.open("audio", '{');
    w.integer("ctx", sorvan_model_n_audio_ctx(ctx), false);
    w.integer("state", sorvan_model_n_audio_state(ctx), false);
    w.integer("head", sorvan_model_n_audio_head(ctx), false);
    w.integer("layer", sorvan_model_n_audio_layer(ctx), true);
    w.close('}', false);
    w.open("text", '{');
    w.integer("ctx", sorvan_model_n_text_ctx(ctx), false);
    w.integer("state", sorvan_model_n_text_state(ctx), false);
    w.integer("head", sorvan_model_n_text_head(ctx), false);
    w.integer("layer", sorvan_model_n_text_layer(ctx), true);
    w.close('}', false);
    w.integer("mels", sorvan_model_n_mels(ctx), false);
    w.integer("ftype", sorvan_model_ftype(ctx), true);
    // Closed with a comma, so the caller must write another member after the model.
    w.close('}', false);
}

// Tokens whose texts together complete a UTF-8 character are written as one.
void json_tokens(JsonWriter &w, sorvan_context *ctx, int i, bool last)
{
    w.open("tokens", '[');
    int n = sorvan_full_n_tokens(ctx, i);
    // The loop header does not advance j, because the body consumes one token or more for each
    // entry.
    for (int j = 0; j < n;) {
        sorvan_token_data data = sorvan_full_get_token_data(ctx, i, j);
        std::string text = safe(sorvan_token_to_str(ctx, data.id));
        int64_t end = data.t1;
        j++;
        // Takes in further tokens while the text ends inside a character. If the first token holds
        // one byte of a three-byte character and the next holds the other two, both form one
        // entry. Id, probability and t_dtw stay those of the first token, while the end time moves
        // to the last token that has one. If the tokens run out, the text is written as it stands.
        while (utf8_trailing_bytes_needed(text) > 0 && j < n) {
            sorvan_token_data next = sorvan_full_get_token_data(ctx, i, j);
            text += safe(sorvan_token_to_str(ctx, next.id));
            if (next.t1 >= 0)
                end = next.t1;
            j++;
        }
        w.open(nullptr, '{');
        w.str("text", text.c_str(), false);
        // A negative time means that the token has none, and the two time members are then left
        // out.
        if (data.t0 >= 0 && end >= 0)
            w.times(data.t0, end, false);
        w.integer("id", data.id, false);
        w.number("p", data.p, false);
        w.number("t_dtw", static_cast<float>(data.t_dtw), true);
        // j already points past the group, so reaching n means that this was the last entry.
        w.close('}', j >= n);
    }
    w.close(']', last);
}

} // namespace

void output_json(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels)
{
    if (!fout.open(".json", "output_json"))
        return;
    JsonWriter w{fout.out()};
    bool labels = labels_made(params, channels);
    w.o << "{\n";
    // The outer brace is written by hand, so the depth is set to match it.
    w.depth = 1;
    w.str("systeminfo", sorvan_print_system_info(), false);
    json_model(w, ctx);
    w.open("params", '{');
    w.str("model", params.model.c_str(), false);
    w.str("language", params.language.c_str(), false);
    w.boolean("translate", params.translate, true);
    w.close('}', false);
    w.open("result", '{');
    // This is the language the context reports for the run, whereas the one under "params" is the
    // setting and may be "auto".
    w.str("language", sorvan_lang_str(sorvan_full_lang_id(ctx)), true);
    w.close('}', false);
    w.open("transcription", '[');
    int n = sorvan_full_n_segments(ctx);
    for (int i = 0; i < n; i++) {
        w.open(nullptr, '{');
        // Each optional member must know whether another follows, as the comma depends on it. With
        // labels but no tinydiarize, the text gets a comma and the speaker is the last member.
        // Adding a member means updating the flags of all those before it.
        bool more_after_text = params.output_json_full || labels || params.tinydiarize;
        w.times(sorvan_full_get_segment_t0(ctx, i), sorvan_full_get_segment_t1(ctx, i), false);
        w.str("text", sorvan_full_get_segment_text(ctx, i), !more_after_text);
        if (params.output_json_full)
            json_tokens(w, ctx, i, !labels && !params.tinydiarize);
        if (labels)
            w.str("speaker", speaker_id(ctx, i, channels).c_str(), !params.tinydiarize);
        if (params.tinydiarize)
            w.boolean("speaker_turn_next", sorvan_full_get_segment_speaker_turn_next(ctx, i), true);
        w.close('}', i == n - 1);
    }
    w.close(']', true);
    w.o << "}\n";
    w.o.flush();
}

// ---------------------------------------------------------------------------
// Karaoke script
// ---------------------------------------------------------------------------
namespace {

// Token text for a drawtext layer inside the script's double quotes: apostrophes become
// U+2019 (drawtext quotes with them), a backslash is doubled because drawtext takes a
// backslash as the escape of the next character, then the shell's specials are escaped.
std::string layer_text(const std::string &piece)
{
    std::string out;
    for (char c : piece)
        out += c == '\'' ? std::string("\xE2\x80\x99") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return shell_escape_double_quoted(out);
}

// Writes each space as a backslash and a space, which reaches drawtext unchanged because the shell
// keeps that pair inside double quotes.
std::string spaces(size_t n)
{
    std::string out;
    for (size_t k = 0; k < n; k++)
        out += "\\ ";
    return out;
}

// Writes one filter without any comma around it; separating filters is up to the caller. The text
// sits between single quotes, so it must hold no apostrophe, which layer_text sees to. `from` and
// `to` are seconds.
void drawtext(std::ostream &o, const std::string &font, const char *colour, const char *x, const char *y,
              const std::string &text, double from, double to)
{
    o << "drawtext=fontfile='" << font << "':fontsize=24:fontcolor=" << colour << ":x=" << x << ":y=" << y
      << ":text='" << text << "':enable='between(t," << from << "," << to << ")'";
}

// Draws the whole line in gray for the length of the segment and, over it, each token in green
// with an underline while it is spoken. The token loop rebuilds the line for every token, with
// blanks in place of the others so that the lit word keeps its position. Three text tokens give 8
// layers: one empty, one gray and two for each token.
void karaoke_segment(std::ostream &o, sorvan_context *ctx, int i, const std::string &font, const std::string &label)
{
    double t0 = sorvan_full_get_segment_t0(ctx, i) / 100.0, t1 = sorvan_full_get_segment_t1(ctx, i) / 100.0;
    // An empty layer comes first, so the segment yields a filter even without any text token.
    // Every later layer can then begin with a comma.
    drawtext(o, font, "gray", "(w-text_w)/2", "h/2", "", t0, t0);
    sorvan_token eot = sorvan_token_eot(ctx);
    int n = sorvan_full_n_tokens(ctx, i);
    bool first = true;
    for (int j = 0; j < n; j++) {
        sorvan_token_data tj = sorvan_full_get_token_data(ctx, i, j);
        // Ids from the end-of-text token upwards are not spoken text. The inner loop skips the
        // same ids, so all three strings are built from the same tokens.
        if (tj.id >= eot)
            continue;
        // The 11 blanks match the width of "(speaker 0)" and the other two that of "> ", so the
        // underline starts in the same column as the words. This relies on a monospace font and a
        // one-character id.
        std::string bg = label + "> ", fg = bg, ul = (label.empty() ? "" : spaces(11)) + spaces(2);
        for (int k = 0; k < n; k++) {
            sorvan_token id = sorvan_full_get_token_id(ctx, i, k);
            if (id >= eot)
                continue;
            std::string piece = safe(sorvan_token_to_str(ctx, id));
            bg += layer_text(piece);
            if (k == j) {
                fg += layer_text(piece) + "|";
                ul += std::string(piece.size(), '_');
            } else {
                fg += spaces(piece.size());
                ul += spaces(piece.size());
            }
        }
        // The gray line is the same for every token, so it is drawn once and not stacked.
        if (first) {
            o << ",";
            drawtext(o, font, "gray", "(w-text_w)/2", "h/2", bg, t0, t1);
            first = false;
        }
        o << ",";
        drawtext(o, font, "lightgreen", "(w-text_w)/2+8", "h/2", fg, tj.t0 / 100.0, tj.t1 / 100.0);
        o << ",";
        drawtext(o, font, "lightgreen", "(w-text_w)/2+8", "h/2+16", ul, tj.t0 / 100.0, tj.t1 / 100.0);
    }
}

} // namespace

// Appended to the full input name, so "talk.wav" gives "talk.wav.mkv". The command and both
// messages of the script use this constant and so name the same file.
constexpr const char *karaoke_extension = ".mkv";

// Writes a bash script that renders the karaoke video when run; nothing is rendered here. `fname`
// is the audio the script reads and also the stem of the video's name, and n_samples sets the
// length of the picture.
void output_wts(sorvan_context *ctx, fout_factory &fout, const sorvan_params &params, const channel_list &channels,
                const std::string &fname, int n_samples)
{
    if (!fout.open(".wts", "output_wts"))
        return;
    if (!is_file_exist(params.font_path.c_str())) {
        fprintf(stderr, "%s: font not found at '%s', please specify a monospace font with -fp\n", "output_wts",
                params.font_path.c_str());
        return;
    }
    std::ostream &o = fout.out();
    // The font path lies inside the double-quoted filter argument. The file name needs two forms:
    // a word of its own in the command, and text inside the double quotes of the echo lines.
    std::string font = shell_escape_double_quoted(params.font_path);
    std::string name_word = shell_single_quote(fname), name_dq = shell_escape_double_quoted(fname);
    // Samples at 16000 per second, with 1000 more as a small margin: 160000 samples give 10.0625
    // seconds.
    float duration = static_cast<float>(n_samples + 1000) / 16000.0f;
    o << "#!/bin/bash" << "\n" << "\n";
    // The double quote opened at the end of this output stays open across all segments and is
    // closed just before the codec options. Whatever is written in between has to be escaped for
    // it.
    o << "korvex -i " << name_word << " -f ltqfi -i color=size=1200x120:duration=" << duration
      << ":rate=25:color=black -vf \"";
    for (int i = 0; i < sorvan_full_n_segments(ctx); i++) {
        if (i > 0)
            o << ",";
        karaoke_segment(o, ctx, i, font, long_label(ctx, i, params, channels));
    }
    // Uncompressed video in Matroska: what korvex writes without outside encoders. The
    // script says whether korvex succeeded, and keeps its status as the script's own
    // (without ending a shell that sources it).
    o << "\" -c:v rawvideo -pix_fmt yuv420p -y " << name_word << karaoke_extension;
    // Saved at once, because the next command in the script would overwrite $?.
    o << "\n" << "korvex_status=$?\n\n";
    o << "if [ \"$korvex_status\" -eq 0 ]; then\n";
    o << "    echo \"Your video has been saved to " << name_dq << karaoke_extension << "\"" << "\n";
    o << "    echo \"  plovik " << name_dq << karaoke_extension << "\"\n";
    o << "else\n";
    o << "    echo \"korvex failed (exit status $korvex_status): the video was not made\" >&2\n";
    o << "fi\n";
    // The parentheses run exit in a subshell, which sets the status and nothing more.
    o << "(exit \"$korvex_status\")\n";
    o.flush();
    // Closes the script so that it is complete on disk before the user is told to run it. Standard
    // output is left open.
    if (fout.stream == &fout.file)
        fout.file.close();
    fprintf(stderr, "# %s: run 'source %s' to generate karaoke video\n", "output_wts", fout.path.c_str());
}
