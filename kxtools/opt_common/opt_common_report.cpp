// The report file: a log file that receives every message up to its own level, opened by
// -report or the KXREPORT environment variable and kept to the end of the process.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

#include "tqutil/bprint.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// Sends a second copy of the log to a file beside the normal output. open_report_file reads the
// settings text, builds the name, creates the file and then installs report_file_log_callback,
// which passes a message to the default callback and also writes it to the file if its level fits.
// The shared state is guarded by report_lock. That lock is not recursive and the callback takes
// it, so no code may call tq_log while holding it. close_report_file restores the default callback
// and resets the state, so a later open starts afresh.
constexpr int default_report_level = LOG_LEVEL_DEBUG;

// Worker threads log too: the file, its level and the line-prefix state change together.
std::mutex report_lock;
FILE *report_file;
int report_level = default_report_level;
int report_print_prefix = 1;
// Null means the system clock.
time_t (*report_now)(void);

time_t current_time(void) { return report_now ? report_now() : time(nullptr); }

// "%p" program name, "%t" time stamp, "%%" '%'; '%' before anything else drops both,
// '%' at the end ends the name.
int expand_report_name(const char *tmpl, const struct tm *tm, char **name)
{
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    for (const char *p = tmpl; *p; p++) {
        if (*p != '%') {
            tq_bprint_chars(&bp, *p, 1);
            continue;
        }
        // Steps to the character after '%'. With "a%" this is the terminator, so the result is
        // "a"; with "%p%x.log" the "%x" vanishes and the program name is followed directly by
        // ".log".
        if (!*++p)
            break;
        if (*p == 'p')
            tq_bprintf(&bp, "%s", tool_program_name);
        else if (*p == 't')
            tq_bprintf(&bp, "%04d%02d%02d-%02d%02d%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                       tm->tm_hour, tm->tm_min, tm->tm_sec);
        else if (*p == '%')
            tq_bprint_chars(&bp, '%', 1);
    }
    // On success the text in *name belongs to the caller, who releases it with tq_free. After a
    // failure the second finalize gives up the buffer without handing out a text.
    if (!tq_bprint_is_complete(&bp) || tq_bprint_finalize(&bp, name) < 0) {
        tq_bprint_finalize(&bp, nullptr);
        tq_log(nullptr, LOG_LEVEL_ERROR, "Out of memory building report file name\n");
        return TQERROR(ENOMEM);
    }
    return 0;
}

bool parse_report_level(const char *text, int *level)
{
    // strtol would turn an empty text into 0 with *end at the terminator, which would pass the
    // check below as a valid level.
    if (!*text)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // "32x" fails on *end, a number too large for long on errno, and one that fits a long but not
    // an int on the range test. *level is left untouched in each case. Negative levels are
    // accepted.
    if (errno || *end || v < INT32_MIN || v > INT32_MAX)
        return false;
    *level = (int)v;
    return true;
}

// The settings of KXREPORT; *tmpl is a new text when "file" was given.
int read_report_settings(const char *env, char **tmpl, int *level, bool *level_set)
{
    int count = 0;
    while (env && *env) {
        char *key = nullptr, *val = nullptr;
        int ret = tq_opt_get_key_value(&env, "=", ":", 0, &key, &val);
        if (ret < 0) {
            // A text that fails at its very first pair is dropped silently. After at least one
            // good pair the error is logged, and the settings read so far stay in force. Neither
            // case makes the function fail.
            if (count) {
                char err[TQ_ERROR_MAX_STRING_SIZE];
                tq_strerror(ret, err, sizeof(err));
                tq_log(nullptr, LOG_LEVEL_ERROR, "Failed to parse KXREPORT environment variable: %s\n", err);
            }
            break;
        }
        // Parsing stops at the ':' between pairs, so it is stepped over here:
        // "file=a.log:level=32" takes two passes.
        if (*env)
            env++;
        count++;
        if (!std::strcmp(key, "file")) {
            // A repeated "file" replaces the earlier one. Clearing val hands the text over to
            // *tmpl, so the tq_free at the end of the pass does not release it.
            tq_free(*tmpl);
            *tmpl = val;
            val = nullptr;
        } else if (!std::strcmp(key, "level")) {
            if (!parse_report_level(val, level)) {
                tq_log(nullptr, LOG_LEVEL_FATAL, "Invalid report file level\n");
                tq_free(key);
                tq_free(val);
                // *tmpl may already hold a text at this point; open_report_file frees it before it
                // looks at the result.
                return TQERROR(EINVAL);
            }
            *level_set = true;
        } else {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown key '%s' in KXREPORT\n", key);
        }
        tq_free(key);
        tq_free(val);
    }
    return 0;
}

// The report can hold the whole command line and debug messages, both of which may carry
// credentials: only its owner may read it.
FILE *create_private_file(const char *name)
{
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        // close may overwrite errno, which open_report_file reads for its message and its return
        // value.
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

bool is_safe_report_byte(unsigned char c)
{
    return (c >= 0x2B && c <= 0x3A) || (c >= 0x40 && c <= 0x5A) || c == '_' || (c >= 'a' && c <= 'z');
}

// Replaces the password of every "scheme://user:password@" in word by "****".
std::string mask_url_passwords(const char *word)
{
    std::string s = word;
    for (size_t scheme = s.find("://"); scheme != std::string::npos; scheme = s.find("://", scheme + 3)) {
        size_t start = scheme + 3;
        // The user and host part ends at the first '/', '?' or '#', so an '@' later in the path or
        // query is not taken for the end of a password.
        size_t end = s.find_first_of("/?#", start);
        if (end == std::string::npos)
            end = s.size();
        size_t at = s.rfind('@', end - 1);
        if (at == std::string::npos || at < start)
            continue;
        size_t colon = s.find(':', start);
        if (colon == std::string::npos || colon >= at)
            continue;
        s.replace(colon + 1, at - colon - 1, "****");
    }
    return s;
}

} // namespace

void report_quote_word(FILE *f, const char *word)
{
    // Masking comes first, so both the plain and the quoted form below are made from the masked
    // text.
    std::string masked = mask_url_passwords(word);
    bool safe = true;
    for (unsigned char c : masked)
        safe = safe && is_safe_report_byte(c);
    if (safe) {
        std::fputs(masked.c_str(), f);
        return;
    }
    std::fputc('"', f);
    // Inside the quotes, the characters a shell would still interpret get a backslash, and bytes
    // outside printable ASCII are written as hex: a tab becomes \x09.
    for (unsigned char c : masked) {
        if (c == '"' || c == '$' || c == '\\' || c == '`')
            std::fprintf(f, "\\%c", c);
        else if (c < 32 || c > 126)
            std::fprintf(f, "\\x%02x", c);
        else
            std::fputc(c, f);
    }
    std::fputc('"', f);
}

void report_write_command_line(int argc, char **argv)
{
    // Held for the whole list, so messages from other threads cannot land in the middle of it.
    std::lock_guard<std::mutex> guard(report_lock);
    if (!report_file)
        return;
    std::fputs("Command line:\n", report_file);
    for (int i = 0; i < argc; i++) {
        report_quote_word(report_file, argv[i] ? argv[i] : "");
        std::fputc(i < argc - 1 ? ' ' : '\n', report_file);
    }
    std::fflush(report_file);
}

void report_file_log_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    va_list vl2;
    // The default callback uses up vl, and a va_list cannot be read twice, so the file line is
    // formatted from a copy.
    va_copy(vl2, vl);
    tq_log_default_callback(ctx, level, fmt, vl);
    {
        std::lock_guard<std::mutex> guard(report_lock);
        char line[1024];
        // Runs even when nothing will be written: it keeps report_print_prefix in step with the
        // messages, so the next line that is written gets the right prefix.
        tq_log_format_line(ctx, level, fmt, vl2, line, sizeof(line), &report_print_prefix);
        if (report_file && level <= report_level) {
            std::fputs(line, report_file);
            // Flushed line by line, so the file is complete up to the last message if the process
            // dies.
            std::fflush(report_file);
        }
    }
    va_end(vl2);
}

int open_report_file(const char *env, FILE **file)
{
    {
        std::lock_guard<std::mutex> guard(report_lock);
        // A second call is a success that changes nothing; *file is not set in that case.
        if (report_file)
            return 0;
    }
    time_t now = current_time();
    struct tm tm;
    localtime_r(&now, &tm);

    char *tmpl = nullptr;
    char *name = nullptr;
    int level = 0;
    // A separate flag, because 0 is a valid level and cannot stand for "not given".
    bool level_set = false;
    int ret = read_report_settings(env, &tmpl, &level, &level_set);
    if (ret >= 0)
        ret = expand_report_name(tmpl ? tmpl : "%p-%t.log", &tm, &name);
    tq_free(tmpl);
    if (ret < 0)
        return ret;

    FILE *f = create_private_file(name);
    if (!f) {
        int err = errno;
        tq_log(nullptr, LOG_LEVEL_ERROR, "Failed to open report \"%s\": %s\n", name, std::strerror(err));
        tq_free(name);
        return TQERROR(err);
    }
    {
        std::lock_guard<std::mutex> guard(report_lock);
        // A level from the settings wins, even a lower one. Otherwise the file gets the larger of
        // its own level and the current log level, so it never records less than the normal
        // output.
        report_level = level_set ? level : (report_level > tq_log_get_level() ? report_level : tq_log_get_level());
        report_file = f;
    }
    // Installed after report_file is set and the lock released, so the start message below reaches
    // the file too. Logging under the lock would deadlock in the callback.
    tq_log_set_callback(report_file_log_callback);
    tq_log(nullptr, LOG_LEVEL_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n"
           "Log level: %d\n",
           tool_program_name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, name,
           report_level);
    tq_free(name);
    if (file)
        *file = f;
    return 0;
}

int enable_report(void *, const char *, const char *) { return open_report_file(nullptr, nullptr); }

void set_report_time_source(time_t (*now)(void)) { report_now = now; }

int report_file_level(void)
{
    std::lock_guard<std::mutex> guard(report_lock);
    return report_level;
}

void close_report_file(void)
{
    // The callback goes first. A call already inside report_file_log_callback still waits for the
    // lock and then finds report_file null.
    tq_log_set_callback(tq_log_default_callback);
    std::lock_guard<std::mutex> guard(report_lock);
    if (report_file)
        std::fclose(report_file);
    report_file = nullptr;
    report_level = default_report_level;
    report_print_prefix = 1;
}
