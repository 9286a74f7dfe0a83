// The per-host cache of the TLS kind and accept-invalid flag that worked, learned by trial and
// kept for the life of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zel_common/tls/tls_type.hpp"

namespace zel_common::tls {

// The host key of a URL: after "://", after the last '@', up to the first '/' or '?'. Keeps a
// port and the case as written.
std::string_view url_host(std::string_view url);

// Plain for "ws://" and "http://" URLs; otherwise the cached kind, or none.
std::optional<TlsType> cached_tls_kind(std::string_view url);

// false unless "allow-insecure-tls-fallback" is "Y"; false for "ws://" and "http://" URLs;
// otherwise the cached flag, or none.
std::optional<bool> cached_tls_accept_invalid(std::string_view url);

void upsert_tls_cache(std::string_view url, TlsType kind, bool accept_invalid);

void reset_tls_type_cache();

}  // namespace zel_common::tls
