#include <climits>
#include <gtest/gtest.h>

#include "opt_common_fixture.h"
#include "tqutil/cpu.h"

namespace {

// Restores the logger and CPU settings a test changes.
struct LoggerState {
    LoggerState() : level(tq_log_get_level()), flags(tq_log_get_flags()) {}
    ~LoggerState()
    {
        tq_log_set_level(level);
        tq_log_set_flags(flags);
        tq_log_set_callback(tq_log_default_callback);
    }
    int level, flags;
};

} // namespace

TEST(SetLogLevel, FlagWordsSignsAndLevels)
{
    constexpr int SKIP = LOG_FLAG_SKIP_REPEATED, LEVEL = LOG_FLAG_PRINT_LEVEL, TIME = LOG_FLAG_PRINT_TIME,
                  DATE = LOG_FLAG_PRINT_DATETIME;
    struct Case {
        const char *arg;
        int ret, flags, level;
    } cases[] = {
        {"repeat+level+warning", 0, LEVEL, LOG_LEVEL_WARNING},
        {"+datetime", 0, SKIP | DATE, LOG_LEVEL_INFO},
        {"+time", 0, SKIP | TIME, LOG_LEVEL_INFO},
        {"-repeat", 0, SKIP, LOG_LEVEL_INFO},
        {"+repeat", 0, 0, LOG_LEVEL_INFO},
        {"info", 0, SKIP, LOG_LEVEL_INFO},
        {"verbose", 0, SKIP, LOG_LEVEL_VERBOSE},
        {"99", 0, SKIP, 99},
        {"-8", 0, SKIP, -8},
        {"+warning", 0, SKIP, LOG_LEVEL_WARNING},
        {"level", 0, LEVEL, LOG_LEVEL_INFO},
        {"level+time-repeat+debug", 0, LEVEL | TIME | SKIP, LOG_LEVEL_DEBUG},
        {"", 0, SKIP, LOG_LEVEL_INFO},
        {"loud", TQERROR(EINVAL), SKIP, LOG_LEVEL_INFO},
        {"level+loud", TQERROR(EINVAL), SKIP, LOG_LEVEL_INFO},
        {"12x", TQERROR(EINVAL), SKIP, LOG_LEVEL_INFO},
        {"99999999999", TQERROR(EINVAL), SKIP, LOG_LEVEL_INFO},
    };
    for (const Case &c : cases) {
        LoggerState saved;
        tq_log_set_flags(SKIP);
        tq_log_set_level(LOG_LEVEL_INFO);
        int ret = 1;
        capture_log([&] { ret = set_log_level(nullptr, "loglevel", c.arg); });
        EXPECT_EQ(ret, c.ret) << c.arg;
        EXPECT_EQ(tq_log_get_flags(), c.flags) << c.arg;
        EXPECT_EQ(tq_log_get_level(), c.level) << c.arg;
    }
}

TEST(SetLogLevel, UnknownLevelListsEveryLevelAndFlag)
{
    LoggerState saved;
    std::string out = capture_log([] { set_log_level(nullptr, "v", "loud"); });
    EXPECT_EQ(out, "Invalid loglevel \"loud\". Possible levels are numbers or:\n"
                   "\"quiet\"\n\"panic\"\n\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n\"verbose\"\n\"debug\"\n"
                   "\"trace\"\nPossible flags are:\n\"repeat\"\n\"level\"\n\"time\"\n\"datetime\"\n");
}

TEST(Prescan, AppliesTheFirstLogLevelOption)
{
    static constexpr auto table = make_option_table<1>({OptionDefinition{}});
    struct Case {
        std::vector<std::string> words;
        int level;
    } cases[] = {
        {{"p", "-v", "debug"}, LOG_LEVEL_DEBUG},
        {{"p", "-loglevel", "error", "-v", "debug"}, LOG_LEVEL_ERROR},
        {{"p", "-i", "-loglevel"}, LOG_LEVEL_INFO}, // no word after it
        {{"p", "-v"}, LOG_LEVEL_INFO},
        // A bad level is left to the full parse, which reports it once.
        {{"p", "-v", "bogus"}, LOG_LEVEL_INFO},
    };
    for (auto &c : cases) {
        LoggerState saved;
        tq_log_set_level(LOG_LEVEL_INFO);
        std::vector<char *> argv;
        for (auto &w : c.words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string out =
            capture_log([&] { prescan_log_options((int)c.words.size(), argv.data(), table.data()); });
        EXPECT_EQ(tq_log_get_level(), c.level) << c.words.back();
        EXPECT_EQ(out, "") << c.words.back();
    }
}

TEST(PrescanDeathTest, BrokenTableStopsBeforeParsing)
{
    static int dummy;
    const OptionDefinition bad_tables[][2] = {
        {{"perfile", OPT_TYPE_INT, OPT_FLAG_PER_FILE, {.dst_ptr = &dummy}, "h", nullptr, {}}, {}},
        {{"takesarg", OPT_TYPE_INT, OPT_FLAG_TAKES_ARG, {.dst_ptr = &dummy}, "h", nullptr, {}}, {}},
        {{"offset", OPT_TYPE_FUNC, OPT_FLAG_AT_OFFSET, {.off = 0}, "h", nullptr, {}}, {}},
    };
    char prog[] = "p";
    char *argv[] = {prog, nullptr};
    for (const auto &table : bad_tables)
        EXPECT_DEATH(prescan_log_options(1, argv, table), "Assertion .* failed at") << table[0].name;
}

TEST(ProcessTuning, MaxAllocCpuCountAndCpuFlags)
{
    struct Case {
        int (*handler)(void *, const char *, const char *);
        const char *arg;
        bool ok;
    } cases[] = {
        {set_max_alloc, "4096", true},  {set_max_alloc, "12k", false}, {set_max_alloc, "-1", false},
        {set_max_alloc, "", false},     {set_cpu_count, "4", true},    {set_cpu_count, "-1", true},
        {set_cpu_count, "-2", false},   {set_cpu_count, "many", false}, {set_cpu_flags, "0", true},
        {set_cpu_flags, "+nosuchflag", false},
    };
    for (const Case &c : cases) {
        int ret = 1;
        std::string log = capture_log([&] { ret = c.handler(nullptr, "opt", c.arg); });
        EXPECT_EQ(ret >= 0, c.ok) << c.arg << ": " << log;
    }
    std::string log = capture_log([] { set_max_alloc(nullptr, "max_alloc", "-1"); });
    EXPECT_EQ(log, "Invalid max_alloc \"-1\".\n");

    ASSERT_EQ(set_cpu_count(nullptr, "cpucount", "3"), 0);
    EXPECT_EQ(tq_cpu_count(), 3);
    ASSERT_EQ(set_cpu_count(nullptr, "cpucount", "-1"), 0); // back to detection
    ASSERT_EQ(set_cpu_flags(nullptr, "cpuflags", "0"), 0);
    EXPECT_EQ(tq_get_cpu_flags() & ~TQ_CPU_FLAG_FORCE, 0);
    tq_force_cpu_flags(-1);
    ASSERT_EQ(set_max_alloc(nullptr, "max_alloc", "2147483647"), 0);
}
