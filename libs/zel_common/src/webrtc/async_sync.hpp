// Waiting across threads on the run time: a stored wake-up, a semaphore whose permits survive
// a waiter that gives up, and a watch of one current value. Each may be signalled from any
// thread, the stack's included; waiters resume on their own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zel_common::webrtc::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A wake-up kept until its one waiter takes it.
class Notify {
  public:
    explicit Notify(asio::any_io_executor ex) : signal_(std::move(ex), 1) {}
    void notify() { signal_.try_send(boost::system::error_code{}); }
    // Returns once notified; throws when the waiting coroutine is cancelled.
    asio::awaitable<void> wait() { co_await signal_.async_receive(asio::use_awaitable); }

  private:
    Signal signal_;
};

enum class Acquired { Yes, TimedOut, Closed };

class Semaphore {
  public:
    Semaphore(asio::any_io_executor ex, std::size_t permits) : permits_(std::move(ex), permits) {
        for (std::size_t i = 0; i < permits; ++i) permits_.try_send(boost::system::error_code{});
    }
    // Waits for a permit, until `deadline` when there is one.
    asio::awaitable<Acquired> acquire(std::optional<Clock::time_point> deadline) {
        if (!deadline) {
            auto [ec] = co_await permits_.async_receive(asio::as_tuple(asio::use_awaitable));
            co_return ec ? Acquired::Closed : Acquired::Yes;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        // Both results are looked at: a permit taken as the deadline passed is still ours.
        auto [order, receive_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(permits_.async_receive(asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        if (!receive_ec) co_return Acquired::Yes;
        if (receive_ec == asio::experimental::error::channel_closed) co_return Acquired::Closed;
        co_return Acquired::TimedOut;
    }
    void release() { permits_.try_send(boost::system::error_code{}); }
    void close() { permits_.close(); }

  private:
    Signal permits_;
};

// One permit of a semaphore, given back when dropped.
class Permit {
  public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Permit() { reset(); }
    void reset() {
        if (auto s = std::move(s_)) s->release();
    }

  private:
    std::shared_ptr<Semaphore> s_;
};

// One current value and its version; readers wait for a version they have not seen.
template <class T>
class Watch {
  public:
    // Wake-ups are kept on `ex` when given (a run time that outlives every waiter's own), else
    // on each waiter's executor.
    explicit Watch(T initial, asio::any_io_executor ex = {})
        : value_(std::move(initial)), ex_(std::move(ex)) {}

    void publish(T value) {
        std::vector<std::weak_ptr<Notify>> waiters;
        {
            std::lock_guard guard(lock_);
            value_ = std::move(value);
            ++version_;
            waiters.swap(waiters_);
        }
        // A waiter that gave up is gone with its coroutine, and perhaps with the run time its
        // wake-up would have gone to.
        for (auto& w : waiters)
            if (auto live = w.lock()) live->notify();
    }
    T current() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    // The current value, marking its version seen.
    T seen(std::uint64_t& version) const {
        std::lock_guard guard(lock_);
        version = version_;
        return value_;
    }
    // Returns once the version differs from `version`.
    asio::awaitable<void> changed(std::uint64_t version) {
        auto waiter = std::make_shared<Notify>(ex_ ? ex_ : co_await asio::this_coro::executor);
        {
            std::lock_guard guard(lock_);
            if (version_ != version) co_return;
            std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
            waiters_.push_back(waiter);
        }
        co_await waiter->wait();
    }

  private:
    mutable std::mutex lock_;
    T value_;
    std::uint64_t version_ = 0;
    std::vector<std::weak_ptr<Notify>> waiters_;  // each held by its waiting coroutine
    asio::any_io_executor ex_;
};

}  // namespace zel_common::webrtc::detail
