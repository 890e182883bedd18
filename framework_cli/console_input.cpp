// Console input of plyth on POSIX: termios raw mode and poll in place of console records.
#include "console_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct termios mode;             // the mode term_init found
volatile sig_atomic_t oldtty = 0; // set while that mode must come back
bool exit_registered = false;

void sleep_40ms()
{
    struct timespec t = {0, 40000000};
    nanosleep(&t, nullptr);
}

} // namespace

void term_init(void)
{
    struct termios raw;
    if (!isatty(0) || tcgetattr(0, &mode) != 0)
        return;
    raw = mode;
    // ISIG stays on so Ctrl-C still reaches the stop handler.
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) != 0)
        return;
    oldtty = 1;
    if (!exit_registered) {
        exit_registered = true;
        atexit(term_exit);
    }
}

// Also called from the crash-signal handler: tcsetattr is async-signal-safe.
void term_exit(void)
{
    if (oldtty) {
        tcsetattr(0, TCSANOW, &mode);
        oldtty = 0;
    }
}

int term_read(void)
{
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISCHR(st.st_mode)) {
        struct pollfd p = {0, POLLIN, 0};
        if (poll(&p, 1, 40) > 0 && (p.revents & POLLIN)) {
            unsigned char c = 0;
            if (read(0, &c, 1) == 1 && c != 0)
                return c;
        }
        return -1;
    }
    sleep_40ms();
    return -1;
}

char* chomp(char* text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n') {
        text[--n] = '\0';
        if (n && text[n - 1] == '\r')
            text[--n] = '\0';
    }
    return text;
}

char* trim(char* text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    while (n && isspace(static_cast<unsigned char>(text[n - 1])))
        text[--n] = '\0';
    size_t start = 0;
    while (start < n && isspace(static_cast<unsigned char>(text[start])))
        start++;
    memmove(text, text + start, n - start + 1);
    return text;
}

char* strip_quotes(char* text)
{
    if (!text)
        return nullptr;
    if (char* last = strrchr(text, '"'))
        *last = '\0';
    if (text[0] == '"')
        memmove(text, text + 1, strlen(text));
    return text;
}

int* get_int(int* out, int def)
{
    char line[132];
    *out = def;
    if (!fgets(line, sizeof(line), stdin))
        return nullptr;
    trim(chomp(line));
    if (line[0])
        *out = atoi(line);
    return out;
}

int get_keypress(void)
{
    fflush(stdout);
    term_init();
    int c;
    while ((c = term_read()) == -1) {
        if (!isatty(0)) {
            // Without a console no key can come: read a byte of the input instead.
            c = getc(stdin);
            break;
        }
    }
    term_exit();
    return c;
}

void wait_for_any_key(const char* message)
{
    fputs(message ? message : "Press any key to continue: ", stdout);
    get_keypress();
    fputs("\n", stdout);
    fflush(stdout);
}

void beep(void)
{
    putchar(7);
    fflush(stdout);
}
