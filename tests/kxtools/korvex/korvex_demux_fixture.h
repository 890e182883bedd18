// Small fixtures of the input-side tests: a log capture and input records built without
// a container.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"

#include "tqutil/log.h"
#include "tqutil/mem.h"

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

// A temporary folder for fixture files, a scheduler, the options of one input group, and
// cleanup of the process-wide input list and settings the tests change.
struct DemuxFileTest : ::testing::Test {
    std::filesystem::path dir;
    Scheduler *sch = nullptr;
    FileOptions o{};
    DemuxLogCapture log;

    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("korvex_demux_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        sch = scheduler_alloc();
        file_options_reset(&o, nullptr);
    }
    void TearDown() override
    {
        scheduler_free(&sch);
        for (int i = 0; i < nb_input_files; i++)
            input_file_close(&input_files[i]);
        tq_freep(&input_files);
        nb_input_files = 0;
        options_free(&o);
        transcode_settings = TranscodeSettings{};
        runtime_settings.interactive_stdin = 1;
        std::filesystem::remove_all(dir);
    }
    std::string write(const std::string &name, const std::string &content)
    {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    InputFile *last() { return nb_input_files ? input_files[nb_input_files - 1] : nullptr; }
};
