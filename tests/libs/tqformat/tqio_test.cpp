#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/bprint.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "support/test_files.h"

namespace {

std::string temp_path(const char *name)
{
    return std::string(testing::TempDir()) + "tqio_" + name + "_" + std::to_string(getpid());
}

} // namespace

TEST(TqioProtocols, NamesAndUnknownSchemes)
{
    struct Case {
        const char *url;
        const char *protocol;
    };
    const Case cases[] = {
        {"movie.wav", "file"}, {"file:movie.wav", "file"}, {"/abs/dir/x.y", "file"}, {"C:\\dir\\x.wav", "file"},
        {"C:/dir/x.wav", "file"}, {"-", "pipe"}, {"pipe:", "pipe"}, {"pipe:1", "pipe"}, {"fd:3", "fd"},
        {"nosuch://host/x", nullptr}, {"rtmp://host/x", nullptr},
    };
    for (const Case &c : cases) {
        const char *name = tqio_find_protocol_name(c.url);
        if (c.protocol)
            EXPECT_STREQ(name, c.protocol) << c.url;
        else
            EXPECT_EQ(name, nullptr) << c.url;
    }
    TQIOContext *s = nullptr;
    EXPECT_EQ(tqio_open(&s, "nosuch://host/x", TQIO_FLAG_READ), ERRTAG_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
}

TEST(TqioProtocols, ListsReadersAndWriters)
{
    std::vector<std::string> in, out;
    void *it = nullptr;
    while (const char *n = tqio_enum_protocols(&it, 0))
        in.push_back(n);
    it = nullptr;
    while (const char *n = tqio_enum_protocols(&it, 1))
        out.push_back(n);
    EXPECT_EQ(in, (std::vector<std::string>{"file", "pipe", "fd"}));
    EXPECT_EQ(out, in);
    ASSERT_NE(tqio_protocol_get_class("file"), nullptr);
    EXPECT_STREQ(tqio_protocol_get_class("file")->class_name, "file");
    EXPECT_EQ(tqio_protocol_get_class("nosuch"), nullptr);
}

TEST(TqioFile, WritesThenReadsEveryWordWidth)
{
    const std::string path = temp_path("words");
    TQIOContext *w = nullptr;
    ASSERT_EQ(tqio_open(&w, path.c_str(), TQIO_FLAG_WRITE), 0);
    tqio_w8(w, 0xab);
    tqio_wl16(w, 0x1234);
    tqio_wb16(w, 0x1234);
    tqio_wl24(w, 0x123456);
    tqio_wb24(w, 0x123456);
    tqio_wl32(w, 0xdeadbeef);
    tqio_wb32(w, 0xdeadbeef);
    tqio_wl64(w, 0x0102030405060708ull);
    tqio_wb64(w, 0x0102030405060708ull);
    EXPECT_EQ(tqio_printf(w, "%s=%d\n", "n", 42), 5);
    EXPECT_EQ(tqio_tell(w), 1 + 2 + 2 + 3 + 3 + 4 + 4 + 8 + 8 + 5);
    ASSERT_EQ(tqio_closep(&w), 0);
    EXPECT_EQ(w, nullptr);

    TQIOContext *r = nullptr;
    ASSERT_EQ(tqio_open(&r, ("file:" + path).c_str(), TQIO_FLAG_READ), 0);
    EXPECT_EQ(tqio_size(r), 40);
    EXPECT_EQ(tqio_r8(r), 0xab);
    EXPECT_EQ(tqio_rl16(r), 0x1234u);
    EXPECT_EQ(tqio_rb16(r), 0x1234u);
    EXPECT_EQ(tqio_rl24(r), 0x123456u);
    EXPECT_EQ(tqio_rb24(r), 0x123456u);
    EXPECT_EQ(tqio_rl32(r), 0xdeadbeefu);
    EXPECT_EQ(tqio_rb32(r), 0xdeadbeefu);
    EXPECT_EQ(tqio_rl64(r), 0x0102030405060708ull);
    EXPECT_EQ(tqio_rb64(r), 0x0102030405060708ull);
    char line[16];
    EXPECT_EQ(tqio_get_line(r, line, sizeof(line)), 4);
    EXPECT_STREQ(line, "n=42");
    EXPECT_FALSE(tqio_feof(r));
    uint8_t b;
    EXPECT_EQ(tqio_read(r, &b, 1), ERRTAG_EOF);
    EXPECT_TRUE(tqio_feof(r));
    // Seeking back clears the end mark and lands on the exact byte.
    EXPECT_EQ(tqio_seek(r, 3, SEEK_SET), 3);
    EXPECT_FALSE(tqio_feof(r));
    EXPECT_EQ(tqio_rb16(r), 0x1234u);
    EXPECT_EQ(tqio_seek(r, -5, SEEK_END), 35);
    EXPECT_EQ(tqio_r8(r), 'n');
    EXPECT_EQ(tqio_closep(&r), 0);
    unlink(path.c_str());
}

// The kernel copies file pages into the read buffer; on some processors that copy is several
// times slower into memory that starts just past a page boundary, so the buffer must start
// on one, also after probing has replaced it with one that holds the probe bytes.
TEST(TqioFile, BuffersStartOnAPageBoundaryAlsoAfterProbing)
{
    const std::string path = temp_path("aligned") + ".wav";
    {
        // A minimal PCM WAV: 16-bit mono, 48 kHz, 64 KiB of samples.
        std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
        const uint8_t fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xbb, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0};
        wav.append(reinterpret_cast<const char *>(fmt), sizeof(fmt));
        wav += "data";
        const uint32_t n = 65536;
        wav.append(reinterpret_cast<const char *>(&n), 4);
        wav.append(n, '\1');
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(wav.data(), 1, wav.size(), f);
        std::fclose(f);
    }
    auto aligned = [](const TQIOContext *s) { return reinterpret_cast<uintptr_t>(s->buffer) % 4096 == 0; };
    TQIOContext *w = nullptr;
    ASSERT_EQ(tqio_open(&w, (path + ".out").c_str(), TQIO_FLAG_WRITE), 0);
    EXPECT_TRUE(aligned(w));
    tqio_closep(&w);
    TQIOContext *r = nullptr;
    ASSERT_EQ(tqio_open(&r, path.c_str(), TQIO_FLAG_READ), 0);
    EXPECT_TRUE(aligned(r));
    const TQInputFormat *fmt = nullptr;
    EXPECT_GT(tq_probe_input_buffer2(r, &fmt, path.c_str(), nullptr, 0, 0), 0);
    ASSERT_TRUE(fmt);
    EXPECT_TRUE(aligned(r));
    uint8_t head[4];
    EXPECT_EQ(tqio_read(r, head, 4), 4);
    EXPECT_EQ(std::memcmp(head, "RIFF", 4), 0);
    tqio_closep(&r);
    std::remove(path.c_str());
    std::remove((path + ".out").c_str());
}

TEST(TqioFile, LargeReadsAndWritesCrossTheBuffer)
{
    const std::string path = temp_path("large");
    // A file is read and written in blocks of 128 KiB.
    std::vector<uint8_t> data(400000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + i / 251);
    TQIOContext *w = nullptr;
    ASSERT_EQ(tqio_open(&w, path.c_str(), TQIO_FLAG_WRITE), 0);
    tqio_write(w, data.data(), 100);                    // buffered
    tqio_write(w, data.data() + 100, 140000);           // crosses the buffer
    tqio_write(w, data.data() + 140100, (int)data.size() - 140100);
    ASSERT_EQ(tqio_closep(&w), 0);
    ASSERT_EQ(read_file(path), std::string(data.begin(), data.end()));

    TQIOContext *r = nullptr;
    ASSERT_EQ(tqio_open(&r, path.c_str(), TQIO_FLAG_READ), 0);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(tqio_read(r, back.data(), 10), 10);
    EXPECT_EQ(tqio_read(r, back.data() + 10, (int)back.size() - 10), (int)back.size() - 10);
    EXPECT_EQ(back, data);
    EXPECT_EQ(tqio_seek(r, 150001, SEEK_SET), 150001);
    EXPECT_EQ(tqio_r8(r), data[150001]);
    // Back a little after a read that went past the buffer: the bytes come from the file,
    // not from what the buffer held before.
    EXPECT_EQ(tqio_seek(r, 0, SEEK_SET), 0);
    EXPECT_EQ(tqio_read(r, back.data(), 10), 10);
    EXPECT_EQ(tqio_read(r, back.data(), 300000), 300000);
    EXPECT_EQ(tqio_seek(r, 200000, SEEK_SET), 200000);
    EXPECT_EQ(tqio_r8(r), data[200000]);
    tqio_closep(&r);
    unlink(path.c_str());
}

namespace {

// A file in memory behind a context with a small buffer, recording each write call.
struct WriteLog {
    std::string bytes;
    std::vector<int> calls;  // the size of each write call, in order
    size_t at = 0;
    int fail = 0;            // an error every write call returns, or 0
    std::vector<int> vec_calls;  // the pieces of each gathered write call, in order
};

void log_store(WriteLog *log, const uint8_t *buf, int size)
{
    if (log->bytes.size() < log->at + size)
        log->bytes.resize(log->at + size);
    std::memcpy(&log->bytes[log->at], buf, size);
    log->at += size;
}

int log_write(void *opaque, const uint8_t *buf, int size)
{
    auto *log = static_cast<WriteLog *>(opaque);
    log->calls.push_back(size);
    if (log->fail)
        return log->fail;
    log_store(log, buf, size);
    return size;
}

int64_t log_seek(void *opaque, int64_t offset, int whence)
{
    auto *log = static_cast<WriteLog *>(opaque);
    if (whence == TQSEEK_SIZE)
        return (int64_t)log->bytes.size();
    log->at = whence == SEEK_END ? log->bytes.size() + offset : whence == SEEK_CUR ? log->at + offset : offset;
    return (int64_t)log->at;
}

// Gathered writes land in the same log, recorded as one call of their total size and, in
// vec_calls, the pieces they took.
int log_write_vec(void *opaque, const TQIOVec *v, int count)
{
    auto *log = static_cast<WriteLog *>(opaque);
    int total = 0;
    for (int i = 0; i < count; i++)
        total += v[i].size;
    log->calls.push_back(total);
    log->vec_calls.push_back(count);
    if (log->fail)
        return log->fail;
    for (int i = 0; i < count; i++)
        log_store(log, v[i].data, v[i].size);
    return total;
}

constexpr int kSmallBuffer = 64;

TQIOContext *open_logged_output(WriteLog *log)
{
    return tqio_alloc_context(static_cast<uint8_t *>(tq_malloc(kSmallBuffer)), kSmallBuffer, 1, log, nullptr,
                              log_write, log_seek);
}

std::string numbered_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 13 + i / 256);
    return s;
}

} // namespace

// Pieces smaller than the buffer are gathered; a piece at least as large as the buffer goes
// out in one call of its own, after what was already waiting.
TEST(TqioWrite, PiecesAroundTheBufferSizeKeepTheirBytesAndOrder)
{
    struct Case {
        const char *name;
        std::vector<int> pieces;
        std::vector<int> calls;
    };
    const Case cases[] = {
        {"one byte short of the buffer", {63}, {63}},
        {"the buffer's size", {64}, {64}},
        {"one byte more", {65}, {65}},
        {"pending, then the buffer's size", {1, 64}, {1, 64}},
        {"pending, then short of the buffer", {10, 63}, {64, 9}},
        {"pending, then more than the buffer, then a tail", {63, 65, 2}, {63, 65, 2}},
        {"small pieces filling the buffer exactly", {32, 32, 5}, {64, 5}},
        {"a large piece first", {200, 3, 4}, {200, 7}},
    };
    for (const Case &c : cases) {
        WriteLog log;
        TQIOContext *s = open_logged_output(&log);
        ASSERT_NE(s, nullptr);
        size_t total = 0;
        for (int n : c.pieces)
            total += n;
        const std::string data = numbered_bytes(total);
        size_t done = 0;
        for (int n : c.pieces) {
            tqio_write(s, reinterpret_cast<const uint8_t *>(data.data()) + done, n);
            done += n;
            EXPECT_EQ(tqio_tell(s), (int64_t)done) << c.name;
        }
        EXPECT_EQ(tqio_closep(&s), 0) << c.name;
        EXPECT_TRUE(log.bytes == data) << c.name;
        EXPECT_EQ(log.calls, c.calls) << c.name;
    }
}

// Gathered pieces keep their bytes and order. Less than a buffer's worth is copied into
// the buffer like tqio_write would; more leaves in gathered calls of at most 512 pieces,
// the bytes already waiting first, and empty pieces are left out.
TEST(TqioWrite, GatheredPiecesKeepTheirBytesAndOrder)
{
    struct Case {
        const char *name;
        int pending;               // bytes written with tqio_write first
        std::vector<int> pieces;
        bool gathering;            // whether the output takes gathered writes
        std::vector<int> calls;
        std::vector<int> vec_calls;
    };
    const std::vector<int> many(600, 1);
    const Case cases[] = {
        {"under the buffer, copied", 0, {10, 20, 30}, true, {60}, {}},
        {"under the buffer with pending bytes", 3, {10, 20}, true, {33}, {}},
        {"a buffer's worth, gathered", 0, {30, 34}, true, {64}, {2}},
        {"pending bytes go first", 5, {100, 1, 200}, true, {306}, {4}},
        {"empty pieces are left out", 0, {40, 0, 40, 0}, true, {80}, {2}},
        {"more pieces than one call takes", 2, many, true, {513, 89}, {512, 89}},
        {"an output without gathered writes", 5, {100, 1, 200}, false, {5, 100, 1, 200}, {}},
    };
    for (const Case &c : cases) {
        WriteLog log;
        TQIOContext *s = open_logged_output(&log);
        ASSERT_NE(s, nullptr);
        if (c.gathering)
            s->write_vec = log_write_vec;
        size_t total = c.pending;
        for (int n : c.pieces)
            total += n;
        const std::string data = numbered_bytes(total);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data());
        tqio_write(s, p, c.pending);
        std::vector<TQIOVec> v;
        size_t done = c.pending;
        for (int n : c.pieces) {
            v.push_back(TQIOVec{p + done, n});
            done += n;
        }
        tqio_write_vec(s, v.data(), (int)v.size());
        EXPECT_EQ(tqio_tell(s), (int64_t)total) << c.name;
        EXPECT_EQ(tqio_closep(&s), 0) << c.name;
        EXPECT_TRUE(log.bytes == data) << c.name;
        EXPECT_EQ(log.calls, c.calls) << c.name;
        EXPECT_EQ(log.vec_calls, c.vec_calls) << c.name;
    }
}

TEST(TqioWrite, AFailedGatheredWriteIsReportedAtClose)
{
    WriteLog log;
    TQIOContext *s = open_logged_output(&log);
    ASSERT_NE(s, nullptr);
    s->write_vec = log_write_vec;
    log.fail = TQERROR(ENOSPC);
    const std::string data = numbered_bytes(100);
    const TQIOVec v[] = {{reinterpret_cast<const uint8_t *>(data.data()), 100}};
    tqio_write_vec(s, v, 1);
    EXPECT_EQ(tqio_closep(&s), TQERROR(ENOSPC));
}

// A header patched after the payload went out past the buffer lands where it belongs.
TEST(TqioWrite, SeekingBackAfterALargePieceRewritesInPlace)
{
    WriteLog log;
    TQIOContext *s = open_logged_output(&log);
    ASSERT_NE(s, nullptr);
    const std::string payload = numbered_bytes(300);
    tqio_write(s, reinterpret_cast<const uint8_t *>("HEAD----"), 8);
    tqio_write(s, reinterpret_cast<const uint8_t *>(payload.data()), (int)payload.size());
    EXPECT_EQ(tqio_size(s), 308);
    ASSERT_EQ(tqio_seek(s, 4, SEEK_SET), 4);
    tqio_wl32(s, 300);
    ASSERT_EQ(tqio_seek(s, 0, SEEK_END), 308);
    tqio_w8(s, 0);
    EXPECT_EQ(tqio_closep(&s), 0);
    ASSERT_EQ(log.bytes.size(), 309u);
    EXPECT_EQ(log.bytes.substr(0, 8), std::string("HEAD\x2c\x01\0\0", 8));
    EXPECT_TRUE(log.bytes.substr(8, 300) == payload);
    EXPECT_EQ(log.bytes[308], '\0');
}

// A failed flush before a large piece is not followed by writing the piece after a gap,
// and closing reports the failure.
TEST(TqioWrite, AFailureBeforeALargePieceIsReportedAtClose)
{
    WriteLog log;
    log.fail = TQERROR(EIO);
    TQIOContext *s = open_logged_output(&log);
    ASSERT_NE(s, nullptr);
    const std::string data = numbered_bytes(200);
    tqio_write(s, reinterpret_cast<const uint8_t *>(data.data()), 10);
    tqio_write(s, reinterpret_cast<const uint8_t *>(data.data()) + 10, 190);
    EXPECT_EQ(tqio_closep(&s), TQERROR(EIO));
    EXPECT_EQ(log.calls, std::vector<int>{10});
    EXPECT_TRUE(log.bytes.empty());
}

// A muxer asks the size after every packet: the answer must follow what was written, also
// after seeking back to patch a header, without pushing the pending bytes out each time.
TEST(TqioFile, SizeOfAFileBeingWrittenFollowsTheFurthestByte)
{
    const std::string path = temp_path("size");
    auto size_on_disk = [&] {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : int64_t(-1);
    };
    const std::vector<uint8_t> data(3000, 0x5a);
    TQIOContext *w = nullptr;
    ASSERT_EQ(tqio_open(&w, path.c_str(), TQIO_FLAG_WRITE), 0);
    EXPECT_EQ(tqio_size(w), 0);
    tqio_write(w, data.data(), 1000);
    EXPECT_EQ(tqio_size(w), 1000);
    tqio_write(w, data.data(), 2000);
    EXPECT_EQ(tqio_size(w), 3000);
    EXPECT_LT(size_on_disk(), 3000) << "the size query flushed the buffer";
    ASSERT_EQ(tqio_seek(w, 10, SEEK_SET), 10);
    tqio_write(w, data.data(), 20);
    EXPECT_EQ(tqio_size(w), 3000) << "writing inside the file does not shrink it";
    ASSERT_EQ(tqio_seek(w, 0, SEEK_END), 3000);
    tqio_write(w, data.data(), 500);
    EXPECT_EQ(tqio_size(w), 3500);
    ASSERT_EQ(tqio_closep(&w), 0);
    EXPECT_EQ(size_on_disk(), 3500);
    unlink(path.c_str());
}

TEST(TqioFile, ReportsOpenErrorsAndFailedWrites)
{
    TQIOContext *s = nullptr;
    EXPECT_EQ(tqio_open(&s, "/nonexistent-dir/x", TQIO_FLAG_READ), TQERROR(ENOENT));
    EXPECT_EQ(tqio_open(&s, testing::TempDir().c_str(), TQIO_FLAG_READ), TQERROR(EISDIR));
    EXPECT_EQ(tqio_check("/nonexistent-dir/x", 0), TQERROR(ENOENT));
    // Writing to a full device must not be reported as success at close.
    if (access("/dev/full", W_OK) == 0) {
        ASSERT_EQ(tqio_open(&s, "/dev/full", TQIO_FLAG_WRITE), 0);
        std::vector<uint8_t> data(100000, 1);
        tqio_write(s, data.data(), (int)data.size());
        EXPECT_EQ(tqio_closep(&s), TQERROR(ENOSPC));
    }
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An output file appears (or an old one is emptied) only once a byte reaches it or the
// output is committed: a refused output leaves nothing behind and loses no old file.
TEST(TqioFile, OutputFileIsMadeAtItsFirstByteOrWhenCommitted)
{
    struct Case {
        const char *what;
        bool existed, write, commit;
        bool exists_after;
        std::string content_after;
    } cases[] = {
        {"new, closed untouched", false, false, false, false, ""},
        {"new, committed", false, false, true, true, ""},
        {"new, written", false, true, false, true, "data"},
        {"old, closed untouched", true, false, false, true, "old content"},
        {"old, committed", true, false, true, true, ""},
        {"old, written", true, true, false, true, "data"},
    };
    for (const Case &c : cases) {
        std::string path = temp_path("deferred");
        std::remove(path.c_str());
        if (c.existed) {
            FILE *f = std::fopen(path.c_str(), "wb");
            std::fputs("old content", f);
            std::fclose(f);
        }
        TQIOContext *s = nullptr;
        ASSERT_EQ(tqio_open(&s, path.c_str(), TQIO_FLAG_WRITE), 0) << c.what;
        EXPECT_EQ(s->seekable, TQIO_SEEKABLE_NORMAL) << c.what;
        EXPECT_EQ(exists(path), c.existed) << c.what << ": opening alone makes nothing";
        if (c.commit) {
            EXPECT_EQ(tqio_commit(s), 0);
        }
        if (c.write)
            tqio_write(s, reinterpret_cast<const uint8_t *>("data"), 4);
        EXPECT_EQ(tqio_closep(&s), 0) << c.what;
        EXPECT_EQ(exists(path), c.exists_after) << c.what;
        if (c.exists_after) {
            EXPECT_EQ(read_file(path), c.content_after) << c.what;
        }
        std::remove(path.c_str());
    }
    // The reasons an open would fail still come at opening.
    TQIOContext *s = nullptr;
    EXPECT_EQ(tqio_open(&s, "/nonexistent-dir/x", TQIO_FLAG_WRITE), TQERROR(ENOENT));
    EXPECT_EQ(tqio_open(&s, testing::TempDir().c_str(), TQIO_FLAG_WRITE), TQERROR(EISDIR));
}

// The file protocol's own options: keep an old file's bytes past what is written, and move
// at most blocksize bytes per call.
// An interrupt stops what waits (a pipe, reading on); a regular file never keeps a write
// waiting, so what was buffered for it and what finishes it still arrive.
TEST(TqioFile, AnInterruptLeavesWritesToAFileWhole)
{
    const std::string path = temp_path("interrupted");
    std::atomic<int> stop{0};
    TQIOInterruptCB cb = {[](void *o) { return static_cast<std::atomic<int> *>(o)->load(); }, &stop};
    TQIOContext *w = nullptr;
    ASSERT_EQ(tqio_open2(&w, path.c_str(), TQIO_FLAG_WRITE, &cb, nullptr), 0);
    const std::string data = numbered_bytes(5000);
    tqio_write(w, reinterpret_cast<const uint8_t *>(data.data()), (int)data.size());
    stop = 1;
    ASSERT_EQ(tqio_seek(w, 0, SEEK_SET), 0);
    tqio_w8(w, 'X');
    EXPECT_EQ(tqio_closep(&w), 0);
    EXPECT_EQ(read_file(path), "X" + data.substr(1));
    unlink(path.c_str());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    stop = 0;
    ASSERT_EQ(tqio_open2(&w, ("pipe:" + std::to_string(fds[1])).c_str(), TQIO_FLAG_WRITE, &cb, nullptr), 0);
    tqio_write(w, reinterpret_cast<const uint8_t *>(data.data()), (int)data.size());
    stop = 1;
    EXPECT_EQ(tqio_closep(&w), ERRTAG_EXIT);
    close(fds[0]);
    close(fds[1]);
}

TEST(TqioFile, TruncateAndBlocksizeOptionsAreHonoured)
{
    std::string path = temp_path("options");
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fputs("0123456789", f);
    std::fclose(f);
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "truncate", "0", 0);
    tq_dict_set(&opts, "blocksize", "3", 0);
    TQIOContext *s = nullptr;
    ASSERT_EQ(tqio_open2(&s, path.c_str(), TQIO_FLAG_WRITE, nullptr, &opts), 0);
    EXPECT_EQ(tq_dict_count(opts), 0) << "the protocol took its options";
    tqio_write(s, reinterpret_cast<const uint8_t *>("abcd"), 4);
    EXPECT_EQ(tqio_closep(&s), 0);
    EXPECT_EQ(read_file(path), "abcd456789");
    tq_dict_set(&opts, "blocksize", "3", 0);
    ASSERT_EQ(tqio_open2(&s, path.c_str(), TQIO_FLAG_READ, nullptr, &opts), 0);
    uint8_t buf[16];
    EXPECT_EQ(tqio_read_partial(s, buf, sizeof buf), 3) << "one read moves at most blocksize bytes";
    tqio_closep(&s);
    tq_dict_free(&opts);
    std::remove(path.c_str());
}

// A file takes gathered pieces in whole or in blocks (where the protocol writes part of
// one piece per call, the rest goes again), with the same bytes either way.
TEST(TqioFile, GatheredWritesReachTheFileWholeAlsoInBlocks)
{
    const std::string data = numbered_bytes(300000);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data());
    std::vector<TQIOVec> v;
    for (size_t at = 0; at < data.size();) {
        const int n = (int)std::min<size_t>(data.size() - at, 1 + (at * 7) % 40000);
        v.push_back(TQIOVec{p + at, n});
        at += n;
    }
    for (const char *blocksize : {"", "4093"}) {
        const std::string path = temp_path("gathered");
        TQDictionary *opts = nullptr;
        if (*blocksize)
            tq_dict_set(&opts, "blocksize", blocksize, 0);
        TQIOContext *s = nullptr;
        ASSERT_EQ(tqio_open2(&s, path.c_str(), TQIO_FLAG_WRITE, nullptr, &opts), 0);
        EXPECT_NE(s->write_vec, nullptr);
        tqio_write(s, p, 0);
        tqio_write_vec(s, v.data(), (int)v.size());
        EXPECT_EQ(tqio_closep(&s), 0) << blocksize;
        EXPECT_TRUE(read_file(path) == data) << "blocksize " << blocksize;
        tq_dict_free(&opts);
        std::remove(path.c_str());
    }
}

TEST(TqioFile, CheckAnswersTheAllowedDirections)
{
    const std::string path = temp_path("check");
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(tqio_check(path.c_str(), 0), TQIO_FLAG_READ_WRITE);
    EXPECT_EQ(tqio_check(path.c_str(), TQIO_FLAG_READ), TQIO_FLAG_READ);
    chmod(path.c_str(), 0444);
    if (getuid() != 0) {   // root may write anything
        EXPECT_EQ(tqio_check(path.c_str(), 0), TQIO_FLAG_READ);
    }
    unlink(path.c_str());
}

TEST(TqioPipe, ReadsFromADescriptorAndHonoursTheInterrupt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TQIOContext *s = nullptr;
    std::atomic<int> stop{0};
    TQIOInterruptCB cb = {[](void *o) { return static_cast<std::atomic<int> *>(o)->load(); }, &stop};
    ASSERT_EQ(tqio_open2(&s, ("pipe:" + std::to_string(fds[0])).c_str(), TQIO_FLAG_READ, &cb, nullptr), 0);
    EXPECT_LT(tqio_size(s), 0);   // a pipe has no size
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    uint8_t buf[16];
    EXPECT_EQ(tqio_read_partial(s, buf, sizeof(buf)), 5);
    // Nothing more arrives: the blocked read ends once the interrupt fires.
    std::thread t([&] {
        usleep(150000);
        stop = 1;
    });
    EXPECT_EQ(tqio_read(s, buf, 1), ERRTAG_EXIT);
    t.join();
    tqio_closep(&s);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "a pipe: descriptor stays open";
    close(fds[0]);
    close(fds[1]);
}

// A reader at the other end of a pipe gets data while the writer is still going: files get
// large write blocks, pipes do not.
TEST(TqioPipe, WritingPassesDataOnInSmallBlocks)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    TQIOContext *s = nullptr;
    ASSERT_EQ(tqio_open(&s, ("pipe:" + std::to_string(fds[1])).c_str(), TQIO_FLAG_WRITE), 0);
    const std::string data = numbered_bytes(40000);
    for (size_t at = 0; at < data.size(); at += 1000)
        tqio_write(s, reinterpret_cast<const uint8_t *>(data.data()) + at, 1000);
    std::vector<char> got(data.size());
    ssize_t n = read(fds[0], got.data(), got.size());
    EXPECT_GE(n, 32768) << "bytes held back from the reader";
    EXPECT_LT(n, (ssize_t)data.size()) << "the pipe got the tail before a flush";
    EXPECT_EQ(tqio_closep(&s), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(TqioPipe, InterruptBeforeOpenFails)
{
    TQIOInterruptCB cb = {[](void *) { return 1; }, nullptr};
    TQIOContext *s = nullptr;
    EXPECT_EQ(tqio_open2(&s, "pipe:0", TQIO_FLAG_READ, &cb, nullptr), ERRTAG_EXIT);
    EXPECT_EQ(tqio_open2(&s, "fd:999", TQIO_FLAG_READ, nullptr, nullptr), TQERROR(EBADF));
    EXPECT_EQ(tqio_open2(&s, "fd:x", TQIO_FLAG_READ, nullptr, nullptr), TQERROR(EINVAL));
}

TEST(TqioMemory, DynamicBufferCollectsAndSeeks)
{
    TQIOContext *s = nullptr;
    ASSERT_EQ(tqio_open_dyn_buf(&s), 0);
    std::string big(10000, 'x');
    tqio_print_string(s, "head");
    tqio_write(s, reinterpret_cast<const uint8_t *>(big.data()), (int)big.size());
    // Patch the start afterwards, as muxers do with sizes.
    EXPECT_EQ(tqio_seek(s, 0, SEEK_SET), 0);
    tqio_print_string(s, "HE");
    uint8_t *data = nullptr;
    int size = tqio_close_dyn_buf(&s, &data);
    ASSERT_EQ(size, 10004);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 4), "HEad");
    EXPECT_EQ(data[size], 0) << "zero padding after the data";
    tq_free(data);

    ASSERT_EQ(tqio_open_dyn_buf(&s), 0);
    size = tqio_close_dyn_buf(&s, &data);
    EXPECT_EQ(size, 0);
    EXPECT_NE(data, nullptr);
    tq_free(data);
}

TEST(TqioMemory, ReadToBprintStopsAtTheLimit)
{
    const char text[] = "line one\nline two\n";
    TQIOContext *s = nullptr;
    ASSERT_EQ(tqio_open_mem(&s, reinterpret_cast<const uint8_t *>(text), sizeof(text) - 1), 0);
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    EXPECT_EQ(tqio_read_to_bprint(s, &bp, 8), 0);
    EXPECT_STREQ(bp.str, "line one");
    EXPECT_EQ(tqio_read_to_bprint(s, &bp, SIZE_MAX), 0);
    EXPECT_STREQ(bp.str, text);
    tq_bprint_finalize(&bp, nullptr);
    EXPECT_EQ(tqio_size(s), (int64_t)sizeof(text) - 1);
    tqio_closep(&s);
}
