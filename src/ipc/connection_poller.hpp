// The server's own poller for its connection sockets: one level-triggered epoll set that the run
// time waits on as a single descriptor.
//
// The run time's reactor polls edge-triggered, so every wait on one of its sockets costs a re-arm
// of that socket, and it keeps each socket's state for reuse for good. Sockets in this set are
// not known to the reactor: a socket read dry needs no re-arm (the set still reports it while it
// is readable), and its state is freed with it. The set itself is waited for through the
// reactor's own operation interface, so that it is re-armed only when a hand-over may have left
// a ready socket in it unreported.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <cstdint>
#include <memory>

#include "zel_common/result.hpp"

struct epoll_event;

namespace lumavane::ipc {

enum class WaitFor : std::uint8_t { Read, Write };

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Serves a socket reported readable in the poller's own hand-over, while its read wait stays
// pending: true when the wait goes on, false when its waiter is to be handed the socket after
// all. It must not end the socket (the waiter does that).
using ServeReady = bool (*)(void* context);

class ConnectionPoller : public std::enable_shared_from_this<ConnectionPoller> {
  public:
    // The set, registered with the run time of `executor`.
    static zel_common::Result<std::shared_ptr<ConnectionPoller>> create(
        const boost::asio::any_io_executor& executor);

    // Use `create`.
    ConnectionPoller(const boost::asio::any_io_executor& executor, int set);
    ConnectionPoller(const ConnectionPoller&) = delete;
    ConnectionPoller& operator=(const ConnectionPoller&) = delete;
    ~ConnectionPoller();

    const boost::asio::any_io_executor& executor() { return executor_; }

  private:
    friend class PolledSocket;
    struct Entry;
    struct SetWait;

    // Puts `entry` in the set with the events its waiters want, or changes them; 0 or an errno.
    int update(Entry& entry);
    void remove(Entry& entry);
    void link(Entry& entry);
    void unlink(Entry& entry);
    // Waits on the set in the run time; `settled` when every socket of the last hand-over is
    // reported again only once something new happens on it, so the set needs no re-reading.
    void arm(bool settled, bool continuation);
    // Hands the reported sockets to their waiters (`reported`: the run time saw the set ready;
    // otherwise the set is re-read after a hand-over that was not settled).
    void dispatch(bool reported);
    // The set's only socket, when its waiters want all it is in the set for.
    Entry* sole_entry();
    // Asks for the state of the sockets after `ready[0]` in a batch of `left` to be fetched.
    static void prefetch_ahead(const epoll_event* ready, int left);
    // Hands `events` of one socket to its waiters; true when none was resumed.
    bool hand_over(Entry& entry, std::uint32_t events);
    // The run time shut down: the waiting tasks end with it.
    void abandon();

    boost::asio::any_io_executor executor_;
    int set_;
    std::unique_ptr<SetWait> wait_;
    Entry* entries_ = nullptr;
    std::size_t in_set_ = 0;  // sockets the set holds
    bool dispatching_ = false;
};

// A socket whose waits go through a `ConnectionPoller`; reads and writes are the caller's own
// non-blocking calls on `native_handle`. Closing it takes it out of the set.
class PolledSocket {
  public:
    // Takes `fd`, a non-blocking socket; it joins the set at its first wait.
    PolledSocket(std::shared_ptr<ConnectionPoller> poller, int fd);
    PolledSocket(PolledSocket&&) noexcept;
    PolledSocket& operator=(PolledSocket&&) noexcept;
    ~PolledSocket();

    int native_handle() const;

    // Completes once the socket is readable (or writable), hung up or failed, with
    // `operation_aborted` when cancelled through the handler's cancellation slot, or with the
    // error of joining the set. One wait in each direction at a time. It can also complete,
    // rarely, for a socket that is not ready after all: the caller tries its call and waits
    // again when that would block.
    template <typename Token>
    auto async_wait(WaitFor what, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, what](auto handler) { this->start_wait(what, std::move(handler)); }, token);
    }
    void start_wait(WaitFor what, WaitHandler handler);
    // A read wait whose readiness is first offered to `serve` (with `context`): the waiter is
    // resumed only once `serve` returns false, or when the wait fails or is cancelled.
    void start_wait(WaitHandler handler, ServeReady serve, void* context);

  private:
    void close();

    std::unique_ptr<ConnectionPoller::Entry> entry_;
};

}  // namespace lumavane::ipc
