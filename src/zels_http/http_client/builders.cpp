// Client builders and the blocking client's TLS probe.
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "zel_common/config/process_store.hpp"
#include "zel_common/log.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zels_http/http_client/http_client.hpp"
#include "zels_http/http_client/proxy_setting.hpp"

namespace lumavane::zels_http {
namespace {

constexpr const char* kTarget = "liblumavane::zels_http::http_client";
constexpr std::uint64_t kProxyTimeoutMs = 600;

constinit zel_common::config::ProcessStore<ProxySettingSource> g_source;

// The proxy URL the client takes for every scheme; parsed back into its connect settings.
std::optional<ClientProxy> client_proxy_from_url(const std::string& url) {
    // parse_uri insists on a scheme, and the authority test turns away forms such as "http:name"
    // that carry no host part. The scheme comparisons below are exact, which suits the lower-case
    // prefixes settings_for puts in front.
    auto r = boost::urls::parse_uri(url);
    if (!r || !r->has_authority()) return std::nullopt;
    ClientProxy p;
    std::string scheme(r->scheme());
    if (scheme == "http")
        p.scheme = ClientProxy::Scheme::Http, p.port = 80;
    else if (scheme == "https")
        p.scheme = ClientProxy::Scheme::Https, p.port = 443;
    else if (scheme == "socks5")
        p.scheme = ClientProxy::Scheme::Socks5, p.port = 1080;
    else
        return std::nullopt;
    // encoded_host_address gives an IPv6 address without its brackets, the form the connecting
    // code needs; host() would keep them.
    if (r->host_type() == boost::urls::host_type::ipv6)
        p.host = std::string(r->encoded_host_address());
    else
        p.host = r->host();
    if (p.host.empty()) return std::nullopt;
    // host() undoes percent-encoding, so "a%20b" arrives here as "a b" and is refused for its
    // space.
    for (unsigned char c : p.host)
        if (c < 0x21 || c == 0x7f) return std::nullopt;
    if (r->has_port() && !r->port().empty()) {
        // The length test comes first so that stoul cannot overflow: "123456" fails on length,
        // "65536" on value. An absent or empty port keeps the scheme's default.
        if (r->port().size() > 5 || std::stoul(std::string(r->port())) > 65535) return std::nullopt;
        p.port = static_cast<std::uint16_t>(std::stoul(std::string(r->port())));
    }
    return p;
}

// Builds the settings for either client. When a configured proxy cannot be used, the reason is
// logged and `fallback` is returned: default settings that take over the timeout but neither
// `kind` nor `accept_invalid`.
ClientSettings settings_for(TlsType kind, bool accept_invalid,
                            std::optional<std::chrono::milliseconds> timeout) {
    ClientSettings s;
    s.kind = kind;
    // open_stream uses BuiltinTls for https even when the kind is Plain, so clearing the flag here
    // keeps certificate checks on for such a client.
    s.accept_invalid = kind == TlsType::Plain ? false : accept_invalid;
    s.timeout = timeout;
    auto setting = proxy_setting();
    if (!setting) return s;

    ClientSettings fallback;
    fallback.timeout = timeout;
    auto parsed = zel_common::proxy::proxy_kind_from_url(setting->proxy, kProxyTimeoutMs);
    if (!parsed) {
        ZLOG_INFO(kTarget, "Failed to configure proxy: {}", parsed.error().text());
        return fallback;
    }
    auto& pk = parsed.value().kind;
    // The separate user name and password are applied only as a pair; if one is empty, whatever
    // the proxy URL yielded stays.
    if (!setting->username.empty() && !setting->password.empty())
        zel_common::proxy::proxy_set_auth(pk, setting->username, setting->password);
    if (auto checked = zel_common::proxy::check_credentials(pk); !checked) {
        ZLOG_INFO(kTarget, "Failed to configure proxy: {}", checked.error().text());
        return fallback;
    }
    std::string url;
    switch (pk.scheme) {
        case zel_common::proxy::ProxyKind::Scheme::Http:
            url = "http://" + pk.server;
            break;
        case zel_common::proxy::ProxyKind::Scheme::Https:
            url = "https://" + pk.server;
            break;
        case zel_common::proxy::ProxyKind::Scheme::Socks5:
            url = "socks5://" + zel_common::proxy::endpoint_text(pk.socks_address);
            break;
    }
    auto proxy = client_proxy_from_url(url);
    if (!proxy) {
        ZLOG_INFO(kTarget, "Failed to set up proxy: {}", fmt::format("invalid proxy URL: {}", url));
        return fallback;
    }
    // Credentials with an empty half are left off, and the proxy is then used without
    // authentication.
    if (pk.credentials && !pk.credentials->username.empty() && !pk.credentials->password.empty())
        proxy->credentials = pk.credentials;
    s.proxy = std::move(proxy);
    return s;
}

}  // namespace

// An installed source takes precedence over the stored configuration. It is asked anew for every
// client built, so a changed proxy reaches new clients while existing ones keep their settings.
std::optional<zel_common::config::Socks5Server> proxy_setting() {
    return g_source.read([](const ProxySettingSource& source) {
        return source ? source() : zel_common::config::Config::socks();
    });
}

void set_proxy_setting_source(ProxySettingSource source) {
    g_source.write([&](ProxySettingSource& s) { s = std::move(source); });
}

std::shared_ptr<AsyncHttpClient> build_async_http_client(TlsType kind, bool accept_invalid) {
    // Without a timeout there is no deadline, so no watchdog is set for this client's requests.
    return std::make_shared<AsyncHttpClient>(settings_for(kind, accept_invalid, std::nullopt));
}

std::shared_ptr<BlockingHttpClient> build_blocking_http_client(TlsType kind, bool accept_invalid) {
    // The 30 seconds cover a request up to its response header; BlockingResponse::read then
    // applies them afresh whenever it needs more body.
    ClientSettings settings = settings_for(kind, accept_invalid, std::chrono::seconds(30));
    settings.max_body_bytes = kStreamedMaxBodyBytes;
    return std::make_shared<BlockingHttpClient>(std::move(settings));
}

// Returns a client for `kind`, probing with HEAD and calling itself with other settings when the
// request cannot be sent. Uncached BuiltinTls with both optionals empty goes through at most four
// probes: BuiltinTls strict, BuiltinTls accepting invalid certificates, PlatformTls strict,
// PlatformTls accepting them. Each call either sets `accept_invalid` or moves on to PlatformTls,
// so the recursion ends.
std::shared_ptr<BlockingHttpClient> get_with_tls_fallback(
    const std::string& url, const std::string& tls_url, TlsType kind, bool is_tls_type_cached,
    std::optional<bool> accept_invalid, std::optional<bool> initial_accept_invalid,
    bool https_only_redirects) {
    auto client = build_blocking_http_client(kind, accept_invalid.value_or(false));
    if (https_only_redirects) {
        // The redirect rule is put into a copy of the settings and the client rebuilt before the
        // probe, so the probe and the caller's later requests obey the same rule.
        auto settings = client->settings();
        settings.https_only_redirects = true;
        client = std::make_shared<BlockingHttpClient>(std::move(settings));
    }
    // A cached type alone does not skip the probe; the certificate choice must be known as well.
    if (is_tls_type_cached && initial_accept_invalid) return client;

    auto probe = client->head(url);
    auto name = zel_common::tls::tls_type_name(kind);
    if (probe) {
        ZLOG_INFO(kTarget, "Successfully connected to server {} with {}", tls_url, name);
        // The status is not looked at: a 404 proves the connection as well as a 200, and the
        // working combination is cached under `tls_url`.
        zel_common::tls::upsert_tls_cache(tls_url, kind, accept_invalid.value_or(false));
        return client;
    }
    const HttpError& err = probe.error();
    // Another TLS type can only help when the request could not be sent. A redirect failure, for
    // example, leaves the client as it is.
    if (!err.is_request()) {
        ZLOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}.", tls_url, name,
                  err.text());
        return client;
    }
    if (kind == TlsType::BuiltinTls && !accept_invalid) {
        ZLOG_WARN(kTarget,
                  "Failed to connect to server {} with BuiltinTls, trying accepting invalid "
                  "certificates, err: {}",
                  tls_url, err.detailed());
        return get_with_tls_fallback(url, tls_url, kind, is_tls_type_cached, true,
                                     initial_accept_invalid, https_only_redirects);
    }
    if (kind == TlsType::BuiltinTls && !is_tls_type_cached) {
        ZLOG_WARN(kTarget,
                  "Failed to connect to server {} with BuiltinTls, trying PlatformTls, err: {}",
                  tls_url, err.detailed());
        return get_with_tls_fallback(url, tls_url, TlsType::PlatformTls, false,
                                     initial_accept_invalid, initial_accept_invalid,
                                     https_only_redirects);
    }
    if (kind == TlsType::PlatformTls && !accept_invalid) {
        ZLOG_WARN(kTarget,
                  "Failed to connect to server {} with PlatformTls, trying accepting invalid "
                  "certificates, err: {}",
                  tls_url, err.detailed());
        return get_with_tls_fallback(url, tls_url, kind, is_tls_type_cached, true,
                                     initial_accept_invalid, https_only_redirects);
    }
    // No further combination applies here. The client is returned all the same, so the caller
    // meets the failure on its own request.
    ZLOG_ERROR(kTarget, "Failed to connect to server {} with {}, err: {}.", tls_url, name,
               err.detailed());
    return client;
}

}  // namespace lumavane::zels_http
