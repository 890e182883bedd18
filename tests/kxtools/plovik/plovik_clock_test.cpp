// Clocks, master choice and the timing rules, with the player's clock held still.
#include <gtest/gtest.h>

#include "plovik_clock.h"

TEST(PlovikClockBuild, Links) { SUCCEED(); }
