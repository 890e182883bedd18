// plyth on a pseudo-terminal: the key menu, a key that quits, and the terminal restored.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "plyth_run_support.h"

namespace {

// Reads what the terminal shows until `needle` appears or the time is up.
bool read_until(int fd, std::string& seen, const std::string& needle, int timeout_ms)
{
    // The whole of seen is searched again after a read, so a needle split across two reads is
    // still found, and text collected earlier counts.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        // The short poll lets the loop look at the deadline even when the terminal stays silent.
        if (poll(&p, 1, 50) > 0) {
            char buf[512];
            ssize_t n = read(fd, buf, sizeof(buf));
            // On Linux, reading the master fails once the child has closed its side, so this also
            // ends the wait when the program dies early.
            if (n <= 0)
                return false;
            seen.append(buf, size_t(n));
        }
    }
    return true;
}

// The caller ends the run with wait_for_end, which reaps the child, and then closes master.
struct PtyRun {
    pid_t pid = -1;
    int master = -1;
};

PtyRun start_on_pty()
{
    PtyRun run;
    std::string path = plyth_path();
    run.pid = forkpty(&run.master, nullptr, nullptr, nullptr);
    if (run.pid == 0) {
        // Set after the fork, so the environment of the test process stays as it was.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        unsetenv("QPF_PROFILE");
        // The long clip keeps playback going until the key or the signal ends it.
        execl(path.c_str(), path.c_str(), "pattern:", "length=100000", "-consumer", "null", nullptr);
        _exit(127);
    }
    return run;
}

// Waits for the child while draining the terminal; false when it does not end in time.
bool wait_for_end(const PtyRun& run, int& status)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(run.pid, &status, WNOHANG) == run.pid)
            return true;
        // Output must be read during the wait: once the terminal's buffer is full, the child would
        // block in a write and never exit.
        char buf[512];
        struct pollfd p = {run.master, POLLIN, 0};
        // A failed read does not settle anything; waitpid at the top of the loop decides whether
        // the child has ended.
        if (poll(&p, 1, 20) > 0 && read(run.master, buf, sizeof(buf)) < 0)
            continue;
    }
    // The child is killed and reaped so that a hung run does not outlive the test. status then
    // describes the SIGKILL, not the program's own ending.
    kill(run.pid, SIGKILL);
    waitpid(run.pid, &status, 0);
    return false;
}

TEST(PlythTerminal, MenuKeysAndRestoredMode)
{
    PtyRun run = start_on_pty();
    ASSERT_GE(run.pid, 0);
    struct termios before;
    // Asking through the master shows the settings of the child's terminal, so the test can watch
    // the mode from outside.
    ASSERT_EQ(tcgetattr(run.master, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);

    std::string seen;
    // The menu is expected ahead of the first progress line, so once this text appears, seen holds
    // the whole menu and the mode can be checked.
    EXPECT_TRUE(read_until(run.master, seen, "Current Position:", 20000)) << seen;
    EXPECT_EQ(count_of(seen, "+---------------------------------------------------------------------+"), 2);
    EXPECT_EQ(count_of(seen, "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+"), 2);
    EXPECT_EQ(count_of(seen, "|1=-10| |2= -5| |3= -2| |4= -1| |5=  0| |6=  1| |7=  2| |8=  5| |9= 10|"), 1);
    EXPECT_EQ(count_of(seen, "|                0 = restart, q = quit, space = play                  |"), 1);
    // The console is raw while the loop runs: no line editing, no echo, signals still on.
    struct termios during;
    ASSERT_EQ(tcgetattr(run.master, &during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);

    // A single byte without a newline gets through only because line editing is off.
    ASSERT_EQ(write(run.master, "q", 1), 1);
    int status = 0;
    ASSERT_TRUE(wait_for_end(run, status)) << "q did not end the run";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct termios after;
    // The master is still open, which keeps the terminal and its settings readable after the child
    // has gone.
    ASSERT_EQ(tcgetattr(run.master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    close(run.master);
}

TEST(PlythTerminal, EveryWayOutRestoresTheMode)
{
    struct Case {
        const char* name;
        int signal_number;
        bool killed; // ends by the signal itself rather than an exit code
        int exit_code;
    };
    // SIGINT and SIGTERM must lead to an orderly exit with code 1. SIGABRT and SIGSEGV must still
    // kill the process with the same signal, but only after the mode is restored; exit_code is not
    // looked at in those rows.
    const Case cases[] = {
        {"Ctrl-C", SIGINT, false, 1},
        {"termination", SIGTERM, false, 1},
        {"abort", SIGABRT, true, 0},
        {"segmentation fault", SIGSEGV, true, 0},
    };
    for (const Case& c : cases) {
        PtyRun run = start_on_pty();
        ASSERT_GE(run.pid, 0);
        std::string seen;
        // Waiting for playback makes sure the console is already raw; a signal sent earlier could
        // find nothing to restore.
        ASSERT_TRUE(read_until(run.master, seen, "Current Position:", 20000)) << c.name << seen;
        // The signal goes straight to the process, so the Ctrl-C row tests the handling of SIGINT
        // and not the key on the terminal.
        kill(run.pid, c.signal_number);
        int status = 0;
        ASSERT_TRUE(wait_for_end(run, status)) << c.name;
        if (c.killed) {
            EXPECT_TRUE(WIFSIGNALED(status)) << c.name;
            EXPECT_EQ(WTERMSIG(status), c.signal_number) << c.name;
        } else {
            EXPECT_TRUE(WIFEXITED(status)) << c.name;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.name;
        }
        struct termios after;
        ASSERT_EQ(tcgetattr(run.master, &after), 0);
        EXPECT_TRUE(after.c_lflag & ICANON) << c.name;
        EXPECT_TRUE(after.c_lflag & ECHO) << c.name;
        close(run.master);
    }
}

} // namespace
