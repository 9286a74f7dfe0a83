/*
 * Plays the proxy side of HTTP and SOCKS5 conversations, with one call of serve per accepted
 * connection, on that connection's thread. Each serve reads the client's request, checks
 * credentials if some are required, dials the target through connect_target and leaves the two
 * connections to relay. Headers, methods and targets are recorded under lock_ before the step that
 * may refuse them, so a test can also inspect failed attempts.
 */
#include "support/proxy_servers.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "support/https_server.hpp"

namespace lumavane::test {
namespace {

// Builds the whole header value a client must send: user "a" with password "b" gives "Basic YTpi".
std::string basic(const ProxyCredentials& c) {
    std::string plain = c.username + ":" + c.password;
    std::string b64(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, 5 for the 4 characters of "YTpi". Left in the
    // string, it would make the comparison with the received header fail.
    b64.resize(std::strlen(b64.c_str()));
    return "Basic " + b64;
}

// Loops because one read may return less than asked. False means the connection ended first, with
// the buffer perhaps partly filled; n = 0 succeeds without reading, as for an empty user name.
bool read_exact(Conn& c, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        long r = c.read(p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Only loopback targets are ever reached.
int connect_target(const std::string& host, std::uint16_t port) {
    std::string address = host == "localhost" ? "127.0.0.1" : host;
    // An IPv6 literal in an authority is bracketed: "[::1]" becomes "::1".
    if (address.size() > 2 && address.front() == '[')
        address = address.substr(1, address.size() - 2);
    // Names other than localhost are not resolved. They give -1 just as a failed connect does, so
    // callers handle one kind of failure.
    if (!address.starts_with("127.") && address != "::1") return -1;
    return connect_loopback(address, port);
}

// Splits at the last colon, so "[::1]:8080" gives "[::1]" and 8080. The port must be written out,
// even for plain HTTP, because stoul throws when it finds no number.
std::pair<std::string, std::uint16_t> split_authority(const std::string& authority) {
    auto colon = authority.rfind(':');
    return {authority.substr(0, colon),
            static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)))};
}

}  // namespace

// server_ is declared last in the class, so the fields serve uses exist before the first
// connection, and the server's threads are joined before those fields are destroyed.
HttpConnectProxy::HttpConnectProxy(std::optional<ProxyCredentials> required,
                                   std::optional<TlsServerOptions> tls)
    : expected_auth_(required ? std::optional(basic(*required)) : std::nullopt),
      server_([this](Conn& c) { serve(c); }, std::move(tls)) {}

std::vector<std::string> HttpConnectProxy::request_headers() const {
    std::lock_guard g(lock_);
    return headers_;
}

void HttpConnectProxy::serve(Conn& conn) {
    std::string header;
    if (!conn.read_header(header)) return;
    {
        // Held only for the append: relay below can run for as long as the tunnel lives, and
        // request_headers() must not wait for it.
        std::lock_guard g(lock_);
        headers_.push_back(header);
    }
    ReceivedRequest req;
    if (!parse_request_header(header, req)) return;
    if (expected_auth_) {
        auto it = req.headers.find("proxy-authorization");
        if (it == req.headers.end() || it->second != *expected_auth_) {
            conn.write_all(std::string(
                "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"));
            return;
        }
    }
    if (req.method == "CONNECT") {
        auto [host, port] = split_authority(req.target);
        int fd = connect_target(host, port);
        if (fd < 0) {
            conn.write_all(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n"));
            return;
        }
        Conn upstream(fd, nullptr);
        // Counted before the reply goes out, so a client that has seen the 200 also finds its
        // tunnel in tunnels().
        ++tunnels_;
        conn.write_all(std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
        relay(conn, upstream);
        return;
    }
    // Forwarding of an absolute-form plain HTTP request.
    if (!req.target.starts_with("http://")) return;
    std::string rest = req.target.substr(7);
    auto slash = rest.find('/');
    auto [host, port] = split_authority(rest.substr(0, slash));
    int fd = connect_target(host, port);
    if (fd < 0) return;
    Conn upstream(fd, nullptr);
    ++tunnels_;
    std::string forwarded = header;
    forwarded.replace(forwarded.find(req.target), req.target.size(),
                      slash == std::string::npos ? "/" : rest.substr(slash));
    upstream.write_all(forwarded);
    relay(conn, upstream);
}

Socks5Proxy::Socks5Proxy(std::optional<ProxyCredentials> required)
    : required_(std::move(required)), server_([this](Conn& c) { serve(c); }) {}

std::vector<std::string> Socks5Proxy::offered_methods() const {
    std::lock_guard g(lock_);
    return methods_;
}

std::vector<std::string> Socks5Proxy::targets() const {
    std::lock_guard g(lock_);
    return targets_;
}

void Socks5Proxy::serve(Conn& conn) {
    unsigned char head[2];
    if (!read_exact(conn, head, 2) || head[0] != 5) return;
    // The second greeting byte is the number of methods that follow, 0 to 255.
    std::vector<unsigned char> methods(head[1]);
    if (!read_exact(conn, methods.data(), methods.size())) return;
    {
        std::lock_guard g(lock_);
        std::string hex;
        for (auto m : methods) hex += fmt::format("{:02x}", m);
        methods_.push_back(hex);
    }
    auto offers = [&](unsigned char m) {
        return std::find(methods.begin(), methods.end(), m) != methods.end();
    };
    if (required_) {
        // Method 2 is user name and password, method 0 is no authentication. The 0xff reply tells
        // the client that none of its offers is acceptable.
        if (!offers(2)) {
            conn.write_all("\x05\xff", 2);
            return;
        }
        conn.write_all("\x05\x02", 2);
        unsigned char ver, ulen, plen;
        if (!read_exact(conn, &ver, 1) || !read_exact(conn, &ulen, 1)) return;
        std::string user(ulen, '\0');
        if (!read_exact(conn, user.data(), ulen) || !read_exact(conn, &plen, 1)) return;
        std::string pass(plen, '\0');
        if (!read_exact(conn, pass.data(), plen)) return;
        bool good = user == required_->username && pass == required_->password;
        // A zero status means success. The length is given explicitly because the zero byte would
        // end the text in the std::string overload.
        conn.write_all(good ? "\x01\x00" : "\x01\x01", 2);
        if (!good) return;
    } else {
        if (!offers(0)) {
            conn.write_all("\x05\xff", 2);
            return;
        }
        conn.write_all("\x05\x00", 2);
    }
    unsigned char req[4];
    // The four bytes are version, command, a reserved byte and address type. Only command 1,
    // CONNECT, is served; another one ends the conversation without a reply.
    if (!read_exact(conn, req, 4) || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
        unsigned char a[4];
        if (!read_exact(conn, a, 4)) return;
        host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    } else if (req[3] == 3) {
        unsigned char len;
        if (!read_exact(conn, &len, 1)) return;
        host.resize(len);
        if (!read_exact(conn, host.data(), len)) return;
    } else if (req[3] == 4) {
        unsigned char a[16];
        char text[INET6_ADDRSTRLEN];
        if (!read_exact(conn, a, 16)) return;
        // Yields the short form without brackets, "::1" for fifteen zero bytes and a one, which is
        // what connect_target compares with.
        inet_ntop(AF_INET6, a, text, sizeof text);
        host = text;
    }
    unsigned char p[2];
    if (!read_exact(conn, p, 2)) return;
    // The port comes high byte first: 0x1f, 0x90 gives 31 * 256 + 144 = 8080.
    std::uint16_t port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    {
        std::lock_guard g(lock_);
        targets_.push_back(fmt::format("{}:{}", host, port));
    }
    int fd = connect_target(host, port);
    if (fd < 0) {
        // Reply code 5 is connection refused. The rest is a zero IPv4 address and port, which fill
        // the reply to its fixed 10 bytes.
        conn.write_all("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        return;
    }
    Conn upstream(fd, nullptr);
    ++tunnels_;
    conn.write_all("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
    relay(conn, upstream);
}

}  // namespace lumavane::test
