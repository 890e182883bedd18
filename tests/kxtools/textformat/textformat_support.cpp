/*
 * Renders section trees into strings, records log messages and runs shell commands for the tests.
 * Rendering opens a buffer writer, then a context on top of it, runs the body and closes both in
 * reverse order before copying the text. Log capture works through a process-wide callback and one
 * shared list, so only one capture can be in use at a time.
 */
#include "textformat_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "textformat/tqtextwriters.h"
#include "tqutil/log.h"

namespace {

std::mutex log_mutex;
std::vector<LoggedLine> captured;

// May run on several threads, so the list is locked. Formatting into the local buffer needs no
// lock, and messages longer than 4095 bytes are cut.
void capture_callback(void *, int level, const char *fmt, va_list vl)
{
    char line[4096];
    vsnprintf(line, sizeof(line), fmt, vl);
    std::lock_guard<std::mutex> lock(log_mutex);
    captured.push_back({level, line});
}

} // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    // The list outlives each capture, so messages from an earlier one are dropped before the
    // callback is installed.
    captured.clear();
    tq_log_set_callback(capture_callback);
}

LogCapture::~LogCapture() { tq_log_set_callback(tq_log_default_callback); }

// The reference is to the shared list, so constructing another LogCapture empties what it shows.
const std::vector<LoggedLine> &LogCapture::lines() const { return captured; }

bool LogCapture::contains(const std::string &needle, int max_level) const
{
    for (const LoggedLine &l : captured)
        if (l.level <= max_level && l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

int LogCapture::count(const std::string &needle) const
{
    int n = 0;
    for (const LoggedLine &l : captured)
        n += l.text.find(needle) != std::string::npos;
    return n;
}

TQTextOutputOptions default_output_options()
{
    TQTextOutputOptions o = {};
    o.show_optional_fields = -1;
    return o;
}

RenderResult render(const char *format, const TQTextOutputOptions &options, const TQTextSectionDef *sections,
                    int nb_sections, const std::function<void(TQTextContext *)> &body, unsigned utf8_flags,
                    const char *hash_name)
{
    RenderResult r;
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    TQTextWriterContext *w = nullptr;
    TQTextContext *ctx = nullptr;
    const TQTextFormatterDesc *f = tqtext_find_formatter(format);
    const char *args = strchr(format, '=');
    if (!f) {
        // An unknown format is reported as -1 and body never runs; close_ret then keeps its
        // initial 0.
        r.open_ret = -1;
    } else if ((r.open_ret = tqtextwriter_create_buffer(&w, &bp)) >= 0 &&
               (r.open_ret = tqtext_open_context(&ctx, f, w, args ? args + 1 : nullptr, sections, nb_sections, options,
                                                 hash_name)) >= 0) {
        ctx->string_validation_utf8_flags = utf8_flags;
        body(ctx);
        r.close_ret = tqtext_close_context(&ctx);
    }
    // The writer is closed here even when opening the context failed, since the context is not its
    // owner.
    if (w)
        tqtextwriter_close_context(&w);
    // The copy uses the stored length, so embedded zero bytes survive, and it must come before the
    // buffer is finalized.
    r.text.assign(bp.str, bp.len);
    tq_bprint_finalize(&bp, nullptr);
    return r;
}

// Input goes through a temporary file because popen in "r" mode only carries the command's output.
// The result is the raw wait status from pclose, or -1 if the file or the pipe could not be set
// up, in which case *output is left untouched.
int run_with_input(const std::string &command, const std::string &input, std::string *output)
{
    char path[] = "/tmp/textformat_input_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    bool written = write(fd, input.data(), input.size()) == (ssize_t)input.size();
    close(fd);
    int status = -1;
    if (written) {
        // The newline lets `command` end with a here-document.
        std::string full = "(" + command + "\n) < " + path + " 2>&1";
        FILE *p = popen(full.c_str(), "r");
        if (p) {
            char buf[4096];
            size_t n;
            output->clear();
            while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
                output->append(buf, n);
            status = pclose(p);
        }
    }
    unlink(path);
    return status;
}
