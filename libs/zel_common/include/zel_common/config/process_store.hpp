// A process-wide value behind its own reader-writer lock, built by its initialiser on first
// use and kept for the life of the process. The object itself is constant-initialised, so a
// store may be used from any static initialiser or thread without ordering concerns.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "zel_common/fatal.hpp"

namespace zel_common::config {

namespace detail {
// Stores whose initialiser runs on this thread, to catch an initialiser that reaches its own
// store (it would wait for itself forever).
inline thread_local std::vector<const void*> t_initialising;
}  // namespace detail

template <class T>
class ProcessStore {
  public:
    using Init = T (*)();
    constexpr explicit ProcessStore(Init init) : init_(init) {}
    ProcessStore(const ProcessStore&) = delete;
    ProcessStore& operator=(const ProcessStore&) = delete;

    // Runs `f` on the value under the read lock.
    template <class F>
    decltype(auto) read(F&& f) {
        State& s = state();
        std::shared_lock guard(s.lock);
        return std::forward<F>(f)(std::as_const(s.value));
    }

    // Runs `f` on the value under the write lock.
    template <class F>
    decltype(auto) write(F&& f) {
        State& s = state();
        std::unique_lock guard(s.lock);
        return std::forward<F>(f)(s.value);
    }

    T copy() {
        return read([](const T& v) { return v; });
    }

    // Tests only: the next use builds the value afresh. The old value is kept reachable (not
    // freed), so a straggling thread of an earlier test never touches freed memory.
    void reset_for_test() {
        std::lock_guard guard(init_mutex_);
        if (State* old = state_.exchange(nullptr, std::memory_order_acq_rel)) {
            old->retired_next = retired_;
            retired_ = old;
        }
    }

  private:
    struct State {
        std::shared_mutex lock;
        T value;
        State* retired_next = nullptr;
    };

    State& state() {
        if (State* s = state_.load(std::memory_order_acquire)) return *s;
        auto& busy = detail::t_initialising;
        if (std::find(busy.begin(), busy.end(), this) != busy.end())
            fatal("zel_common::config", "process store used by its own initialiser");
        std::lock_guard guard(init_mutex_);
        State* s = state_.load(std::memory_order_relaxed);
        if (!s) {
            busy.push_back(this);
            s = new State{{}, init_(), nullptr};
            busy.pop_back();
            state_.store(s, std::memory_order_release);
        }
        return *s;
    }

    Init init_;
    std::mutex init_mutex_;
    std::atomic<State*> state_{nullptr};
    // A chain rather than a container: the store has no destructor, so nothing it holds is
    // freed at exit while another static's destructor may still use it.
    State* retired_ = nullptr;
};

}  // namespace zel_common::config
