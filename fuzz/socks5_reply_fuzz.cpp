// The SOCKS5 handshake against any reply, delivered in pieces whose size the first byte picks,
// with or without credentials: no crash, and on success the tunnel's first bytes are exactly
// the reply's bytes past the handshake.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_stream.hpp"
#include "support/memory_stream.hpp"
#include "zel_common/proxy/handshake.hpp"

namespace {

namespace asio = boost::asio;
using namespace zel_common::proxy;

// How many reply bytes a successful handshake takes, read from the reply on its own.
std::optional<std::size_t> handshake_length(const std::string& r) {
    std::size_t at = 2;
    if (r.size() < at) return std::nullopt;
    if (static_cast<unsigned char>(r[1]) == 2) at += 2;
    if (r.size() < at + 4) return std::nullopt;
    switch (r[at + 3]) {
        case 1:
            return at + 4 + 4 + 2;
        case 4:
            return at + 4 + 16 + 2;
        case 3:
            if (r.size() < at + 5) return std::nullopt;
            return at + 5 + static_cast<unsigned char>(r[at + 4]) + 2;
    }
    return std::nullopt;
}

// Runs the handshake; on success, reads the tunnel to its end and checks its first bytes.
asio::awaitable<void> handshake_and_drain(zel_common::ByteStream stream, const ProxyTarget& target,
                                          const std::optional<Credentials>& credentials,
                                          const std::string& reply) {
    auto r = co_await socks5_handshake(std::move(stream), target, credentials);
    if (!r) co_return;
    std::string tunnel;
    char buf[256];
    for (;;) {
        auto [ec, n] = co_await r.value().async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
        tunnel.append(buf, n);
        if (ec) break;
    }
    auto taken = handshake_length(reply);
    if (!taken || *taken > reply.size() || tunnel != reply.substr(*taken)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = (data[0] & 0x0f) + 1;
    const bool with_credentials = data[0] & 0x10;
    const bool by_address = data[0] & 0x20;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    lumavane::test::MemoryStream pipe(lumavane::fuzz::run_time().get_executor(),
                                      {read_size == 16 ? SIZE_MAX : read_size});
    pipe.append(reply);
    pipe.close_peer();
    ProxyTarget target;
    if (by_address)
        target.address = tcp::endpoint(asio::ip::make_address("192.0.2.1"), 443);
    else
        target = ProxyTarget{std::nullopt, "example.test", 443};
    std::optional<Credentials> credentials;
    if (with_credentials) credentials = Credentials{"user", "secret"};

    lumavane::fuzz::run_to_end(handshake_and_drain(pipe.stream(), target, credentials, reply));
    return 0;
}
