// Coroutine tests of framed streams: a run time that runs one test body, and a loopback
// listener whose accepted sockets play the peer byte by byte.
#pragma once

// g++ 12 misreads the frames of coroutines written as lambdas.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "zel_common/tcp/channel_cipher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

// ASSERT_* returns, which a coroutine cannot: this records the failure and ends the body.
#define CO_ASSERT(cond)                                  \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)

namespace lumavane::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs `body` to its end on a fresh single-threaded run time; its exceptions reach the caller.
inline void run_coro(asio::awaitable<void> body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// A channel key whose 32 bytes all hold `fill`.
inline zel_common::SecretKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return zel_common::SecretKey(bytes);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// A listener on 127.0.0.1 (or ::1) of the running coroutine's run time.
class PeerListener {
  public:
    PeerListener(asio::any_io_executor ex, bool ipv6 = false)
        : acceptor_(ex, tcp::endpoint(ipv6 ? asio::ip::make_address("::1")
                                           : asio::ip::make_address("127.0.0.1"),
                                      0)) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
    asio::awaitable<tcp::socket> accept() {
        co_return co_await acceptor_.async_accept(asio::use_awaitable);
    }

  private:
    tcp::acceptor acceptor_;
};

inline asio::awaitable<std::vector<std::uint8_t>> read_exactly(tcp::socket& s, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    auto [ec, got] =
        co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    out.resize(got);
    co_return out;
}

inline asio::awaitable<void> write_all(tcp::socket& s, const std::vector<std::uint8_t>& bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

}  // namespace lumavane::test
