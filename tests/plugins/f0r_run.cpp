// f0r_run: applies one frei0r filter to a generated test frame and prints a summary.
//   f0r_run PLUGIN.so [WIDTH HEIGHT FRAMES [INDEX=VALUE ...]]
// The test frame is a colour ramp with a moving bar, so time-dependent effects show change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "f0r_loader.h"

namespace {

// Draws frame k. Red ramps from left to right and green from top to bottom, while the bar, w / 8
// columns wide, moves 4 columns to the left per frame and wraps round: at w = 64 it covers columns
// 0..7 in frame 0, then 0..3 and 60..63 in frame 1. Below 8 columns w / 8 is 0 and there is no
// bar.
void fill_frame(std::vector<uint32_t> &frame, unsigned w, unsigned h, unsigned k)
{
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            const bool bar = (x + 4 * k) % w < w / 8;
            const uint32_t r = bar ? 255 : x * 255 / w, g = y * 255 / h, b = bar ? 255 : 96;
            frame[size_t(y) * w + x] = 0xFF000000u | b << 16 | g << 8 | r;
        }
}

// Xor and multiply modulo 2^32, one whole pixel at a time, so the order of the pixels counts as
// well as their values.
uint32_t checksum(const std::vector<uint32_t> &frame)
{
    uint32_t sum = 2166136261u;
    for (uint32_t p : frame)
        sum = (sum ^ p) * 16777619u;
    return sum;
}

// b must be at least as long as a; main sizes both buffers alike.
size_t changed_pixels(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i++)
        n += a[i] != b[i];
    return n;
}

bool apply_param(const F0rPlugin &p, f0r_instance_t inst, const char *arg, int nparams)
{
    char *end = nullptr;
    const long index = std::strtol(arg, &end, 10);
    // strtol leaves end at arg when it reads no digits. In "3=0.5" it stops at the '=', and the
    // value starts one character later.
    if (end == arg || *end != '=' || index < 0 || index >= nparams) {
        std::fprintf(stderr, "f0r_run: bad parameter setting '%s' (want INDEX=VALUE)\n", arg);
        return false;
    }
    const char *text = end + 1;
    double value = std::strtod(text, &end);
    // The number has to reach the end of the argument: "0=" and "0=0.5x" are both refused. Its
    // range is not checked here.
    if (end == text || *end) {
        std::fprintf(stderr, "f0r_run: bad parameter value in '%s'\n", arg);
        return false;
    }
    p.set_param_value(inst, &value, int(index));
    return true;
}

bool parse_size(const char *text, unsigned *out)
{
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // "-1" comes back from strtoul as ULONG_MAX and fails the upper limit. On failure *out keeps
    // its old value.
    if (end == text || *end || v == 0 || v > 16384)
        return false;
    *out = unsigned(v);
    return true;
}

} // namespace

// Exit status: 0 on success, 1 when the plug-in cannot be opened, initialised or constructed, 2
// for bad arguments.
int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: f0r_run PLUGIN.so [WIDTH HEIGHT FRAMES [INDEX=VALUE ...]]\n");
        return 2;
    }
    unsigned w = 64, h = 48, frames = 1;
    if (argc >= 5 && (!parse_size(argv[2], &w) || !parse_size(argv[3], &h) || !parse_size(argv[4], &frames))) {
        std::fprintf(stderr, "f0r_run: bad size or frame count\n");
        return 2;
    }
    F0rPlugin p;
    std::string error;
    if (!f0r_plugin_open(&p, argv[1], &error)) {
        std::fprintf(stderr, "f0r_run: %s\n", error.c_str());
        return 1;
    }
    f0r_plugin_info_t info{};
    if (p.init() != 1) {
        std::fprintf(stderr, "f0r_run: %s: initialisation failed\n", argv[1]);
        f0r_plugin_close(&p);
        return 1;
    }
    // Needed before the settings are applied, since num_params bounds their indexes.
    p.get_plugin_info(&info);
    f0r_instance_t inst = p.construct(w, h);
    if (!inst) {
        std::fprintf(stderr, "f0r_run: %s refuses a %ux%u frame\n", info.name, w, h);
        p.deinit();
        f0r_plugin_close(&p);
        return 1;
    }
    int status = 0;
    for (int i = 5; i < argc && status == 0; i++)
        if (!apply_param(p, inst, argv[i], info.num_params))
            status = 2;
    // A bad setting skips the rendering but still goes through the teardown below.
    if (status == 0) {
        std::vector<uint32_t> in(size_t(w) * h), out(in.size());
        for (unsigned k = 0; k < frames; k++) {
            fill_frame(in, w, h, k);
            p.update(inst, k / 25.0, in.data(), out.data());
        }
        // Both buffers still hold the last frame here, and frames is at least 1, so the comparison
        // is between the last input and its own output.
        std::printf("%s %d.%d by %s: %u frame(s) of %ux%u, last output %zu of %zu pixels changed, checksum %08x\n",
                    info.name, info.major_version, info.minor_version, info.author, frames, w, h,
                    changed_pixels(in, out), in.size(), checksum(out));
    }
    p.destruct(inst);
    p.deinit();
    f0r_plugin_close(&p);
    return status;
}
