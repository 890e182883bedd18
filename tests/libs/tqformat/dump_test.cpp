// The stream dump: lines without a context prefix, and rates printed as they are.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "format_test_support.h"
#include "tqformat/tqformat.h"
#include "tqutil/log.h"
#include "support/log_text.h"

namespace {

// Guards text and with_context while the callback runs. The test itself touches them only while
// record is not installed.
std::mutex lock;
std::string text;
int with_context = 0;

void record(void *ctx, int level, const char *fmt, va_list vl)
{
    if (level > LOG_LEVEL_INFO)
        return;
    std::lock_guard<std::mutex> g(lock);
    append_formatted(text, fmt, vl);
    // Counts the messages logged with a context, which is what would give them a prefix; the test
    // wants none.
    with_context += ctx != nullptr;
}

TEST(Dump, LinesCarryNoContextAndRatesReadAsTheyAre)
{
    struct Case {
        TQRational rate;
        // The leading space keeps a longer number from matching, as "10 fps" would in "110 fps".
        // 30000 / 1001 is rounded to 29.97, and whole thousands are shortened to k.
        const char *shown;
    } cases[] = {
        {{10, 1}, " 10 fps"},       {{30000, 1001}, " 29.97 fps"}, {{250, 1}, " 250 fps"},
        {{1000, 1}, " 1k fps"},      {{25000, 1}, " 25k fps"},       {{120, 1}, " 120 fps"},
    };
    // The header is never written, so it does not matter whether WAV can hold raw video; the dump
    // just describes the streams.
    TQFormatContext *o = mem_output_open("wav");
    ASSERT_NE(o, nullptr);
    for (const Case &c : cases) {
        TQStream *st = tqformat_new_stream(o, nullptr);
        st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = TQ_CODEC_ID_RAWVIDEO;
        st->avg_frame_rate = c.rate;
    }
    text.clear();
    with_context = 0;
    tq_log_set_callback(record);
    tq_dump_format(o, 0, "out.wav", 1);
    tq_log_set_callback(tq_log_default_callback);
    mem_output_close(&o);
    EXPECT_EQ(with_context, 0) << "dump lines must not carry a \"[name @ address]\" prefix";
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string line = "Stream #0:" + std::to_string(i) + ": ";
        size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        // Cut to this stream's own line, so a rate printed for another stream cannot satisfy the
        // check.
        std::string rest = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(rest.find(cases[i].shown), std::string::npos) << rest;
    }
}

} // namespace
