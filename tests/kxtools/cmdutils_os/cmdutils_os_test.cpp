/*
 * Calls the command-line helpers for arguments, environment, file opening and the program
 * directory, and checks that UTF-8 bytes come through unchanged. Strings the helpers return are
 * released with tq_free, and a failed call is judged by its null result together with errno.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmdutils/cmdutils_os.h"
#include "tqutil/mem.h"

TEST(CmdutilsOs, ArgumentsPassThrough)
{
    char a0[] = "prog", a1[] = "-i", a2[] = "caf\xC3\xA9.wav";
    char *words[] = {a0, a1, a2, nullptr};
    int argc = 3;
    char **argv = words;
    utf8_command_line_args(&argc, &argv);
    EXPECT_EQ(argc, 3);
    EXPECT_EQ(argv, words);
    restrict_dll_search_path();
}

TEST(CmdutilsOs, EnvironmentCopies)
{
    ASSERT_EQ(setenv("KX_OS_TEST_VALUE", "d\xC3\xA9j\xC3\xA0", 1), 0);
    char *v = utf8_getenv_copy("KX_OS_TEST_VALUE");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "d\xC3\xA9j\xC3\xA0");
    tq_free(v);
    unsetenv("KX_OS_TEST_VALUE");
    EXPECT_EQ(utf8_getenv_copy("KX_OS_TEST_VALUE"), nullptr);
    // An unset variable gives null with errno at 0, which tells it apart from a real failure.
    EXPECT_EQ(errno, 0);
}

TEST(CmdutilsOs, OpensFilesWithTheGivenMode)
{
    std::string path = testing::TempDir() + "kx_os_test.txt";
    FILE *f = utf8_fopen_long_path(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    f = utf8_fopen_long_path(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);
    std::remove(path.c_str());
    EXPECT_EQ(utf8_fopen_long_path(path.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(CmdutilsOs, ProgramDirectoryHoldsThisTest)
{
    char *dir = get_program_directory();
    ASSERT_NE(dir, nullptr);
    std::string d = dir;
    tq_free(dir);
    EXPECT_FALSE(d.empty());
    // The path below is joined with its own slash, so the directory must come without a trailing
    // one.
    EXPECT_NE(d.back(), '/');
    // The test executable itself lives there.
    EXPECT_EQ(access((d + "/test_cmdutils_os").c_str(), X_OK), 0) << d;
}
