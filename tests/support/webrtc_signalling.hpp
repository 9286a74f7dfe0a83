// What no part of the product does, done for tests and benchmarks through the stack: the
// answerer's endpoint applied to the offerer, and each side's candidates handed to the other.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "zel_common/webrtc/endpoint.hpp"
#include "zel_common/webrtc/stack.hpp"
#include "zel_common/webrtc/webrtc_transport.hpp"

namespace lumavane::test {

// Before the first WebRTC use in the process: candidates on 127.0.0.1 only.
inline void use_loopback_webrtc() {
    zel_common::webrtc::stack::FactoryOptions options;
    options.networks = std::vector<zel_common::webrtc::stack::LocalNetwork>{{"lo", "127.0.0.1", 8}};
    zel_common::webrtc::set_stack_options_for_test(options);
}

// The candidate line of a text of the local-candidate queue.
inline std::string candidate_line(const std::string& json) {
    constexpr std::string_view kKey = "{\"candidate\":\"";
    if (!json.starts_with(kKey)) return {};
    return json.substr(kKey.size(), json.find('"', kKey.size()) - kKey.size());
}

// Hands candidates over until both sides have given some and none came for a while (gathering
// itself ends only once an unanswered STUN server has timed out).
inline zel_common::Status trade_candidates(zel_common::WebRtcTransport& a,
                                           zel_common::WebRtcTransport& b) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto last_new = Clock::now();
    bool a_done = false, b_done = false, a_any = false, b_any = false;
    auto hand = [&](zel_common::WebRtcTransport& from, zel_common::WebRtcTransport& to, bool& done,
                    bool& any) -> zel_common::Status {
        for (const auto& c : from.take_local_candidates(&done)) {
            auto added = to.peer_connection_for_test()->add_ice_candidate(candidate_line(c));
            if (!added) return added;
            any = true;
            last_new = Clock::now();
        }
        return {};
    };
    while (Clock::now() < deadline) {
        if (auto s = hand(a, b, a_done, a_any); !s) return s;
        if (auto s = hand(b, a, b_done, b_any); !s) return s;
        if (a_done && b_done) break;
        if (a_any && b_any && Clock::now() - last_new > std::chrono::milliseconds(200)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!a_any || !b_any) return zel_common::make_error("no candidates gathered");
    return {};
}

inline zel_common::Status join(zel_common::WebRtcTransport& offerer,
                               zel_common::WebRtcTransport& answerer) {
    auto json = zel_common::webrtc::decode_webrtc_endpoint(answerer.local_endpoint());
    if (!json) return json.error().to_error();
    auto answer = zel_common::webrtc::read_session_description(*json);
    if (!answer) return answer.error();
    std::promise<zel_common::Status> applied;
    offerer.peer_connection_for_test()->set_remote_description(
        *answer, [&](zel_common::Status s) { applied.set_value(std::move(s)); });
    if (auto s = applied.get_future().get(); !s) return s;
    return trade_candidates(offerer, answerer);
}

}  // namespace lumavane::test
