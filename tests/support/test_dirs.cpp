/*
 * Clears and recreates a folder for the running test, leaving its later removal to the caller.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_files.h"

namespace fs = std::filesystem;

fs::path make_test_dir(const std::string &prefix)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() /
                   (prefix + std::to_string(getpid()) + "_" + (test ? test->name() : "setup"));
    std::error_code ec;
    // Leftovers under a reused process id go first; errors here are ignored.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}
