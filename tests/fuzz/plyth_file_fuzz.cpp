// Argument-file target of the framework tool: the input is saved as a .plyth file and the
// command-line producer builds its pipeline from it.
#include "fuzz_target.h"

#include <string>

#include "qpf/factory.h"
#include "qpf/log.h"
#include "qpf/profile.h"
#include "qpf/service.h"

namespace {

qpf_profile fuzz_profile()
{
    // The lambda runs on the first call only, so the log level, the factory and the profile are
    // set up once and then shared by the later inputs. A null profile is kept as well, and the
    // target then returns at once for each input.
    static qpf_profile profile = [] {
        qpf_log_set_level(QPF_LOG_QUIET);
        qpf_factory_init(nullptr);
        return qpf_profile_init("tiny");
    }();
    return profile;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &dir = fuzz_temp_dir();
    qpf_profile profile = fuzz_profile();
    if (dir.empty() || !profile)
        return 0;
    std::string path = dir + "/run.plyth";
    if (!fuzz_write_file(path, data, size))
        return 0;
    // The producer gets one argument, the path, and the null pointer ends the list. argv borrows
    // the characters of path, so path has to stay alive during the call.
    const char *argv[] = {path.c_str(), nullptr};
    qpf_producer p = qpf_factory_producer(profile, "plyth", argv);
    if (p) {
        int length = qpf_producer_get_length(p);
        qpf_producer_get_playtime(p);
        // Seeks to the last frame: a length of 25 gives frame 24, while a zero or negative length
        // gives frame 0.
        qpf_producer_seek(p, length > 0 ? length - 1 : 0);
        qpf_producer_close(p);
    }
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    static const char *const texts[] = {
        "colour:red\nout=24\n-blank\n10\npattern:\nlength=25\n",
        "-profile\ntiny\npattern:\nlength=5\n-filter\nfrei0r.chromalag0r\nDelay=0.2\n-track\ncolour:blue\n",
        "-group\nin=0\nout=9\ncolour:green\ncolour:white\n-attach-clip\nqtcrop\n-serialise\nx.plyth\n",
    };
    int n = 0;
    for (const char *t : texts)
        out->push_back({"args-" + std::to_string(n++), t});
}
