// The proxy handshakes against scripted replies on an in-memory stream: what they write,
// what they make of each reply whether it comes whole or a byte at a time, and that the
// bytes after a reply are the tunnel's first bytes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <span>
#include <string>

#include "support/memory_stream.hpp"
#include "zel_common/proxy/handshake.hpp"

namespace zel_common::proxy {
namespace {

namespace asio = boost::asio;
using lumavane::test::MemoryStream;
using lumavane::test::MemoryStreamOptions;

using namespace std::string_literals;

struct Outcome {
    std::string error;   // empty on success
    std::string tunnel;  // what the tunnel yields after the handshake, up to its end
    std::string written;
};

using Handshake = std::function<asio::awaitable<Result<ByteStream>>(ByteStream)>;

// Runs `handshake` over a stream that reads `reply` and then ends, `read_size` bytes at most
// per read; `fail_at` injects a reset into that operation.
Outcome run(const Handshake& handshake, const std::string& reply, std::size_t read_size,
            std::size_t fail_at = 0) {
    asio::io_context io;
    MemoryStream pipe(io.get_executor(), MemoryStreamOptions{read_size});
    pipe.append(reply);
    pipe.close_peer();
    if (fail_at) pipe.fail_at(fail_at, asio::error::connection_reset);
    Outcome out;
    auto body = [&]() -> asio::awaitable<void> {
        auto r = co_await handshake(pipe.stream());
        if (!r) {
            out.error = r.error().full();
            co_return;
        }
        char buf[64];
        for (;;) {
            auto [ec, n] = co_await r.value().async_read_some(asio::buffer(buf),
                                                              asio::as_tuple(asio::use_awaitable));
            out.tunnel.append(buf, n);
            if (ec) break;
        }
    };
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    out.written = pipe.written();
    return out;
}

// Every case holds for a reply delivered a byte at a time, in small pieces and whole.
constexpr std::size_t kReadSizes[] = {1, 3, std::size_t{1} << 20};

struct ReplyCase {
    const char* name;
    std::string reply;
    std::string error;   // empty when the handshake succeeds
    std::string tunnel;  // the bytes the tunnel yields after it
};

void expect_replies(const Handshake& handshake, std::span<const ReplyCase> cases) {
    for (const auto& c : cases)
        for (std::size_t read_size : kReadSizes) {
            auto out = run(handshake, c.reply, read_size);
            EXPECT_EQ(out.error, c.error) << c.name << ", " << read_size << " bytes per read";
            EXPECT_EQ(out.tunnel, c.tunnel) << c.name << ", " << read_size << " bytes per read";
        }
}

ProxyTarget named(std::string host, std::uint16_t port) {
    return ProxyTarget{std::nullopt, std::move(host), port};
}

Handshake socks5(ProxyTarget target, std::optional<Credentials> credentials = std::nullopt) {
    return [=](ByteStream s) { return socks5_handshake(std::move(s), target, credentials); };
}

TEST(Socks5ReplyTest, RepliesWholeAndByteByByte) {
    const std::string ok_v4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;
    const ReplyCase cases[] = {
        {"IPv4 bound address", "\x05\x00"s + ok_v4 + "EARLY", "", "EARLY"},
        {"name bound address", "\x05\x00\x05\x00\x00\x03\x04host\x00\x50tail"s, "", "tail"},
        {"IPv6 bound address", "\x05\x00\x05\x00\x00\x04"s + std::string(16, '\1') + "\x01\xbb"s,
         "", ""},
        {"version 4 choice", "\x04\x00"s, "Invalid response version", ""},
        {"no acceptable method", "\x05\xff"s, "No acceptable auth methods", ""},
        {"password asked without credentials", "\x05\x02"s, "Unknown auth method", ""},
        {"unknown method", "\x05\x03"s, "Unknown auth method", ""},
        {"version 4 reply", "\x05\x00\x04\x00\x00\x01"s, "Invalid response version", ""},
        {"refused", "\x05\x00\x05\x05\x00\x01"s, "Connection refused", ""},
        {"reply code 9", "\x05\x00\x05\x09\x00\x01"s, "Unknown error", ""},
        {"reserved byte", "\x05\x00\x05\x00\x01\x01"s, "Invalid reserved byte", ""},
        {"address type 5", "\x05\x00\x05\x00\x00\x05"s, "Unknown address type", ""},
        {"ends in the choice", "\x05"s, "Unexpected end of stream", ""},
        {"ends in the bound address", "\x05\x00\x05\x00\x00\x01\x7f\x00"s,
         "Unexpected end of stream", ""},
        {"ends before the name length", "\x05\x00\x05\x00\x00\x03"s, "Unexpected end of stream",
         ""},
    };
    expect_replies(socks5(named("example.test", 443)), cases);
}

TEST(Socks5ReplyTest, WritesTheGreetingCredentialsAndRequest) {
    const std::string ok = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
    auto out = run(socks5(named("example.test", 443)), "\x05\x00"s + ok, 1);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.written, "\x05\x01\x00\x05\x01\x00\x03\x0c"s + "example.test" + "\x01\xbb"s);

    ProxyTarget v6{tcp::endpoint(asio::ip::make_address("::1"), 8080), "", 0};
    Credentials user{"user", "secret"};
    out = run(socks5(v6, user), "\x05\x02\x01\x00"s + ok, 1);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.written, "\x05\x02\x00\x02"s + "\x01\x04user\x06secret" + "\x05\x01\x00\x04"s +
                               std::string(15, '\0') + "\x01\x1f\x90"s);

    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    } failures[] = {
        {"auth version 2", "\x05\x02\x02\x00"s, "Invalid auth version"},
        {"auth refused", "\x05\x02\x01\x01"s, "Password auth failure"},
        {"ends in the auth status", "\x05\x02\x01"s, "Unexpected end of stream"},
    };
    for (const auto& c : failures)
        for (std::size_t read_size : kReadSizes)
            EXPECT_EQ(run(socks5(v6, user), c.reply, read_size).error, c.error) << c.name;
}

TEST(Socks5ReplyTest, AnErrorOfAnyOperationEndsTheHandshakeWithIt) {
    const std::string reply = "\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;
    const std::string reset = asio::error::make_error_code(asio::error::connection_reset).message();
    // Operations: greeting write, choice read, request write, head read, bound-address read.
    for (std::size_t op = 1; op <= 5; ++op)
        EXPECT_EQ(run(socks5(named("example.test", 443)), reply, 1 << 20, op).error, reset)
            << "operation " << op;
    EXPECT_EQ(run(socks5(named("example.test", 443)), reply, 1 << 20, 6).error, "");
}

Handshake connect_to(ProxyTarget target, std::optional<Credentials> credentials = std::nullopt) {
    return [=](ByteStream s) -> asio::awaitable<Result<ByteStream>> {
        ProxyKind kind;
        kind.credentials = credentials;
        auto r = co_await http_connect_handshake(std::move(s), kind, target);
        if (!r) co_return make_error(r.error().text());
        co_return std::move(r.value());
    };
}

TEST(HttpConnectReplyTest, RepliesWholeAndByteByByte) {
    // Headers of exactly the most bytes taken, and of one more.
    const std::string base = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const std::string padded = base + std::string(4096 - base.size() - 4, 'a') + "\r\n\r\n";
    const std::string over = base + std::string(4097 - base.size() - 4, 'a') + "\r\n\r\n";
    const ReplyCase cases[] = {
        {"200 with early bytes", "HTTP/1.1 200 Connection established\r\n\r\nEARLY", "", "EARLY"},
        {"HTTP/1.0, fields, a header end in the tunnel",
         "HTTP/1.0 200 OK\r\nVia: p\r\nX-A:\t b\r\n\r\n\r\n\r\n", "", "\r\n\r\n"},
        {"4096 bytes, then more than a buffer", padded + std::string(9000, 'z'), "",
         std::string(9000, 'z')},
        {"4097 bytes", over, "The maximum response header length is exceeded: 4097", ""},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "The HTTP code is not equal 200: 407", ""},
        {"no status code", "HTTP/1.1\r\n\r\n", "No HTTP code was found in the response", ""},
        {"short status", "HTTP/1.1 20\r\n\r\n", "HTTP parse error: invalid response status", ""},
        {"field without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n",
         "HTTP parse error: invalid header name", ""},
        {"control byte in a value", "HTTP/1.1 200 OK\r\nX: a\x01\r\n\r\n",
         "HTTP parse error: invalid header value", ""},
        {"bare LF ends the line, not the header", "HTTP/1.1 200 OK\n\n",
         "The end of file is reached", ""},
        {"ends in the header", "HTTP/1.1 200 OK\r\n", "The end of file is reached", ""},
        {"UTF-8 cut by the end", "HTTP/1.1 200 \xc3",
         "IO Error: stream did not contain valid UTF-8", ""},
    };
    expect_replies(connect_to(named("example.test", 443)), cases);
}

TEST(HttpConnectReplyTest, WritesTheRequestAndMeetsErrors) {
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
    auto out = run(connect_to(named("example.test", 443), Credentials{"user", "pa:ss"}), ok, 1);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.written,
              "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
    ProxyTarget v6{tcp::endpoint(asio::ip::make_address("::1"), 8080), "", 0};
    EXPECT_EQ(run(connect_to(v6), ok, 1).written,
              "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");

    const std::string reset = asio::error::make_error_code(asio::error::connection_reset).message();
    EXPECT_EQ(run(connect_to(v6), ok, 1, 1).error, "IO Error: " + reset) << "the write";
    EXPECT_EQ(run(connect_to(v6), ok, 1, 2).error, "IO Error: " + reset) << "the first read";
    EXPECT_EQ(run(connect_to(v6), ok, 1, 9).error, "IO Error: " + reset) << "a later read";
}

}  // namespace
}  // namespace zel_common::proxy
