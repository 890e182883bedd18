// The built programs driven as a user would: exit statuses, signals, keys on a terminal
// and on pipes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "korvex_e2e_support.h"
#include "tqutil/common.h"

namespace {

const std::string korvex = std::string(KX_BINARY_DIR) + "/bin/korvex";
const std::string probe = std::string(KX_BINARY_DIR) + "/bin/korvex_probe";

enum class Input { Null, Pipe, Terminal };

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of stdin (pipe or terminal master)
    int out = -1;  // stderr (and, on a terminal, everything)
    std::string text;
    int master = -1;

    bool read_until(const std::string &needle, int timeout_ms = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (text.find(needle) == std::string::npos) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            struct pollfd pfd = {out, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof(buf));
            if (n <= 0)
                return text.find(needle) != std::string::npos;
            text.append(buf, (size_t)n);
        }
        return true;
    }
    // The exit status, or -1 (after killing the child) when it does not end in time.
    int wait_exit(int timeout_ms = 15000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            read_until("\x01never", 20);
            int status;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                read_until("\x01never", 100);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
        }
    }
    ~Child()
    {
        if (in >= 0 && in != master)
            close(in);
        if (out >= 0)
            close(out);
        if (master >= 0 && master != out)
            close(master);
    }
};

void spawn(Child &c, const std::string &program, const std::vector<std::string> &args, Input input)
{
    std::vector<char *> argv;
    argv.push_back((char *)program.c_str());
    for (const auto &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);

    if (input == Input::Terminal) {
        c.pid = forkpty(&c.master, nullptr, nullptr, nullptr);
        if (c.pid < 0)
            return;  // no pseudo-terminals here; the caller skips
        if (c.pid == 0) {
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        c.in = c.out = c.master;
        return;
    }
    int inpipe[2], errpipe[2];
    ASSERT_EQ(pipe(inpipe), 0);
    ASSERT_EQ(pipe(errpipe), 0);
    c.pid = fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
        if (input == Input::Pipe)
            dup2(inpipe[0], 0);
        else
            dup2(open("/dev/null", O_RDONLY), 0);
        dup2(errpipe[1], 2);
        dup2(open("/dev/null", O_WRONLY), 1);
        close(inpipe[1]);
        close(errpipe[0]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(inpipe[0]);
    close(errpipe[1]);
    c.in = inpipe[1];
    c.out = errpipe[0];
    if (input != Input::Pipe) {
        close(c.in);
        c.in = -1;
    }
}

TEST(KorvexProgram, WithoutArgumentsPrintsUsageAndFails)
{
    Child c;
    spawn(c, korvex, {}, Input::Null);
    EXPECT_EQ(c.wait_exit(), 1);
    EXPECT_NE(c.text.find("usage: korvex [options]"), std::string::npos) << c.text;
    // The suite ships no manual page: the usage points to the help alone.
    EXPECT_NE(c.text.find("Use -h to get full help.\n"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("man korvex"), std::string::npos) << c.text;
}

TEST(KorvexProgram, FailedStartIsAFailedConversion)
{
    Child c;
    spawn(c, probe, {"10", "0", "broken"}, Input::Null);
    EXPECT_EQ(c.wait_exit(), TQERROR(EINVAL) & 0xff) << c.text;
    EXPECT_NE(c.text.find("Demuxer stream 1 not connected to any sink"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("Conversion failed!"), std::string::npos) << c.text;
}

struct SignalCase {
    const char *name;
    std::vector<int> signals;
    int status;
    int reported;  // signal named in the final message, 0: none expected
};

TEST(KorvexSignals, CountedSignalsEndTheRunWithTheirStatus)
{
    const SignalCase cases[] = {
        {"one interrupt", {SIGINT}, 255, 2},
        {"two interrupts", {SIGINT, SIGINT}, 255, 2},
        {"terminate", {SIGTERM}, 255, 15},
        {"hang-up counts as terminate", {SIGHUP}, 255, 15},
        {"four signals hard-exit", {SIGINT, SIGINT, SIGINT, SIGINT}, 123, 0},
    };
    for (const auto &sc : cases) {
        Child c;
        // The probe's stop lingers, so every signal arrives while it still runs; the gaps
        // keep equal signals from merging while pending.
        spawn(c, probe, {"0", "1000"}, Input::Null);
        ASSERT_TRUE(c.read_until("Press [q] to stop")) << sc.name << ": " << c.text;
        for (int s : sc.signals) {
            kill(c.pid, s);
            usleep(30000);
        }
        EXPECT_EQ(c.wait_exit(), sc.status) << sc.name << ": " << c.text;
        if (sc.reported) {
            std::string msg = "Exiting normally, received signal " + std::to_string(sc.reported) + ".";
            EXPECT_NE(c.text.find(msg), std::string::npos) << sc.name << ": " << c.text;
        } else {
            const std::string hard = "Received > 3 system signals, hard exiting\n";
            ASSERT_GE(c.text.size(), hard.size());
            EXPECT_EQ(c.text.substr(c.text.size() - hard.size()), hard) << sc.name;
            EXPECT_EQ(c.text.find("muxed"), std::string::npos) << "no cleanup after a hard exit";
        }
    }
}

TEST(KorvexKeys, QuitOnATerminalEndsCleanlyAndRestoresIt)
{
    Child c;
    spawn(c, probe, {}, Input::Terminal);
    if (c.pid < 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(c.read_until("Press [q] to stop")) << c.text;
    struct termios before;
    ASSERT_EQ(tcgetattr(c.master, &before), 0);
    ASSERT_EQ(write(c.in, "q", 1), 1);
    ASSERT_TRUE(c.read_until("[q] command received. Exiting.")) << c.text;
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
    EXPECT_NE(c.text.find("muxed "), std::string::npos);
    struct termios after;
    ASSERT_EQ(tcgetattr(c.master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo left off";
    EXPECT_TRUE(after.c_lflag & ICANON) << "line mode left off";
}

TEST(KorvexKeys, HelpKeyOnATerminal)
{
    Child c;
    spawn(c, probe, {}, Input::Terminal);
    if (c.pid < 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(c.read_until("Press [q] to stop")) << c.text;
    ASSERT_EQ(write(c.in, "?", 1), 1);
    EXPECT_TRUE(c.read_until("s      Show QP histogram")) << c.text;
    ASSERT_EQ(write(c.in, "q", 1), 1);
    EXPECT_EQ(c.wait_exit(), 0);
}

// A command key followed by the end of a pipe must not hang the run.
TEST(KorvexKeys, CommandEntryEndsWithThePipe)
{
    const std::pair<const char *, const char *> cases[] = {
        {"c\n", "only 0 given in string ''"},
        {"c", "only 0 given in string ''"},
        {"cx 2\n", "only 2 given in string 'x 2'"},
    };
    for (const auto &tc : cases) {
        Child c;
        spawn(c, probe, {"100"}, Input::Pipe);
        ASSERT_TRUE(c.read_until("Press [q] to stop")) << c.text;
        std::string data = tc.first;
        ASSERT_EQ(write(c.in, data.data(), data.size()), (ssize_t)data.size());
        close(c.in);
        c.in = -1;
        EXPECT_EQ(c.wait_exit(), 0) << tc.first << ": " << c.text;
        EXPECT_NE(c.text.find("Parse error, at least 3 arguments were expected, " + std::string(tc.second)),
                  std::string::npos)
            << c.text;
        EXPECT_NE(c.text.find("muxed 100 packets"), std::string::npos) << c.text;
    }
}

TEST(KorvexKeys, SignalLeavesTheCommandEntry)
{
    Child c;
    spawn(c, probe, {}, Input::Pipe);
    ASSERT_TRUE(c.read_until("Press [q] to stop")) << c.text;
    ASSERT_EQ(write(c.in, "call", 4), 4);  // an unfinished line; the pipe stays open
    ASSERT_TRUE(c.read_until("Enter command")) << c.text;
    kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait_exit(), 255) << c.text;
    EXPECT_NE(c.text.find("only 0 given in string 'all'"), std::string::npos) << c.text;
}

// The whole transcoder, not the probe: a real encode read at its native rate.
class KorvexRunStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("korvex_stop_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(KorvexRunStop, QuitKeyEndsTheEncodeWithAValidFile)
{
    write_wav(dir / "a.wav", 48000, tone_samples(48000, 5 * 48000));
    Child c;
    spawn(c, korvex,
          {"-hide_banner", "-y", "-re", "-i", (dir / "a.wav").string(), "-c:a", "pcm_s16le", "-t", "2",
           (dir / "out.wav").string()},
          Input::Terminal);
    if (c.pid < 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(c.read_until("Press [q] to stop")) << c.text;
    usleep(500000);
    ASSERT_EQ(write(c.in, "q", 1), 1);
    ASSERT_TRUE(c.read_until("[q] command received. Exiting.")) << c.text;
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
    // The trailer was written: the data chunk holds what was encoded, less than asked for.
    const std::string data = wav_data(dir / "out.wav");
    EXPECT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), 2u * 48000 * 4);
}

// A FIFO that stays open after part of a WAV file blocks the demuxer in its read: the
// first interrupt ends the loop and the stop waits on that read, the second interrupts it.
// (Four signals ending the process at once are the probe's test: here the second one
// already ends the run.)
TEST_F(KorvexRunStop, SecondInterruptEndsARunBlockedOnItsInput)
{
    const std::filesystem::path fifo = dir / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child c;
    spawn(c, korvex,
          {"-hide_banner", "-nostdin", "-y", "-i", fifo.string(), "-c:a", "pcm_s16le", (dir / "out.wav").string()},
          Input::Null);
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // The header promises five seconds; one second of them arrives.
    write_wav(dir / "part.wav", 48000, tone_samples(48000, 5 * 48000));
    std::string wav(44 + 48000 * 4, '\0');
    FILE *in = fopen((dir / "part.wav").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    wav.resize(fread(wav.data(), 1, wav.size(), in));
    fclose(in);
    ASSERT_EQ(write(w, wav.data(), wav.size()), (ssize_t)wav.size());
    ASSERT_TRUE(c.read_until("Stream mapping:")) << c.text;
    usleep(300000);
    kill(c.pid, SIGINT);
    usleep(300000);
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "one interrupt must wait for the blocked input";
    kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait_exit(), 255) << c.text;
    close(w);
    EXPECT_NE(c.text.find("Exiting normally, received signal 2."), std::string::npos) << c.text;
    // What was decoded before the stop is in a finished file: the trailer patched the sizes.
    EXPECT_GT(wav_data(dir / "out.wav").size(), 0u);
    const auto file_size = std::filesystem::file_size(dir / "out.wav");
    FILE *out = fopen((dir / "out.wav").c_str(), "rb");
    ASSERT_NE(out, nullptr);
    unsigned char riff[8] = {};
    EXPECT_EQ(fread(riff, 1, sizeof(riff), out), sizeof(riff));
    fclose(out);
    EXPECT_EQ(riff[4] | riff[5] << 8 | riff[6] << 16 | (uint32_t)riff[7] << 24, file_size - 8);
}

}  // namespace
