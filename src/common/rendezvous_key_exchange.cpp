/*
 * Drives the client's half of the key exchange and provides the bounded send and receive it uses.
 * secure_rendezvous_connection verifies the server's signed box key, seals a new session key to
 * it, sends the reply and only then installs the key, since the server needs the reply in the
 * clear to learn it. Clients that leave their stream unsealed read through
 * next_message_after_key_exchange instead. The one piece of shared state is the function that
 * fetches remote options, kept in a process-wide store.
 */
#include "common/rendezvous_key_exchange.hpp"

#include <sodium.h>

#include <chrono>
#include <string_view>

#include "zel_common/build_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/deadline.hpp"
#include "zel_common/log.hpp"
#include "zel_common/password_security.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using zel_common::Bytes;
using zel_common::make_error;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "liblumavane::common";

constinit zel_common::config::ProcessStore<RemoteOptionsFetch> g_fetch;

// Returns a copy, so the store's lock is not held while the fetch coroutine is suspended.
RemoteOptionsFetch remote_fetch() {
    return g_fetch.copy();
}

// Opens an Ed25519 signed message in combined form (signature, then content) with `key`.
std::optional<Bytes> open_signed(std::span<const std::uint8_t> signed_message,
                                 const std::array<std::uint8_t, 32>& key) {
    // Anything shorter than the 64-byte signature is refused, which covers an absent, empty field
    // too.
    if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
    Bytes content(signed_message.size());
    unsigned long long length = 0;
    if (crypto_sign_open(content.data(), &length, signed_message.data(), signed_message.size(),
                         key.data()) != 0)
        return std::nullopt;
    // The buffer was sized for the whole message; a 96-byte message leaves 32 bytes of content.
    content.resize(static_cast<std::size_t>(length));
    return content;
}

// Wipes a secret held in a plain array when the scope ends, whatever the road out.
template <std::size_t N>
struct WipedArray {
    std::array<std::uint8_t, N> bytes{};
    ~WipedArray() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

void set_remote_options_fetch(RemoteOptionsFetch fetch) {
    g_fetch.write([&](RemoteOptionsFetch& f) { f = std::move(fetch); });
}

asio::awaitable<std::string> rendezvous_server_public_key(bool local) {
    std::string key;
    if (local) {
        key = zel_common::config::Config::option("key");
    } else {
        zel_common::config::OptionMap options;
        // The local copy keeps the function object, and whatever it captures, alive until the
        // awaited fetch has finished.
        if (auto fetch = remote_fetch()) {
            options = co_await fetch();
        } else {
            options = zel_common::config::Config::options();
        }
        if (auto it = options.find("key"); it != options.end()) key = it->second;
    }
    // Covers a missing entry as well as an empty one, on both roads.
    if (key.empty()) key = zel_common::build_settings::kBuiltinServerPublicKey;
    co_return key;
}

zel_common::Result<SealedSessionKey> build_sealed_session_key(
    std::span<const std::uint8_t, 32> server_box_key) {
    SealedSessionKey out;
    // The destructor wipes the ephemeral secret on the error return as well as on success.
    WipedArray<crypto_box_SECRETKEYBYTES> ephemeral;
    crypto_box_keypair(out.client_public_key.data(), ephemeral.bytes.data());
    randombytes_buf(out.session_key.data(), zel_common::SecretKey::kSize);
    const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
    // Writes a 16-byte tag followed by the 32 encrypted key bytes, which fills the 48 bytes of
    // sealed_key exactly.
    if (crypto_box_easy(out.sealed_key.data(), out.session_key.data(), zel_common::SecretKey::kSize,
                        nonce.data(), server_box_key.data(), ephemeral.bytes.data()) != 0) {
        out.session_key.wipe();
        return make_error(
            "Handshake failed: the session key cannot be sealed to the server's box key");
    }
    return out;
}

std::optional<SignedKeyExchangeParams> read_signed_key_exchange_params(
    std::optional<std::span<const std::uint8_t>> content) {
    const std::string_view label = zel_common::build_settings::kKeyExchangeParamsLabel;
    // The size check must come first, because std::equal reads as many content bytes as the label
    // has.
    if (!content || content->size() < label.size()) return std::nullopt;
    // The label ties the signature to this purpose: other content signed with the same key is not
    // taken for parameters.
    if (!std::equal(label.begin(), label.end(), content->begin())) return std::nullopt;
    auto params = wire::parse<SignedKeyExchangeParams>(content->subspan(label.size()));
    if (!params) return std::nullopt;
    return std::move(*params);
}

asio::awaitable<zel_common::Status> send_within(zel_common::TransportStream& stream,
                                                const RendezvousEnvelope& envelope,
                                                std::uint64_t timeout_ms) {
    // Null for the other carriers, and then timeout_ms has no effect here.
    auto* tcp = stream.tcp_stream();
    const std::uint64_t before = tcp ? tcp->send_timeout() : 0;
    if (tcp) tcp->set_send_timeout(timeout_ms);
    auto sent = co_await stream.send(envelope);
    // The stream's earlier limit is put back whether the send succeeded or returned an error, so
    // later sends are not bound by this one.
    if (tcp) tcp->set_send_timeout(before);
    co_return sent;
}

asio::awaitable<zel_common::Result<std::optional<Bytes>>> receive_within(
    zel_common::TransportStream& stream, std::uint64_t timeout_ms) {
    // Computed before the read starts, so once the read's own limit of the same length has run
    // out, this one has passed too.
    const auto deadline = zel_common::deadline_after(timeout_ms);
    auto received = co_await stream.next_timeout(timeout_ms);
    if (!received) co_return make_error(received.error().message);
    if (received.value()) co_return std::move(received.value());
    // Nothing: the end of the stream, or the time-out when its deadline has passed.
    if (Clock::now() >= deadline) co_return make_error(zel_common::kDeadlineElapsed);
    co_return std::optional<Bytes>();
}

asio::awaitable<zel_common::Result<bool>> secure_rendezvous_connection(
    zel_common::TransportStream& stream, std::string server_key, bool log_success) {
    // The key text is checked before any traffic, so a bad key fails without waiting for the
    // server.
    const auto decoded = zel_common::password_security::base64_decode(server_key);
    if (!decoded || decoded->size() != crypto_sign_PUBLICKEYBYTES)
        co_return make_error("Handshake failed: invalid public key from rendezvous server");
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> signing_key;
    std::copy(decoded->begin(), decoded->end(), signing_key.begin());

    auto frame = co_await receive_within(stream, kRendezvousTimeoutMs);
    // A time-out is an error of the handshake, recognised by its text, which is all that
    // receive_within gives to tell it from other failures.
    if (!frame && frame.error().message() == zel_common::kDeadlineElapsed)
        co_return std::move(frame).error();
    // Anything but a key exchange first: the server does not secure this connection.
    if (!frame || !*frame) co_return false;
    auto envelope = RendezvousEnvelope::parse_from_bytes(**frame);
    if (!envelope) co_return false;
    // Points into envelope, which must therefore stay alive and unmoved until the last use of
    // offer below.
    const auto* offer = envelope->get_if<KeyExchangeMsg>();
    if (!offer) co_return false;

    // From here on the server has begun a key exchange, so each failure is an error and false is
    // no longer returned.
    if (offer->keys.size() != 1)
        co_return make_error("Handshake failed: invalid key exchange message");
    const auto box_key = open_signed(offer->keys[0].span(), signing_key);
    if (!box_key) co_return make_error("Signature mismatch in key exchange");
    if (box_key->size() != crypto_box_PUBLICKEYBYTES)
        co_return make_error("Wrong their public length in key exchange");
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> their_key;
    std::copy(box_key->begin(), box_key->end(), their_key.begin());

    // Bit 7 of the key's last byte is the server's promise of signed parameters.
    if ((their_key[31] & 0x80) != 0 || !offer->signed_params.empty()) {
        // A key that carries the mark but comes with empty signed_params fails here: open_signed
        // finds no signature, so there are no parameters. For a last byte of 0x85 the test gives
        // 0x80, so they are required. X25519 ignores that bit, and the key is used below as it
        // stands.
        const auto content = open_signed(offer->signed_params.span(), signing_key);
        const auto params = read_signed_key_exchange_params(
            content ? std::optional(std::span(*content)) : std::nullopt);
        if (!params) co_return make_error("Missing or invalid signed key exchange parameters");
        // The offer's version lies outside the signed box key, so this comparison is what binds it
        // to the signature. The sizes are compared first because std::equal would otherwise read
        // past a shorter key.
        if (params->public_key.size() != their_key.size() ||
            !std::equal(their_key.begin(), their_key.end(), params->public_key.begin()) ||
            params->version != offer->version)
            co_return make_error("Key exchange version or public key does not match its signature");
    }

    auto sealed = build_sealed_session_key(their_key);
    if (!sealed) co_return std::move(sealed).error();
    // Any later version is answered with 1: an offer of 3 gives 1, an offer of 0 stays 0.
    const std::uint32_t version = offer->version != 0 ? 1 : 0;

    KeyExchangeMsg reply;
    // The order matters: the ephemeral public key goes first, as the server needs it to open the
    // sealed key that follows.
    reply.keys.emplace_back(sealed->client_public_key);
    reply.keys.emplace_back(sealed->sealed_key);
    reply.version = version;
    const auto answer = RendezvousEnvelope::holding(std::move(reply));
    auto sent = co_await send_within(stream, answer, kRendezvousTimeoutMs);
    if (!sent) co_return std::move(sent).error();  // the session key is wiped with `sealed`

    zel_common::KeyExchangeParams params;
    params.first_public_key.assign(sealed->client_public_key.begin(),
                                   sealed->client_public_key.end());
    params.second_public_key.assign(their_key.begin(), their_key.end());
    // The server's number is kept as offered beside the reduced one, so an offer of 3 is recorded
    // as 3 and 1.
    params.announced_version = offer->version;
    params.version = version;
    // Must follow the send, or the reply itself would go out sealed with a key the server does not
    // have yet. The session key moves into the stream.
    auto installed = stream.set_key(std::move(sealed->session_key), true, params);
    if (!installed) co_return std::move(installed).error();
    if (log_success) ZLOG_INFO(kTarget, "Connection secured");
    co_return true;
}

asio::awaitable<std::optional<RendezvousEnvelope>> next_message_after_key_exchange(
    zel_common::TransportStream& stream, std::optional<std::uint64_t> timeout_ms) {
    // The limit applies to each read, so with the default two reads can take up to 36000 ms
    // together.
    const std::uint64_t each = timeout_ms.value_or(kRendezvousTimeoutMs);
    for (int read = 0; read < 2; ++read) {
        auto received = co_await stream.next_timeout(each);
        if (!received || !received.value()) co_return std::nullopt;
        auto envelope = RendezvousEnvelope::parse_from_bytes(*received.value());
        if (!envelope) co_return std::nullopt;
        if (!envelope->get_if<KeyExchangeMsg>()) co_return std::move(*envelope);
    }
    co_return std::nullopt;
}

}  // namespace lumavane::common
