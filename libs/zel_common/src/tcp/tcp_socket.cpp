// Making TCP sockets and opening direct connections under a connect time-out.
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include <fmt/format.h>

#include "os/error.hpp"
#include "os/socket.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/proxy/proxy.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"
#include "zel_common/tcp/tcp_socket.hpp"

namespace zel_common {
namespace {

namespace asio = boost::asio;

IoError os_error(int code) {
    return IoError{IoErrorKind::Other, os::error_message(code)};
}

}  // namespace

// Opens, binds and wraps a TCP socket that is not yet connected. The family comes from `local`,
// and port 0 lets the kernel pick one. Each failure returns an IoError, and until the hand-over at
// the end the UniqueFd closes the descriptor on every early return.
IoResult<tcp::socket> create_tcp_socket(const asio::any_io_executor& executor,
                                        const tcp::endpoint& local) {
    auto opened = os::open_socket(local.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
    if (!opened) return os_error(opened.error().number);
    os::UniqueFd fd = std::move(*opened);
    // Both options count only if set before bind; they let several sockets share one local port.
    // Their failure is ignored, since bind reports a conflict that matters.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
        return os_error(errno);
    tcp::socket socket(executor);
    error_code ec;
    socket.assign(local.protocol(), fd.get(), ec);
    if (ec) return IoError{IoErrorKind::Other, ec.message()};
    fd.release();  // the socket owns it now
    return socket;
}

// Gives an empty optional when the socket cannot be made, the connect fails or time runs out, so a
// caller can try another way. An error comes back only if the connected socket cannot tell its
// local address.
asio::awaitable<Result<std::optional<FramedTcpStream>>> try_tcp_direct(
    tcp::endpoint remote, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) {
    using Attempt = Result<std::optional<FramedTcpStream>>;
    auto executor = co_await asio::this_coro::executor;
    // The bind address must be of the remote's family, so without `local` an IPv4 remote gets the
    // IPv4 any-address with port 0.
    tcp::endpoint bind =
        local ? *local
              : (remote.address().is_v4() ? tcp::endpoint(asio::ip::address_v4::any(), 0)
                                          : tcp::endpoint(asio::ip::address_v6::any(), 0));
    auto made = create_tcp_socket(executor, bind);
    if (!made) co_return Attempt(std::nullopt);
    tcp::socket socket = std::move(made.value());
    // Closing the socket at the deadline makes the pending connect complete with an error, which
    // resumes this coroutine.
    Watchdog watchdog(executor, deadline_after(timeout_ms), [&socket] {
        error_code ignored;
        socket.close(ignored);
    });
    auto [ec] = co_await socket.async_connect(remote, asio::as_tuple(asio::use_awaitable));
    // The watchdog can fire just as the connect succeeds, leaving `ec` clear on a closed socket,
    // so both are checked.
    bool expired = watchdog.expired();
    // The callback refers to the local `socket`, so it must be disarmed before that socket is
    // moved into the stream.
    watchdog.disarm();
    error_code ignored;
    if (ec || expired) {
        socket.close(ignored);
        co_return Attempt(std::nullopt);
    }
    socket.set_option(tcp::no_delay(true), ignored);
    tcp::endpoint local_address = socket.local_endpoint(ec);
    if (ec) co_return make_error(ec.message());
    co_return Attempt(FramedTcpStream(ByteStream::from_tcp(std::move(socket)), local_address));
}

// Turns the empty result of try_tcp_direct into an error that names the remote, for callers with
// no other way to connect.
asio::awaitable<Result<FramedTcpStream>> open_tcp_direct(tcp::endpoint remote,
                                                         std::optional<tcp::endpoint> local,
                                                         std::uint64_t timeout_ms) {
    auto attempt = co_await try_tcp_direct(remote, local, timeout_ms);
    if (!attempt) co_return std::move(attempt).error();
    if (*attempt) co_return std::move(**attempt);
    co_return make_error(fmt::format("Failed to connect to {}", proxy::endpoint_text(remote)));
}

}  // namespace zel_common
