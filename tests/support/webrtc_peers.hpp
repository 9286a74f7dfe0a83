// Two WebRTC peers of our own in one process, on 127.0.0.1 only: the stack gathers candidates
// on the loopback network alone and the ICE server list points at loopback. Nothing in the
// product applies a peer's answer to an offering session, so `pair` carries the answer and the
// candidates of each side to the other through the stack.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/run_async.hpp"
#include "zel_common/config/config_store.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/webrtc/endpoint.hpp"
#include "zel_common/webrtc/stack.hpp"
#include "zel_common/webrtc/webrtc_transport.hpp"

namespace lumavane::test {

// Before the first WebRTC use in the process.
inline void use_loopback_webrtc() {
    zel_common::webrtc::stack::FactoryOptions options;
    options.networks = std::vector<zel_common::webrtc::stack::LocalNetwork>{{"lo", "127.0.0.1", 8}};
    zel_common::webrtc::set_stack_options_for_test(options);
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

    // Applies the answerer's endpoint to the offerer and trades the two sides' candidates until
    // both have gathered all of theirs.
    static void join(zel_common::WebRtcTransport& offerer, zel_common::WebRtcTransport& answerer) {
        auto json = zel_common::webrtc::decode_webrtc_endpoint(answerer.local_endpoint());
        ASSERT_TRUE(json.ok());
        auto answer = zel_common::webrtc::read_session_description(*json);
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        std::promise<zel_common::Status> applied;
        offerer.peer_connection_for_test()->set_remote_description(
            *answer, [&](zel_common::Status s) { applied.set_value(std::move(s)); });
        auto status = applied.get_future().get();
        ASSERT_TRUE(status.ok()) << status.error().message();
        trade_candidates(offerer, answerer);
    }

    // Until both sides have given candidates and none came for a while: gathering ends only
    // once the STUN server on loopback, where nothing answers, has timed out.
    static void trade_candidates(zel_common::WebRtcTransport& a, zel_common::WebRtcTransport& b) {
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        auto last_new = Clock::now();
        bool a_done = false, b_done = false, a_any = false, b_any = false;
        while (Clock::now() < deadline) {
            for (const auto& c : a.take_local_candidates(&a_done)) {
                add(b, c);
                a_any = true;
                last_new = Clock::now();
            }
            for (const auto& c : b.take_local_candidates(&b_done)) {
                add(a, c);
                b_any = true;
                last_new = Clock::now();
            }
            if (a_done && b_done) break;
            if (a_any && b_any && Clock::now() - last_new > std::chrono::milliseconds(200)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(a_any && b_any) << "no candidates gathered";
    }

    // `json` is the candidate text the queue holds.
    static void add(zel_common::WebRtcTransport& to, const std::string& json) {
        constexpr std::string_view kKey = "{\"candidate\":\"";
        ASSERT_TRUE(json.starts_with(kKey)) << json;
        std::string line = json.substr(kKey.size(), json.find('"', kKey.size()) - kKey.size());
        auto added = to.peer_connection_for_test()->add_ice_candidate(line);
        EXPECT_TRUE(added.ok()) << added.error().message();
    }

    std::string home_;
};

}  // namespace lumavane::test
