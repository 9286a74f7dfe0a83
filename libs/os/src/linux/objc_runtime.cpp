#include "os/objc_runtime.hpp"

#include <cstdio>
#include <mutex>

#include "os/main_queue.hpp"

namespace os {
namespace {

struct State {
    std::mutex mutex;
    DoubleClickInterval interval{true, 0.5, std::nullopt};
    std::vector<std::string> log;
    std::size_t reads = 0;
    std::size_t terminates = 0;
};

State& state() {
    static State* s = new State;
    return *s;
}

}  // namespace

DoubleClickInterval double_click_interval() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    ++s.reads;
    return s.interval;
}

bool ns_thread_is_main_thread() {
    return is_main_thread();
}

void ns_log(std::string_view text) {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.log.emplace_back(text);
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

base::Expected<void, std::string> application_terminate() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    ++s.terminates;
    return {};
}

void set_double_click_interval(DoubleClickInterval reply) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.interval = std::move(reply);
}

std::vector<std::string> ns_log_lines() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.log;
}

std::size_t double_click_interval_reads() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.reads;
}

std::size_t terminate_requests() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.terminates;
}

void reset_objc_runtime_for_test() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.interval = {true, 0.5, std::nullopt};
    s.log.clear();
    s.reads = 0;
    s.terminates = 0;
}

}  // namespace os
