// Helpers shared by the transcoder runtime tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Ends the test process with a message when a test body does not finish in time, so a
// deadlock fails the test instead of hanging the run. An optional dump callback prints
// the state of whatever the test drives.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit, std::function<void()> dump = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex lock_;
    std::condition_variable cond_;
    bool done_ = false;
    std::function<void()> dump_;
    std::thread thread_;
};

// Polls pred every millisecond until it holds or the limit passes; returns its last value.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
