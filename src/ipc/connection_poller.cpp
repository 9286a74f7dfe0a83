#include "ipc/connection_poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <deque>
#include <optional>

#include "os/error.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
// Sockets handed over per wake-up; more ready ones are reported at once on the next.
constexpr int kBatch = 256;
}  // namespace

struct ConnectionPoller::Entry {
    std::shared_ptr<ConnectionPoller> poller;
    int fd;
    bool in_set = false;
    std::uint32_t events = 0;  // what the set holds for it
    // (Held in optionals: this release of the handler's move assignment recurses.)
    std::array<std::optional<WaitHandler>, 2> waiters;
    // Offered a readable socket before its reader (none: handed over at once).
    ServeReady serve = nullptr;
    void* serve_context = nullptr;
    // Every socket of the poller, for the run time's shutdown.
    Entry* prev = nullptr;
    Entry* next = nullptr;

    std::uint32_t wanted() const {
        return (waiters[0] ? EPOLLIN : 0u) | (waiters[1] ? EPOLLOUT : 0u);
    }
    WaitHandler take(std::size_t i) {
        if (i == 0) serve = nullptr;
        asio::get_associated_cancellation_slot(*waiters[i]).clear();
        WaitHandler handler(std::move(*waiters[i]));
        waiters[i].reset();
        return handler;
    }
};

// The run time's wait on the set. Destroyed without being called only when the run time shuts
// down with the wait pending: the tasks waiting on the set are then dropped with it, as the run
// time drops the tasks waiting on its own sockets.
struct ConnectionPoller::ArmedWait {
    std::shared_ptr<ConnectionPoller> poller;

    explicit ArmedWait(std::shared_ptr<ConnectionPoller> p) : poller(std::move(p)) {}
    ArmedWait(ArmedWait&&) noexcept = default;
    ArmedWait& operator=(ArmedWait&&) = delete;
    ~ArmedWait() {
        if (poller) poller->abandon();
    }
    void operator()(const error_code& ec) {
        auto p = std::move(poller);
        if (!ec) p->dispatch();
    }
};

zel_common::Result<std::shared_ptr<ConnectionPoller>> ConnectionPoller::create(
    const asio::any_io_executor& executor) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return zel_common::make_error(os::error_text(errno));
    auto poller = std::make_shared<ConnectionPoller>(asio::posix::stream_descriptor(executor, fd));
    poller->arm();
    return poller;
}

ConnectionPoller::ConnectionPoller(asio::posix::stream_descriptor set)
    : set_(std::move(set)), executor_(set_.get_executor()) {}

int ConnectionPoller::update(Entry& entry) {
    const std::uint32_t want = entry.wanted();
    int op = EPOLL_CTL_MOD;
    if (!entry.in_set) {
        op = EPOLL_CTL_ADD;
    } else if (want == entry.events && dispatching_) {
        // The set is re-read once the hand-over ends, so a socket that is still readable now is
        // reported then.
        return 0;
    }
    // Adding or changing a socket reports it at once when it is ready already.
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &entry;
    if (::epoll_ctl(set_.native_handle(), op, entry.fd, &ev) != 0) return errno;
    if (!entry.in_set) ++in_set_;
    entry.in_set = true;
    entry.events = want;
    return 0;
}

void ConnectionPoller::remove(Entry& entry) {
    // Taken out by hand: a child process between fork and exec can hold the socket open.
    if (entry.in_set) {
        ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, entry.fd, nullptr);
        --in_set_;
    }
    entry.in_set = false;
}

void ConnectionPoller::arm() {
    // Starting the wait re-reads the set: a socket that is ready is reported at once.
    set_.async_wait(asio::posix::descriptor_base::wait_read, ArmedWait(shared_from_this()));
}

void ConnectionPoller::link(Entry& entry) {
    entry.next = entries_;
    if (entries_) entries_->prev = &entry;
    entries_ = &entry;
}

void ConnectionPoller::unlink(Entry& entry) {
    if (entry.prev) entry.prev->next = entry.next;
    if (entry.next) entry.next->prev = entry.prev;
    if (entries_ == &entry) entries_ = entry.next;
    entry.prev = entry.next = nullptr;
}

void ConnectionPoller::abandon() {
    std::deque<WaitHandler> dropped;
    for (Entry* e = entries_; e; e = e->next) {
        e->serve = nullptr;
        for (auto& waiter : e->waiters) {
            if (!waiter) continue;
            dropped.emplace_back(std::move(*waiter));
            waiter.reset();
        }
    }
    // Ending the tasks ends their sockets, which leave the list as they go.
    dropped.clear();
}

ConnectionPoller::Entry* ConnectionPoller::sole_entry() {
    if (in_set_ != 1) return nullptr;
    Entry* e = entries_;
    while (e && !e->in_set) e = e->next;
    // Only when every event it is in the set for has a waiter: then whatever made the set ready
    // is for them.
    return e && e->events == e->wanted() ? e : nullptr;
}

void ConnectionPoller::hand_over(Entry& entry, std::uint32_t events) {
    std::optional<WaitHandler> reader, writer;
    bool served = false;
    if (entry.waiters[0] && (events & kReadEvents)) {
        // Served in place while nothing has to wait: the reader stays as it is, in the set
        // for the same events, and its task is not resumed.
        served = entry.serve && entry.serve(entry.serve_context);
        if (!served) reader.emplace(entry.take(0));
    }
    if (entry.waiters[1] && (events & kWriteEvents)) writer.emplace(entry.take(1));
    if (!reader && !writer && !served) {
        // Nobody waits for this: out of the set until somebody does (a hang-up is reported
        // whatever the set asks for).
        if (entry.wanted() == 0) {
            remove(entry);
        } else {
            (void)update(entry);
        }
    }
    // Each waiter runs until it waits again; it may end its connection, and with it the entry,
    // but no other connection of this wake-up.
    if (reader) std::move (*reader)(error_code{});
    if (writer) std::move (*writer)(error_code{});
}

void ConnectionPoller::prefetch_ahead(const epoll_event* ready, int left) {
    // Serving one socket takes long enough for the next ones' state to arrive meanwhile: the
    // entry two ahead, and the serve state of the next (its entry fetched a round before). No
    // entry of the batch is gone before its own hand-over.
    if (left > 2) {
        const auto* later = static_cast<const char*>(ready[2].data.ptr);
        __builtin_prefetch(later);
        __builtin_prefetch(later + 64);
    }
    if (left > 1) {
        const auto* next = static_cast<const Entry*>(ready[1].data.ptr);
        if (const auto* context = static_cast<const char*>(next->serve_context)) {
            __builtin_prefetch(context);
            __builtin_prefetch(context + 64);
        }
    }
}

void ConnectionPoller::dispatch() {
    dispatching_ = true;
    if (Entry* sole = sole_entry()) {
        // With one socket in the set, the run time's report names it: its waiters go on without
        // asking the set. They try their call and wait again if the socket was not ready after
        // all (a socket that left the set can have made it ready just before).
        hand_over(*sole, sole->events);
    } else {
        // While the set has sockets to hand over it is asked again at once, as a loop of its
        // own would: the run time's wait on it costs a re-arm and a wait of its own. Its other
        // tasks wait for at most kBatch hand-overs, as they would for one full batch.
        std::array<epoll_event, kBatch> ready;
        for (int handed = 0; handed < kBatch;) {
            const int n = ::epoll_wait(set_.native_handle(), ready.data(), kBatch - handed, 0);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i) {
                prefetch_ahead(ready.data() + i, n - i);
                const auto& event = ready[static_cast<std::size_t>(i)];
                hand_over(*static_cast<Entry*>(event.data.ptr), event.events);
            }
            handed += n;
        }
    }
    dispatching_ = false;
    arm();
}

PolledSocket::PolledSocket(std::shared_ptr<ConnectionPoller> poller, int fd)
    : entry_(std::make_unique<ConnectionPoller::Entry>()) {
    entry_->poller = std::move(poller);
    entry_->fd = fd;
    entry_->poller->link(*entry_);
}

PolledSocket::PolledSocket(PolledSocket&&) noexcept = default;

PolledSocket& PolledSocket::operator=(PolledSocket&& other) noexcept {
    if (this != &other) {
        close();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

PolledSocket::~PolledSocket() {
    close();
}

void PolledSocket::close() {
    if (!entry_) return;
    auto& poller = *entry_->poller;
    poller.remove(*entry_);
    poller.unlink(*entry_);
    ::close(entry_->fd);
    entry_.reset();
}

int PolledSocket::native_handle() const {
    return entry_ ? entry_->fd : -1;
}

void PolledSocket::start_wait(WaitHandler handler, ServeReady serve, void* context) {
    start_wait(WaitFor::Read, std::move(handler));
    // (Taken at once when joining the set failed.)
    if (entry_->waiters[0]) {
        entry_->serve = serve;
        entry_->serve_context = context;
    }
}

void PolledSocket::start_wait(WaitFor what, WaitHandler handler) {
    auto& entry = *entry_;
    auto& poller = *entry.poller;
    const auto i = static_cast<std::size_t>(what);
    auto slot = asio::get_associated_cancellation_slot(handler);
    entry.waiters[i].emplace(std::move(handler));
    if (const int err = poller.update(entry); err != 0) {
        asio::post(poller.executor(), [h = entry.take(i), err]() mutable {
            std::move(h)(error_code(err, boost::system::system_category()));
        });
        return;
    }
    if (slot.is_connected()) {
        slot.assign([&entry, i](asio::cancellation_type) {
            if (!entry.waiters[i]) return;
            if (i == 0) entry.serve = nullptr;
            // The slot's own handler is running: the waiter leaves without clearing it.
            WaitHandler h(std::move(*entry.waiters[i]));
            entry.waiters[i].reset();
            asio::post(entry.poller->executor(), [h = std::move(h)]() mutable {
                std::move(h)(asio::error::operation_aborted);
            });
        });
    }
}

}  // namespace lumavane::ipc
