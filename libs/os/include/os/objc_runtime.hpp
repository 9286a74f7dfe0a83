// Calls into the platform's object runtime: the system double-click interval, the main-thread
// test, the system log and the application's terminate request, each made inside the
// runtime's exception guard.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace os {

// NSEvent doubleClickInterval in seconds.
struct DoubleClickInterval {
    bool class_found = true;  // false: no NSEvent class
    double seconds = 0;
    std::optional<std::string> exception;  // the exception raised ("nil" when no object)
};
DoubleClickInterval double_click_interval();

// NSThread isMainThread.
bool ns_thread_is_main_thread();

// NSLog with an already formatted text.
void ns_log(std::string_view text);

// [[NSApplication sharedApplication] terminate:nil]; fails with the text of an exception it
// raised.
base::Expected<void, std::string> application_terminate();

// Stand-in controls.
void set_double_click_interval(DoubleClickInterval reply);
std::vector<std::string> ns_log_lines();
std::size_t double_click_interval_reads();
std::size_t terminate_requests();
void reset_objc_runtime_for_test();

}  // namespace os
