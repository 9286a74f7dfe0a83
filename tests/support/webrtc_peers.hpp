// The fixture of the WebRTC tests: peers on 127.0.0.1 only (the stack gathers candidates on the
// loopback network alone, the ICE server list points at loopback) and a temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/run_async.hpp"
#include "support/webrtc_signalling.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/webrtc/endpoint.hpp"
#include "zel_common/webrtc/stack.hpp"
#include "zel_common/webrtc/webrtc_transport.hpp"

namespace lumavane::test {

// Bytes that differ from position to position, so a reordered or shifted piece shows.
inline zel_common::Bytes pattern(std::size_t n, std::uint8_t seed) {
    zel_common::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

// A temporary HOME and the options every WebRTC test needs: an ICE server on loopback where
// nothing answers, so the built-in public entry is never used.
class WebRtcFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        use_loopback_webrtc();
        char tmpl[] = "/tmp/webrtc-test-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        ::setenv("HOME", home_.c_str(), 1);
        zel_common::config::reset_config_stores_for_test();
        force("ice-servers", "stun:127.0.0.1:9");
    }
    void TearDown() override {
        zel_common::config::reset_config_stores_for_test();
        std::filesystem::remove_all(home_);
    }
    static void force(const char* key, std::string value) {
        zel_common::config::insert_option(zel_common::config::OVERRIDE_OPTIONS, key,
                                          std::move(value));
    }

    static zel_common::WebRtcTransport connect(std::string endpoint,
                                               std::uint64_t timeout_ms = 10000,
                                               bool relay_only = false) {
        auto r = run_async(
            zel_common::WebRtcTransport::connect(std::move(endpoint), timeout_ms, relay_only));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        if (!r) return zel_common::WebRtcTransport();
        return std::move(r.value());
    }

    // Applies the answerer's endpoint to the offerer and trades the two sides' candidates.
    static void join(zel_common::WebRtcTransport& offerer, zel_common::WebRtcTransport& answerer) {
        auto joined = lumavane::test::join(offerer, answerer);
        ASSERT_TRUE(joined.ok()) << joined.error().message();
    }

    std::string home_;
};

}  // namespace lumavane::test
