#include "ipc/connection_poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <array>
#include <deque>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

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

// The run time's wait on the set: an operation of its reactor, made with the poller and started
// again after each hand-over, without the re-arm that a wait on a descriptor costs. A started wait
// holds its poller. The run time destroys it uncalled only when it shuts down with the wait
// pending: the tasks waiting on the set are then dropped with it, as the run time drops the tasks
// waiting on its own sockets. The run time runs on one thread.
struct ConnectionPoller::SetWait : asio::detail::reactor_op {
    using Reactor = asio::detail::epoll_reactor;
    static_assert(std::is_same_v<asio::detail::reactor, Reactor>,
                  "the set is waited for through the run time's epoll reactor");

    SetWait(Reactor& r, int set) : reactor_op(error_code(), &perform, &complete), reactor(r) {
        // (As the run time's own descriptors do: its loop waits on the reactor from now on.)
        reactor.init_task();
        if (const int err = reactor.register_descriptor(set, data))
            throw std::system_error(err, std::system_category(), "epoll_ctl");
    }

    // Tried once as it is started, and then each time the reactor sees the set ready.
    static status perform(reactor_op* base) {
        auto& wait = *static_cast<SetWait*>(base);
        if (wait.starting) return not_done;
        wait.reported = true;
        return done;
    }

    static void complete(void* owner, asio::detail::operation* base, const error_code&,
                         std::size_t) {
        auto& wait = *static_cast<SetWait*>(base);
        // The poller can go with the last reference, and the wait with it.
        const auto poller = std::move(wait.poller);
        if (!owner) {
            poller->abandon();
            return;
        }
        const bool reported = std::exchange(wait.reported, false);
        if (!std::exchange(wait.ec_, error_code())) poller->dispatch(reported);
    }

    Reactor& reactor;
    Reactor::per_descriptor_data data = nullptr;
    std::shared_ptr<ConnectionPoller> poller;
    bool starting = false;
    bool reported = false;
};

zel_common::Result<std::shared_ptr<ConnectionPoller>> ConnectionPoller::create(
    const asio::any_io_executor& executor) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return zel_common::make_error(os::error_text(errno));
    std::shared_ptr<ConnectionPoller> poller;
    try {
        poller = std::make_shared<ConnectionPoller>(executor, fd);
    } catch (const std::system_error& e) {
        return zel_common::make_error(os::error_text(e.code().value()));
    }
    poller->arm(true, false);
    return poller;
}

ConnectionPoller::ConnectionPoller(const asio::any_io_executor& executor, int set)
    : executor_(executor), set_(set) {
    try {
        auto& context = asio::query(executor_, asio::execution::context);
        wait_ = std::make_unique<SetWait>(asio::use_service<SetWait::Reactor>(context), set_);
    } catch (...) {
        ::close(set_);
        throw;
    }
}

ConnectionPoller::~ConnectionPoller() {
    // As the run time takes down a descriptor of its own.
    wait_->reactor.deregister_descriptor(set_, wait_->data, true);
    ::close(set_);
    wait_->reactor.cleanup_descriptor_data(wait_->data);
}

int ConnectionPoller::update(Entry& entry) {
    const std::uint32_t want = entry.wanted();
    int op = EPOLL_CTL_MOD;
    if (!entry.in_set) {
        op = EPOLL_CTL_ADD;
    } else if (want == entry.events && dispatching_) {
        // A hand-over that resumed a waiter ends with the set read again, so a socket that is
        // still readable now is reported then.
        return 0;
    }
    // Adding or changing a socket reports it at once when it is ready already.
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &entry;
    if (::epoll_ctl(set_, op, entry.fd, &ev) != 0) return errno;
    if (!entry.in_set) ++in_set_;
    entry.in_set = true;
    entry.events = want;
    return 0;
}

void ConnectionPoller::remove(Entry& entry) {
    // Taken out by hand: a child process between fork and exec can hold the socket open.
    if (entry.in_set) {
        ::epoll_ctl(set_, EPOLL_CTL_DEL, entry.fd, nullptr);
        --in_set_;
    }
    entry.in_set = false;
}

void ConnectionPoller::arm(bool settled, bool continuation) {
    auto& wait = *wait_;
    wait.poller = shared_from_this();
    if (!settled) {
        // The set is read again once the run time's ready tasks have had their turn.
        wait.reactor.post_immediate_completion(&wait, continuation);
        return;
    }
    // Whatever becomes ready from now on makes the set ready for the reactor: the wait is
    // queued as it is, without asking the set.
    wait.starting = true;
    wait.reactor.start_op(SetWait::Reactor::read_op, set_, wait.data, &wait, continuation, true);
    wait.starting = false;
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

bool ConnectionPoller::hand_over(Entry& entry, std::uint32_t events) {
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
    return !reader && !writer;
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

void ConnectionPoller::dispatch(bool reported) {
    dispatching_ = true;
    // Settled once the set has nothing left to report: a socket served in place was read dry,
    // and one that was not handed over is in the set for what it waits for, so each becomes
    // ready again only through something new, which makes the set ready for the reactor. A
    // resumed waiter may wait again with its socket still ready (its set entry is left as it
    // is while the hand-over lasts), and the set is read again for it.
    bool settled = false;
    Entry* sole = reported ? sole_entry() : nullptr;
    if (sole) {
        // With one socket in the set, the run time's report names it: its waiters go on without
        // asking the set. They try their call and wait again if the socket was not ready after
        // all (a socket that left the set can have made it ready just before).
        settled = hand_over(*sole, sole->events);
    } else {
        // While the set has sockets to hand over it is asked again at once, as a loop of its
        // own would: the run time's wait on it costs a wait of its own. Its other tasks wait for
        // at most kBatch hand-overs, as they would for one full batch.
        std::array<epoll_event, kBatch> ready;
        for (int handed = 0; handed < kBatch;) {
            const int n = ::epoll_wait(set_, ready.data(), kBatch - handed, 0);
            if (n == 0) settled = true;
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
    arm(settled, true);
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
