// The data path of a WebRTC stream: fragmented sends behind a one-permit gate, each phase
// under the stream's time-out, and receives that put fragments back together.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "webrtc/callbacks.hpp"
#include "webrtc/sessions.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/log.hpp"

namespace zel_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::Acquired;

// The stack's send queue is kept at most this full: a peer that stops taking data makes a send
// wait here, under its time-out, rather than filling memory.
constexpr std::uint64_t kSendHighWater = 1024 * 1024;

// Wraps the result in an optional, so `before` can hand on the finished branch in the form it
// returns.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

// `op`, or nothing when `deadline` passes first (the op is then cancelled where it stands).
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> op,
                                         detail::Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The `||` cancels the slower side and resumes only when both have ended. References held by
    // `op`, such as the `partial` flag in `send`, are therefore no longer in use once `before`
    // returns.
    auto r = co_await (as_optional(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// With the state of a stream that was never connected this gives "WebRTC connection closed: not
// connected".
IoError closed_error(const std::string& reason) {
    return IoError{IoErrorKind::Other, fmt::format("WebRTC connection closed: {}", reason)};
}

// Returns once the channel is open; fails once it is closed. No time limit of its own.
asio::awaitable<IoStatus> open_wait(std::shared_ptr<StateWatch> watch) {
    while (true) {
        std::uint64_t version = 0;
        // State and version are read under one lock. If a publish falls between this read and
        // `changed`, the versions differ and `changed` returns at once, so no transition is slept
        // through.
        ChannelState state = watch->seen(version);
        if (state.kind == ChannelState::Kind::Open) co_return IoStatus();
        if (state.kind == ChannelState::Kind::Closed) co_return closed_error(state.reason);
        co_await watch->changed(version);
    }
}

// Gives the session's one DetachedChannel, making it on first use. Senders and the receiver share
// it, and with it the same pair of wake-ups.
IoResult<std::shared_ptr<DetachedChannel>> lock_data_channel(Session& s) {
    {
        std::lock_guard guard(s.detached_lock);
        if (s.detached_channel) return s.detached_channel;
    }
    auto channel = s.data_channel->get();
    if (!channel->is_open()) return IoError{IoErrorKind::Other, "data channel is not open"};
    Runtime* runtime = webrtc_io_runtime();
    if (!runtime) return IoError{IoErrorKind::Other, "WebRTC I/O runtime unavailable"};
    auto detached = std::make_shared<DetachedChannel>(channel, runtime->executor());
    std::lock_guard guard(s.detached_lock);
    // Checked again because the object was built outside the lock, and a sender and a receiver may
    // both have got this far. The first one stored wins; the other returns before `set_wakeups`,
    // so it never replaces the callbacks of the one in use.
    if (s.detached_channel) return s.detached_channel;
    // The channel keeps these callbacks and the DetachedChannel keeps the channel, so a strong
    // pointer here would have the two hold each other for good.
    std::weak_ptr<DetachedChannel> weak = detached;
    channel->set_wakeups(
        [weak] {
            if (auto d = weak.lock()) d->readable.notify();
        },
        [weak] {
            if (auto d = weak.lock()) d->writable.notify();
        });
    s.detached_channel = detached;
    return detached;
}

// One binary message, once the stack's send queue has room for it.
asio::awaitable<IoStatus> write_message(DetachedChannel& d, const Bytes& message) {
    while (d.channel->is_open()) {
        std::uint64_t buffered = d.channel->buffered_amount();
        // An empty queue takes a message of any size, as one above the mark would otherwise wait
        // forever. With 1,000,000 bytes queued, a message of 48,576 just fits the 1,048,576 mark,
        // and one byte more waits.
        if (buffered == 0 || buffered + message.size() <= kSendHighWater) break;
        // A wake-up given between the check and this wait is stored, so it is not lost. It may
        // also be an old one, which is why the amount is read again.
        co_await d.writable.wait();
    }
    // Also reached when the channel closed during the wait; the failed send then supplies the
    // error.
    if (auto sent = d.channel->send(message); !sent)
        co_return IoError{IoErrorKind::Other, sent.error().message()};
    co_return IoStatus();
}

// One data-channel message as the receive window takes it: at most 64 KiB; 0 bytes at the end.
asio::awaitable<IoResult<Bytes>> read_message(DetachedChannel& d) {
    while (true) {
        // Popped before waiting, so messages that came in before the wake-ups were set are found
        // too.
        auto read = d.channel->pop();
        if (read.message) {
            if (read.message->size() > kChannelReadSize)
                co_return IoError{IoErrorKind::Other,
                                  fmt::format("{} byte message does not fit the {} byte read",
                                              read.message->size(), kChannelReadSize)};
            co_return std::move(*read.message);
        }
        if (read.error) co_return IoError{IoErrorKind::Other, *read.error};
        // A finished channel and an empty message both come out as 0 bytes, and `next` treats both
        // as the end of the stream.
        if (read.ended) co_return Bytes();
        co_await d.readable.wait();
    }
}

// The caller must hold the send gate for the whole call, or fragments of two messages would mix on
// the channel. `message` and `partial` belong to the caller and must outlive the coroutine.
asio::awaitable<IoStatus> send_fragmented(std::shared_ptr<Session> s,
                                          std::span<const std::uint8_t> message, bool& partial) {
    if (message.size() >= kSendLimit) co_return IoError{IoErrorKind::InvalidInput, "Overflow"};
    // Looked at again although `send` may have waited for the open already: the channel can close
    // while the caller queues at the gate.
    if (auto open = co_await open_wait(s->channel_state); !open) co_return open;
    auto detached = lock_data_channel(*s);
    if (!detached) co_return detached.error();
    bool written_any = false;
    std::size_t offset = 0;
    while (true) {
        bool last = false;
        Bytes fragment = build_fragment(message, offset, last);
        if (auto wrote = co_await write_message(**detached, fragment); !wrote) {
            // True only if an earlier fragment went out. A failure on the first one leaves the
            // peer with no half message, so the stream can stay up.
            partial = written_any;
            co_return wrote;
        }
        written_any = true;
        if (last) co_return IoStatus();
        // Fragment n starts at n times `kFragmentPayload`, counting from 0.
        offset += kFragmentPayload;
    }
}

Status to_status(IoStatus s) {
    if (s) return {};
    return std::move(s).error().to_error();
}

}  // namespace

}  // namespace zel_common::webrtc

namespace zel_common {

using namespace webrtc;
namespace asio = boost::asio;

// An unconnected transport has no send gate, receive lock or peer. It relies on the Closed state:
// `send` returns at the missing gate, and `next` fails in `open_wait` before it would touch the
// receive lock.
WebRtcTransport::WebRtcTransport() : s_(std::make_shared<Session>()) {
    s_->channel_state =
        std::make_shared<StateWatch>(ChannelState{ChannelState::Kind::Closed, "not connected"});
    s_->data_channel = std::make_shared<DataChannelSlot>();
    s_->data_channel->channel = stack::placeholder_channel();
    s_->local_candidates = std::make_shared<CandidateQueue>();
    s_->claim = std::make_shared<PeerClaim>();
    s_->peer_disconnected = std::make_shared<std::atomic<bool>>(false);
}

WebRtcTransport::WebRtcTransport(std::shared_ptr<Session> s, std::uint64_t timeout_ms,
                                 bool relay_only, bool owns)
    : s_(std::move(s)), timeout_ms_(timeout_ms), relay_only_(relay_only), owns_(owns) {}

// Ownership leaves the source, so its destructor does not close the peer that has just moved here.
WebRtcTransport::WebRtcTransport(WebRtcTransport&& o) noexcept
    : s_(std::move(o.s_)),
      timeout_ms_(o.timeout_ms_),
      relay_only_(o.relay_only_),
      owns_(std::exchange(o.owns_, false)),
      local_address_(o.local_address_) {}

WebRtcTransport& WebRtcTransport::operator=(WebRtcTransport&& o) noexcept {
    if (this != &o) {
        // Takes over the old session, and closes its peer if owned, when the block ends and the
        // new fields are in place.
        WebRtcTransport dropped(std::move(*this));
        s_ = std::move(o.s_);
        timeout_ms_ = o.timeout_ms_;
        relay_only_ = o.relay_only_;
        owns_ = std::exchange(o.owns_, false);
        local_address_ = o.local_address_;
    }
    return *this;
}

WebRtcTransport::~WebRtcTransport() {
    // Only the owning transport closes the peer. A moved-from one has no session, and a session
    // may have no peer yet.
    if (!owns_ || !s_ || !s_->peer_connection) return;
    if (Runtime* runtime = webrtc_io_runtime())
        spawn_detached(*runtime, close_peer_connection(s_->peer_connection, {}));
}

// A clone shares the session but does not own it: dropping the clone leaves the peer open, while
// dropping the owner closes it for the clones too.
WebRtcTransport WebRtcTransport::clone() const {
    WebRtcTransport out(s_, timeout_ms_, relay_only_, false);
    out.local_address_ = local_address_;
    return out;
}

bool WebRtcTransport::key_installed() const {
    return s_->key_installed.load();
}
void WebRtcTransport::set_key_installed() {
    s_->key_installed.store(true);
}
const std::string& WebRtcTransport::local_endpoint() const {
    return s_->local_endpoint;
}
const std::string& WebRtcTransport::session_fingerprint() const {
    return s_->session_fingerprint;
}
// Counts data-channel messages at their size as read, before they are put back together into
// frames.
std::uint64_t WebRtcTransport::bytes_received() const {
    return s_->bytes_received.load();
}

// Takes the texts out, so each is handed over once. `ended` is read under the same lock and can be
// true along with the last texts, so the returned list must be used even then.
std::vector<std::string> WebRtcTransport::take_local_candidates(bool* ended) {
    std::lock_guard guard(s_->local_candidates->lock);
    std::vector<std::string> out(s_->local_candidates->texts.begin(),
                                 s_->local_candidates->texts.end());
    s_->local_candidates->texts.clear();
    if (ended) *ended = s_->local_candidates->ended;
    return out;
}

std::shared_ptr<stack::PeerConnection> WebRtcTransport::peer_connection_for_test() const {
    return s_->peer_connection;
}

std::shared_ptr<stack::DataChannel> WebRtcTransport::data_channel_for_test() const {
    return s_->data_channel->get();
}

asio::awaitable<Status> WebRtcTransport::send(std::span<const std::uint8_t> payload) {
    // Keeps the session alive across the waits even if this transport is dropped meanwhile. The
    // bytes behind `payload` are not copied and must stay valid until the send is done.
    std::shared_ptr<Session> s = s_;
    if (!s->send_gate) co_return to_status(closed_error(s->channel_state->current().reason));
    auto gate = s->send_gate;
    const std::uint64_t t = timeout_ms_;
    bool partial = false;
    detail::Permit permit;
    IoStatus result;
    if (t == 0) {
        if (co_await gate->acquire(std::nullopt) != Acquired::Yes)
            co_return make_error("WebRTC send gate closed: semaphore closed");
        permit = detail::Permit(gate);
        result = co_await send_fragmented(s, payload, partial);
    } else {
        // Each phase gets a fresh deadline. With 5000 ms, opening, the gate and the writing may
        // take 5 seconds each, so 15 in all. The open is awaited before the gate is taken, so a
        // slow connect does not hold it.
        auto opened = co_await before(open_wait(s->channel_state), deadline_after(t));
        // Two layers: an empty optional means the time ran out, while a status inside it that
        // failed means the channel closed.
        if (!opened) co_return make_error("WebRTC connect timeout");
        if (!*opened) co_return to_status(std::move(*opened));
        switch (co_await gate->acquire(deadline_after(t))) {
            case Acquired::Yes:
                break;
            case Acquired::TimedOut:
                co_return make_error("WebRTC send gate timeout");
            case Acquired::Closed:
                co_return make_error("WebRTC send gate closed: semaphore closed");
        }
        permit = detail::Permit(gate);
        auto sent = co_await before(send_fragmented(s, payload, partial), deadline_after(t));
        if (!sent) {
            // Part of the message may be out: the stream is given up, the gate held until then.
            spawn_on_webrtc_runtime(s->peer_connection, std::move(permit));
            co_return make_error("WebRTC send timeout");
        }
        result = std::move(*sent);
    }
    // After a half-sent message the receiver could not tell where the next one starts, so the peer
    // is closed. The permit travels with the close and keeps other senders out until it is done.
    if (!result && partial) spawn_on_webrtc_runtime(s->peer_connection, std::move(permit));
    co_return to_status(std::move(result));
}

asio::awaitable<Received> WebRtcTransport::next() {
    std::shared_ptr<Session> s = s_;
    // Closes the peer along with reporting the error, so a failed receive also ends the stream for
    // senders.
    auto give_up = [&s](IoError e) -> Received {
        spawn_on_webrtc_runtime(s->peer_connection);
        return Received(std::move(e));
    };
    if (auto open = co_await open_wait(s->channel_state); !open)
        co_return give_up(std::move(open).error());
    auto detached = lock_data_channel(*s);
    if (!detached) co_return give_up(std::move(detached).error());
    // One receiver at a time, since two readers would each get some of a message's fragments.
    if (co_await s->recv_lock->acquire(std::nullopt) != Acquired::Yes)
        co_return Received(IoError{IoErrorKind::Other, "WebRTC receive abandoned"});
    detail::Permit held(s->recv_lock);
    while (true) {
        auto read = co_await read_message(**detached);
        if (!read) {
            s->reassembly.clear();
            co_return give_up(IoError{IoErrorKind::Other, fmt::format("data channel read error: {}",
                                                                      read.error().message)});
        }
        if (read->empty()) {
            ZLOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
            s->reassembly.clear();
            spawn_on_webrtc_runtime(s->peer_connection);
            co_return Received(std::nullopt);
        }
        s->bytes_received.fetch_add(read->size());
        // The limit is loaded for each message, so a change applies from the next fragment on.
        auto fed = s->reassembly.feed(std::move(read.value()), s->max_frame_size.load());
        if (!fed) {
            s->reassembly.clear();
            co_return give_up(std::move(fed).error());
        }
        // No value yet means the frame is incomplete, and the loop reads the next fragment.
        if (fed.value()) co_return Received(std::move(fed.value()));
    }
}

asio::awaitable<std::optional<Received>> WebRtcTransport::next_before(
    std::chrono::steady_clock::time_point deadline) {
    // Fragments already fed stay in the session's reassembly when the deadline cancels the read,
    // so a later call goes on from them.
    co_return co_await before(next(), deadline);
}

}  // namespace zel_common
