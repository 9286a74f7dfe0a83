/*
 * Drives ThrottledCounter with a clock set by hand, so intervals of minutes or hours need no
 * waiting. For each step, run moves g_now through at, calls tick, which reads the time through
 * fake_now, and compares the report flag and count. The last test ticks one shared counter from
 * several threads.
 */
#include "zel_common/throttled_counter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zel_common {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottledCounter::Clock;

Clock::time_point g_now{};
Clock::time_point fake_now() {
    return g_now;
}
void at(Clock::duration d) {
    // The offset keeps a step at 0s away from the zero time point of the clock.
    g_now = Clock::time_point{} + 1000s + d;
}

struct Step {
    Clock::duration at;
    bool report;
    std::uint64_t count;  // checked when report
};

void run(Clock::duration interval, const std::vector<Step>& steps) {
    ThrottledCounter counter(interval, fake_now);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        at(steps[i].at);
        auto t = counter.tick();
        EXPECT_EQ(t.report, steps[i].report);
        if (steps[i].report) {
            EXPECT_EQ(t.count, steps[i].count);
        }
    }
}

TEST(ThrottledCounterTest, ReportsFirstAtOnceThenOncePerIntervalWithTheCount) {
    // Ticks inside the interval are summed into the report due exactly at its end.
    run(600s, {{0s, true, 1}, {1s, false, 0}, {599s, false, 0}, {600s, true, 3}});
    // A lone tick after a long quiet time stands for itself only.
    run(600s, {{0s, true, 1}, {1000s, true, 1}});
    std::vector<Step> burst{{0s, true, 1}};
    for (int i = 1; i < 10; ++i) burst.push_back({i * 100ms, false, 0});
    // Nine silent ticks plus this one make 10.
    burst.push_back({6s, true, 10});
    run(5s, burst);
}

TEST(ThrottledCounterTest, ClockGoingBackCountsAsNoTimePassed) {
    // The interval runs from the report at 10s, so 14s is still inside it and 15s ends it. The
    // step back to 2s does not move that start but is counted.
    run(5s, {{10s, true, 1}, {2s, false, 0}, {14s, false, 0}, {15s, true, 3}});
}

TEST(ThrottledCounterTest, SuffixOnlyForTwoOrMore) {
    EXPECT_EQ(ThrottledCounter::suffix(1), "");
    EXPECT_EQ(ThrottledCounter::suffix(2), " (x2)");
    EXPECT_EQ(ThrottledCounter::suffix(10), " (x10)");
}

TEST(ThrottledCounterTest, ConcurrentTicksAreEachCountedOnce) {
    // constinit makes the build fail if the constructor cannot run at compile time.
    constinit static ThrottledCounter counter(1h, fake_now);
    at(0s);
    ASSERT_TRUE(counter.tick().report);
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (counter.tick().report) ++reports;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(reports.load(), 0);
    // g_now is a plain variable that the threads read, so it may change only after they are
    // joined.
    at(1h);
    auto t = counter.tick();
    EXPECT_TRUE(t.report);
    // Eight threads with 1000 ticks each, plus this tick.
    EXPECT_EQ(t.count, 8001u);
}

}  // namespace
}  // namespace zel_common
