// The host of a URL text: any text gives a host or none without a crash, and a host it gives
// is one a URL can carry: written after another scheme, it reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/url_host.hpp"
#include "zel_common/config/rendezvous_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zel_common::config::detail::url_host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)zel_common::config::is_public_server_host(text);
    auto host = url_host(text);
    if (!host) return 0;
    if (host->empty()) std::abort();
    for (const char* scheme : {"x://", "x://user@"}) {
        auto again = url_host(scheme + *host + "/path");
        if (!again || *again != *host) std::abort();
    }
    return 0;
}
