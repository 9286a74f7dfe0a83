#include "zel_common/tls/tls_cache.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "tls/option_source.hpp"

namespace zel_common::tls {
namespace {

template <class V>
struct GuardedMap {
    std::shared_mutex lock;
    std::map<std::string, V, std::less<>> map;
};

GuardedMap<TlsType>& kind_cache() {
    static auto* m = new GuardedMap<TlsType>;
    return *m;
}

GuardedMap<bool>& accept_invalid_cache() {
    static auto* m = new GuardedMap<bool>;
    return *m;
}

bool carries_no_tls(std::string_view url) {
    return url.starts_with("ws://") || url.starts_with("http://");
}

template <class V>
std::optional<V> lookup(GuardedMap<V>& m, std::string_view key) {
    std::shared_lock guard(m.lock);
    auto it = m.map.find(key);
    if (it == m.map.end()) return std::nullopt;
    return it->second;
}

template <class V>
void store(GuardedMap<V>& m, std::string_view key, V value) {
    std::unique_lock guard(m.lock);
    m.map.insert_or_assign(std::string(key), value);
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
    return lookup(kind_cache(), url_host(url));
}

std::optional<bool> cached_tls_accept_invalid(std::string_view url) {
    if (option_value("allow-insecure-tls-fallback") != "Y") return false;
    if (carries_no_tls(url)) return false;
    return lookup(accept_invalid_cache(), url_host(url));
}

void upsert_tls_cache(std::string_view url, TlsType kind, bool accept_invalid) {
    if (carries_no_tls(url)) return;
    auto host = url_host(url);
    store(kind_cache(), host, kind);
    store(accept_invalid_cache(), host, accept_invalid);
}

void reset_tls_type_cache() {
    {
        std::unique_lock guard(kind_cache().lock);
        kind_cache().map.clear();
    }
    std::unique_lock guard(accept_invalid_cache().lock);
    accept_invalid_cache().map.clear();
}

}  // namespace zel_common::tls
