// The model manifest: a small text file naming the backend and its settings.
//
//   sorvan-model 1            first line, always
//   backend tones             or pocketsphinx
//   key value ...             one setting per line; '#' starts a comment line
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal.h"

namespace {

// Reads a line-based settings file into ordered key/value entries, then turns the entries it knows
// into model info. Reading checks only the header and splits lines, so a bad value is reported
// later, when the info is filled, with the line number saved next to the entry. Keys outside the
// common set pass through without complaint and stay available by lookup. A separate scanner
// decodes quoted text for callers that need spaces or escapes in a value.
constexpr const char k_magic[] = "sorvan-model 1";

// Carriage returns count as blanks, so files with Windows line ends parse the same; an all-blank
// string gives "".
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parse_int(const std::string &s, int *out)
{
    // strtol would turn an empty string into 0 with nothing left over, so it has to be refused
    // first.
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // A nonzero *end means trailing text, so "12ab" fails. The upper bound keeps the cast to int
    // from overflowing.
    if (errno || *end || v < 0 || v > 1000000000)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Ties a key to the info field it fills. Both the common-key test and the info reader loop over
// this table, so a new size setting needs one row here.
struct SizeKey { const char *key; int SorvanModelInfo::*field; };
constexpr SizeKey k_size_keys[] = {
    {"audio_ctx", &SorvanModelInfo::audio_ctx},   {"audio_state", &SorvanModelInfo::audio_state},
    {"audio_head", &SorvanModelInfo::audio_head}, {"audio_layer", &SorvanModelInfo::audio_layer},
    {"text_ctx", &SorvanModelInfo::text_ctx},     {"text_state", &SorvanModelInfo::text_state},
    {"text_head", &SorvanModelInfo::text_head},   {"text_layer", &SorvanModelInfo::text_layer},
    {"mels", &SorvanModelInfo::n_mels},           {"ftype", &SorvanModelInfo::ftype},
};

} // namespace

// Entries are appended to *out, so pass a fresh one. Gives -ENOENT when the file does not open and
// -EINVAL when the header is wrong or absent.
int sorvan_manifest_read(const char *path, SorvanManifest *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", __func__, path);
        return -ENOENT;
    }
    out->path = path;
    const char *slash = strrchr(path, '/');
    // The slash is kept so that resolving is plain concatenation: "models/a.txt" gives "models/",
    // and "a.txt" gives an empty folder.
    out->dir = slash ? std::string(path, slash - path + 1) : std::string();
    std::string line;
    int lineno = 0;
    bool seen_magic = false;
    while (std::getline(in, line)) {
        lineno++;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        // Blank and comment lines were skipped above, so the header is the first line with
        // content.
        if (!seen_magic) {
            if (t != k_magic) {
                sorvan_log(TENSA_LOG_LEVEL_ERROR, "%s: '%s' is not a model manifest (first line must be '%s')\n",
                           __func__, path, k_magic);
                return -EINVAL;
            }
            seen_magic = true;
            continue;
        }
        size_t sp = t.find_first_of(" \t");
        std::string key = t.substr(0, sp);
        // A key alone on its line is stored with an empty value; whether that is acceptable is
        // decided when the value is used.
        std::string value = sp == std::string::npos ? "" : trim(t.substr(sp));
        out->entries.emplace_back(key, value);
        // Must grow together with entries: error messages index both with the same i.
        out->lines.push_back(lineno);
    }
    if (!seen_magic) {
        sorvan_log(TENSA_LOG_LEVEL_ERROR, "%s: '%s' is empty, not a model manifest\n", __func__, path);
        return -EINVAL;
    }
    return 0;
}

// With duplicate keys the first entry wins. The pointer refers into `m` and is valid only while
// its entries are unchanged.
const std::string *sorvan_manifest_get(const SorvanManifest &m, const char *key)
{
    for (const auto &e : m.entries)
        if (e.first == key)
            return &e.second;
    return nullptr;
}

std::string sorvan_manifest_resolve(const SorvanManifest &m, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    return m.dir + path;
}

bool sorvan_manifest_is_common_key(const std::string &key)
{
    if (key == "backend" || key == "type" || key == "multilingual" || key == "languages")
        return true;
    for (const auto &k : k_size_keys)
        if (key == k.key)
            return true;
    return false;
}

// Entries are applied in file order, so a repeated key overwrites the earlier value. On -EINVAL,
// *info may already be partly filled.
int sorvan_manifest_read_info(const SorvanManifest &m, SorvanModelInfo *info)
{
    for (size_t i = 0; i < m.entries.size(); i++) {
        const std::string &key = m.entries[i].first, &value = m.entries[i].second;
        bool ok = true;
        if (key == "type") {
            ok = !value.empty();
            info->type = value;
        } else if (key == "multilingual") {
            ok = value == "0" || value == "1";
            info->multilingual = value == "1";
        } else if (key == "languages") {
            std::istringstream words(value);
            std::string code;
            info->languages.clear();
            // Stops at the first unknown code; the -1 pushed for it is never used, because the
            // function then fails.
            while (ok && words >> code) {
                int id = sorvan_lang_id(code.c_str());
                ok = id >= 0;
                info->languages.push_back(id);
            }
            ok = ok && !info->languages.empty();
        } else {
            for (const auto &k : k_size_keys)
                if (key == k.key)
                    ok = parse_int(value, &(info->*k.field));
        }
        if (!ok) {
            sorvan_log(TENSA_LOG_LEVEL_ERROR, "%s: %s:%d: bad value '%s' for '%s'\n", __func__, m.path.c_str(),
                       m.lines[i], value.c_str(), key.c_str());
            return -EINVAL;
        }
    }
    // Guarantees at least one language, which the run code relies on when it reads languages[0] as
    // the default.
    if (info->languages.empty())
        info->languages.push_back(sorvan_lang_id("en"));
    return 0;
}

// Moves *pos just past the closing quote, and only on success. On failure *out may hold the part
// decoded so far.
bool sorvan_parse_quoted(const std::string &s, size_t *pos, std::string *out)
{
    size_t i = *pos;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        i++;
    if (i >= s.size() || s[i] != '"')
        return false;
    out->clear();
    for (i++; i < s.size(); i++) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the last character has nothing to escape.
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        // Takes exactly two hex digits, unlike C, which takes as many as follow: \x414 gives 'A'
        // and then '4'.
        case 'x': {
            if (i + 2 >= s.size() || !isxdigit((unsigned char)s[i + 1]) || !isxdigit((unsigned char)s[i + 2]))
                return false;
            out->push_back(static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    // The text ended before a closing quote.
    return false;
}
