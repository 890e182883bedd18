// Transcoder command-line target: the input is an argument list, one word per line. It is
// split into option groups with the transcoder's table and every input, output and
// decoder group is applied as the driver applies it, without opening the files.
#include "fuzz_target.h"

#include <cstring>
#include <string>
#include <vector>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex_opt.h"

namespace {

constexpr size_t max_words = 64;

// "-/opt FILE" reads the option's value from FILE: a URL such as fd:0 would block the run,
// as it would block the program, so such words end the argument list.
bool reads_value_from_file(const std::string &word)
{
    return word.size() >= 2 && word[0] == '-' && word[1] == '/';
}

std::vector<std::string> words_of(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"korvex"};
    std::string cur;
    for (size_t i = 0; i < size && words.size() < max_words; i++) {
        if (data[i] == '\n') {
            if (reads_value_from_file(cur))
                return words;
            words.push_back(cur);
            cur.clear();
        } else if (data[i]) {
            cur.push_back(char(data[i]));
        }
    }
    if (!cur.empty() && words.size() < max_words && !reads_value_from_file(cur))
        words.push_back(cur);
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = words_of(data, size);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    CommandLineSplit split;
    std::memset(&split, 0, sizeof(split));
    if (split_argv_into_groups(&split, int(words.size()), argv.data(), korvex_option_table(), file_group_kinds,
                               3) >= 0) {
        for (int kind = 0; kind < split.nb_groups; kind++) {
            ParsedGroupList *list = &split.groups[kind];
            for (int i = 0; i < list->nb_groups; i++) {
                FileOptions o;
                file_options_reset(&o, &list->groups[i]);
                apply_option_group(&o, &list->groups[i], korvex_option_table());
                options_free(&o);
            }
        }
    }
    free_split_command_line(&split);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    static const char *const texts[] = {
        "-ss\n1.5\n-t\n00:00:02\n-itsoffset\n-0.5\n-i\nin.wav\n-map\n0:a:0\n-c:a\npcm_s24le\n-ar\n22050\nout.wav",
        "-f\nltqfi\n-i\ntestsrc=size=16x8:duration=0.2\n-vf\ndrawbox=x=2\n-s\n8x4\n-r\n50\n-f\nnull\n-",
        "-i\na.mkv\n-metadata:s:v:0\ntitle=x\n-disposition:a\ndefault\n-frames:v\n10\n-fs\n1000\n-shortest\no.mkv",
        "-dec\n0:0\n-map\n[dec:0]\n-force_key_frames\nexpr:gte(t,n_forced*2)\n-stream_loop\n2\n-to\n5\nout.y4m",
    };
    int n = 0;
    for (const char *t : texts)
        out->push_back({"args-" + std::to_string(n++), t});
}
