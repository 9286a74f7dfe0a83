// Process-wide state, held one way in every layer.
//
// A process-wide value or object is built on first use and never destroyed: threads that still
// run when the process ends (the detached update thread, name look-ups, a service that ends
// through quick_exit or _Exit) must never meet state torn down under them. The holders are
// constant-initialised, so they may be used from any static initialiser or thread without
// ordering concerns.
//
// - `ProcessStore<T>`: a value behind its own reader-writer lock, reached through `read` and
//   `write` (the configuration stores, the fakes and overrides of the platform layer).
// - `ProcessObject<T>`: an object that synchronises itself (a queue with its condition
//   variable, a pool of threads), reached through `get`.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace base {

// What happens when a holder's initialiser reaches its own holder, which would wait for itself
// for ever: the default says so on standard error and aborts. A layer with a logger gives its
// own (zel_common::config::ProcessStore logs through its fatal()).
struct AbortOnReentry {
    [[noreturn]] static void report(const char* what) noexcept {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
};

namespace detail {

// Holders whose initialiser runs on this thread, innermost first: a chain of frames on the
// initialisers' own stacks. Trivially destructible, so a first use from an exit handler, after
// the thread's thread-local objects are gone, still finds it.
struct Initialising {
    const void* holder;
    Initialising* outer;
};
inline thread_local Initialising* t_initialising = nullptr;

// `State` built once by the first caller of `get`, then kept for the life of the process.
// `State` has a member `State* retired_next` that chains the values `retire` set aside.
template <class State, class OnReentry>
class BuiltOnce {
  public:
    constexpr BuiltOnce() = default;
    BuiltOnce(const BuiltOnce&) = delete;
    BuiltOnce& operator=(const BuiltOnce&) = delete;

    template <class Build>
    State& get(Build&& build) {
        if (State* s = state_.load(std::memory_order_acquire)) return *s;
        for (const Initialising* f = t_initialising; f; f = f->outer)
            if (f->holder == this) OnReentry::report("process store used by its own initialiser");
        std::lock_guard guard(init_mutex_);
        State* s = state_.load(std::memory_order_relaxed);
        if (!s) {
            Initialising frame{this, t_initialising};
            t_initialising = &frame;
            struct Done {
                Initialising* outer;
                ~Done() { t_initialising = outer; }
            } done{frame.outer};
            s = std::forward<Build>(build)();
            state_.store(s, std::memory_order_release);
        }
        return *s;
    }

    // The next `get` builds afresh. The old state is kept reachable, never freed, so that a
    // straggling thread of an earlier test never touches freed memory.
    void retire() {
        std::lock_guard guard(init_mutex_);
        if (State* old = state_.exchange(nullptr, std::memory_order_acq_rel)) {
            old->retired_next = retired_;
            retired_ = old;
        }
    }

  private:
    std::mutex init_mutex_;
    std::atomic<State*> state_{nullptr};
    // A chain rather than a container: the holder has no destructor, so nothing it holds is
    // freed at exit while another static's destructor may still use it.
    State* retired_ = nullptr;
};

template <class T>
T value_initialised() {
    return T{};
}

}  // namespace detail

template <class T, class OnReentry = AbortOnReentry>
class ProcessStore {
  public:
    using Init = T (*)();
    // The value starts value-initialised, or as `init` builds it.
    constexpr ProcessStore() : init_(&detail::value_initialised<T>) {}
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

    // Tests only: the next use builds the value afresh.
    void reset_for_test() { once_.retire(); }

  private:
    struct State {
        std::shared_mutex lock;
        T value;
        State* retired_next = nullptr;
    };

    State& state() {
        return once_.get([this] { return new State{{}, init_(), nullptr}; });
    }

    Init init_;
    detail::BuiltOnce<State, OnReentry> once_;
};

template <class T, class OnReentry = AbortOnReentry>
class ProcessObject {
  public:
    using Init = T (*)();
    // The object starts value-initialised, or as `init` builds it.
    constexpr ProcessObject() : init_(&detail::value_initialised<T>) {}
    constexpr explicit ProcessObject(Init init) : init_(init) {}
    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;

    T& get() {
        return once_.get([this] { return new State{init_(), nullptr}; }).value;
    }

  private:
    struct State {
        T value;
        State* retired_next = nullptr;
    };

    Init init_;
    detail::BuiltOnce<State, OnReentry> once_;
};

}  // namespace base
