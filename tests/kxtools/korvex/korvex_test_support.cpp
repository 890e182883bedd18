#include "korvex_test_support.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cmdutils.h"

// The program hooks of the option framework, as every binary that links it defines them.
const char *tool_program_name = "korvex";
const int tool_first_year = 2000;
void tool_print_help(const char *, const char *) {}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> dump) : dump_(std::move(dump))
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "?";
    thread_ = std::thread([this, limit, name] {
        std::unique_lock<std::mutex> guard(lock_);
        if (cond_.wait_for(guard, limit, [this] { return done_; }))
            return;
        fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", name.c_str(), (long long)limit.count());
        if (dump_)
            dump_();
        fflush(stderr);
        std::_Exit(3);
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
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
