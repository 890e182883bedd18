// The three sinks: memory buffer, byte I/O (files and callers' contexts), standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "golden_tree.h"
#include "textformat/tqtextformat.h"
#include "textformat/tqtextwriters.h"
#include "textformat_support.h"
#include "tqformat/tqio.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "support/test_files.h"

namespace {

// Sends one golden tree as json to each kind of sink and compares what arrives with the text
// render() gives for the same tree and options. A writer is created first, a text context is
// opened over it, and they are closed in the reverse order; write_tree() closes only the text
// context, so the test that made the writer closes it. Losses in a sink are looked for in the
// results of these closes.
TQTextOutputOptions show_all()
{
    TQTextOutputOptions o = {};
    o.show_optional_fields = 1;
    return o;
}

// Writes the golden tree as json through `w` and returns the context's close result.
int write_tree(TQTextWriterContext *w)
{
    LogCapture quiet;
    TQTextContext *ctx = nullptr;
    int ret = tqtext_open_context(&ctx, &tqtextformatter_json, w, nullptr, golden_sections, G_NB_SECTIONS, show_all(),
                                  nullptr);
    if (ret < 0)
        return ret;
    emit_golden_tree(ctx);
    // A full buffer or device is reported here, since the result of emitting is not looked at.
    return tqtext_close_context(&ctx);
}

std::string expected_tree_text()
{
    LogCapture quiet;
    return render("json", show_all(), golden_sections, G_NB_SECTIONS, emit_golden_tree).text;
}

// The process id keeps runs side by side apart; tests in one process need different names.
std::string temp_path(const char *name) { return std::string("/tmp/textformat_") + std::to_string(getpid()) + name; }

} // namespace

TEST(BufferWriter, LeavesExactlyTheWrittenBytesAndDoesNotFinalize)
{
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    TQTextWriterContext *w = nullptr;
    ASSERT_EQ(tqtextwriter_create_buffer(&w, &bp), 0);
    w->writer->write_string(w, "ab");
    w->writer->write_byte(w, 'c');
    va_list unused;
    // write_formatted takes a va_list, which only a variadic function can start, so each call
    // starts and ends it anew.
    auto formatted = [&](const char *fmt, ...) {
        va_start(unused, fmt);
        w->writer->write_formatted(w, fmt, unused);
        va_end(unused);
    };
    formatted("%d-%s", 42, "x");
    EXPECT_EQ(tqtextwriter_close_context(&w), 0);
    EXPECT_EQ(w, nullptr);
    // Two bytes, one byte and then the four of 42-x: seven in all, with no terminator counted.
    EXPECT_EQ(std::string(bp.str, bp.len), "abc42-x");
    tq_bprintf(&bp, "!");  // still the caller's, still usable
    EXPECT_STREQ(bp.str, "abc42-x!");
    tq_bprint_finalize(&bp, nullptr);
}

TEST(BufferWriter, ABufferThatHitItsLimitMakesTheCloseFail)
{
    TQBPrint bp;
    // The limit must stay below the length of the tree's json, or nothing is cut and the close
    // succeeds.
    tq_bprint_init(&bp, 0, 64);
    TQTextWriterContext *w = nullptr;
    ASSERT_EQ(tqtextwriter_create_buffer(&w, &bp), 0);
    EXPECT_EQ(write_tree(w), TQERROR(ENOMEM));
    tqtextwriter_close_context(&w);
    tq_bprint_finalize(&bp, nullptr);
}

TEST(WriterContext, NullArgumentsAreRefused)
{
    TQTextWriterContext *w = nullptr;
    EXPECT_EQ(tqtextwriter_open_context(&w, nullptr), TQERROR(EINVAL));
    EXPECT_EQ(tqtextwriter_open_context(nullptr, &tqtextwriter_buffer), TQERROR(EINVAL));
    EXPECT_EQ(tqtextwriter_close_context(&w), TQERROR(EINVAL));
    EXPECT_EQ(tqtextwriter_create_buffer(&w, nullptr), TQERROR(EINVAL));
    TQTextContext *ctx = nullptr;
    EXPECT_EQ(tqtext_close_context(&ctx), TQERROR(EINVAL));
    EXPECT_EQ(tqtext_open_context(&ctx, &tqtextformatter_json, nullptr, nullptr, golden_sections, G_NB_SECTIONS,
                                  show_all(), nullptr),
              TQERROR(EINVAL));
    EXPECT_EQ(ctx, nullptr);
}

TEST(FileWriter, WritesTheFileAndClosesIt)
{
    std::string path = temp_path("_out.json");
    TQTextWriterContext *w = nullptr;
    ASSERT_EQ(tqtextwriter_create_file(&w, path.c_str()), 0);
    EXPECT_EQ(write_tree(w), 0);
    EXPECT_EQ(tqtextwriter_close_context(&w), 0);
    // The file is read after the writer's close, because bytes may wait in the I/O buffer until
    // then.
    EXPECT_EQ(read_file(path), expected_tree_text());
    unlink(path.c_str());
}

TEST(FileWriter, BadNamesAreRefused)
{
    struct Case {
        const char *name;
        // True for names rejected as such, with EINVAL; a failed open gives a system error, so
        // only its sign is checked.
        bool refused_before_open;
        const char *message;
    };
    const Case cases[] = {
        {nullptr, true, "The output_filename cannot be NULL or empty"},
        {"", true, "The output_filename cannot be NULL or empty"},
        {"/nonexistent-dir-textformat/out.txt", false,
         "Failed to open output '/nonexistent-dir-textformat/out.txt' with error: "},
    };
    for (const Case &c : cases) {
        // A fresh capture for each case keeps the null name's message from satisfying the check
        // for the empty name, which expects the same text.
        LogCapture logs;
        TQTextWriterContext *w = nullptr;
        int ret = tqtextwriter_create_file(&w, c.name);
        EXPECT_LT(ret, 0) << c.message;
        if (c.refused_before_open) {
            EXPECT_EQ(ret, TQERROR(EINVAL));
        }
        EXPECT_EQ(w, nullptr);
        EXPECT_TRUE(logs.contains(c.message, LOG_LEVEL_ERROR)) << c.message;
    }
}

TEST(FileWriter, AFullDeviceMakesTheContextCloseFail)
{
    TQTextWriterContext *w = nullptr;
    // /dev/full opens normally but refuses writes for lack of space, so the loss shows only later.
    ASSERT_EQ(tqtextwriter_create_file(&w, "/dev/full"), 0);
    EXPECT_LT(write_tree(w), 0);
    EXPECT_LT(tqtextwriter_close_context(&w), 0);
}

TEST(IOWriter, CallersContextStaysOpenUnlessHandedOver)
{
    TQIOContext *io = nullptr;
    ASSERT_EQ(tqio_open_dyn_buf(&io), 0);
    TQTextWriterContext *w = nullptr;
    // The 0 leaves io with the caller, so the extra byte written after the writer's close must
    // still land behind the tree.
    ASSERT_EQ(tqtextwriter_create_tqio(&w, io, 0), 0);
    EXPECT_EQ(write_tree(w), 0);
    EXPECT_EQ(tqtextwriter_close_context(&w), 0);
    tqio_write(io, (const uint8_t *)"!", 1);
    uint8_t *bytes = nullptr;
    int size = tqio_close_dyn_buf(&io, &bytes);
    ASSERT_GE(size, 0);
    EXPECT_EQ(std::string((const char *)bytes, (size_t)size), expected_tree_text() + "!");
    tq_free(bytes);
}

TEST(IOWriter, HandedOverContextIsClosedWithTheWriter)
{
    std::string path = temp_path("_handed.txt");
    TQIOContext *io = nullptr;
    ASSERT_EQ(tqio_open(&io, path.c_str(), TQIO_FLAG_WRITE), 0);
    TQTextWriterContext *w = nullptr;
    // The 1 hands io to the writer, so the test must not close or use it again.
    ASSERT_EQ(tqtextwriter_create_tqio(&w, io, 1), 0);
    w->writer->write_string(w, "handed over");
    EXPECT_EQ(tqtextwriter_close_context(&w), 0);  // leak checks catch a context left open
    EXPECT_EQ(read_file(path), "handed over");
    unlink(path.c_str());
}

// Standard output is redirected in a child process, so the test runner's own stays intact.
TEST(StdoutWriter, ReportsLostOutputWhenClosing)
{
    std::string path = temp_path("_stdout.txt");
    auto run = [](const char *target) {
        if (!freopen(target, "w", stdout))
            _exit(10);
        TQTextWriterContext *w = nullptr;
        if (tqtextwriter_create_stdout(&w) < 0)
            _exit(11);
        int ctx_ret = write_tree(w);
        int writer_ret = tqtextwriter_close_context(&w);
        // Codes 0 to 3 add 2 for a failed text close and 1 for a failed writer close; setup
        // failures use 10 and 11. _exit() flushes no stdio buffers, so the file is complete only
        // if the closes flushed stdout.
        _exit(ctx_ret < 0 ? (writer_ret < 0 ? 3 : 2) : (writer_ret < 0 ? 1 : 0));
    };
    EXPECT_EXIT(run(path.c_str()), testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(path), expected_tree_text());
    unlink(path.c_str());
    EXPECT_EXIT(run("/dev/full"), testing::ExitedWithCode(3), "");
}
