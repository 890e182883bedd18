// Console keys and command entry on swapped standard inputs, the interrupt rule, and the
// mapping of outcomes to exit statuses.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "korvex/korvex.h"
#include "tqutil/error.h"

namespace {

// Replaces standard input for the duration of a test.
struct StdinSwap {
    // The original standard input, or -1 in an object that was moved from.
    int saved = dup(0);
    // The pipe's write end while it is kept open, otherwise -1. An open writer makes a drained
    // pipe mean "nothing yet" instead of end of input.
    int writer = -1;
    // Takes over fd and closes it, as descriptor 0 then refers to the same input. The initialiser
    // of saved has already run by now, so the original is kept before dup2 replaces it.
    explicit StdinSwap(int fd)
    {
        dup2(fd, 0);
        close(fd);
        console_reset_for_tests();
    }
    // The data is written before anything reads, so it must fit into the pipe's buffer or the
    // write would block; the longest input here is 4097 bytes.
    static StdinSwap pipe_with(const std::string &data, bool close_writer)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
        StdinSwap s(p[0]);
        if (close_writer)
            close(p[1]);
        else
            s.writer = p[1];
        return s;
    }
    // The emptied source has saved at -1, so its destructor returns early and standard input is
    // restored just once.
    StdinSwap(StdinSwap &&o) noexcept : saved(o.saved), writer(o.writer) { o.saved = o.writer = -1; }
    ~StdinSwap()
    {
        if (saved < 0)
            return;
        if (writer >= 0)
            close(writer);
        dup2(saved, 0);
        close(saved);
        console_reset_for_tests();
    }
};

TEST(ConsoleKeys, PipesGiveBytesFilesGiveNothing)
{
    {
        auto in = StdinSwap::pipe_with("\xff" "q", false);
        // As a signed char this byte would be -1, the same value as "no key".
        EXPECT_EQ(read_console_key(), 255) << "byte 0xFF is a key, not 'none'";
        EXPECT_EQ(read_console_key(), 'q');
        EXPECT_EQ(read_console_key(), -1) << "empty pipe";
    }
    {
        char path[] = "/tmp/korvex_stdin_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "qqq", 3), 3);
        // Back to the start; otherwise a read would meet the end of the file and the check below
        // would pass for the wrong reason.
        lseek(fd, 0, SEEK_SET);
        // The name goes at once, while the data lives on until the last descriptor is closed.
        unlink(path);
        StdinSwap in(fd);
        EXPECT_EQ(read_console_key(), -1) << "a file's bytes are no key presses";
        EXPECT_EQ(console_wait_key(0), CONSOLE_KEY_NONE);
    }
    {
        auto in = StdinSwap::pipe_with("", true);
        // Only console_wait_key tells a closed pipe from an idle one; read_console_key gives -1
        // for both.
        EXPECT_EQ(console_wait_key(0), CONSOLE_KEY_END);
        EXPECT_EQ(read_console_key(), -1);
    }
}

struct EntryCase {
    const char *name;
    std::string input;
    bool close_pipe;
    int last_key;  // > 0: that key; 0: any non-positive value
    std::string line;
};

TEST(CommandEntry, ReadsOneLineAndGivesUpAtTheEnd)
{
    // Fills the 4096-byte buffer below exactly, leaving one byte for the terminator.
    const std::string full(4095, 'a');
    const EntryCase cases[] = {
        {"line feed ends", "all -1 volume 0.5\nq", false, '\n', "all -1 volume 0.5"},
        {"carriage return ends", "x 2\r", false, '\r', "x 2"},
        {"end of input abandons", "all 1", true, 0, "all 1"},
        {"full line closes with the next key", full + "bc", false, 'b', full},
        {"full line with nothing after", full, false, 0, full},
    };
    for (const auto &c : cases) {
        auto in = StdinSwap::pipe_with(c.input, c.close_pipe);
        static char line[4096];
        int last = read_command_line(line, sizeof(line));
        if (c.last_key > 0) {
            EXPECT_EQ(last, c.last_key) << c.name;
        } else {
            EXPECT_LE(last, 0) << c.name;
        }
        EXPECT_EQ(std::string(line), c.line) << c.name;
        if (c.name == std::string("full line closes with the next key")) {
            EXPECT_EQ(read_console_key(), 'c') << "the key after the full line is lost, the one after it is not";
        }
    }
}

// The order is target, time, command, argument, and the return value counts the fields found. The
// argument is the rest of the line, blanks included, as in "text=a b"; missing text fields come
// out empty.
TEST(CommandEntry, ParsesTargetTimeCommandAndArgument)
{
    struct Case {
        const char *line;
        int fields;
        const char *target, *command, *arg;
        double time;
    } cases[] = {
        {"all -1 volume 0.5", 4, "all", "volume", "0.5", -1},
        {"Parsed_drawtext_0 2.5 reinit text=a b", 4, "Parsed_drawtext_0", "reinit", "text=a b", 2.5},
        {"t 1 cmd", 3, "t", "cmd", "", 1},
        {"x 2", 2, "x", "", "", 2},
        {"", 0, "", "", "", 0},
    };
    for (const auto &c : cases) {
        FilterCommand cmd;
        EXPECT_EQ(parse_filter_command(c.line, &cmd), c.fields) << c.line;
        EXPECT_STREQ(cmd.target, c.target) << c.line;
        EXPECT_STREQ(cmd.command, c.command) << c.line;
        EXPECT_STREQ(cmd.arg, c.arg) << c.line;
        // With fewer than two fields no time was read, so there is none to compare.
        if (c.fields >= 2) {
            EXPECT_DOUBLE_EQ(cmd.time, c.time) << c.line;
        }
    }
}

// An interrupt is reported when there are more signals than the started flag's value: one is
// enough before the start, while afterwards the first is let pass and the second counts.
TEST(Interrupt, OneSignalBeforeTheStartTwoAfter)
{
    struct Case {
        int count, started, interrupted;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 0}, {1, 1, 0}, {2, 1, 1}, {3, 1, 1}};
    for (const auto &c : cases) {
        received_signal_count = c.count;
        transcode_started = c.started;
        EXPECT_EQ(interrupt_requested(nullptr), c.interrupted) << c.count << " signals, started " << c.started;
        EXPECT_EQ(korvex_interrupt_cb.callback(korvex_interrupt_cb.opaque), c.interrupted);
    }
    // Both are globals, so a leftover count would look like an interrupt to later tests.
    received_signal_count = 0;
    transcode_started = 0;
}

TEST(ExitStatus, OutcomesMapToStatuses)
{
    struct Case {
        int ret, signals, status;
    } cases[] = {
        {0, 0, 0},
        {ERRTAG_EXIT, 0, 0},
        {ERRTAG_ERROR_RATE, 0, 69},
        {ERRTAG_ERROR_RATE, 1, 69},
        {0, 1, 255},
        {TQERROR(EIO), 2, 255},
        {TQERROR(EINVAL), 0, TQERROR(EINVAL)},
    };
    // The error-rate status 69 wins over a signal, a signal wins over success and other errors
    // with 255, and ERRTAG_EXIT counts as success.
    for (const auto &c : cases)
        EXPECT_EQ(transcode_exit_status(c.ret, c.signals), c.status) << c.ret << " " << c.signals;

    // A real error in r is kept over e. If r is 0 or end of file, an error in e replaces it; with
    // e at 0, r stays as it is.
    struct Merge {
        int r, e, out;
    } merges[] = {
        {0, 0, 0},
        {0, TQERROR(EIO), TQERROR(EIO)},
        {ERRTAG_EOF, TQERROR(EIO), TQERROR(EIO)},
        {TQERROR(EINVAL), TQERROR(EIO), TQERROR(EINVAL)},
        {ERRTAG_EOF, 0, ERRTAG_EOF},
        {TQERROR(EINVAL), 0, TQERROR(EINVAL)},
    };
    for (const auto &m : merges)
        EXPECT_EQ(merge_trailer_result(m.r, m.e), m.out) << m.r << " " << m.e;
}

}  // namespace
