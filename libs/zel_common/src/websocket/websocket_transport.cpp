// Sending and receiving on a WebSocket transport: one binary message per payload, sealed with
// the channel cipher once a key is installed.
//
// A read or write abandoned at a deadline keeps running: a message the client has taken is
// still written, and a message being read is kept for the next receive, so a deadline never
// tears a message or loses one.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "websocket/message_stream.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/log.hpp"
#include "zel_common/websocket/websocket_transport.hpp"

namespace zel_common {
namespace websocket {

// Shared with the handlers of operations in flight, so that they never touch a transport that
// was moved or dropped.
struct StreamState {
    std::unique_ptr<MessageStream> stream;
    bool reading = false;
    std::optional<ClientMessage> read_result;  // arrived, not yet taken
    asio::steady_timer* read_waiter = nullptr;
    bool writing = false;
    std::optional<std::string> write_error;  // of the write that finished last
    asio::steady_timer* write_waiter = nullptr;
};

}  // namespace websocket

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using websocket::ClientMessage;
using websocket::StreamState;

constexpr const char* kNotConnected = "WebSocket transport is not connected";

// True when `done()` holds before `deadline`; the operation's handler cancels `waiter`.
template <class Done>
asio::awaitable<bool> wait_until(asio::steady_timer*& waiter, Done done,
                                 Clock::time_point deadline) {
    if (done()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiter = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiter = nullptr;
    co_return done();
}

void wake(asio::steady_timer* waiter) {
    if (waiter) waiter->cancel();
}

void start_read(const std::shared_ptr<StreamState>& st) {
    st->reading = true;
    st->stream->async_read([st](ClientMessage m) {
        st->reading = false;
        st->read_result = std::move(m);
        wake(st->read_waiter);
    });
}

}  // namespace

WebSocketTransport::WebSocketTransport() = default;

WebSocketTransport::WebSocketTransport(std::unique_ptr<websocket::MessageStream> stream,
                                       tcp::endpoint addr, std::uint64_t send_timeout_ms)
    : state_(std::make_shared<StreamState>()), addr_(addr), send_timeout_ms_(send_timeout_ms) {
    state_->stream = std::move(stream);
}

WebSocketTransport::WebSocketTransport(WebSocketTransport&&) noexcept = default;

WebSocketTransport& WebSocketTransport::operator=(WebSocketTransport&& other) noexcept {
    if (this != &other) {
        if (state_) state_->stream->close();
        state_ = std::move(other.state_);
        addr_ = other.addr_;
        cipher_ = std::move(other.cipher_);
        send_timeout_ms_ = other.send_timeout_ms_;
    }
    return *this;
}

WebSocketTransport::~WebSocketTransport() {
    // Operations still in flight end with an error and then release the state.
    if (state_) state_->stream->close();
}

asio::awaitable<Status> WebSocketTransport::send(std::span<const std::uint8_t> payload) {
    if (!state_) co_return make_error(kNotConnected);
    auto st = state_;
    auto deadline =
        send_timeout_ms_ > 0 ? deadline_after(send_timeout_ms_) : Clock::time_point::max();
    // A message left writing by an earlier deadline goes out first. This message is sealed only
    // once the client takes it: sealed and dropped, it would leave the peer's receive sequence
    // one behind for good.
    if (!co_await wait_until(
            st->write_waiter, [&] { return !st->writing; }, deadline))
        co_return make_error(kDeadlineElapsed);
    if (st->stream->ended()) co_return make_error(websocket::kAlreadyClosed);
    Bytes message =
        cipher_ ? cipher_->encrypt_frame(payload) : Bytes(payload.begin(), payload.end());
    st->writing = true;
    st->write_error.reset();
    st->stream->async_write(std::move(message), [st](base::Expected<void, std::string> written) {
        st->writing = false;
        if (!written) st->write_error = std::move(written).error();
        wake(st->write_waiter);
    });
    if (!co_await wait_until(
            st->write_waiter, [&] { return !st->writing; }, deadline))
        co_return make_error(kDeadlineElapsed);
    if (st->write_error) co_return make_error(*st->write_error);
    co_return Status{};
}

asio::awaitable<Received> WebSocketTransport::next() {
    auto r = co_await next_before(Clock::time_point::max());
    if (!r) co_return Received(std::nullopt);  // no deadline: cannot happen
    co_return std::move(*r);
}

asio::awaitable<Received> WebSocketTransport::next_timeout(std::uint64_t ms) {
    auto r = co_await next_before(deadline_after(ms));
    if (!r) co_return Received(std::nullopt);
    co_return std::move(*r);
}

asio::awaitable<std::optional<Received>> WebSocketTransport::next_before(
    Clock::time_point deadline) {
    if (!state_) co_return Received(IoError{IoErrorKind::Other, kNotConnected});
    auto st = state_;
    if (!st->read_result) {
        if (!st->reading) start_read(st);
        if (!co_await wait_until(
                st->read_waiter, [&] { return st->read_result.has_value(); }, deadline))
            co_return std::nullopt;
    }
    ClientMessage m = std::move(*st->read_result);
    st->read_result.reset();
    switch (m.kind) {
        case ClientMessage::Kind::Binary:
            if (cipher_) {
                auto opened = cipher_->decrypt_frame(m.payload);
                if (!opened) co_return Received(std::move(opened).error());
            }
            co_return Received(std::optional<Bytes>(std::move(m.payload)));
        case ClientMessage::Kind::Text:
            if (cipher_)
                co_return Received(
                    IoError{IoErrorKind::InvalidData,
                            "WebSocket text frame received after encryption was enabled"});
            co_return Received(std::optional<Bytes>(std::move(m.payload)));
        case ClientMessage::Kind::Error:
            ZLOG_ERROR(websocket::kTarget, "{}", m.error);
            co_return Received(IoError{IoErrorKind::Other, "WebSocket protocol error: " + m.error});
        case ClientMessage::Kind::Close:
        case ClientMessage::Kind::End:
            break;
    }
    co_return Received(std::nullopt);
}

}  // namespace zel_common
