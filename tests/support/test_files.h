// Files and folders for tests: every test program links these.
#pragma once

#include <filesystem>
#include <string>

// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::string &path);
// Writes `data` as the whole file; a file that cannot be written ends the test program.
void write_file(const std::string &path, const std::string &data);
// A new, empty folder under the temporary folder, named after `prefix`, the process and the
// running test, so that tests running side by side never share one.
std::filesystem::path make_test_dir(const std::string &prefix);

// A folder made by make_test_dir and removed with all it holds when the test ends.
struct ScratchDir {
    std::filesystem::path path;
    explicit ScratchDir(const std::string &prefix) : path(make_test_dir(prefix)) {}
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
};
