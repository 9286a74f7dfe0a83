// A rendezvous server for tests, on 127.0.0.1, with its own Ed25519 signing key and X25519 box
// key. Each accepted connection runs the test's script on the server's own thread; the script
// plays the server's side of the key exchange and then reads and writes frames, sealing and
// opening them with libsodium itself once a session key is agreed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/rendezvous_messages.hpp"
#include "zel_common/tcp/framed_tcp_stream.hpp"

namespace lumavane::test {

struct ServerKeys {
    std::array<std::uint8_t, 32> sign_public{};
    std::array<std::uint8_t, 64> sign_secret{};
    std::array<std::uint8_t, 32> box_public{};
    std::array<std::uint8_t, 32> box_secret{};

    static ServerKeys generate();
    // The "key" option that names this server.
    std::string sign_public_base64() const;
};

// How the server opens the key exchange.
struct KeyOffer {
    std::uint32_t version = 0;
    // Sets bit 7 of the box key's last byte: the server's promise of signed parameters.
    bool flag_signed_params = false;
    // Signed parameters: none, or these (label and encoding are made by the server).
    bool send_signed_params = false;
    std::optional<std::vector<std::uint8_t>> params_public_key;  // default: the key as sent
    std::optional<std::uint32_t> params_version;                 // default: `version`
    std::string params_label;                                    // default: the build's label
    // The whole signed content of the parameters, in place of label and encoding.
    std::optional<std::vector<std::uint8_t>> params_content;
    bool params_signed_by_another_key = false;
    // Replaces the box key as the signed content of the key entry.
    std::optional<std::vector<std::uint8_t>> signed_content;
    bool bad_signature = false;  // one bit of the signature flipped
    bool cut_last_byte = false;  // of the signed key entry
    int key_entries = 1;
};

class FakeRendezvousSession {
  public:
    FakeRendezvousSession(zel_common::FramedTcpStream stream, const ServerKeys& keys,
                          boost::asio::ip::tcp::endpoint peer = {})
        : stream_(std::move(stream)), keys_(keys), peer_(peer) {}

    // Sends the key-exchange offer; returns the box key as sent.
    boost::asio::awaitable<std::array<std::uint8_t, 32>> offer_key(const KeyOffer& offer);
    // Reads the client's reply and opens its session key with the box secret key. On success
    // later frames are sealed and opened under the schedule of the reply's version.
    boost::asio::awaitable<bool> accept_reply(std::uint32_t announced_version);

    // One frame, opened when keyed; none at the end of the stream or when it cannot be opened.
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive();
    boost::asio::awaitable<std::optional<common::RendezvousEnvelope>> receive_envelope();
    // Sealed when keyed.
    boost::asio::awaitable<bool> send(const common::RendezvousEnvelope& envelope);
    boost::asio::awaitable<bool> send_bytes(std::vector<std::uint8_t> bytes);

    bool keyed() const { return keyed_; }
    // The client's address and port as this server sees them.
    const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
    // The client's reply as read by accept_reply, the raw frame included.
    const std::optional<common::KeyExchangeMsg>& reply() const { return reply_; }
    const std::vector<std::uint8_t>& reply_frame() const { return reply_frame_; }
    std::uint32_t reply_version() const { return reply_version_; }
    // The last frame received, as it came off the wire (sealed when keyed).
    const std::vector<std::uint8_t>& last_wire_frame() const { return last_wire_frame_; }

  private:
    zel_common::FramedTcpStream stream_;
    const ServerKeys& keys_;
    boost::asio::ip::tcp::endpoint peer_;
    std::array<std::uint8_t, 32> offered_box_key_{};
    std::optional<common::KeyExchangeMsg> reply_;
    std::vector<std::uint8_t> reply_frame_;
    std::vector<std::uint8_t> last_wire_frame_;
    std::uint32_t reply_version_ = 0;
    bool keyed_ = false;
    std::array<std::uint8_t, 32> send_key_{}, receive_key_{};
    std::uint64_t send_sequence_ = 0, receive_sequence_ = 0;
};

class FakeRendezvousServer {
  public:
    using Script = std::function<boost::asio::awaitable<void>(FakeRendezvousSession&)>;

    // Listens on 127.0.0.1:`port` (0: a free port of the system's choosing); a port that
    // cannot be bound throws.
    explicit FakeRendezvousServer(Script script, std::uint16_t port = 0);
    ~FakeRendezvousServer();
    FakeRendezvousServer(const FakeRendezvousServer&) = delete;
    FakeRendezvousServer& operator=(const FakeRendezvousServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    const ServerKeys& keys() const { return keys_; }
    int connections() const { return connections_.load(); }
    // Scripts that ran to their end.
    int finished() const;
    // Waits until `count` scripts have ended; false when `timeout` passes first.
    bool wait_finished(int count, std::chrono::milliseconds timeout) const;

  private:
    boost::asio::awaitable<void> accept_loop();

    ServerKeys keys_;
    Script script_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable ended_;
    int finished_ = 0;
    std::thread thread_;
};

}  // namespace lumavane::test
