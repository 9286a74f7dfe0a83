#include "os/main_queue.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace os {
namespace {

using namespace std::chrono_literals;

class MainQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        make_current_thread_main();
        reset_main_queue_for_test();
    }
    void TearDown() override {
        set_main_queue_waker({});
        make_current_thread_main();
        reset_main_queue_for_test();
    }
};

TEST_F(MainQueue, SyncOnTheMainThreadRunsAtOnce) {
    bool ran = false;
    EXPECT_TRUE(main_queue_sync([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(main_queue_pending(), 0u);
}

TEST_F(MainQueue, SyncFromAnotherThreadRunsWhenTheMainThreadServesTheQueue) {
    std::atomic<bool> on_main{false};
    std::atomic<int> result{-1};
    std::thread caller(
        [&] { result = main_queue_sync([&] { on_main = is_main_thread(); }) ? 1 : 0; });
    EXPECT_TRUE(run_main_queue_until([&] { return result != -1; }, 10s));
    caller.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(on_main);
}

TEST_F(MainQueue, SyncGivesUpOnAMainThreadThatNeverComesAndTheWorkNeverRuns) {
    bool ran = false;
    std::thread caller([&] { EXPECT_FALSE(main_queue_sync([&] { ran = true; }, 50ms)); });
    caller.join();
    // The main thread comes too late: the given-up call is skipped.
    EXPECT_EQ(run_main_queue(), 1u);
    EXPECT_FALSE(ran);

    // No main thread at all: given up at once.
    clear_main_thread_for_test();
    std::thread orphan([&] {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(main_queue_sync([&] { ran = true; }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    });
    orphan.join();
    EXPECT_EQ(main_queue_pending(), 0u);
    EXPECT_FALSE(ran);
}

TEST_F(MainQueue, TheWakerIsCalledOnceForDueWorkUntilTheQueueIsRun) {
    int wakes = 0;
    set_main_queue_waker([&] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    int ran = 0;
    main_queue_async([&] { ++ran; });
    main_queue_async([&] { ++ran; });
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(run_main_queue(), 2u);
    main_queue_async([&] { ++ran; });
    EXPECT_EQ(wakes, 2);
    run_main_queue();

    // Delayed work wakes the run loop when the clock makes it due.
    main_queue_after(200ms, [&] { ++ran; });
    EXPECT_EQ(wakes, 2);
    advance_absolute_time(100ms);
    EXPECT_EQ(wakes, 2);
    advance_absolute_time(100ms);
    EXPECT_EQ(wakes, 3);
    run_main_queue();
    EXPECT_EQ(ran, 4);

    // Without a waker nothing is called; a new one is woken at once for work already due.
    set_main_queue_waker({});
    main_queue_async([&] { ++ran; });
    EXPECT_EQ(wakes, 3);
    int new_wakes = 0;
    set_main_queue_waker([&] { ++new_wakes; });
    EXPECT_EQ(new_wakes, 1);
    run_main_queue();
    EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace os
