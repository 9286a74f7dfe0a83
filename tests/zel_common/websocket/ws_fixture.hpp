// Shared fixture of the WebSocket tests: a temporary HOME with options under the test's
// control, a test authority both TLS kinds trust, an empty TLS kind cache, a log capture, and
// helpers that seal and open messages with libsodium directly.
#pragma once

#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/framed_peer.hpp"
#include "support/ws_server.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/log_capture.hpp"
#include "zel_common/tls/tls_cache.hpp"
#include "zel_common/tls/trust.hpp"
#include "zel_common/websocket/websocket_transport.hpp"

namespace zel_common::testing {

namespace asio = boost::asio;
using lumavane::test::run_coro;
using lumavane::test::WsServer;
using lumavane::test::WsServerOptions;
using tls::TlsType;

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The secret box a peer seals with `key` under sequence number `sequence`.
inline Bytes seal(const SecretKey& key, std::uint64_t sequence,
                  std::span<const std::uint8_t> plain) {
    Bytes out(plain.size() + crypto_secretbox_MACBYTES);
    auto nonce = frame_nonce(sequence);
    crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), key.data());
    return out;
}

inline std::optional<Bytes> open_box(const SecretKey& key, std::uint64_t sequence,
                                     std::span<const std::uint8_t> sealed) {
    if (sealed.size() < crypto_secretbox_MACBYTES) return std::nullopt;
    Bytes out(sealed.size() - crypto_secretbox_MACBYTES);
    auto nonce = frame_nonce(sequence);
    if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(),
                                   key.data()) != 0)
        return std::nullopt;
    return out;
}

// The payload of a server "recv" event, as bytes.
inline Bytes received_bytes(const std::string& event) {
    auto at = event.find("\"hex\":\"");
    if (at == std::string::npos) return {};
    at += 7;
    return from_hex(std::string_view(event).substr(at, event.find('"', at) - at));
}

// The text of a received payload, or the error / end of a receive.
inline std::string describe(const Received& r) {
    if (!r) return "error: " + r.error().message;
    if (!r.value()) return "end";
    return std::string(r.value()->begin(), r.value()->end());
}

class WebSocketTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ca_ = new lumavane::test::TestCa; }
    static void TearDownTestSuite() { delete ca_; }
    void SetUp() override {
        char tmpl[] = "/tmp/websocket-test-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        ::setenv("HOME", home_.c_str(), 1);
        config::reset_config_stores_for_test();
        tls::reset_tls_type_cache();
        tls::set_extra_trust_anchors(TlsType::BuiltinTls, ca_->cert_pem());
        tls::set_extra_trust_anchors(TlsType::PlatformTls, ca_->cert_pem());
    }
    void TearDown() override {
        tls::set_extra_trust_anchors(TlsType::BuiltinTls, "");
        tls::set_extra_trust_anchors(TlsType::PlatformTls, "");
        tls::reset_tls_type_cache();
        config::reset_config_stores_for_test();
        std::filesystem::remove_all(home_);
    }
    static void force(const char* key, std::string value) {
        config::insert_option(config::OVERRIDE_OPTIONS, key, std::move(value));
    }
    static void allow_insecure() { force("allow-insecure-tls-fallback", "Y"); }

    static WsServerOptions trusted() { return {ca_->issue()}; }
    static WsServerOptions self_signed() { return {lumavane::test::self_signed_cert()}; }
    // A certificate of a trusted authority on a server that speaks only TLS 1.0 and 1.1.
    static WsServerOptions legacy(bool trusted_cert) {
        WsServerOptions o{trusted_cert ? ca_->issue() : lumavane::test::self_signed_cert()};
        o.legacy_tls = true;
        return o;
    }
    static WsServerOptions weak_key() {
        lumavane::test::CertOptions weak;
        weak.rsa_bits = 1024;
        WsServerOptions o{ca_->issue(weak)};
        o.weak_keys = true;
        return o;
    }

    static lumavane::test::TestCa* ca_;
    std::string home_;
};
inline lumavane::test::TestCa* WebSocketTest::ca_ = nullptr;

}  // namespace zel_common::testing
