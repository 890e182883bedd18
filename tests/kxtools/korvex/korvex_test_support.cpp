/*
 * Gives tests a deadline and a way to read what the code under test logs. A Watchdog waits on its
 * own thread and ends the process unless its destructor signals first. A recorder publishes itself
 * through one global pointer, and the logger callback appends formatted lines to whichever
 * recorder that pointer names. Queries copy results out under the same mutex, so they can run
 * while other threads log.
 */
#include "korvex_test_support.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cmdutils/cmdutils.h"
#include "tqutil/log.h"

// The program hooks of the option framework, as every binary that links it defines them.
const char *tool_program_name = "korvex";
const int tool_first_year = 2000;
void tool_print_help(const char *, const char *) {}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> dump) : dump_(std::move(dump))
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
    // Started last, once the name and the members the thread reads are ready.
    thread_ = std::thread([this, limit, name] {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate covers spurious wakeups and a destructor that ran before this wait began;
        // false means the limit passed with done_ still unset.
        if (cond_.wait_for(guard, limit, [this] { return done_; }))
            return;
        fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", name.c_str(), (long long)limit.count());
        if (dump_)
            dump_();
        fflush(stderr);
        // Skips destructors and exit handlers, which could block on the stuck threads; stdio is
        // not sure to be flushed either, hence the fflush above.
        std::_Exit(3);
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock so the change cannot fall between the thread's check and its sleep,
        // which would lose the wakeup.
        done_ = true;
    }
    cond_.notify_all();
    thread_.join();
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {
// Guards the installed recorder and every recorder's lines. The logger calls the callback
// with its own lock held and the callback then takes this one, so nothing may call into
// the logger while holding it.
std::mutex recorder_lock;
LogRecorder *installed_recorder;
}  // namespace

void log_recorder_callback(void *, int level, const char *fmt, va_list vl)
{
    char line[1024];
    // Longer messages are cut to 1023 characters plus the terminator.
    vsnprintf(line, sizeof(line), fmt, vl);
    std::lock_guard<std::mutex> guard(recorder_lock);
    if (installed_recorder && level <= installed_recorder->max_level_)
        installed_recorder->lines_.push_back({level, line});
}

LogRecorder::~LogRecorder()
{
    restore();
}

void LogRecorder::install()
{
    {
        std::lock_guard<std::mutex> guard(recorder_lock);
        // The pointer goes first, so the first message through the new callback already finds its
        // recorder.
        installed_recorder = this;
    }
    tq_log_set_callback(log_recorder_callback);
}

void LogRecorder::restore()
{
    {
        std::lock_guard<std::mutex> guard(recorder_lock);
        // Makes a second restore() harmless, as when the destructor follows an explicit call.
        if (installed_recorder != this)
            return;
    }
    // Swapped before the pointer is cleared, so messages still reaching the old callback meanwhile
    // are recorded.
    tq_log_set_callback(tq_log_default_callback);
    std::lock_guard<std::mutex> guard(recorder_lock);
    installed_recorder = nullptr;
}

bool LogRecorder::contains(const std::string &needle) const
{
    return count(needle) > 0;
}

std::string LogRecorder::find(const std::string &needle) const
{
    std::lock_guard<std::mutex> guard(recorder_lock);
    for (const auto &l : lines_)
        if (l.text.find(needle) != std::string::npos)
            return l.text;
    return "";
}

int LogRecorder::count(const std::string &needle, int level) const
{
    std::lock_guard<std::mutex> guard(recorder_lock);
    int n = 0;
    for (const auto &l : lines_)
        n += l.text.find(needle) != std::string::npos && (level == any_level || l.level == level);
    return n;
}

std::vector<std::string> LogRecorder::lines() const
{
    std::lock_guard<std::mutex> guard(recorder_lock);
    std::vector<std::string> out;
    for (const auto &l : lines_)
        out.push_back(l.text);
    return out;
}

std::string LogRecorder::text() const
{
    std::lock_guard<std::mutex> guard(recorder_lock);
    std::string s;
    for (const auto &l : lines_)
        s += l.text;
    return s;
}

void LogRecorder::clear()
{
    std::lock_guard<std::mutex> guard(recorder_lock);
    lines_.clear();
}
