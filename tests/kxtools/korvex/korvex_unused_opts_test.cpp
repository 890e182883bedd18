// Codec options that no stream used: silence, warnings and errors by direction.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/korvex.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

namespace {

// Points at the running test's local vector; while it is null, capture drops what it receives.
std::vector<std::string> *lines;
void capture(void *, int level, const char *fmt, va_list vl)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    // Less severe messages are ignored, so they cannot upset the line counts the test checks.
    if (lines && level <= LOG_LEVEL_WARNING)
        lines->push_back(buf);
}

struct Case {
    const char *name;
    const char *key;
    // When true, the key is also put in the used dictionary, as if a codec had taken it.
    bool consumed;
    int is_decoder;
    int ret;
    const char *message;  // start of the one line logged, or null for silence
};

// Each row offers a single option with value "1" and checks both the return code and the log. An
// encoder-only option such as b gives a warning and 0 for an output, but EINVAL for an input.
TEST(UnusedCodecOptions, ReportByDirection)
{
    const Case cases[] = {
        {"consumed key is silent", "b", true, 0, 0, nullptr},
        {"unused encoder option warns", "b:v", false, 0, 0, "Codec TQOption b:v (target bit rate in bits per second) has not been used"},
        {"encoder option on an input fails", "b", false, 1, TQERROR(EINVAL),
         "Codec TQOption b (target bit rate in bits per second) is not a decoding option.\n"},
        {"container option too is skipped", "strict", false, 1, 0, nullptr},
        {"unknown name is not ours to judge", "nosuchoption", false, 0, 0, nullptr},
    };
    std::vector<std::string> got;
    lines = &got;
    tq_log_set_callback(capture);
    for (const auto &c : cases) {
        // Lines from the previous row would break the exact count of one or zero.
        got.clear();
        TQDictionary *opts = nullptr, *used = nullptr;
        tq_dict_set(&opts, c.key, "1", 0);
        if (c.consumed)
            tq_dict_set(&used, c.key, "1", 0);
        EXPECT_EQ(check_unused_codec_options(opts, used, nullptr, c.is_decoder), c.ret) << c.name;
        if (c.message) {
            ASSERT_EQ(got.size(), 1u) << c.name;
            // rfind with position 0 matches only at the start, so a row may leave out the
            // message's tail.
            EXPECT_EQ(got[0].rfind(c.message, 0), 0u) << c.name << ": " << got[0];
        } else {
            EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0]);
        }
        tq_dict_free(&opts);
        tq_dict_free(&used);
    }
    // The default callback returns before lines is reset and got goes out of scope.
    tq_log_set_callback(tq_log_default_callback);
    lines = nullptr;
}

}  // namespace
