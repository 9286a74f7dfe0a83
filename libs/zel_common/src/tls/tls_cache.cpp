/*
 * Remembers per host which kind of TLS worked, so later connections can start with it. Lookups and
 * updates reduce the URL to the same host key, and URLs whose scheme rules TLS out are answered
 * directly and never stored. An empty optional means nothing is known yet.
 */
#include "zel_common/tls/tls_cache.hpp"

#include <map>

#include "tls/option_source.hpp"
#include "zel_common/config/process_store.hpp"

namespace zel_common::tls {
namespace {

// std::less<> allows lookups by string_view without building a std::string.
template <class V>
using HostMap = config::ProcessStore<std::map<std::string, V, std::less<>>>;

// The two maps of the TLS kind cache, by host: the kind that worked, and whether it worked only
// with invalid certificates accepted.
constinit HostMap<TlsType> g_kinds;
constinit HostMap<bool> g_accept_invalid;

bool carries_no_tls(std::string_view url) {
    return url.starts_with("ws://") || url.starts_with("http://");
}

template <class V>
std::optional<V> lookup(HostMap<V>& m, std::string_view key) {
    return m.read([&](const auto& map) -> std::optional<V> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

template <class V>
void store(HostMap<V>& m, std::string_view key, V value) {
    m.write([&](auto& map) { map.insert_or_assign(std::string(key), value); });
}

}  // namespace

std::string_view url_host(std::string_view url) {
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos)
        url.remove_prefix(scheme_end + 3);
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (auto end = url.find_first_of("/?"); end != std::string_view::npos) url = url.substr(0, end);
    return url;
}

std::optional<TlsType> cached_tls_kind(std::string_view url) {
    if (carries_no_tls(url)) return TlsType::Plain;
    return lookup(g_kinds, url_host(url));
}

std::optional<bool> cached_tls_accept_invalid(std::string_view url) {
    // The option is checked before the map, so an entry stored earlier has no effect while the
    // option is not "Y".
    if (option_value("allow-insecure-tls-fallback") != "Y") return false;
    if (carries_no_tls(url)) return false;
    return lookup(g_accept_invalid, url_host(url));
}

void upsert_tls_cache(std::string_view url, TlsType kind, bool accept_invalid) {
    if (carries_no_tls(url)) return;
    auto host = url_host(url);
    store(g_kinds, host, kind);
    store(g_accept_invalid, host, accept_invalid);
}

void reset_tls_type_cache() {
    g_kinds.write([](auto& map) { map.clear(); });
    g_accept_invalid.write([](auto& map) { map.clear(); });
}

}  // namespace zel_common::tls
