// Our small interface to the native WebRTC stack: the process's peer-connection factory with
// its three threads, peer connections and data channels, in plain types. Everything of the
// stack itself stays behind it, in the stack's own translation units.
//
// Threads: every callback below runs on one of the stack's threads. It must neither block nor
// call back into the stack; the transport hands each event to its own run time. Calls into the
// stack may come from any thread but the stack's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel_common/bytes_codec.hpp"
#include "zel_common/io_error.hpp"
#include "zel_common/result.hpp"
#include "zel_common/webrtc/endpoint.hpp"

namespace zel_common::webrtc::stack {

// A local network the stack may gather candidates on, for tests in place of the machine's own
// interfaces.
struct LocalNetwork {
    std::string name;
    std::string address;  // an IPv4 or IPv6 address
    int prefix_length = 0;
};

struct FactoryOptions {
    // None: the machine's interfaces (loopback ignored, as the stack does by default).
    std::optional<std::vector<LocalNetwork>> networks;
};

// Whether an address may yield a local ICE candidate: every address but IPv6 link-local
// (fe80::/10).
bool candidate_address_allowed(const std::string& address);
// The addresses of `networks` that the factory's network list keeps, in order.
std::vector<std::string> filtered_network_addresses(const std::vector<LocalNetwork>& networks);

// Set by every session set-up before it makes its peer connection; read when an SCTP
// association starts. True: the association runs without the stack's congestion control.
extern std::atomic<bool> WEBRTC_CONGESTION_CONTROL_OFF;

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* peer_state_text(PeerState state);

struct PeerConfig {
    std::vector<IceServer> ice_servers;
    bool relay_only = false;
    // The ICE agent's binding requests without an answer before a pair gives up; none keeps
    // the stack's default.
    std::optional<int> binding_request_limit;
};

class DataChannel {
  public:
    virtual ~DataChannel() = default;

    virtual std::string label() const = 0;
    // Ordered, with neither a retransmit limit nor a packet lifetime.
    virtual bool ordered_and_reliable() const = 0;
    virtual bool is_open() const = 0;
    // Runs `handler` once when the channel opens: at once on this thread when it is open
    // already, else on a stack thread. A later call replaces an earlier handler not yet run.
    virtual void on_open(std::function<void()> handler) = 0;
    virtual Status close() = 0;

    // The channel's messages in arrival order, queued from its creation on. The queue ends
    // once the channel closes or the peer resets it: `ended` is then set after the last message.
    struct Read {
        std::optional<Bytes> message;
        bool ended = false;
        std::optional<std::string> error;  // the queue overflowed: the channel was closed
    };
    virtual Read pop() = 0;
    // One binary message.
    virtual Status send(std::span<const std::uint8_t> message) = 0;
    virtual std::uint64_t buffered_amount() const = 0;
    // Wake-ups, each called on a stack thread (never under a lock of the caller's): a message
    // was queued or the queue ended; the buffered amount went down or the channel closed.
    virtual void set_wakeups(std::function<void()> readable, std::function<void()> writable) = 0;
};

// A data channel that is never opened, standing in until a remote channel is accepted.
std::shared_ptr<DataChannel> placeholder_channel();

struct PeerEvents {
    // A local candidate as the stack writes it ("candidate:..."), or the stack's error when it
    // cannot be written; none when gathering has ended.
    std::function<void(std::optional<Result<std::string>>)> on_ice_candidate;
    std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
    std::function<void(PeerState)> on_state;
};

class PeerConnection {
  public:
    virtual ~PeerConnection() = default;

    // Completion callbacks run on a stack thread.
    virtual void create_offer(std::function<void(Result<SessionDescription>)> done) = 0;
    virtual void create_answer(std::function<void(Result<SessionDescription>)> done) = 0;
    virtual void set_local_description(SessionDescription description,
                                       std::function<void(Status)> done) = 0;
    virtual void set_remote_description(SessionDescription description,
                                        std::function<void(Status)> done) = 0;
    // A remote candidate line ("candidate:..."), for the first media section.
    virtual Status add_ice_candidate(const std::string& candidate) = 0;

    // "bootstrap" and the like, with the stack's default options.
    virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                     bool ordered = true) = 0;
    // Replaces the local-candidate handler (an empty one drops candidates).
    virtual void set_on_ice_candidate(
        std::function<void(std::optional<Result<std::string>>)> handler) = 0;
    virtual PeerState state() const = 0;
    // Closes the peer connection and waits until it is closed.
    virtual Status close() = 0;
};

class Factory {
  public:
    virtual ~Factory() = default;
    virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerConfig& config,
                                                                           PeerEvents events) = 0;
};

// The stack's process-wide set-up: SSL, its log forwarding to `zel_common::webrtc` (its own
// stderr logging off), three threads and the peer-connection factory.
Result<std::unique_ptr<Factory>> build_factory(const FactoryOptions& options);

// Parses an SDP text with the stack's parser; the parser's error otherwise.
Status parse_sdp(const std::string& sdp);

}  // namespace zel_common::webrtc::stack
