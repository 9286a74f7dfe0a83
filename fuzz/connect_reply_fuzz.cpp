// The HTTP CONNECT handshake against any reply, delivered in pieces whose size the first byte
// picks: no crash, and on success the reply began with a 200 status line and the tunnel's
// first bytes are exactly those after the header's blank line.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_stream.hpp"
#include "support/memory_stream.hpp"
#include "zel_common/proxy/handshake.hpp"

namespace {

namespace asio = boost::asio;
using namespace zel_common::proxy;

// Runs the handshake; on success, reads the tunnel to its end and checks its first bytes.
asio::awaitable<void> handshake_and_drain(zel_common::ByteStream stream, const ProxyKind& kind,
                                          const ProxyTarget& target, const std::string& reply) {
    auto r = co_await http_connect_handshake(std::move(stream), kind, target);
    if (!r) co_return;
    std::string tunnel;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await r.value().async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
        tunnel.append(buf, n);
        if (ec) break;
    }
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos || tunnel != reply.substr(end + 4)) std::abort();
    if (!(reply.starts_with("HTTP/1.0 200") || reply.starts_with("HTTP/1.1 200"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = data[0] < 0xf0 ? (data[0] & 0x3f) + 1 : SIZE_MAX;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    lumavane::test::MemoryStream pipe(lumavane::fuzz::run_time().get_executor(), {read_size});
    pipe.append(reply);
    pipe.close_peer();
    ProxyKind kind;
    if (data[0] & 0x40) kind.credentials = Credentials{"user", "secret"};
    const ProxyTarget target{std::nullopt, "example.test", 443};

    lumavane::fuzz::run_to_end(handshake_and_drain(pipe.stream(), kind, target, reply));
    return 0;
}
