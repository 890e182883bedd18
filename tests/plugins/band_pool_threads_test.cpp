// The band threads the effect plug-ins keep: every pixel is handed to exactly one band, jobs
// follow each other without loss whether the workers spin or sleep, and plug-in instances
// that draw on their threads give the same frames when several run at once.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "../../plugins/common/f0r_bands.h"
#include "plugin_harness.h"

namespace {

struct Range {
    uint64_t begin, end;
};

// Each band counts the indexes it was given; bands touch disjoint parts of `hits`, so a range
// handed out twice or a lost band shows as a count other than 1.
struct Tally {
    std::vector<uint32_t> hits;
};

void tally_band(const void *context, uint64_t begin, uint64_t end)
{
    Tally &t = *const_cast<Tally *>(static_cast<const Tally *>(context));
    for (uint64_t i = begin; i < end; i++)
        t.hits[i]++;
}

class BandPoolTest : public ::testing::Test {
protected:
    void TearDown() override { kxf0r::band_pool_stop(&pool_); }

    // Runs one job over `count` indexes and checks that each was done exactly once.
    void expect_one_pass(uint64_t count, const char *what)
    {
        Tally t{std::vector<uint32_t>(count)};
        kxf0r::band_pool_run(&pool_, count, &t, tally_band);
        const auto wrong = std::find_if(t.hits.begin(), t.hits.end(), [](uint32_t h) { return h != 1; });
        ASSERT_EQ(wrong, t.hits.end()) << what << ": index " << (wrong - t.hits.begin()) << " done " << *wrong
                                       << " times of " << count;
    }

    kxf0r::BandPool pool_{};
};

TEST_F(BandPoolTest, EveryIndexGoesToOneBandInJobAfterJob)
{
    kxf0r::band_pool_start(&pool_, kxf0r::kMaxBands);
    ASSERT_EQ(pool_.workers, kxf0r::kMaxBands - 1);
    // Fewer indexes than bands leave some bands empty; odd counts give unequal bands.
    const uint64_t counts[] = {0, 1, 3, 7, 8, 9, 1000, 100003};
    for (int round = 0; round < 50; round++)
        for (uint64_t count : counts)
            expect_one_pass(count, "back to back");
}

TEST_F(BandPoolTest, SleepingWorkersWakeForTheNextJob)
{
    kxf0r::band_pool_start(&pool_, 4);
    for (int round = 0; round < 4; round++) {
        // Longer than the workers spin, so that they wait on the condition instead.
        usleep(useconds_t(3 * kxf0r::kSpinNanoseconds / 1000));
        expect_one_pass(4096, "after a pause");
    }
}

void note_thread(const void *context, uint64_t begin, uint64_t end)
{
    auto *calls = const_cast<std::vector<std::pair<pthread_t, Range>> *>(
        static_cast<const std::vector<std::pair<pthread_t, Range>> *>(context));
    calls->push_back({pthread_self(), Range{begin, end}});
}

TEST_F(BandPoolTest, OneBandRunsInTheCallerAlone)
{
    kxf0r::band_pool_start(&pool_, 1);
    EXPECT_EQ(pool_.workers, 0u);
    std::vector<std::pair<pthread_t, Range>> calls;
    kxf0r::band_pool_run(&pool_, 777, &calls, note_thread);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(pthread_equal(calls[0].first, pthread_self()));
    EXPECT_EQ(calls[0].second.begin, 0u);
    EXPECT_EQ(calls[0].second.end, 777u);
}

TEST_F(BandPoolTest, StopsWithoutAJobAndStartsAgain)
{
    kxf0r::band_pool_start(&pool_, 3);
    kxf0r::band_pool_stop(&pool_);
    EXPECT_EQ(pool_.workers, 0u);
    expect_one_pass(50, "stopped pool");
    kxf0r::band_pool_start(&pool_, 3);
    EXPECT_EQ(pool_.workers, 2u);
    expect_one_pass(50, "started again");
}

// Frames large enough to be cut into several bands.
constexpr unsigned kW = 640, kH = 480;

Frame noise_frame(unsigned seed)
{
    return make_frame(kW, kH, [&](unsigned x, unsigned y) {
        const unsigned v = (x * 2654435761u) ^ (y * 40503u) ^ (seed * 97u);
        return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(x + y + seed)};
    });
}

struct EffectCase {
    const char *plugin;
    std::vector<Setting> settings;
};

// The frames one instance makes of a short sequence.
std::vector<Frame> run_sequence(const EffectCase &c)
{
    Instance inst(loaded_plugin(c.plugin), kW, kH, c.settings);
    std::vector<Frame> frames;
    for (unsigned k = 0; k < 6; k++)
        frames.push_back(k % 2 ? inst.run_in_place(k, noise_frame(k)) : inst.run(k, noise_frame(k)));
    return frames;
}

TEST(BandedEffects, InstancesRunningAtOnceMakeTheFramesOfOneAlone)
{
    const EffectCase cases[] = {
        {"chromalag0r", {{0, 0.1}}},
        {"chromalag0r", {{1, 1.0}}},
        {"timestrip0r", {{0, 1.0}, {3, 0.2}}},
        {"timestrip0r", {{0, 1.0}, {2, 0.0}, {4, 1.0}}},
        {"timestrip0r", {}},
        {"vortexwarp0r", {{0, 0.9}, {1, 0.7}}},
    };
    for (const EffectCase &c : cases) {
        const std::vector<Frame> alone = run_sequence(c);
        std::vector<Frame> together[3];
        std::vector<std::thread> hosts;
        for (auto &frames : together)
            hosts.emplace_back([&c, &frames] { frames = run_sequence(c); });
        for (std::thread &t : hosts)
            t.join();
        for (const auto &frames : together)
            EXPECT_TRUE(frames == alone) << c.plugin;
    }
}

} // namespace
