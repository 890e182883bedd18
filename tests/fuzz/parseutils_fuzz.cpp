// Value parsers of the option system: sizes, rates, ratios, times, colours and CPU flags.
// The first byte picks the parser, the rest is its text.
#include "fuzz_target.h"

#include <string>

#include "tqutil/parseutils.h"
#include "tqutil/rational.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The selector byte must exist before it is read and before size - 1 is formed.
    if (!size)
        return 0;
    // Skips the selector byte and adds the terminating zero the parsers need. An input of one byte
    // tests the empty string.
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const char *s = text.c_str();
    int w, h;
    TQRational q;
    int64_t t;
    uint8_t rgba[4];
    unsigned flags = 0;
    // Any byte selects a parser: the character '7' is 55, and 55 % 6 = 1 runs the rate parser.
    // Only a remainder of 5 reaches default.
    switch (data[0] % 6) {
    case 0: tq_parse_video_size(&w, &h, s); break;
    case 1: tq_parse_video_rate(&q, s); break;
    case 2: tq_parse_ratio(&q, s, 255, 0, nullptr); break;
    case 3: tq_parse_time(&t, s, 1); break;
    case 4: tq_parse_time(&t, s, 0); break;
    default:
        // Colours and CPU flags share one selector, so both parsers see the same text.
        tq_parse_color(rgba, s, -1, nullptr);
        tq_parse_cpu_caps(&flags, s);
        break;
    }
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    struct Seed {
        // Stored as the raw value 0 to 5, not as a digit, so the modulo leaves it unchanged.
        char parser;
        const char *text;
    };
    static const Seed seeds[] = {
        {0, "640x480"}, {0, "hd1080"}, {1, "ntsc"}, {1, "30000/1001"}, {2, "16:9"}, {2, "1.777"},
        {3, "01:02:03.5"}, {3, "-1.5s"}, {4, "2024-01-01T10:00:00Z"}, {4, "now"}, {5, "red@0.5"},
        {5, "0x11223344"}, {5, "+sse2+avx"},
    };
    int n = 0;
    for (const Seed &seed : seeds)
        out->push_back({"value-" + std::to_string(n++), std::string(1, seed.parser) + seed.text});
}
