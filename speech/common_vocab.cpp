// Vocabulary files, word splitting and greedy tokenization of the text-generation programs.
#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Lists the characters itself instead of calling isspace, which depends on the locale and is
// undefined for negative char values.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

size_t skip_blanks(const std::string &s, size_t i)
{
    while (i < s.size() && is_blank(s[i]))
        i++;
    return i;
}

// Reads the quoted key at s[i] (just after its opening quote); gives the position after the
// closing quote, or npos when the text ends first.
size_t read_key(const std::string &s, size_t i, std::string *key)
{
    while (i < s.size() && s[i] != '"') {
        // In GPT-2 style vocabularies these escapes stand for a space and a newline, so keys are
        // stored as the plain text that tokenizing looks up. compare shortens its range at the end
        // of the string, so no length check is needed here.
        if (s.compare(i, 6, "\\u0120") == 0) {
            *key += ' ';
            i += 6;
        } else if (s.compare(i, 6, "\\u010a") == 0) {
            *key += '\n';
            i += 6;
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            // Other escapes stay as written; taking them in pairs keeps "\\" from
            // escaping the closing quote.
            if (s[i + 1] == '"')
                *key += '"';
            else
                key->append(s, i, 2);
            i += 2;
        } else {
            *key += s[i++];
        }
    }
    return i < s.size() ? i + 1 : std::string::npos;
}

bool parse_integer(const std::string &text, int32_t *out)
{
    // Reading text[0] is valid even for an empty string, where it yields a null character; the
    // size check below then rejects it.
    size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // Requires digits right through to the end, so "1.5" and "12abc" are refused before the
    // conversion.
    if (text.size() <= digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    return parse_int32(text.c_str(), out);
}

} // namespace

// Reads one flat object of string keys and integer values, not JSON in general. A file that cannot
// be opened ends the process, while a break in the structure ends the loop and returns the pairs
// read so far.
std::map<std::string, int32_t> json_parse(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "Failed to open %s\n", path.c_str());
        exit(1);
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string s = buf.str();
    std::map<std::string, int32_t> result;
    size_t i = s.find('{');
    if (i == std::string::npos)
        return result;
    // An empty object stops here at once, because the first character after the blanks is "}" and
    // not a quote.
    for (i = skip_blanks(s, i + 1); i < s.size() && s[i] == '"';) {
        std::string key;
        i = read_key(s, i + 1, &key);
        if (i == std::string::npos)
            break;
        i = skip_blanks(s, i);
        if (i >= s.size() || s[i] != ':')
            break;
        // A value runs to the next comma or brace, which suits plain numbers. For {"a": 1, "b": 2}
        // the first value is " 1", trimmed to "1". An array [1,2] is cut to "[1" and dropped, and
        // the loop then ends at the 2, where a quote is expected.
        size_t value_end = s.find_first_of(",}", i + 1);
        std::string value = s.substr(i + 1, value_end == std::string::npos ? std::string::npos : value_end - i - 1);
        size_t first = value.find_first_not_of(" \t\r\n"), last = value.find_last_not_of(" \t\r\n");
        int32_t number = 0;
        // A blank or non-integer value drops its key and reading goes on; a repeated key keeps its
        // last valid number.
        if (first != std::string::npos && parse_integer(value.substr(first, last - first + 1), &number))
            result[key] = number;
        if (value_end == std::string::npos || s[value_end] == '}')
            break;
        i = skip_blanks(s, value_end + 1);
    }
    return result;
}

bool gpt_vocab_init(const std::string &path, gpt_vocab &vocab)
{
    printf("%s: loading vocab from '%s'\n", "gpt_vocab_init", path.c_str());
    vocab.ids_by_token = json_parse(path);
    // Builds the reverse lookup. If two tokens share an id, the one later in the map's order wins,
    // and entries already in tokens_by_id are not cleared first.
    for (const auto &[token, id] : vocab.ids_by_token)
        vocab.tokens_by_id[id] = token;
    printf("%s: vocab size = %d\n", "gpt_vocab_init", static_cast<int>(vocab.ids_by_token.size()));
    return true;
}

// Appends to words without clearing it, which split_specials relies on when it calls this for
// stretch after stretch. Joined together, the pieces of a plain ASCII text give that text back.
void gpt_split_words(const std::string &text, std::vector<std::string> &words)
{
    // The order of the alternatives matters: the contractions come first, so "don't" gives "don"
    // and "'t". An optional leading space stays with its word, so "Hello world" gives "Hello" and
    // " world". In a run of blanks before a word, the lookahead leaves the last one over: "a  b"
    // gives "a", " " and " b". Static, so the pattern is compiled once.
    static const std::regex k_words(
        "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+");
    for (std::sregex_iterator it(text.begin(), text.end(), k_words), end; it != end; ++it)
        words.push_back(it->str());
}

namespace {

// Cuts `text` into stretches and whole special tokens. A plain search stands where a
// pattern built from the tokens would need every pattern character of them escaped; at
// one position the first listed token wins.
std::vector<std::string> split_specials(const gpt_vocab &vocab, const std::string &text)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t best = std::string::npos, best_len = 0;
        for (const std::string &special : vocab.special_tokens) {
            // An empty special token would match at pos with length 0 and pos would not advance,
            // so it counts as not found.
            size_t hit = special.empty() ? std::string::npos : text.find(special, pos);
            // npos is the largest size_t, so it serves as "no hit yet" and a failed search does
            // not replace a real one.
            if (hit < best) {
                best = hit;
                best_len = special.size();
            }
        }
        std::string before = text.substr(pos, best == std::string::npos ? std::string::npos : best - pos);
        // The text before the special token is split normally; when that token stands right at
        // pos, this is empty and adds nothing.
        gpt_split_words(before, words);
        if (best == std::string::npos)
            break;
        words.push_back(text.substr(best, best_len));
        pos = best + best_len;
    }
    return words;
}

// Takes the longest vocabulary entry at each position, trying shorter prefixes until one matches.
// With "ab", "abc" and "d" known, "abcd" becomes "abc" and "d".
void tokenize_word(const gpt_vocab &vocab, const std::string &word, std::vector<gpt_vocab::id> *out)
{
    for (size_t i = 0; i < word.size();) {
        size_t j = word.size();
        for (; j > i; j--) {
            auto it = vocab.ids_by_token.find(word.substr(i, j - i));
            if (it != vocab.ids_by_token.end()) {
                out->push_back(it->second);
                break;
            }
        }
        // No prefix matched, so one byte is reported and skipped, which keeps the outer loop
        // moving. An unknown multi-byte character can therefore produce several messages.
        if (j == i) {
            fprintf(stderr, "%s: unknown token '%s'\n", "gpt_tokenize", word.substr(i, 1).c_str());
            j = i + 1;
        }
        i = j;
    }
}

} // namespace

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab &vocab, const std::string &text)
{
    std::vector<std::string> words;
    if (vocab.special_tokens.empty())
        gpt_split_words(text, words);
    else
        words = split_specials(vocab, text);
    std::vector<gpt_vocab::id> tokens;
    // Special tokens take this route too: they come out as one id because the longest match is
    // tried first, provided ids_by_token holds them.
    for (const std::string &word : words)
        tokenize_word(vocab, word, &tokens);
    return tokens;
}

namespace {

// One line of the test file: the text to tokenize and the ids expected for it, in order.
struct TokenizerTest { std::string text; std::vector<gpt_vocab::id> ids; };

std::vector<TokenizerTest> extract_tests_from_file(const std::string &path)
{
    std::vector<TokenizerTest> tests;
    std::ifstream in(path);
    if (path.empty() || !in) {
        fprintf(stderr, "%s : No test file found.\n", "extract_tests_from_file");
        return tests;
    }
    static const std::string k_separator = " => ";
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "ab cd => 5,7" gives the text "ab cd" and the ids 5 and 7. The split is
        // at the first separator, and lines without one are skipped.
        size_t sep = line.find(k_separator);
        if (sep == std::string::npos)
            continue;
        TokenizerTest t{line.substr(0, sep), {}};
        std::istringstream ids(line.substr(sep + k_separator.size()));
        std::string id;
        while (std::getline(ids, id, ','))
            if (int32_t v = 0; parse_int32(id.c_str(), &v))
                t.ids.push_back(v);
        tests.push_back(std::move(t));
    }
    return tests;
}

void print_tokens(const gpt_vocab &vocab, const char *label, const std::vector<gpt_vocab::id> &ids)
{
    fprintf(stderr, "%s : %s", "test_gpt_tokenizer", label);
    for (gpt_vocab::id id : ids) {
        // find is used instead of operator[] because the vocabulary is const; an id it lacks is
        // printed with empty text.
        auto it = vocab.tokens_by_id.find(id);
        fprintf(stderr, "%s(%d), ", it == vocab.tokens_by_id.end() ? "" : it->second.c_str(), id);
    }
    fprintf(stderr, "\n");
}

} // namespace

void test_gpt_tokenizer(gpt_vocab &vocab, const std::string &path)
{
    std::vector<TokenizerTest> tests = extract_tests_from_file(path);
    size_t failed = 0;
    for (const TokenizerTest &t : tests) {
        std::vector<gpt_vocab::id> got = gpt_tokenize(vocab, t.text);
        // Equal means the same ids in the same order and number. Mismatches are printed and
        // counted, and the caller gets no result back.
        if (got == t.ids)
            continue;
        fprintf(stderr, "%s : failed test: '%s'\n", "test_gpt_tokenizer", t.text.c_str());
        print_tokens(vocab, "tokens in hf:   ", t.ids);
        print_tokens(vocab, "tokens in tensa: ", got);
        failed++;
    }
    fprintf(stderr, "%s : %zu tests failed out of %zu tests.\n", "test_gpt_tokenizer", failed, tests.size());
}
