// Set-up shared by the libFuzzer and replay builds of every target.
#include "fuzz_target.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tqutil/log.h"
#ifdef KX_FUZZ_DECODER
#include "tqcodec/tqcodec.h"
#endif

namespace {

// Empty until fuzz_temp_dir succeeds, which is also how the clean-up knows whether there is a
// folder to remove.
std::string temp_dir;

void remove_temp_dir(void)
{
    if (temp_dir.empty())
        return;
    std::string cmd = "rm -rf '" + temp_dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "fuzz: could not remove %s\n", temp_dir.c_str());
}

// libFuzzer keeps its corpus in a folder; KX_FUZZ_SEED_DIR names it so that the seeds
// made by the project's writers are there before the first run.
void write_seeds_to(const char *dir)
{
    std::vector<FuzzSeed> seeds;
    fuzz_seeds(&seeds);
    for (const FuzzSeed &s : seeds) {
        std::string path = std::string(dir) + "/seed-" + s.name;
        // A seed that cannot be written is reported and the rest still go out.
        if (!fuzz_write_file(path, reinterpret_cast<const uint8_t *>(s.bytes.data()), s.bytes.size()))
            std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    }
}

} // namespace

std::string fuzz_missing(void)
{
#ifdef KX_FUZZ_DECODER
    if (!tqcodec_find_decoder_by_name(KX_FUZZ_DECODER))
        return "the decoder " KX_FUZZ_DECODER " is not in this build";
#endif
    return "";
}

void fuzz_setup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    tq_log_set_level(LOG_LEVEL_QUIET);
}

const std::string &fuzz_temp_dir(void)
{
    if (temp_dir.empty()) {
        const char *base = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kxfuzz-XXXXXX";
        // mkdtemp fills in the X characters in place, so it needs the string's own writable
        // buffer. On failure temp_dir stays empty, which callers test for, and the next call tries
        // again.
        if (mkdtemp(pattern.data())) {
            temp_dir = pattern;
            std::atexit(remove_temp_dir);
        }
    }
    return temp_dir;
}

bool fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts because buffered bytes may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// libFuzzer calls this once, before it reads the corpus, so the seeds written here are part of the
// first run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    if (const char *dir = std::getenv("KX_FUZZ_SEED_DIR"))
        write_seeds_to(dir);
    return 0;
}
