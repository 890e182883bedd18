// Replays a fuzz target's inputs without libFuzzer: first the seeds the target makes, then
// every file named on the command line (folders are read in name order). A crash, a
// sanitizer report or a leak fails the run; otherwise it prints how many inputs it ran. A
// target this build cannot run (fuzz_missing) exits with the skip code instead.
#include "fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void run_one(const std::string &bytes)
{
    // A copy of exactly the input's size, so that a read past its end is caught.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

bool read_file(const fs::path &p, std::string *out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Files of a folder (not recursive) or the file itself, in a stable order.
std::vector<fs::path> inputs_of(const fs::path &p)
{
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        for (const auto &e : fs::directory_iterator(p, ec))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.')
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
    } else if (fs::exists(p, ec)) {
        files.push_back(p);
    }
    return files;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    const std::string missing = fuzz_missing();
    if (!missing.empty()) {
        std::printf("%s: skipped: %s\n", argv[0], missing.c_str());
        return FUZZ_REPLAY_SKIPPED;
    }
    std::vector<FuzzSeed> seeds;
    fuzz_seeds(&seeds);
    if (seeds.empty()) {
        std::fprintf(stderr, "%s: the target made no seed input\n", argv[0]);
        return 1;
    }
    int runs = 0;
    for (const FuzzSeed &s : seeds) {
        run_one(s.bytes);
        runs++;
    }
    for (int i = 1; i < argc; i++) {
        for (const fs::path &p : inputs_of(argv[i])) {
            std::string bytes;
            if (!read_file(p, &bytes)) {
                std::fprintf(stderr, "%s: cannot read %s\n", argv[0], p.c_str());
                return 1;
            }
            run_one(bytes);
            runs++;
        }
    }
    std::printf("replayed %d inputs (%zu seeds)\n", runs, seeds.size());
    return 0;
}
