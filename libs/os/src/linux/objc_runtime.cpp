/*
 * Keeps a settable double-click interval, a log and two counters in g_state, so that calls made
 * through these functions can be inspected afterwards. The main-thread question is passed on to
 * the main queue.
 */
#include "os/objc_runtime.hpp"

#include <cstdio>

#include "base/process_store.hpp"
#include "os/main_queue.hpp"

namespace os {
namespace {

struct State {
    DoubleClickInterval interval{true, 0.5, std::nullopt};
    std::vector<std::string> log;
    std::size_t reads = 0;
    std::size_t terminates = 0;
};

constinit base::ProcessStore<State> g_state;

}  // namespace

DoubleClickInterval double_click_interval() {
    // A write even though it answers a query, because the read is counted under the same lock.
    return g_state.write([&](State& s) -> DoubleClickInterval {
        ++s.reads;
        return s.interval;
    });
}

bool ns_thread_is_main_thread() {
    return is_main_thread();
}

void ns_log(std::string_view text) {
    g_state.write([&](State& s) { s.log.emplace_back(text); });
    // The view need not end in a zero byte, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

base::Expected<void, std::string> application_terminate() {
    // Only counts the request and reports success; the process keeps running.
    g_state.write([&](State& s) { ++s.terminates; });
    return {};
}

void set_double_click_interval(DoubleClickInterval reply) {
    g_state.write([&](State& s) { s.interval = std::move(reply); });
}

std::vector<std::string> ns_log_lines() {
    return g_state.write([&](State& s) -> std::vector<std::string> { return s.log; });
}

std::size_t double_click_interval_reads() {
    return g_state.write([&](State& s) -> std::size_t { return s.reads; });
}

std::size_t terminate_requests() {
    return g_state.write([&](State& s) -> std::size_t { return s.terminates; });
}

void reset_objc_runtime_for_test() {
    g_state.write([&](State& s) {
        s.interval = {true, 0.5, std::nullopt};
        s.log.clear();
        s.reads = 0;
        s.terminates = 0;
    });
}

}  // namespace os
