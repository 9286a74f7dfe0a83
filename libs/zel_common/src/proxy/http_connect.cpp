// The HTTP CONNECT handshake, over a plain or a TLS connection to the proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include <cctype>

#include "proxy/buffered_stream.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::proxy {
namespace {

// Limit for the whole response header, closing blank line included: 4096 bytes still pass, while
// 4097 end the handshake with that size in the failure.
constexpr std::size_t kMaxHeader = 4096;
constexpr std::size_t kMaxHeaderFields = 16;

ProxyFailure parse_failure(std::string text) {
    return ProxyFailure{ProxyFailure::Kind::HttpParseError, std::move(text)};
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads the status of a complete HTTP/1.x response header (lines end in CR LF).
ProxyResult<std::uint16_t> parse_response(std::string_view text) {
    // Cuts one line off the front of `text`, without its CR LF. When no CR LF is left it returns
    // false and leaves both `text` and `line` as they were.
    auto next_line = [&text](std::string_view& line) {
        auto end = text.find("\r\n");
        if (end == std::string_view::npos) return false;
        line = text.substr(0, end);
        text.remove_prefix(end + 2);
        return true;
    };
    std::string_view status;
    if (!next_line(status)) return parse_failure("invalid new line");
    if (!status.starts_with("HTTP/1.0") && !status.starts_with("HTTP/1.1"))
        return parse_failure("invalid HTTP version");
    status.remove_prefix(8);
    // A line of just "HTTP/1.1" ends here. "HTTP/1.10 200" passes the prefix test above but leaves
    // "0 200", which the next check refuses.
    if (status.empty()) return ProxyFailure{ProxyFailure::Kind::NoHttpCode};
    if (status.front() != ' ') return parse_failure("invalid HTTP version");
    status.remove_prefix(1);
    // Exactly three digits, then the end or a space: "200" and "200 OK" pass, "2000" does not. The
    // size test comes first so that the indexing stays in range.
    if (status.size() < 3 || !std::isdigit(static_cast<unsigned char>(status[0])) ||
        !std::isdigit(static_cast<unsigned char>(status[1])) ||
        !std::isdigit(static_cast<unsigned char>(status[2])) ||
        (status.size() > 3 && status[3] != ' '))
        return parse_failure("invalid response status");
    auto code = static_cast<std::uint16_t>((status[0] - '0') * 100 + (status[1] - '0') * 10 +
                                           (status[2] - '0'));

    std::size_t fields = 0;
    std::string_view line;
    while (next_line(line)) {
        if (line.empty()) break;
        // The count is raised before the test, so 16 fields pass and the 17th fails.
        if (++fields > kMaxHeaderFields) return parse_failure("too many headers");
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return parse_failure("invalid header name");
        // A space is not a token character, so "Name : x" is refused here.
        for (unsigned char c : line.substr(0, colon))
            if (!is_token_char(c)) return parse_failure("invalid header name");
        for (unsigned char c : line.substr(colon + 1))
            if ((c < 0x20 && c != '\t') || c == 0x7f) return parse_failure("invalid header value");
    }
    return code;
}

}  // namespace

asio::awaitable<ProxyResult<ByteStream>> http_connect_handshake(ByteStream connection,
                                                                const ProxyKind& kind,
                                                                const ProxyTarget& target) {
    // The layer lives on the heap because it outlasts this call: on success it becomes the
    // returned stream, still holding tunnel bytes that arrived together with the header.
    auto buffered = std::make_unique<BufferedStream>(std::move(connection));
    auto [host, port] = target_host_and_port(target);
    std::string request = build_connect_request(kind, host, port);
    auto [wec, written] = co_await asio::async_write(buffered->next(), asio::buffer(request),
                                                     asio::as_tuple(asio::use_awaitable));
    // Wiping comes before the error check so that a failed write clears the request too.
    sodium_memzero(request.data(), request.size());  // it may carry credentials
    if (wec) co_return io_failure(wec.message());
    if (written == 0) co_return io_failure("failed to write whole buffer");

    std::string response;
    for (;;) {
        std::size_t before = response.size();
        auto [rec, n] = co_await buffered->read_line(response, kMaxHeader + kTunnelBufferSize);
        if (rec) co_return io_failure(rec.message());
        // Just the newly read part is checked. LF never occurs inside a multi-byte UTF-8
        // character, so ending a line at LF cannot split one.
        if (!zel_common::is_valid_utf8(std::string_view(response).substr(before)))
            co_return io_failure("stream did not contain valid UTF-8");
        if (n == 0) co_return ProxyFailure{ProxyFailure::Kind::EndOfFile};
        if (response.size() > kMaxHeader)
            co_return ProxyFailure{
                ProxyFailure::Kind::MaximumResponseHeaderLengthExceeded, {}, response.size()};
        // Reading line by line makes this true at the first blank line, so nothing behind the
        // header is taken out of the buffer.
        if (response.size() >= 4 && response.ends_with("\r\n\r\n")) break;
    }
    auto code = parse_response(response);
    if (!code) co_return code.error();
    // The kind HttpCode200 reports a code other than 200: a 407 answer gives that kind with the
    // number 407.
    if (code.value() != 200)
        co_return ProxyFailure{ProxyFailure::Kind::HttpCode200, {}, code.value()};
    co_return ByteStream(std::move(buffered));
}

}  // namespace zel_common::proxy
