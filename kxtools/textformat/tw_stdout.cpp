#include <cstdio>

#include "textformat/tqtextwriters.h"
#include "tqutil/error.h"

namespace {

struct StdoutWriterContext {
    const TQClass *klass;
};

const TQClass stdoutwriter_class = {
    "stdoutwriter", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr,
};

void stdout_w8(TQTextWriterContext *, int c) { putchar(c); }

void stdout_put_str(TQTextWriterContext *, const char *str) { fputs(str, stdout); }

void stdout_vprintf(TQTextWriterContext *, const char *fmt, va_list vl) { vprintf(fmt, vl); }

// Standard output is buffered, so a full disk or a closed pipe only shows up here;
// without this check such lost output would be reported as success.
int stdout_flush(TQTextWriterContext *)
{
    if (fflush(stdout) != 0 || ferror(stdout))
        return TQERROR(EIO);
    return 0;
}

} // namespace

const TQTextWriterDesc tqtextwriter_stdout = {
    &stdoutwriter_class, (int)sizeof(StdoutWriterContext), "stdoutwriter", nullptr, stdout_flush,
    stdout_w8,           stdout_put_str,                   stdout_vprintf, stdout_flush,
};

int tqtextwriter_create_stdout(TQTextWriterContext **out) { return tqtextwriter_open_context(out, &tqtextwriter_stdout); }
