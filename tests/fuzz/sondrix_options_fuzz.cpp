// The prober's own option values: "-show_entries" section lists and "-read_intervals"
// interval lists. The first byte picks the parser, the rest is its text.
#include "fuzz_target.h"

#include <string>

#include "sondrix/sondrix.h"
#include "tqutil/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    // The copy leaves out the selector byte and gives the parsers a terminated string, which raw
    // fuzz data lacks. A zero byte inside the input ends the text early.
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        ReadInterval *intervals = nullptr;
        int nb = 0;
        // The intervals are read only after a successful parse, but the array is released on both
        // outcomes.
        if (parse_read_intervals(text.c_str(), &intervals, &nb) >= 0)
            for (int i = 0; i < nb; i++)
                log_read_interval(&intervals[i], nullptr, LOG_LEVEL_DEBUG);
        tq_free(intervals);
    } else {
        parse_show_entries(text.c_str());
        // The parsed selections are kept outside this function, so they are reset here before the
        // next input runs.
        take_show_decisions();
        reset_section_selections();
    }
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    static const char *const entries[] = {
        "format=duration,size:stream=codec_name,width:stream_tags=language",
        "packet=pts_time,flags:frame=pict_type:side_data",
        "stream_disposition:program_stream_tags=title",
    };
    static const char *const intervals[] = {
        "10%+20,60%+#5", "-1.5%+#100", "00:01:02.5%01:05, 30%", "%+2.5", "#3%#7",
    };
    int n = 0;
    // The length-and-character constructor is needed because a plain "\0" literal would give an
    // empty string and lose the selector. Zero is even and picks the section parser.
    for (const char *t : entries)
        out->push_back({"entries-" + std::to_string(n++), std::string(1, '\0') + t});
    for (const char *t : intervals)
        out->push_back({"intervals-" + std::to_string(n++), std::string(1, '\1') + t});
}
