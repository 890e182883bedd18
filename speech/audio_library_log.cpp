#include "audio_library_log.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

bool library_log_begin(library_log_capture *c)
{
    fflush(stderr);
    // A file rather than a pipe: a library that writes much cannot block on a full pipe.
    char name[] = "/tmp/audio-library-log-XXXXXX";
    c->capture_fd = mkstemp(name);
    if (c->capture_fd < 0)
        return false;
    unlink(name);
    c->saved_fd = dup(STDERR_FILENO);
    if (c->saved_fd < 0 || dup2(c->capture_fd, STDERR_FILENO) < 0) {
        if (c->saved_fd >= 0)
            close(c->saved_fd);
        close(c->capture_fd);
        c->saved_fd = c->capture_fd = -1;
        return false;
    }
    return true;
}

void library_log_end(library_log_capture *c, std::vector<std::string> *lines)
{
    if (c->capture_fd < 0)
        return;
    fflush(stderr);
    dup2(c->saved_fd, STDERR_FILENO);
    close(c->saved_fd);
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(c->capture_fd, 0, SEEK_SET);
    while ((n = read(c->capture_fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(c->capture_fd);
    c->saved_fd = c->capture_fd = -1;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines->push_back(text.substr(start, end - start));
        start = end + 1;
    }
}
