// The client's side of the signed key exchange a rendezvous server may open a connection with:
// the server's box key, signed with its long-term Ed25519 key (and, when the server marks or
// sends them, its signed parameters), is checked, a fresh session key is sealed to it, and the
// stream switches to sealed frames. Also the receive function of the clients that do not secure
// their streams, which skips key-exchange messages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/rendezvous_messages.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/result.hpp"
#include "zel_common/stream/transport_stream.hpp"

namespace lumavane::common {

// The bound of each connect, read and send of the rendezvous clients.
inline constexpr std::uint64_t kRendezvousTimeoutMs = 18000;

// The server's signing key text: the "key" option (`local`), or the "key" entry of the options
// the main IPC endpoint of this user gives; the built-in key when that is empty.
boost::asio::awaitable<std::string> rendezvous_server_public_key(bool local);

// How the options of the main IPC endpoint are fetched (the IPC client installs its own at
// start); without one, the local merged options are read.
using RemoteOptionsFetch = std::function<boost::asio::awaitable<zel_common::config::OptionMap>()>;
void set_remote_options_fetch(RemoteOptionsFetch fetch);

struct SealedSessionKey {
    std::array<std::uint8_t, 32> client_public_key{};  // the ephemeral box key
    std::array<std::uint8_t, 48> sealed_key{};         // tag, then the sealed session key
    zel_common::SecretKey session_key;
};

// A fresh ephemeral box key pair and session key, the session key sealed to `server_box_key`
// under the all-zero nonce (each ephemeral key seals once). The ephemeral secret key is wiped at
// once; a key the box refuses (a low-order point) gives an error and leaves nothing behind.
zel_common::Result<SealedSessionKey> build_sealed_session_key(
    std::span<const std::uint8_t, 32> server_box_key);

// The parameters in the opened content of `signed_params`: the domain label, then their
// encoding. Absent for absent content, content without the label or an encoding that does not
// read.
std::optional<SignedKeyExchangeParams> read_signed_key_exchange_params(
    std::optional<std::span<const std::uint8_t>> content);

// Runs the handshake on a fresh stream that carries no key yet: true when the stream is now
// sealed both ways, false when the server opened with anything but a key exchange (that message
// is consumed and the stream stays unsealed), or an error ("Handshake failed: ...", "Signature
// mismatch in key exchange", "deadline has elapsed", ...). `log_success` asks for the INFO line
// "Connection secured".
boost::asio::awaitable<zel_common::Result<bool>> secure_rendezvous_connection(
    zel_common::TransportStream& stream, std::string server_key, bool log_success);

// The next message that is not a key exchange, reading at most two frames, each within
// `timeout_ms` (18000 when none); none on a time-out, the end of the stream, a receive error, a
// frame that does not read, or two key exchanges in a row.
boost::asio::awaitable<std::optional<RendezvousEnvelope>> next_message_after_key_exchange(
    zel_common::TransportStream& stream, std::optional<std::uint64_t> timeout_ms);

// Sends `envelope` within `timeout_ms` on a TCP stream (the other carriers keep their own send
// time-outs); expiry is "deadline has elapsed".
boost::asio::awaitable<zel_common::Status> send_within(zel_common::TransportStream& stream,
                                                       const RendezvousEnvelope& envelope,
                                                       std::uint64_t timeout_ms);

// A receive within `timeout_ms`: the frame, none at the end of the stream, or an error (the
// stream's own, or "deadline has elapsed").
boost::asio::awaitable<zel_common::Result<std::optional<zel_common::Bytes>>> receive_within(
    zel_common::TransportStream& stream, std::uint64_t timeout_ms);

}  // namespace lumavane::common
