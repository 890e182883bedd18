// Small fixtures of the input-side tests: a log capture and input records built without
// a container.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "korvex_input.h"

#include "tqutil/log.h"

// Safe against messages of worker threads; read the lines once they are joined.
struct DemuxLogCapture {
    std::mutex lock;
    std::vector<std::string> lines;
    static DemuxLogCapture *&current()
    {
        static DemuxLogCapture *c = nullptr;
        return c;
    }
    static void callback(void *, int, const char *fmt, va_list vl)
    {
        char line[1024];
        vsnprintf(line, sizeof(line), fmt, vl);
        if (DemuxLogCapture *c = current()) {
            std::lock_guard<std::mutex> guard(c->lock);
            c->lines.push_back(line);
        }
    }
    DemuxLogCapture()
    {
        current() = this;
        tq_log_set_callback(callback);
    }
    ~DemuxLogCapture()
    {
        tq_log_set_callback(tq_log_default_callback);
        current() = nullptr;
    }
    DemuxLogCapture(const DemuxLogCapture &) = delete;
    DemuxLogCapture &operator=(const DemuxLogCapture &) = delete;
    int count(const std::string &needle) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines)
            s += l;
        return s;
    }
};

// An input file record with n streams, freed at the end of the test.
struct InputFileFixture {
    InputFile *f = nullptr;
    explicit InputFileFixture(int nb_streams = 1, int index = 0)
    {
        f = input_file_alloc(index);
        for (int i = 0; i < nb_streams; i++)
            input_file_add_stream(f);
    }
    ~InputFileFixture() { input_file_release(&f); }
    InputFileFixture(const InputFileFixture &) = delete;
    InputFileFixture &operator=(const InputFileFixture &) = delete;
    InputStream *ist(int i = 0) const { return f->streams[i]; }
};
