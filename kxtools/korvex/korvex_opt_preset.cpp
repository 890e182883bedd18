// -apre, -vpre, -spre and -fpre: option preset files of "key=value" lines, each applied to
// the current file as if typed, or handed to the libraries' options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvex/korvex_opt.h"
#include "tqutil/dict.h"
#include "tqutil/mem.h"

namespace {

constexpr int MAX_PRESET_DEPTH = 3;
// Lines of more characters are refused: reading them in pieces would apply their tails
// as lines of their own.
constexpr size_t MAX_PRESET_LINE = 999;

// Applies one key with fresh process-wide library dictionaries in place, so that whatever
// the libraries take lands in this file's group and nowhere else.
int apply_preset_pair(FileOptions *o, const char *key, const char *value)
{
    TQDictionary *saved_codec = codec_option_dict, *saved_format = format_option_dict;
    codec_option_dict = nullptr;
    format_option_dict = nullptr;

    int ret = parse_one_option(o, key, value, korvex_option_table());
    if (ret < 0)
        ret = route_library_option(nullptr, key, value);
    if (ret >= 0 && o->group) {
        ret = tq_dict_copy(&o->group->codec_opts, codec_option_dict, 0);
        if (ret >= 0)
            ret = tq_dict_copy(&o->group->format_opts, format_option_dict, 0);
    }
    tq_dict_free(&codec_option_dict);
    tq_dict_free(&format_option_dict);
    codec_option_dict = saved_codec;
    format_option_dict = saved_format;
    return ret;
}

bool is_codec_key(const char *key)
{
    return !strcmp(key, "acodec") || !strcmp(key, "vcodec") || !strcmp(key, "scodec") || !strcmp(key, "dcodec");
}

// One line without its end of line. 0 to go on, or EINVAL after the message.
int apply_preset_line(FileOptions *o, const char *path, const std::string &line)
{
    if (line.empty() || line[0] == '#')
        return 0;
    size_t eq = line.find('=');
    if (line.size() > MAX_PRESET_LINE || eq == std::string::npos || eq == 0 || eq + 1 == line.size()) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "%s: Invalid syntax: '%s'\n", path, line.c_str());
        return TQERROR(EINVAL);
    }
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    tq_log(nullptr, LOG_LEVEL_DEBUG, "kxpreset[%s]: set '%s' = '%s'\n", path, key.c_str(), value.c_str());

    if (is_codec_key(key.c_str())) {
        const char name[] = {'c', 'o', 'd', 'e', 'c', ':', key[0], '\0'};
        parse_one_option(o, name, value.c_str(), korvex_option_table());
        return 0;
    }
    if (apply_preset_pair(o, key.c_str(), value.c_str()) < 0) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n", path,
               line.c_str(), key.c_str(), value.c_str());
        return TQERROR(EINVAL);
    }
    return 0;
}

int apply_preset_file(FileOptions *o, FILE *f, const char *path)
{
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    int ret = 0;
    while (ret >= 0 && (n = getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, (size_t)n);
        size_t eol = line.find_first_of("\r\n");
        if (eol == 0)
            continue;
        if (eol != std::string::npos)
            line.resize(eol);
        ret = apply_preset_line(o, path, line);
    }
    free(buf);
    return ret;
}

} // namespace

int handle_option_preset(void *optctx, const char *opt, const char *arg)
{
    FileOptions *o = (FileOptions *)optctx;
    if (o->preset_depth >= MAX_PRESET_DEPTH) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "too deep recursion\n");
        return TQERROR(EINVAL);
    }
    const char letter[] = {opt[0], '\0'};
    const char *codec_name = per_type_option_string(&o->codec, letter);
    char path[1000];
    FILE *f = open_preset_file(path, sizeof(path), arg, opt[0] == 'f', codec_name);
    if (!f) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "File for preset '%s' not found\n", arg);
        return TQERROR(ENOENT);
    }
    o->preset_depth++;
    int ret = apply_preset_file(o, f, path);
    o->preset_depth--;
    fclose(f);
    return ret;
}
