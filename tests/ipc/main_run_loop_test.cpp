// The IPC run time on the main thread also runs the work queued to the main thread.
#include "ipc/main_run_loop.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/main_thread_fixture.hpp"

namespace lumavane::ipc {
namespace {

namespace input = server::input_service;
using namespace std::chrono_literals;

class MainRunLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        os::make_current_thread_main();
        test::reset_main_thread_standins();
    }
    void TearDown() override {
        os::make_current_thread_main();
        test::reset_main_thread_standins();
    }
    boost::asio::io_context io_{1};
};

TEST_F(MainRunLoopTest, KeyReleaseAndPrivacySwitchQueuedFromAnotherThreadRun) {
    test::put_displays(1);
    MainRunLoop loop(io_);
    // A key has to be recorded as held before the release is queued: the single posted event
    // checked below is its key-up, with key code 53.
    input::record_key_state(input::KeyCode{8}, true);  // Escape

    // -1 means "not finished yet". The other thread stores off last, so waiting for off alone also
    // covers on.
    std::atomic<int> on{-1}, off{-1};
    std::thread other([&] {
        input::release_stuck_keys(true);
        on = privacy_mode::macos::MacSetPrivacyMode(true) ? 1 : 0;
        off = privacy_mode::macos::MacSetPrivacyMode(false) ? 1 : 0;
    });
    EXPECT_TRUE(test::run_io_until(io_, [&] { return off != -1; }));
    other.join();
    EXPECT_EQ(on, 1);
    EXPECT_EQ(off, 1);
    auto posted = os::posted_events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].event.key_code, 53);
    EXPECT_FALSE(posted[0].key_down);
    EXPECT_EQ(os::main_queue_pending(), 0u);
}

TEST_F(MainRunLoopTest, DelayedWorkRunsWhenItFallsDue) {
    MainRunLoop loop(io_);
    bool ran = false;
    os::main_queue_after(200ms, [&] { ran = true; });
    EXPECT_FALSE(test::run_io_until(
        io_, [&] { return ran; }, 100ms));
    os::advance_absolute_time(200ms);
    EXPECT_TRUE(test::run_io_until(io_, [&] { return ran; }));
}

TEST_F(MainRunLoopTest, ARunTimeOffTheMainThreadLeavesTheQueueAlone) {
    std::thread([&] {
        MainRunLoop loop(io_);
        os::main_queue_async([] {});
        io_.poll();
    }).join();
    EXPECT_EQ(os::main_queue_pending(), 1u);
    os::reset_main_queue_for_test();
    // Gone with its run time: work queued later waits for the next one.
    { MainRunLoop loop(io_); }
    os::main_queue_async([] {});
    // A context that has run out of work stays stopped, and poll() on it returns 0 whatever is
    // queued. Without the restart the next check would prove nothing.
    io_.restart();
    EXPECT_EQ(io_.poll(), 0u);
    EXPECT_EQ(os::main_queue_pending(), 1u);
}

}  // namespace
}  // namespace lumavane::ipc
