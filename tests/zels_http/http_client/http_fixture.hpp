// Shared fixture of the HTTP client tests: a test authority both TLS kinds trust, the TLS
// option and the proxy setting under the test's control, an empty TLS kind cache.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/https_server.hpp"
#include "support/run_async.hpp"
#include "zel_common/log_capture.hpp"
#include "zel_common/tls/option_source.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zel_common/tls/trust.hpp"
#include "zels_http/http_client/http_client.hpp"
#include "zels_http/http_client/proxy_setting.hpp"

namespace lumavane::zels_http::testing {

using test::CannedResponse;
using test::HttpsServer;
using test::ReceivedRequest;
using zel_common::config::Socks5Server;

// The settings handled here are reached through free functions and outlast a single test, so SetUp
// puts them in a known state and TearDown clears them for whatever test runs next.
class HttpClientTest : public ::testing::Test {
  protected:
    // One authority serves a whole suite. ca_ is valid only between these two calls, and SetUp,
    // trusted() and weak_key() depend on it.
    static void SetUpTestSuite() { ca_ = new test::TestCa; }
    static void TearDownTestSuite() { delete ca_; }
    void SetUp() override {
        zel_common::tls::reset_tls_type_cache();
        zel_common::tls::set_extra_trust_anchors(TlsType::BuiltinTls, ca_->cert_pem());
        zel_common::tls::set_extra_trust_anchors(TlsType::PlatformTls, ca_->cert_pem());
        allow_insecure(false);
        set_proxy(std::nullopt);
    }
    void TearDown() override {
        zel_common::tls::set_option_source({});
        set_proxy_setting_source({});
        zel_common::tls::set_extra_trust_anchors(TlsType::BuiltinTls, "");
        zel_common::tls::set_extra_trust_anchors(TlsType::PlatformTls, "");
        zel_common::tls::reset_tls_type_cache();
    }
    static void allow_insecure(bool on) {
        // `on` is captured by value because the source is called after this function has returned.
        // Only the one key can answer "Y"; other keys get an empty string.
        zel_common::tls::set_option_source([on](std::string_view key) {
            return key == "allow-insecure-tls-fallback" && on ? std::string("Y") : std::string();
        });
    }
    static void set_proxy(std::optional<Socks5Server> setting) {
        set_proxy_setting_source([setting] { return setting; });
    }

    static CannedResponse ok(const ReceivedRequest&) { return {200, {}, "hello"}; }
    static test::TlsServerOptions trusted() { return {ca_->issue()}; }
    static test::TlsServerOptions self_signed() { return {test::self_signed_cert()}; }
    // The issuer is the trusted one, so the 1024-bit RSA key alone sets this server apart from
    // trusted(). Tests rely on BuiltinTls rejecting it and PlatformTls accepting it.
    static test::TlsServerOptions weak_key() {
        test::CertOptions o;
        o.rsa_bits = 1024;
        return {ca_->issue(o)};
    }

    static test::TestCa* ca_;
};
inline test::TestCa* HttpClientTest::ca_ = nullptr;

}  // namespace lumavane::zels_http::testing
