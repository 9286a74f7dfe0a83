// The platform stand-ins privacy mode drives, reset around every test; the test thread is the
// main thread.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/display.hpp"
#include "os/event_tap.hpp"
#include "os/main_queue.hpp"
#include "os/objc_runtime.hpp"
#include "privacy_mode/macos/native_privacy.hpp"

namespace lumavane::privacy_mode::testing {

namespace display = os::display;

class PrivacyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        os::make_current_thread_main();
        reset();
    }
    void TearDown() override { reset(); }
    static void reset() {
        macos::reset_native_privacy_for_test();
        os::reset_main_queue_for_test();
        display::reset_displays_for_test();
        os::reset_event_taps_for_test();
        os::reset_objc_runtime_for_test();
    }

    // Displays 1..n with UUIDs "UUID-1".. and ramps that differ per display.
    static void displays(int n) {
        std::vector<display::FakeDisplay> list;
        // Ids start at 1, and the last argument grows with them: 16, 32 and 48 for three displays.
        for (int i = 1; i <= n; ++i)
            list.push_back(display::make_fake_display(static_cast<display::DisplayId>(i),
                                                      "UUID-" + std::to_string(i), 16u * i));
        display::set_fake_displays(std::move(list));
    }
    // The id must belong to an installed display, since the lookup result is dereferenced
    // directly.
    static display::Tables tables(display::DisplayId id) {
        return display::fake_display(id)->tables;
    }
    static display::Tables original(display::DisplayId id) {
        return display::fake_display(id)->color_sync;
    }
    // Dark means that each entry of the three channels is exactly zero. The empty check matters
    // because all_of holds for an empty vector, which would make a display without tables count as
    // dark.
    static bool dark(display::DisplayId id) {
        auto t = tables(id);
        auto zero = [](const std::vector<float>& v) {
            return !v.empty() && std::all_of(v.begin(), v.end(), [](float f) { return f == 0.0f; });
        };
        return zero(t.red) && zero(t.green) && zero(t.blue);
    }
    // Matches a whole log line, not a part of one; count() does the same and tells a line logged
    // once from a repeated one.
    static bool logged(const std::string& line) {
        auto lines = os::ns_log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static std::size_t count(const std::string& line) {
        auto lines = os::ns_log_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    static bool hardware_key_passes() {
        return os::deliver_event(os::hardware_event(os::kEventKeyDown, 0));
    }
};

}  // namespace lumavane::privacy_mode::testing
