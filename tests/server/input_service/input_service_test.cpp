/*
 * Tests that keys recorded as down are released after six minutes, or at once in a forced pass,
 * and that the right key-up events come out. A key goes from record_key_state into a table;
 * release_stuck_keys takes it out and queues a job, and the event is posted only when the test
 * runs the main queue. Tests therefore check the table first, then run the queue, then read the
 * posted events and the log lines. Time comes from a member that the tests move by hand, so none
 * of them waits.
 */
#include "server/input_service/input_service.hpp"

#include <gtest/gtest.h>

#include "os/display.hpp"
#include "os/event_post.hpp"
#include "os/event_tap.hpp"
#include "os/keyboard_layout.hpp"
#include "os/main_queue.hpp"
#include "os/objc_runtime.hpp"
#include "privacy_mode/macos/native_privacy.hpp"
#include "zel_common/log_capture.hpp"

namespace lumavane::server::input_service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class KeyRelease : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests run the main queue from their own thread, so that thread is made the main one
        // first.
        os::make_current_thread_main();
        reset();
        // The clock reads a member through this, so TearDown has to remove it before the fixture
        // is destroyed.
        set_key_clock_for_test([this] { return now_; });
    }
    void TearDown() override {
        set_key_clock_for_test({});
        reset();
    }
    // Runs before and after each test, because all of this state is global to the process.
    static void reset() {
        reset_input_service_for_test();
        os::reset_main_queue_for_test();
        os::reset_event_posting_for_test();
        os::reset_keyboard_layouts_for_test();
        os::reset_objc_runtime_for_test();
        privacy_mode::macos::reset_native_privacy_for_test();
        os::reset_event_taps_for_test();
        os::display::reset_displays_for_test();
    }
    void press(PressedKey key) { record_key_state(key, true); }
    std::vector<std::string> fixed_lines() const {
        std::vector<std::string> out;
        for (auto& r : log_.records_for("liblumavane::server::input_service"))
            if (r.level == zel_common::log::Level::Debug) out.push_back(r.message);
        return out;
    }
    // Starts well past the epoch, which leaves room for a test to turn the clock back.
    Clock::time_point now_ = Clock::time_point{} + 1000h;
    zel_common::log::CaptureSink log_;
};

TEST_F(KeyRelease, EmptyTableReleasesNothing) {
    release_stuck_keys(false);
    release_stuck_keys(true);
    EXPECT_EQ(os::main_queue_pending(), 0u);
}

TEST_F(KeyRelease, KeysHeldSixMinutesAreReleasedOthersStay) {
    press(KeyCode{8});
    now_ += 1ms;
    press(KeyCode{10096});
    record_key_state(KeyCode{10096}, true);  // a repeated key-down refreshes its time
    // With the first press at 0 ms and the second at 1 ms, the clock now stands at 360000 ms: the
    // keys have been held 360000 and 359999 ms. The limit is inclusive, so only the first goes.
    now_ += 360000ms - 1ms;                  // Escape at exactly 6 minutes, 'a' 1 ms short
    release_stuck_keys(false);
    EXPECT_FALSE(is_key_pressed(KeyCode{8}));
    EXPECT_TRUE(is_key_pressed(KeyCode{10096}));
    EXPECT_EQ(os::main_queue_pending(), 1u);
    EXPECT_TRUE(os::posted_events().empty());  // sent on the main queue only
    os::run_main_queue();
    auto posted = os::posted_events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].event.key_code, 53);
    EXPECT_FALSE(posted[0].key_down);
    EXPECT_EQ(posted[0].event.field(os::kFieldSourceUserData), 100);
    EXPECT_EQ(fixed_lines(), std::vector<std::string>{"Fixed Escape timeout"});

    // A key-down in the future counts as held 0 ms; a forced pass takes every key.
    press(RawKey{4, 7});
    // The raw key now seems pressed 10 s in the future, and the older key has been held 349999 ms,
    // so the unforced pass keeps both.
    now_ -= 10s;
    release_stuck_keys(false);
    EXPECT_EQ(pressed_key_count(), 2u);
    release_stuck_keys(true);
    EXPECT_EQ(pressed_key_count(), 0u);
    // The queue was emptied above, so these two jobs belong to the two keys just released, one
    // each.
    EXPECT_EQ(os::main_queue_pending(), 2u);
}

TEST_F(KeyRelease, EachKindOfKeyIsReleasedAsItsKey) {
    // Character keys need a layout to find their key code; with this one 'a' gives 0.
    os::set_input_source(os::InputSourceKind::CurrentKeyboard,
                         os::FakeInputSource{"com.example.keylayout.US", os::us_layout()});
    // Codes from 9999 up carry a character: 10096 - 9999 = 97, which is 'a'. 0xD800 is a surrogate
    // and 0x110000 lies beyond the last Unicode code point, so neither is a character and both are
    // logged as '\0'. 9998 is just below the range and sends nothing.
    struct Case {
        std::uint64_t code;
        // 65535 is a key code expected in a posted event, while -1 is only this table's mark for
        // no event.
        int vk;  // -1: nothing sent
        const char* line;
    } cases[] = {
        {1, 58, "Fixed Alt timeout"},
        {45, 58, "Fixed Alt timeout"},
        {8, 53, "Fixed Escape timeout"},
        {75, 61, "Fixed RightAlt timeout"},
        {63, 71, "Fixed NumLock timeout"},
        {46, 65535, "Fixed Pause timeout"},  // no code: still sent
        {10096, 0, "Fixed Layout('a') timeout"},
        {9999, 65535, "Fixed Layout('\\0') timeout"},
        {9999 + 0xD800, 65535, "Fixed Layout('\\0') timeout"},
        {9999 + 0x110000, 65535, "Fixed Layout('\\0') timeout"},
        {0, -1, nullptr},
        {76, -1, nullptr},
        {9998, -1, nullptr},
    };
    for (auto& c : cases) {
        // Events and log lines are cleared each round, so the counts below belong to one case.
        os::reset_event_posting_for_test();
        log_.clear();
        press(KeyCode{c.code});
        release_stuck_keys(true);
        // The entry leaves the table even when its code produces no event.
        EXPECT_FALSE(is_key_pressed(KeyCode{c.code}));
        os::run_main_queue();
        auto posted = os::posted_events();
        if (c.vk < 0) {
            EXPECT_TRUE(posted.empty()) << c.code;
            EXPECT_TRUE(fixed_lines().empty()) << c.code;
            continue;
        }
        ASSERT_EQ(posted.size(), 1u) << c.code;
        EXPECT_EQ(posted[0].event.key_code, c.vk) << c.code;
        EXPECT_EQ(fixed_lines(), std::vector<std::string>{c.line}) << c.code;
    }
}

TEST_F(KeyRelease, WithoutAnEventSourceTheLineIsStillWritten) {
    os::set_event_source_creation_fails(true);
    press(KeyCode{8});
    release_stuck_keys(true);
    os::run_main_queue();
    EXPECT_TRUE(os::posted_events().empty());
    // The line reports that the key was released from the table; it does not prove that an event
    // was posted.
    EXPECT_EQ(fixed_lines(), std::vector<std::string>{"Fixed Escape timeout"});
}

TEST_F(KeyRelease, RawKeysGoToTheRawSimulator) {
    press(RawKey{4, 12});
    release_stuck_keys(true);
    os::run_main_queue();
    EXPECT_TRUE(os::posted_events().empty());  // no tap location configured
    EXPECT_TRUE(fixed_lines().empty());

    set_raw_event_tap_for_test(os::kHidEventTap);
    press(RawKey{4, 12});
    press(RawKey{3, 13});  // only kind 4 converts
    release_stuck_keys(true);
    os::run_main_queue();
    auto posted = os::posted_events();
    // Two keys were released but only the one of kind 4 gives an event, with the second number,
    // 12, as its key code.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].event.key_code, 12);
    EXPECT_FALSE(posted[0].key_down);
}

TEST_F(KeyRelease, CloseReleasesEveryKeyOncePerProcess) {
    press(KeyCode{8});
    press(KeyCode{10096});
    fix_key_down_timeout_at_exit();
    EXPECT_EQ(log_.count("fix_key_down_timeout_at_exit"), 1u);
    EXPECT_EQ(pressed_key_count(), 0u);
    press(KeyCode{1});
    fix_key_down_timeout_at_exit();
    EXPECT_EQ(log_.count("fix_key_down_timeout_at_exit"), 1u);
    // The second call does nothing at all, so a key pressed after the first one stays in the
    // table.
    EXPECT_TRUE(is_key_pressed(KeyCode{1}));
    os::run_main_queue();
    EXPECT_EQ(os::posted_events().size(), 2u);
}

TEST_F(KeyRelease, ReleasedKeysPassThePrivacyModeTap) {
    ASSERT_TRUE(privacy_mode::macos::MacSetPrivacyMode(true));
    press(KeyCode{8});
    release_stuck_keys(true);
    os::run_main_queue();
    auto posted = os::posted_events();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].reached_system);
    // A hardware key-up with the same key code is held back, so the tap does not decide by key
    // code alone.
    EXPECT_FALSE(os::deliver_event(os::hardware_event(os::kEventKeyUp, 53)));
}

}  // namespace
}  // namespace lumavane::server::input_service
