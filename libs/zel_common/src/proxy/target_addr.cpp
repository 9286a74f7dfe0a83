// The IPv6 form of an IP target, as the wildcard DNS service (through the network's DNS64, where
// there is one) gives it.
#include <fmt/format.h>

#include "zel_common/build_settings.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/socket_client/name_lookup.hpp"

namespace zel_common::proxy {

boost::asio::awaitable<Result<tcp::endpoint>> resolve_target_addr(tcp::endpoint target,
                                                                  std::uint64_t timeout_ms) {
    std::string host =
        fmt::format("{}.{}", target.address().to_string(), build_settings::kWildcardDnsDomain);
    auto answer = co_await lookup_host(host, target.port(), deadline_after(timeout_ms));
    if (!answer) co_return std::move(answer).error();
    for (const auto& address : answer.value())
        if (address.address().is_v6()) co_return address;
    co_return make_error(
        fmt::format("no IPv6 address was obtained from the wildcard DNS service for {}", host));
}

}  // namespace zel_common::proxy
