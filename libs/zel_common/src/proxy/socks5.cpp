// The SOCKS5 client handshake (RFC 1928), with user name and password (RFC 1929).
#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "zel_common/proxy/handshake.hpp"

namespace zel_common::proxy {
namespace {

using Bytes = std::vector<unsigned char>;

const char* reply_text(unsigned char code) {
    switch (code) {
        case 1:
            return "General SOCKS server failure";
        case 2:
            return "Connection not allowed by ruleset";
        case 3:
            return "Network unreachable";
        case 4:
            return "Host unreachable";
        case 5:
            return "Connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "Command not supported";
        case 8:
            return "Address type not supported";
        default:
            return "Unknown error";
    }
}

// A failure comes back as an error_code instead of an exception. async_write and async_read
// complete only when the whole buffer is done or an error occurs, so a zero code means that all n
// bytes arrived. The stream and the buffers are borrowed and must outlive the awaited call.
struct Io {
    ByteStream& s;
    asio::awaitable<error_code> write(const Bytes& b) {
        auto [ec, n] =
            co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    asio::awaitable<error_code> read(unsigned char* p, std::size_t n) {
        auto [ec, got] =
            co_await asio::async_read(s, asio::buffer(p, n), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
};

Error io_error(const error_code& ec) {
    if (ec == asio::error::eof) return make_error("Unexpected end of stream");
    return make_error(ec.message());
}

}  // namespace

// Runs in a fixed order: offer the methods, log in if the server chose method 2, send the connect
// request, read the reply to its last byte. The stream is owned here and handed back only on
// success, so an error at any step closes it. target and credentials are references used across
// suspensions and must live until the coroutine ends.
asio::awaitable<Result<ByteStream>> socks5_handshake(
    ByteStream connection, const ProxyTarget& target,
    const std::optional<Credentials>& credentials) {
    // Each length travels in one byte, so 256 would be sent as 0; the check comes before anything
    // is written.
    if (credentials) {
        if (credentials->username.empty() || credentials->username.size() > 255)
            co_return make_error("username length should between 1 to 255");
        if (credentials->password.empty() || credentials->password.size() > 255)
            co_return make_error("password length should between 1 to 255");
    }
    Io io{connection};
    // Version 5, the number of methods, then the methods: 0 is no login, 2 is user name and
    // password. With credentials both are offered, and the server may still choose 0.
    Bytes hello = credentials ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
    if (auto ec = co_await io.write(hello)) co_return io_error(ec);
    unsigned char choice[2];
    if (auto ec = co_await io.read(choice, 2)) co_return io_error(ec);
    if (choice[0] != 5) co_return make_error("Invalid response version");
    if (choice[1] == 0xff) co_return make_error("No acceptable auth methods");
    if (choice[1] == 2) {
        if (!credentials) co_return make_error("Unknown auth method");
        // For the user name ab and the password xyz this builds 1, 2, a, b, 3, x, y, z; the
        // leading 1 is the version of the login exchange, not of SOCKS.
        Bytes auth{1, static_cast<unsigned char>(credentials->username.size())};
        auth.insert(auth.end(), credentials->username.begin(), credentials->username.end());
        auth.push_back(static_cast<unsigned char>(credentials->password.size()));
        auth.insert(auth.end(), credentials->password.begin(), credentials->password.end());
        auto ec = co_await io.write(auth);
        // Cleared before the result of the write is looked at, so this copy of the password is
        // gone on failure too.
        sodium_memzero(auth.data(), auth.size());
        if (ec) co_return io_error(ec);
        unsigned char status[2];
        if (auto rec = co_await io.read(status, 2)) co_return io_error(rec);
        if (status[0] != 1) co_return make_error("Invalid auth version");
        if (status[1] != 0) co_return make_error("Password auth failure");
    } else if (choice[1] != 0) {
        co_return make_error("Unknown auth method");
    }

    Bytes request{5, 1, 0};
    std::uint16_t port = target.port;
    // A known address wins, along with its own port; target.port counts only when the host name is
    // sent for the proxy to resolve.
    if (target.address) {
        port = target.address->port();
        auto addr = target.address->address();
        if (addr.is_v4()) {
            request.push_back(1);
            auto b = addr.to_v4().to_bytes();
            request.insert(request.end(), b.begin(), b.end());
        } else {
            request.push_back(4);
            auto b = addr.to_v6().to_bytes();
            request.insert(request.end(), b.begin(), b.end());
        }
    } else {
        if (target.host.empty() || target.host.size() > 255)
            co_return make_error("Invalid domain name");
        request.push_back(3);
        request.push_back(static_cast<unsigned char>(target.host.size()));
        request.insert(request.end(), target.host.begin(), target.host.end());
    }
    // High byte first: port 8080 is sent as 31, 144.
    request.push_back(static_cast<unsigned char>(port >> 8));
    request.push_back(static_cast<unsigned char>(port & 0xff));
    if (auto ec = co_await io.write(request)) co_return io_error(ec);

    unsigned char head[4];
    if (auto ec = co_await io.read(head, 4)) co_return io_error(ec);
    if (head[0] != 5) co_return make_error("Invalid response version");
    if (head[1] != 0) co_return make_error(reply_text(head[1]));
    if (head[2] != 0) co_return make_error("Invalid reserved byte");
    std::size_t rest = 0;
    if (head[3] == 1) {
        rest = 4 + 2;
    } else if (head[3] == 4) {
        rest = 16 + 2;
    } else if (head[3] == 3) {
        // A domain has its length in front, so a length of 9 leaves 9 + 2 = 11 bytes to read, the
        // 2 being the port.
        unsigned char len;
        if (auto ec = co_await io.read(&len, 1)) co_return io_error(ec);
        rest = len + 2u;
    } else {
        co_return make_error("Unknown address type");
    }
    // The largest rest is 255 + 2 = 257, which fits. The bound address is not used, but it must be
    // read off, or its bytes would be taken for the first data of the tunnel.
    unsigned char bound[258];
    if (auto ec = co_await io.read(bound, rest)) co_return io_error(ec);
    co_return std::move(connection);
}

}  // namespace zel_common::proxy
