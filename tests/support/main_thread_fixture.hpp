// The test thread as the process's main thread, with the stand-ins of the work queued to it
// (privacy mode, key release) put back to their start before and after every test.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "os/display.hpp"
#include "os/event_post.hpp"
#include "os/event_tap.hpp"
#include "os/keyboard_layout.hpp"
#include "os/main_queue.hpp"
#include "os/objc_runtime.hpp"
#include "privacy_mode/macos/native_privacy.hpp"
#include "server/input_service/input_service.hpp"

namespace lumavane::test {

inline void reset_main_thread_standins() {
    os::set_main_queue_waker({});
    server::input_service::reset_input_service_for_test();
    privacy_mode::macos::reset_native_privacy_for_test();
    os::reset_main_queue_for_test();
    os::reset_event_posting_for_test();
    os::reset_keyboard_layouts_for_test();
    os::reset_objc_runtime_for_test();
    os::reset_event_taps_for_test();
    os::display::reset_displays_for_test();
}

// Runs `io` on the calling thread until `done` holds or `timeout` passes; whether it holds.
inline bool run_io_until(boost::asio::io_context& io, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto guard = boost::asio::make_work_guard(io);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(20));
    return done();
}

// Displays 1..n that privacy mode can black out.
inline void put_displays(int n) {
    std::vector<os::display::FakeDisplay> list;
    for (int i = 1; i <= n; ++i)
        list.push_back(os::display::make_fake_display(static_cast<os::display::DisplayId>(i),
                                                      "UUID-" + std::to_string(i), 16));
    os::display::set_fake_displays(std::move(list));
}

}  // namespace lumavane::test
