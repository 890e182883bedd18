// The "file" protocol (plain paths and "file:"), "pipe:" (and "-") and "fd:".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqutil/error.h"
#include "tqutil/opt.h"
#include "tqutil/tqstring.h"
#include "url.h"

namespace {

struct FileContext {
    const TQClass *cls;
    int fd;
    int owns_fd;     // pipes and "fd:" leave descriptors they did not open alone
    // A file opened for writing only is created at its first byte (or when committed);
    // until then fd is -1 and this holds its path.
    char *pending_path;
    bool committed;
    // Options.
    int truncate;   // empty an existing file opened for writing
    int blocksize;  // the most bytes one read or write moves
};

#define FILE_OPT_FLAGS (TQ_OPT_FLAG_DECODING_PARAM | TQ_OPT_FLAG_ENCODING_PARAM)
#define BLOCK_OPT_FLAGS (FILE_OPT_FLAGS | TQ_OPT_FLAG_BYTES)
const TQOption file_options[] = {
    {"truncate", "truncate existing files on write", offsetof(FileContext, truncate), TQ_OPT_TYPE_BOOL, {.i64 = 1},
     0, 1, TQ_OPT_FLAG_ENCODING_PARAM, nullptr},
    {"blocksize", "set I/O operation maximum block size", offsetof(FileContext, blocksize), TQ_OPT_TYPE_INT,
     {.i64 = INT_MAX}, 1, INT_MAX, BLOCK_OPT_FLAGS, nullptr},
    {},
};
const TQOption stream_options[] = {
    {"blocksize", "set I/O operation maximum block size", offsetof(FileContext, blocksize), TQ_OPT_TYPE_INT,
     {.i64 = INT_MAX}, 1, INT_MAX, BLOCK_OPT_FLAGS, nullptr},
    {},
};

const TQClass file_class = {"file", nullptr, file_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};
const TQClass pipe_class = {"pipe", nullptr, stream_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};
const TQClass fd_class = {"fd", nullptr, stream_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};

int block(const FileContext *c, int size) { return c->blocksize > 0 && size > c->blocksize ? c->blocksize : size; }

FileContext *file_priv(TQURLContext *h) { return static_cast<FileContext *>(h->priv_data); }

int file_read(TQURLContext *h, uint8_t *buf, int size)
{
    FileContext *c = file_priv(h);
    for (;;) {
        if (h->is_streamed) {
            int ret = url_wait_fd(h, c->fd, 0);
            if (ret < 0)
                return ret;
        } else if (url_interrupted(h)) {
            return ERRTAG_EXIT;
        }
        ssize_t n = read(c->fd, buf, block(c, size));
        if (n > 0)
            return (int)n;
        if (n == 0)
            return ERRTAG_EOF;
        if (errno != EINTR && errno != EAGAIN)
            return TQERROR(errno);
    }
}

// Creates (or empties) the file whose opening waited for its first byte.
int materialize(FileContext *c)
{
    if (c->fd >= 0 || !c->pending_path)
        return 0;
    int fd = open(c->pending_path, O_WRONLY | O_CREAT | (c->truncate ? O_TRUNC : 0) | O_CLOEXEC, 0666);
    if (fd < 0)
        return TQERROR(errno);
    c->fd = fd;
    c->owns_fd = 1;
    std::free(c->pending_path);
    c->pending_path = nullptr;
    return 0;
}

int file_write(TQURLContext *h, const uint8_t *buf, int size)
{
    FileContext *c = file_priv(h);
    if (int ret = materialize(c); ret < 0)
        return ret;
    for (;;) {
        // Only a pipe or a device can keep a write waiting, so only there does an interrupt
        // cut one short. A regular file takes its bytes at once: refusing them would only
        // lose what was buffered for it and the trailer that finishes it.
        if (h->is_streamed) {
            int ret = url_wait_fd(h, c->fd, 1);
            if (ret < 0)
                return ret;
        }
        ssize_t n = write(c->fd, buf, block(c, size));
        if (n >= 0)
            return (int)n;
        if (errno != EINTR && errno != EAGAIN)
            return TQERROR(errno);
    }
}

int file_write_vec(TQURLContext *h, const TQIOVec *v, int count)
{
    FileContext *c = file_priv(h);
    if (c->blocksize > 0 && c->blocksize < INT_MAX)
        return file_write(h, v[0].data, v[0].size);  // one piece at a time, in blocks
    if (int ret = materialize(c); ret < 0)
        return ret;
    struct iovec iov[TQIO_MAX_VEC];
    if (count > TQIO_MAX_VEC)
        count = TQIO_MAX_VEC;
    for (int i = 0; i < count; i++)
        iov[i] = iovec{const_cast<uint8_t *>(v[i].data), (size_t)v[i].size};
    for (;;) {
        ssize_t n = writev(c->fd, iov, count);
        if (n >= 0)
            return (int)n;
        if (errno != EINTR && errno != EAGAIN)
            return TQERROR(errno);
    }
}

int64_t file_seek(TQURLContext *h, int64_t pos, int whence)
{
    FileContext *c = file_priv(h);
    if (c->fd < 0 && c->pending_path) {
        if (whence == TQSEEK_SIZE && c->truncate)
            return 0;  // what the file will hold once made: nothing yet
        if (int ret = materialize(c); ret < 0)
            return ret;
    }
    if (whence == TQSEEK_SIZE) {
        struct stat st;
        if (fstat(c->fd, &st) < 0)
            return TQERROR(errno);
        return S_ISREG(st.st_mode) ? (int64_t)st.st_size : TQERROR(ENOSYS);
    }
    if (h->is_streamed)
        return TQERROR(ESPIPE);
    off_t ret = lseek(c->fd, pos, whence & ~TQSEEK_FORCE);
    return ret < 0 ? TQERROR(errno) : (int64_t)ret;
}

int file_close(TQURLContext *h)
{
    FileContext *c = file_priv(h);
    int ret = c->committed ? materialize(c) : 0;
    std::free(c->pending_path);
    c->pending_path = nullptr;
    if (c->owns_fd && c->fd >= 0 && close(c->fd) < 0)
        return TQERROR(errno);
    return ret;
}

int file_commit(TQURLContext *h)
{
    FileContext *c = file_priv(h);
    c->committed = true;
    return 0;
}

// Whether a write-only open may wait for the first byte: the path is a regular file or
// does not exist yet, and the open would succeed (checked now, so that errors still come
// at opening). Devices and pipes are opened at once.
int check_deferred_open(const char *path, bool *defer)
{
    *defer = false;
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return TQERROR(EISDIR);
        if (!S_ISREG(st.st_mode))
            return 0;
        if (access(path, W_OK) < 0)
            return TQERROR(errno);
        *defer = true;
        return 0;
    }
    if (errno != ENOENT)
        return TQERROR(errno);
    std::string dir = path;
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) < 0)
        return TQERROR(errno);
    *defer = true;
    return 0;
}

void mark_streamed_unless_regular(TQURLContext *h, int fd)
{
    struct stat st;
    h->is_streamed = fstat(fd, &st) < 0 || !S_ISREG(st.st_mode);
}

int file_open(TQURLContext *h, const char *url, int flags)
{
    FileContext *c = file_priv(h);
    tq_strstart(url, "file:", &url);
    c->fd = -1;
    if ((flags & TQIO_FLAG_READ_WRITE) == TQIO_FLAG_WRITE) {
        bool defer;
        int ret = check_deferred_open(url, &defer);
        if (ret < 0)
            return ret;
        if (defer) {
            if (!(c->pending_path = strdup(url)))
                return TQERROR(ENOMEM);
            h->is_streamed = 0;
            return 0;
        }
    }
    int access_mode = (flags & TQIO_FLAG_READ_WRITE) == TQIO_FLAG_READ_WRITE ? O_RDWR | O_CREAT
                      : (flags & TQIO_FLAG_WRITE) ? O_WRONLY | O_CREAT | (c->truncate ? O_TRUNC : 0)
                                                                               : O_RDONLY;
    int fd = open(url, access_mode | O_CLOEXEC, 0666);
    if (fd < 0)
        return TQERROR(errno);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return TQERROR(EISDIR);
    }
    c->fd = fd;
    c->owns_fd = 1;
    mark_streamed_unless_regular(h, fd);
    return 0;
}

int file_check(TQURLContext *h, int mask)
{
    const char *path = h->filename;
    tq_strstart(path, "file:", &path);
    struct stat st;
    if (stat(path, &st) < 0)
        return TQERROR(errno);
    int ret = 0;
    if ((mask & TQIO_FLAG_READ) && access(path, R_OK) == 0)
        ret |= TQIO_FLAG_READ;
    if ((mask & TQIO_FLAG_WRITE) && access(path, W_OK) == 0)
        ret |= TQIO_FLAG_WRITE;
    return ret;
}

// "pipe:N" / "fd:N" name a descriptor; without a number, standard input or output.
int parse_fd_number(const char *rest, int flags, int *fd)
{
    if (!*rest) {
        *fd = (flags & TQIO_FLAG_WRITE) ? STDOUT_FILENO : STDIN_FILENO;
        return 0;
    }
    char *end = nullptr;
    long v = std::strtol(rest, &end, 10);
    if (*end || v < 0 || v > INT32_MAX)
        return TQERROR(EINVAL);
    *fd = (int)v;
    return 0;
}

int pipe_open(TQURLContext *h, const char *url, int flags)
{
    FileContext *c = file_priv(h);
    const char *rest = "";
    if (!tq_strstart(url, "pipe:", &rest))
        rest = "";   // "-"
    int ret = parse_fd_number(rest, flags, &c->fd);
    if (ret < 0)
        return ret;
    h->is_streamed = 1;
    return 0;
}

int fd_open(TQURLContext *h, const char *url, int flags)
{
    FileContext *c = file_priv(h);
    const char *rest = "";
    tq_strstart(url, "fd:", &rest);
    int ret = parse_fd_number(rest, flags, &c->fd);
    if (ret < 0)
        return ret;
    if (fcntl(c->fd, F_GETFD) < 0)
        return TQERROR(EBADF);
    mark_streamed_unless_regular(h, c->fd);
    return 0;
}

} // namespace

const TQURLProtocol tq_file_protocol = {
    "file", file_open, file_read, file_write, file_seek, file_close, file_check, sizeof(FileContext), &file_class,
    file_commit, file_write_vec,
};

const TQURLProtocol tq_pipe_protocol = {
    "pipe", pipe_open, file_read, file_write, file_seek, file_close, nullptr, sizeof(FileContext), &pipe_class,
    nullptr, nullptr,
};

const TQURLProtocol tq_fd_protocol = {
    "fd", fd_open, file_read, file_write, file_seek, file_close, nullptr, sizeof(FileContext), &fd_class,
    nullptr, nullptr,
};
