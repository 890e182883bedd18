// Signals, console keys and process statistics on POSIX systems.
#include "korvex/korvex_os.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "tqformat/tqio.h"

std::atomic<int> received_signal_count{0};
std::atomic<int> received_signal{0};
std::atomic<int> program_exited{0};
std::atomic<int> transcode_started{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

namespace {

enum StdinKind {
    STDIN_UNKNOWN = 0,
    STDIN_TERMINAL,
    STDIN_PIPE,   // FIFO or socket: may be peeked
    STDIN_OTHER,  // regular file or another device: never read as keys
};

StdinKind stdin_kind = STDIN_UNKNOWN;
// The terminal's settings before keys were read; restored at every exit.
struct termios saved_tty;
std::atomic<int> tty_modified{0};

constexpr char hard_exit_message[] = "Received > 3 system signals, hard exiting\n";
static_assert(sizeof(hard_exit_message) - 1 == 42);

void count_termination(int sig)
{
    received_signal.store(sig);
    if (received_signal_count.fetch_add(1) + 1 > 3) {
        // Only async-signal-safe calls from here on.
        console_restore();
        ssize_t r = write(2, hard_exit_message, sizeof(hard_exit_message) - 1);
        (void)r;
        _exit(123);
    }
}

void on_termination_signal(int sig)
{
    // A hang-up is the terminal closing, which the process treats as a termination request.
    count_termination(sig == SIGHUP ? SIGTERM : sig);
}

StdinKind classify_stdin(void)
{
    if (isatty(0))
        return STDIN_TERMINAL;
    struct stat st;
    if (fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return STDIN_PIPE;
    return STDIN_OTHER;
}

// Switches the terminal to unbuffered input without echo, once.
bool terminal_prepare(void)
{
    // Touching the terminal from the background would stop the process (SIGTTOU/SIGTTIN).
    if (tcgetpgrp(0) != getpgrp())
        return false;
    if (tty_modified.load())
        return true;
    struct termios tty;
    if (tcgetattr(0, &tty) < 0)
        return false;
    saved_tty = tty;
    tty.c_lflag &= ~(ICANON | ECHO);
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &tty) < 0)
        return false;
    tty_modified.store(1);
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(console_restore);
    }
    return true;
}

int poll_stdin(int timeout_ms)
{
    struct pollfd pfd = {0, POLLIN, 0};
    int ret = poll(&pfd, 1, timeout_ms);
    if (ret < 0)
        return errno == EINTR ? 0 : -1;
    return ret == 0 ? 0 : pfd.revents;
}

int read_one_byte(void)
{
    unsigned char c;
    ssize_t n = read(0, &c, 1);
    if (n == 1)
        return c;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ? CONSOLE_KEY_END : CONSOLE_KEY_NONE;
}

int wait_key_pipe(int timeout_ms)
{
    int revents = poll_stdin(timeout_ms);
    if (revents < 0 || (revents & (POLLERR | POLLNVAL)))
        return CONSOLE_KEY_END;
    if (!revents)
        return CONSOLE_KEY_NONE;
    int pending = 0;
    if (ioctl(0, FIONREAD, &pending) < 0)
        return CONSOLE_KEY_NONE;
    if (pending <= 0)
        // Readable with nothing to read: the writer closed its end.
        return (revents & (POLLHUP | POLLIN)) ? CONSOLE_KEY_END : CONSOLE_KEY_NONE;
    unsigned char c;
    // A short read yields 0, like a key that could not be taken.
    return read(0, &c, 1) == 1 ? c : 0;
}

// Waits out the timeout where there is nothing to poll, so that callers that wait in
// slices do not spin.
int no_key_after(int timeout_ms)
{
    if (timeout_ms > 0)
        poll(nullptr, 0, timeout_ms);
    return CONSOLE_KEY_NONE;
}

int wait_key_terminal(int timeout_ms)
{
    if (!terminal_prepare())
        return no_key_after(timeout_ms);
    int revents = poll_stdin(timeout_ms);
    if (revents < 0 || (revents & (POLLERR | POLLNVAL)))
        return CONSOLE_KEY_END;
    if (!(revents & (POLLIN | POLLHUP)))
        return CONSOLE_KEY_NONE;
    return read_one_byte();
}

}  // namespace

void install_signal_handlers(void)
{
    struct sigaction sa = {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int interrupt_requested(void *)
{
    return received_signal_count.load() > transcode_started.load();
}

const TQIOInterruptCB korvex_interrupt_cb = {interrupt_requested, nullptr};

int console_wait_key(int timeout_ms)
{
    if (stdin_kind == STDIN_UNKNOWN)
        stdin_kind = classify_stdin();
    switch (stdin_kind) {
    case STDIN_TERMINAL:
        return wait_key_terminal(timeout_ms);
    case STDIN_PIPE:
        return wait_key_pipe(timeout_ms);
    default:
        return no_key_after(timeout_ms);
    }
}

int read_console_key(void)
{
    int key = console_wait_key(0);
    return key < 0 ? -1 : key;
}

void console_restore(void)
{
    if (tty_modified.exchange(0))
        tcsetattr(0, TCSANOW, &saved_tty);
}

void console_reset_for_tests(void)
{
    console_restore();
    stdin_kind = STDIN_UNKNOWN;
}

ProcessTimes get_process_times(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return {(int64_t)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec,
            (int64_t)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec};
}

int64_t get_peak_memory_kib(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;  // already KiB on Linux
}

int64_t monotonic_time_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
