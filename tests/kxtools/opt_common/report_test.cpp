#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "opt_common_fixture.h"

namespace fs = std::filesystem;

namespace {

// 2026-03-04 05:06:07 local time.
time_t pinned_time(void)
{
    struct tm tm = {};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A report test runs in its own directory with the clock pinned and leaves no report open.
struct ReportTest : testing::Test {
    void SetUp() override
    {
        set_report_time_source(pinned_time);
        level = tq_log_get_level();
        tq_log_set_level(LOG_LEVEL_QUIET); // keep the console quiet; the report has its own level
    }
    void TearDown() override
    {
        close_report_file();
        set_report_time_source(nullptr);
        tq_log_set_level(level);
        unsetenv("KXREPORT");
    }
    static std::vector<std::string> files()
    {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator("."))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string read(const std::string &name)
    {
        std::ifstream in(name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ScopedWorkDir dir;
    int level = 0;
};

std::string opening_text(const std::string &name, int level)
{
    return "kxtest started on 2026-03-04 at 05:06:07\nReport written to \"" + name + "\"\nLog level: " +
           std::to_string(level) + "\n";
}

} // namespace

TEST_F(ReportTest, KxreportSettings)
{
    struct Case {
        const char *env;
        int ret;
        const char *file; // null: no file
        int level;
        const char *log; // expected console messages (substring), or ""
    } cases[] = {
        {"file=run-%t-%%.log:level=32", 0, "run-20260304-050607-%.log", 32, ""},
        {"file=a%xb", 0, "ab", 48, ""},
        {"file=a%", 0, "a", 48, ""},
        {"file=%p.txt", 0, "kxtest.txt", 48, ""},
        {"level=x", TQERROR(EINVAL), nullptr, 48, "Invalid report file level\n"},
        {"foo=1", 0, "kxtest-20260304-050607.log", 48, "Unknown key 'foo' in KXREPORT\n"},
        {"level=40:junk", 0, "kxtest-20260304-050607.log", 40, "Failed to parse KXREPORT environment variable"},
        {"file=no/such/dir/r.log", TQERROR(ENOENT), nullptr, 48, "Failed to open report \"no/such/dir/r.log\""},
    };
    for (const Case &c : cases) {
        int ret = 1;
        FILE *f = nullptr;
        std::string log = capture_log([&] { ret = open_report_file(c.env, &f); });
        EXPECT_EQ(ret, c.ret) << c.env;
        if (*c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << c.env << ": " << log;
        else
            EXPECT_EQ(log, "") << c.env;
        if (c.file) {
            EXPECT_EQ(files(), std::vector<std::string>{c.file}) << c.env;
            EXPECT_NE(f, nullptr);
            EXPECT_EQ(report_file_level(), c.level) << c.env;
            EXPECT_EQ(read(c.file), opening_text(c.file, c.level)) << c.env;
        } else {
            EXPECT_TRUE(files().empty()) << c.env;
        }
        close_report_file();
        for (auto &name : files())
            fs::remove(name);
    }
}

TEST_F(ReportTest, WritesMessagesUpToItsLevelIntoAnOwnerOnlyFile)
{
    ASSERT_EQ(open_report_file("file=r.log:level=32", nullptr), 0);
    tq_log(nullptr, LOG_LEVEL_INFO, "kept %d\n", 1);
    tq_log(nullptr, LOG_LEVEL_VERBOSE, "dropped\n");
    tq_log(nullptr, LOG_LEVEL_ERROR, "part ");
    tq_log(nullptr, LOG_LEVEL_ERROR, "of one line\n");
    EXPECT_EQ(read("r.log"), opening_text("r.log", 32) + "kept 1\npart of one line\n");
    struct stat st;
    ASSERT_EQ(stat("r.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second opening (the "report" row during the full parse) changes nothing.
    EXPECT_EQ(enable_report(nullptr, "report", nullptr), 0);
    EXPECT_EQ(files(), std::vector<std::string>{"r.log"});
}

TEST_F(ReportTest, ReportLevelFollowsAHigherLogLevel)
{
    tq_log_set_level(LOG_LEVEL_TRACE);
    testing::internal::CaptureStderr();
    int ret = enable_report(nullptr, "report", nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(report_file_level(), LOG_LEVEL_TRACE);
}

TEST_F(ReportTest, PrescanOpensTheReportAndQuotesTheCommandLine)
{
    static constexpr auto table = make_option_table<1>({OptionDefinition{}});
    setenv("KXREPORT", "file=cmd.log", 1);
    std::vector<std::string> words = {"/usr/bin/kxtest", "-i", "a b.wav", "-metadata", "title=x", "",
                                      "http://joe:s3cret@host/x", "$HOME", "caf\xc3\xa9", "ok_word-1.5:2/@Z"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    prescan_log_options((int)words.size(), argv.data(), table.data());
    std::string text = read("cmd.log");
    EXPECT_EQ(text.substr(opening_text("cmd.log", 48).size()),
              "Command line:\n"
              "/usr/bin/kxtest -i \"a b.wav\" -metadata \"title=x\"  \"http://joe:****@host/x\" \"\\$HOME\" "
              "\"caf\\xc3\\xa9\" ok_word-1.5:2/@Z\n");
}

TEST(ReportQuoting, EscapesAndMasks)
{
    struct Case {
        const char *word, *quoted;
    } cases[] = {
        {"plain-Word_1,2+3", "plain-Word_1,2+3"},
        {"", ""},
        {"a\"b`c\\d", "\"a\\\"b\\`c\\\\d\""},
        {"tab\there", "\"tab\\x09here\""},
        {"rtmp://u:p@h:1935/app?x=@y", "\"rtmp://u:****@h:1935/app?x=@y\""},
        {"http://host/path@x", "http://host/path@x"},
        {"http://user@host/", "http://user@host/"},
    };
    for (const Case &c : cases) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        report_quote_word(f, c.word);
        fclose(f);
        EXPECT_EQ(std::string(buf, size), c.quoted) << c.word;
        free(buf);
    }
}
