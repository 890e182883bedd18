// Helpers of the player's tests: a clock the test moves by hand and a state with its
// queues and clocks set up as the player's start-up leaves them.
#pragma once

#include <memory>

#include "plovik/plovik_state.h"

// Replaces the player's clock with one at `now_us` for the lifetime of the object.
struct ScopedTestClock {
    static int64_t now_us;
    int64_t (*saved)(void);
    explicit ScopedTestClock(int64_t start_us = 1000000000);
    ~ScopedTestClock();
    static void advance(double seconds) { now_us += (int64_t)(seconds * 1000000); }
};

struct StateDeleter {
    void operator()(VideoState *is) const;
};
using StatePtr = std::unique_ptr<VideoState, StateDeleter>;
// Queues created and started, clocks initialised, no threads.
StatePtr make_test_state(void);

// Queues a picture with pts and duration (seconds) into the picture ring.
void push_test_picture(VideoState *is, double pts, double duration);
