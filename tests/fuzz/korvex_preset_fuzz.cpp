// Option preset target: the input is saved as a preset file and applied with -fpre to an
// output group, as the transcoder applies one.
#include "fuzz_target.h"

#include <cstring>
#include <string>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex_opt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &dir = fuzz_temp_dir();
    if (dir.empty())
        return 0;
    // The same file is overwritten for each input, so the folder does not grow during a run.
    std::string path = dir + "/fuzz.preset";
    if (!fuzz_write_file(path, data, size))
        return 0;
    // argv needs writable characters, which string literals do not offer. These strings own them
    // and must outlive split and the options applied from it.
    std::string words[] = {"korvex", "-fpre", path, "out.mkv"};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    CommandLineSplit split;
    // Zeroed first because the release at the end runs even when the split fails.
    std::memset(&split, 0, sizeof(split));
    // The count of 4 leaves out the closing null of argv. The two group tests guard the [0]
    // indexes used below.
    if (split_argv_into_groups(&split, 4, argv, korvex_option_table(), file_group_kinds, 3) >= 0 &&
        split.nb_groups > 0 && split.groups[0].nb_groups == 1) {
        FileOptions o;
        file_options_reset(&o, &split.groups[0].groups[0]);
        apply_option_group(&o, &split.groups[0].groups[0], korvex_option_table());
        options_free(&o);
    }
    free_split_command_line(&split);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    out->push_back({"codec", "# a comment\nc:v=rawvideo\nb=1000\n\nar=22050\n"});
    out->push_back({"format", "f=matroska\nmetadata=title=x\nt=2\nvf=scale=8:4\n"});
}
