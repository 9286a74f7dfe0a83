/*
 * Works out which API server address is in force and decides from it whether a URL belongs to that
 * server. api_server_url takes the first source that yields text, then applies the same slash and
 * port rules whichever source it was. is_api_server_url feeds it the two stored options and
 * compares hosts only, while url_for_log works on its argument alone.
 */
#include "common/api_server.hpp"

#include <fmt/format.h>

#include "common/rendezvous_server_probe.hpp"
#include "common/url_parts.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/socket_client/socket_client.hpp"

namespace lumavane::common {
namespace {

constexpr std::int32_t kApiPortOffset = -2;
constexpr std::string_view kApiPort = ":21114";

// `text` with each occurrence of `piece` left out, in one pass from the left.
std::string without_every(std::string_view text, std::string_view piece) {
    // Text joined by a removal is not searched again: taking ":21114" out of "::2111421114" leaves
    // ":21114".
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, from)) {
        out.append(text.substr(from, at - from));
        from = at + piece.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

std::string api_server_url(std::string_view api_server, std::string_view custom_rendezvous_server) {
    if (zel_common::config::no_register_device()) return {};
    std::string address;
    if (!api_server.empty()) {
        address = api_server;
    } else if (auto custom = default_rendezvous_server(std::string(custom_rendezvous_server));
               !custom.empty()) {
        std::string moved = zel_common::offset_port(custom, kApiPortOffset);
        address =
            moved != custom ? "http://" + moved : fmt::format("http://{}{}", custom, kApiPort);
    } else {
        address = zel_common::build_settings::kBuiltinApiServer;
    }
    if (address.ends_with('/')) address.pop_back();
    if (address.starts_with("https") && address.ends_with(kApiPort) &&
        !zel_common::config::is_builtin_option_yes("allow-https-21114")) {
        address = without_every(address, kApiPort);
    }
    return address;
}

bool is_api_server_url(std::string_view url) {
    const std::string api = api_server_url(ui_interface::ui_option("api-server"),
                                           ui_interface::ui_option("custom-rendezvous-server"));
    if (api.empty() || zel_common::config::is_public_server_host(api)) return false;
    const auto url_host = url_host_lower(url);
    const auto api_host = url_host_lower(api);
    // Both hosts must exist before they are compared, or two URLs without a readable host would
    // count as equal.
    return url_host && api_host && *url_host == *api_host;
}

std::string url_for_log(std::string_view url) {
    auto parts = parse_url_parts(url);
    if (!parts || parts->host.empty()) return "<invalid-url>";
    std::string out = parts->scheme + "://" + parts->host;
    if (parts->port) out += fmt::format(":{}", *parts->port);
    return out + parts->path;
}

}  // namespace lumavane::common
