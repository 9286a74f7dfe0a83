#include "ipc/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "os/error.hpp"
#include "os/socket.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zel_common::Bytes;
using zel_common::IoError;
using zel_common::IoErrorKind;
using zel_common::IoResult;
using zel_common::IoStatus;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

IoError system_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return {IoErrorKind::Other, os::error_text(ec.value())};
    return {IoErrorKind::Other, ec.message()};
}

IoError eof_error() {
    return {IoErrorKind::UnexpectedEof, kResetByPeer};
}
IoError timeout_error() {
    return {IoErrorKind::TimedOut, kDeadlineElapsed};
}

// The socket's own calls, the same for both kinds of connection: a byte count, or the error
// (the end of the stream on a read of nothing).
std::size_t read_socket(int fd, std::uint8_t* data, std::size_t size,
                        boost::system::error_code& ec) {
    const long n = os::socket_recv(fd, data, size);
    if (n > 0) return static_cast<std::size_t>(n);
    ec = n == 0 ? boost::system::error_code(asio::error::eof)
                : boost::system::error_code(errno, boost::system::system_category());
    return 0;
}
std::size_t write_socket(int fd, const std::uint8_t* data, std::size_t size,
                         boost::system::error_code& ec) {
    const long n = os::socket_send(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
}
bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

NextResult IpcConnection::message_of(FrameResult frame) {
    if (!frame) return std::move(frame).error();
    if (!*frame) return eof_error();
    const Bytes& bytes = **frame;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!zel_common::is_valid_utf8(text)) return std::optional<Data>{};
    auto parsed = read_data(text);
    if (!parsed) return std::optional<Data>{};
    return std::optional<Data>(std::move(parsed).value());
}

IpcConnection::IpcConnection(UnixSocket socket)
    : socket_(std::move(socket)), native_handle_(std::get<UnixSocket>(socket_).native_handle()) {
    // The buffers take their storage when bytes come and give it back when they are empty.
    boost::system::error_code ignored;
    std::get<UnixSocket>(socket_).non_blocking(true, ignored);
}

IpcConnection::IpcConnection(PolledSocket socket)
    : socket_(std::move(socket)), native_handle_(std::get<PolledSocket>(socket_).native_handle()) {}

asio::awaitable<std::tuple<boost::system::error_code>> IpcConnection::wait(WaitFor what,
                                                                           ServeReady serve,
                                                                           void* context) {
    return asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(
        [this, what, serve, context](auto handler) {
            if (auto* polled = std::get_if<PolledSocket>(&socket_)) {
                if (serve) {
                    polled->start_wait(std::move(handler), serve, context);
                } else {
                    polled->start_wait(what, std::move(handler));
                }
            } else {
                std::get<UnixSocket>(socket_).async_wait(
                    what == WaitFor::Read ? UnixSocket::wait_read : UnixSocket::wait_write,
                    std::move(handler));
            }
        },
        use_tuple);
}

std::optional<IoStatus> IpcConnection::flush_now() {
    // Straight to the socket while it takes the bytes; only a full socket waits (a completion
    // the run time posts costs it another round of polling).
    boost::system::error_code ec;
    const std::size_t n =
        write_socket(native_handle_, write_buffer_.data(), write_buffer_.size(), ec);
    if (would_block(ec)) ec = {};
    write_buffer_.erase(write_buffer_.begin(),
                        write_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
        send_error_ = system_error(ec);
        return IoStatus(*send_error_);
    }
    if (!write_buffer_.empty()) return std::nullopt;
    if (write_buffer_.capacity() > kIdleWriteSize) Bytes().swap(write_buffer_);
    return IoStatus{};
}

asio::awaitable<IoStatus> IpcConnection::flush() {
    if (write_buffer_.empty()) co_return IoStatus{};
    for (;;) {
        if (auto st = flush_now()) co_return std::move(*st);
        auto [wec] = co_await wait(WaitFor::Write);
        if (wec) {
            send_error_ = system_error(wec);
            co_return *send_error_;
        }
    }
}

std::optional<IoStatus> IpcConnection::send_text_now(std::string_view text) {
    if (send_error_) return *send_error_;
    write_buffer_.reserve(write_buffer_.size() + text.size() + 4);  // the header's 1 to 4 bytes
    if (auto st = codec_.encode(text, write_buffer_); !st) return st;
    return flush_now();
}

asio::awaitable<IoStatus> IpcConnection::send(const Data& data) {
    if (send_error_) co_return *send_error_;
    std::string text;
    text.reserve(128);
    write_data(text, data);
    co_return co_await send_text(text);
}

asio::awaitable<IoStatus> IpcConnection::send_text(std::string_view text) {
    if (send_error_) co_return *send_error_;
    if (write_buffer_.size() >= kBufferSize) {
        if (auto st = co_await flush(); !st) co_return st;
    }
    // A socket that takes the whole frame needs no wait, nor the wait's coroutine.
    if (auto st = send_text_now(text)) co_return std::move(*st);
    co_return co_await flush();
}

std::size_t IpcConnection::read_available(boost::system::error_code& ec) {
    std::size_t n = 0;
    if (read_buffer_.spare() >= kBufferSize) {
        // Inside a large frame: straight into the room the codec reserved for it.
        auto room = read_buffer_.prepare(kBufferSize);
        n = read_socket(native_handle_, room.data(), room.size(), ec);
        read_buffer_.commit(n);
    } else {
        // On the thread's stack, so that an idle connection holds no buffer of its own.
        std::uint8_t chunk[kBufferSize];
        n = read_socket(native_handle_, chunk, sizeof chunk, ec);
        if (!ec) read_buffer_.append(std::span<const std::uint8_t>(chunk, n));
    }
    drained_ = !ec && n < kBufferSize;
    return ec ? 0 : n;
}

std::optional<IoResult<std::size_t>> IpcConnection::read_now(bool bounded) {
    // After a read that left the socket empty the next bytes are waited for first: the wait
    // re-arms the socket, so bytes or an end of stream already there still wake it.
    boost::system::error_code ec;
    std::size_t n = 0;
    bool tried = true;
    if (early_read_) {
        std::tie(ec, n) = *early_read_;
        early_read_.reset();
    } else if (bounded || !drained_) {
        n = read_available(ec);
    } else {
        tried = false;
    }
    if (tried) {
        if (ec == asio::error::eof) return std::size_t{0};
        if (!ec) return n;
        if (!would_block(ec)) return system_error(ec);
    }
    // The socket is empty: asked again before the wait, this reads nothing either.
    drained_ = true;
    if (read_buffer_.empty()) read_buffer_.release();
    return std::nullopt;
}

asio::awaitable<std::optional<IoError>> IpcConnection::wait_readable(Deadline deadline) {
    // Once the wait ends the socket is read again (marked now: nothing reads it meanwhile).
    drained_ = false;
    if (!deadline) {
        auto [wec] = co_await wait(WaitFor::Read);
        if (wec) co_return system_error(wec);
        co_return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= *deadline) co_return timeout_error();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(*deadline);
    auto which = co_await (wait(WaitFor::Read) || timer.async_wait(use_tuple));
    if (which.index() == 0) {
        auto [wec] = std::get<0>(which);
        if (wec) co_return system_error(wec);
    }
    // Either readable or the timer ran out: the next round reads first, then checks the time.
    co_return std::nullopt;
}

std::optional<IpcConnection::FrameResult> IpcConnection::frame_now(Deadline deadline) {
    if (errored_) {
        errored_ = false;
        readable_ = false;
        return FrameResult(std::optional<Bytes>{});
    }
    for (;;) {
        if (readable_) {
            if (eof_) {
                auto frame = codec_.decode_eof(read_buffer_);
                if (!frame) {
                    errored_ = true;
                    return frame;
                }
                if (!*frame) readable_ = false;
                return frame;
            }
            auto frame = codec_.decode(read_buffer_);
            if (!frame) {
                errored_ = true;
                return frame;
            }
            if (*frame) return frame;
            readable_ = false;
        }
        auto n = read_now(deadline.has_value());
        if (!n) return std::nullopt;
        if (!*n) {
            errored_ = true;
            return FrameResult(std::move(*n).error());
        }
        if (**n == 0) {
            if (eof_) return FrameResult(std::optional<Bytes>{});
            eof_ = true;
        } else {
            eof_ = false;
        }
        readable_ = true;
    }
}

asio::awaitable<IpcConnection::FrameResult> IpcConnection::read_frame(Deadline deadline) {
    for (;;) {
        if (auto frame = frame_now(deadline)) co_return std::move(*frame);
        if (auto error = co_await wait_readable(deadline)) {
            if (error->kind != IoErrorKind::TimedOut) errored_ = true;
            co_return std::move(*error);
        }
    }
}

asio::awaitable<NextResult> IpcConnection::next_until(Deadline deadline) {
    co_return message_of(co_await read_frame(deadline));
}

bool IpcConnection::idle_needs_wait() {
    if (errored_ || eof_ || early_read_ || !read_buffer_.empty()) return false;
    if (!drained_) {
        // A new connection, or a read that filled its room: the socket is tried first, and
        // what that read gives is the next read's outcome.
        boost::system::error_code ec;
        const std::size_t n = read_available(ec);
        if (!would_block(ec)) {
            early_read_.emplace(ec, n);
            return false;
        }
    }
    read_buffer_.release();
    // Once the wait ends the socket is read again (marked now: nothing reads it meanwhile).
    drained_ = false;
    return true;
}

asio::awaitable<std::tuple<boost::system::error_code>> IpcConnection::idle_wait() {
    return wait(WaitFor::Read);
}

asio::awaitable<std::tuple<boost::system::error_code>> IpcConnection::idle_wait(ServeReady serve,
                                                                                void* context) {
    return wait(WaitFor::Read, serve, context);
}

asio::awaitable<void> IpcConnection::wait_idle() {
    // An error of the wait is left to the read that follows.
    if (idle_needs_wait()) (void)co_await idle_wait();
}

asio::awaitable<NextResult> IpcConnection::next() {
    return next_until(std::nullopt);
}

asio::awaitable<IpcConnection::FrameResult> IpcConnection::next_frame() {
    return read_frame(std::nullopt);
}

std::optional<IpcConnection::FrameResult> IpcConnection::next_frame_now() {
    return frame_now(std::nullopt);
}

asio::awaitable<NextResult> IpcConnection::next_timeout(std::uint64_t limit_ms) {
    auto now = std::chrono::steady_clock::now();
    constexpr std::uint64_t kThirtyYearsMs = 30ull * 365 * 24 * 3600 * 1000;
    auto limit =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(limit_ms, kThirtyYearsMs)));
    return next_until(now + limit);
}

}  // namespace lumavane::ipc
