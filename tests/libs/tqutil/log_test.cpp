/*
 * Exercises the logger in three ways: through an installed callback, through the default callback
 * that writes to stderr, and by calling the line formatter directly. The capturing callback stores
 * level and text in a shared vector, while stderr output is caught with the gtest helpers. Two
 * small object types with hand-built class descriptors supply names, a parent link and a level
 * offset. Level, flags and callback are process-wide, so tests that change them run in a fixture
 * that puts them back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tqutil/log.h"

namespace {

struct Captured {
    int level;
    std::string text;
};

std::vector<Captured> captured;

void capture_callback(void *, int level, const char *fmt, va_list vl)
{
    // Text is formatted here because the argument list is only valid during the call; anything
    // past 255 characters is cut.
    char buf[256];
    std::vsnprintf(buf, sizeof(buf), fmt, vl);
    captured.push_back({level, buf});
}

// The class pointer comes first so that the logger can find the descriptor from a bare object
// pointer; the other two fields are reached through offsets stored in child_class.
struct Child {
    const TQClass *cls;
    void *parent;
    int level_offset;
};

const char *child_item_name(void *) { return "child#0"; }

// Without an item-name function the class name itself is used, so objects of this class show up as
// "Parent"; the zero offsets mean no parent and no level offset.
const TQClass parent_class = {"Parent", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};
const TQClass child_class = {"Child",
                             child_item_name,
                             nullptr,
                             0,
                             (int)offsetof(Child, level_offset),
                             (int)offsetof(Child, parent),
                             TQ_CLASS_CATEGORY_FILTER,
                             nullptr,
                             nullptr,
                             nullptr};

struct ParentObj {
    const TQClass *cls;
};

// Restores the process-wide logger state whatever a test changes.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_level = tq_log_get_level();
        saved_flags = tq_log_get_flags();
        captured.clear();
    }
    void TearDown() override
    {
        tq_log_set_callback(tq_log_default_callback);
        tq_log_set_level(saved_level);
        tq_log_set_flags(saved_flags);
    }
    int saved_level = 0, saved_flags = 0;
};

// Turns variadic arguments into the va_list the formatter needs and returns the finished line.
// print_prefix is both input and output: it says whether this line gets a prefix and is updated
// for the next call, so the order of calls matters.
std::string format_line(void *ctx, int level, int *print_prefix, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    char line[1024];
    tq_log_format_line(ctx, level, fmt, vl, line, sizeof(line), print_prefix);
    va_end(vl);
    return line;
}

} // namespace

TEST_F(LogTest, InstalledCallbackReceivesEveryLevel)
{
    tq_log_set_callback(capture_callback);
    // QUIET would silence the default callback, but an installed one still gets both messages and
    // has to do its own filtering.
    tq_log_set_level(LOG_LEVEL_QUIET);
    tq_log(nullptr, LOG_LEVEL_INFO, "info %d\n", 1);
    tq_log(nullptr, LOG_LEVEL_TRACE, "trace\n");
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].level, LOG_LEVEL_INFO);
    EXPECT_EQ(captured[0].text, "info 1\n");
    EXPECT_EQ(captured[1].level, LOG_LEVEL_TRACE);
}

TEST_F(LogTest, DefaultCallbackFiltersByLevel)
{
    tq_log_set_level(LOG_LEVEL_WARNING);
    testing::internal::CaptureStderr();
    tq_log(nullptr, LOG_LEVEL_INFO, "hidden\n");
    tq_log(nullptr, LOG_LEVEL_ERROR, "shown\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_NE(err.find("shown\n"), std::string::npos);

    tq_log_set_level(LOG_LEVEL_QUIET);
    testing::internal::CaptureStderr();
    tq_log(nullptr, LOG_LEVEL_PANIC, "panic\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogTest, DefaultCallbackWritesLongMessagesWhole)
{
    tq_log_set_level(LOG_LEVEL_INFO);
    const std::string doc(5000, 'd');
    testing::internal::CaptureStderr();
    // The newline arrives through %c at the very end, so a cut message would lose it and run into
    // the next line.
    tq_log(nullptr, LOG_LEVEL_INFO, "%s    %c", doc.c_str(), '\n');
    tq_log(nullptr, LOG_LEVEL_INFO, "after\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), doc + "    \nafter\n");
}

TEST_F(LogTest, FormatLinePrefixesParentAndItemNames)
{
    ParentObj parent = {&parent_class};
    Child child = {&child_class, &parent, 0};
    int prefix = 1;
    std::string line = format_line(&child, LOG_LEVEL_INFO, &prefix, "hello %s\n", "world");
    char expect[256];
    // Addresses are printed with the same %p conversion, since their text form differs between
    // platforms.
    std::snprintf(expect, sizeof(expect), "[Parent @ %p] [child#0 @ %p] hello world\n", (void *)&parent, (void *)&child);
    EXPECT_EQ(line, expect);
    EXPECT_EQ(prefix, 1);

    // A message without a line end makes the next one continue the line without prefix.
    line = format_line(&child, LOG_LEVEL_INFO, &prefix, "part one, ");
    EXPECT_EQ(prefix, 0);
    EXPECT_EQ(format_line(&child, LOG_LEVEL_INFO, &prefix, "part two\n"), "part two\n");
    EXPECT_EQ(prefix, 1);

    tq_log_set_flags(LOG_FLAG_PRINT_LEVEL);
    EXPECT_EQ(format_line(nullptr, LOG_LEVEL_WARNING, &prefix, "w\n"), "[warning] w\n");
    EXPECT_EQ(format_line(nullptr, LOG_LEVEL_DEBUG, &prefix, "d\n"), "[debug] d\n");

    // An empty message prints nothing: no stray "[quiet] " before the next line.
    tq_log_set_flags(LOG_FLAG_PRINT_LEVEL | LOG_FLAG_PRINT_TIME);
    EXPECT_EQ(format_line(nullptr, LOG_LEVEL_QUIET, &prefix, "%s", ""), "");
    // Having printed nothing, the empty message also leaves the prefix due for the next line.
    EXPECT_EQ(prefix, 1);
    line = format_line(nullptr, LOG_LEVEL_INFO, &prefix, "after\n");
    EXPECT_EQ(line.find("[quiet]"), std::string::npos) << line;
    EXPECT_NE(line.find("[info] after\n"), std::string::npos) << line;
}

TEST_F(LogTest, FormatLineReportsTheLengthItNeeded)
{
    int prefix = 1;
    char small[8];
    auto call = [&](const char *fmt, ...) {
        va_list vl;
        va_start(vl, fmt);
        int n = tq_log_format_line(nullptr, LOG_LEVEL_INFO, fmt, vl, small, sizeof(small), &prefix);
        va_end(vl);
        return n;
    };
    // The return value is the full length, 10, not the stored one: eight bytes hold seven
    // characters and the terminator.
    EXPECT_EQ(call("%s", "0123456789"), 10);
    EXPECT_STREQ(small, "0123456");
}

TEST_F(LogTest, LevelOffsetOfTheObjectShiftsTheLevel)
{
    tq_log_set_callback(capture_callback);
    Child child = {&child_class, nullptr, 8};
    tq_log(&child, LOG_LEVEL_INFO, "x");
    ASSERT_EQ(captured.size(), 1u);
    // The offset is added before the callback runs: INFO plus 8 is VERBOSE.
    EXPECT_EQ(captured[0].level, LOG_LEVEL_VERBOSE);
}

// Whether a message would be dropped must agree with what the callbacks do with it.
TEST_F(LogTest, WantedOnlyWhatACallbackWouldTake)
{
    Child quieter = {&child_class, nullptr, 16};  // INFO becomes DEBUG
    struct Case { const char *what; TQLogCallback cb; int set_level; void *ctx; int level; bool wanted; };
    const Case cases[] = {
        {"default, at the level", tq_log_default_callback, LOG_LEVEL_INFO, nullptr, LOG_LEVEL_INFO, true},
        {"default, above the level", tq_log_default_callback, LOG_LEVEL_INFO, nullptr, LOG_LEVEL_DEBUG, false},
        {"default, quiet", tq_log_default_callback, LOG_LEVEL_QUIET, nullptr, LOG_LEVEL_PANIC, false},
        {"default, offset pushes it out", tq_log_default_callback, LOG_LEVEL_INFO, &quieter, LOG_LEVEL_INFO, false},
        {"default, offset keeps it in", tq_log_default_callback, LOG_LEVEL_DEBUG, &quieter, LOG_LEVEL_INFO, true},
        {"installed callback takes every level", capture_callback, LOG_LEVEL_QUIET, nullptr, LOG_LEVEL_TRACE, true},
        {"no callback", nullptr, LOG_LEVEL_TRACE, nullptr, LOG_LEVEL_PANIC, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Callback and level are both set for each row, as the answer depends on the pair: under
        // the default callback the shifted level must not exceed the set one, the installed
        // callback takes everything, and a null callback takes nothing.
        tq_log_set_callback(c.cb);
        tq_log_set_level(c.set_level);
        EXPECT_EQ(tq_log_wanted(c.ctx, c.level), c.wanted);
    }
}

TEST_F(LogTest, RepeatedLinesAreCountedWhenAsked)
{
    tq_log_set_level(LOG_LEVEL_INFO);
    tq_log_set_flags(LOG_FLAG_SKIP_REPEATED);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        tq_log(nullptr, LOG_LEVEL_INFO, "same line\n");
    tq_log(nullptr, LOG_LEVEL_INFO, "other line\n");
    // The first copy is printed at once and the other two are only counted; the count comes out
    // when a different line arrives.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "same line\n    Last message repeated 2 times\nother line\n");

    tq_log_set_flags(0);
    testing::internal::CaptureStderr();
    // This text equals the last line printed above, yet without the flag it is written both times.
    tq_log(nullptr, LOG_LEVEL_INFO, "other line\n");
    tq_log(nullptr, LOG_LEVEL_INFO, "other line\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "other line\nother line\n");
}

TEST_F(LogTest, LogOnceDowngradesLaterCalls)
{
    tq_log_set_callback(capture_callback);
    // Remembers across the calls that the message was already given, so it starts at 0 and lives
    // outside the loop.
    int state = 0;
    for (int i = 0; i < 3; i++)
        tq_log_once(nullptr, LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG, &state, "deprecated\n");
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0].level, LOG_LEVEL_WARNING);
    EXPECT_EQ(captured[1].level, LOG_LEVEL_DEBUG);
    EXPECT_EQ(captured[2].level, LOG_LEVEL_DEBUG);
}

TEST(LogNames, ItemNameAndClassOfObjects)
{
    ParentObj parent = {&parent_class};
    EXPECT_STREQ(tq_default_item_name(&parent), "Parent");
    // A null object yields a printable name but no class.
    EXPECT_STREQ(tq_default_item_name(nullptr), "NULL");
    EXPECT_EQ(tq_object_class(&parent), &parent_class);
    EXPECT_EQ(tq_object_class(nullptr), nullptr);
}
