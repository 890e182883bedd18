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
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[512];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                return false;
            seen.append(buf, size_t(n));
        }
    }
    return true;
}

TEST(PlythTerminal, MenuKeysAndRestoredMode)
{
    int master = -1;
    std::string path = plyth_path();
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        unsetenv("QPF_PROFILE");
        execl(path.c_str(), path.c_str(), "pattern:", "length=100000", "-consumer", "null", nullptr);
        _exit(127);
    }
    struct termios before;
    ASSERT_EQ(tcgetattr(master, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);

    std::string seen;
    bool menu = read_until(master, seen, "|                0 = restart, q = quit, space = play                  |", 20000);
    EXPECT_TRUE(menu) << seen;
    EXPECT_TRUE(read_until(master, seen, "Current Position:", 20000)) << seen;
    EXPECT_EQ(count_of(seen, "+---------------------------------------------------------------------+"), 2);
    EXPECT_EQ(count_of(seen, "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+"), 2);
    EXPECT_EQ(count_of(seen, "|1=-10| |2= -5| |3= -2| |4= -1| |5=  0| |6=  1| |7=  2| |8=  5| |9= 10|"), 1);
    // The console is raw while the loop runs: no line editing, no echo.
    struct termios during;
    ASSERT_EQ(tcgetattr(master, &during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);

    ASSERT_EQ(write(master, "q", 1), 1);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
        char buf[512];
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof(buf)) <= 0)
            continue;
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "q did not end the run";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    close(master);
}

} // namespace
