/*
 * A rendezvous server for tests that listens on the loopback address and runs on a thread of its
 * own. Each connection becomes a session that is handed to the test's script. The script normally
 * offers a key, accepts the client's reply and then exchanges messages; once the reply is
 * accepted, both directions are encrypted. The fields of the offer spoil or replace single parts
 * of it, so a test can see how a client treats each fault. Tests wait for scripts to end through a
 * counter guarded by a lock.
 */
#include "support/fake_rendezvous_server.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/wire_format.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/byte_stream.hpp"
#include "zel_common/password_security.hpp"
#include "zel_common/tcp/channel_cipher.hpp"

namespace lumavane::test {

namespace asio = boost::asio;
using common::KeyExchangeMsg;
using common::RendezvousEnvelope;
using common::wire::SharedBytes;

// Makes two unrelated pairs: the signing pair vouches for the offer, and the box pair opens the
// session key that the client seals.
ServerKeys ServerKeys::generate() {
    ServerKeys k;
    crypto_sign_keypair(k.sign_public.data(), k.sign_secret.data());
    crypto_box_keypair(k.box_public.data(), k.box_secret.data());
    return k;
}

std::string ServerKeys::sign_public_base64() const {
    return zel_common::password_security::base64_encode(sign_public);
}

namespace {

// Produces the signature followed by the content, so a 32-byte key becomes 64 + 32 = 96 bytes.
std::vector<std::uint8_t> sign(std::span<const std::uint8_t> content,
                               const std::array<std::uint8_t, 64>& secret) {
    std::vector<std::uint8_t> out(content.size() + crypto_sign_BYTES);
    unsigned long long n = 0;
    crypto_sign(out.data(), &n, content.data(), content.size(), secret.data());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Writes the sequence number with its lowest byte first and leaves the other 16 bytes zero: 258
// gives 2, 1, 0 and so on. Both ends must count alike or nothing decrypts.
std::array<std::uint8_t, 24> nonce_for(std::uint64_t sequence) {
    std::array<std::uint8_t, 24> nonce{};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return nonce;
}

}  // namespace

asio::awaitable<std::array<std::uint8_t, 32>> FakeRendezvousSession::offer_key(
    const KeyOffer& offer) {
    std::array<std::uint8_t, 32> box_key = keys_.box_public;
    // Curve25519 ignores the top bit of a public key, so the flag travels in it and the box secret
    // still fits.
    if (offer.flag_signed_params) box_key[31] |= 0x80;
    // Kept with the flag included, because accept_reply feeds the same bytes into the key
    // derivation.
    offered_box_key_ = box_key;

    KeyExchangeMsg msg;
    msg.version = offer.version;
    const std::vector<std::uint8_t> content =
        offer.signed_content.value_or(std::vector<std::uint8_t>(box_key.begin(), box_key.end()));
    auto signed_key = sign(content, keys_.sign_secret);
    // Byte 3 lies inside the 64-byte signature, so the content stays intact and only verification
    // fails.
    if (offer.bad_signature) signed_key[3] ^= 0x01;
    if (offer.cut_last_byte) signed_key.pop_back();
    // Repeats the same entry; a count of 0 sends an empty list.
    for (int i = 0; i < offer.key_entries; ++i) msg.keys.emplace_back(std::span(signed_key));
    if (offer.send_signed_params) {
        common::SignedKeyExchangeParams params;
        const auto key = offer.params_public_key.value_or(
            std::vector<std::uint8_t>(box_key.begin(), box_key.end()));
        params.public_key = SharedBytes(std::span(key));
        params.version = offer.params_version.value_or(offer.version);
        std::string label = offer.params_label.empty()
                                ? std::string(zel_common::build_settings::kKeyExchangeParamsLabel)
                                : offer.params_label;
        // The signed text is the label followed by the encoded parameters, which ties the
        // signature to this use.
        std::vector<std::uint8_t> signed_content(label.begin(), label.end());
        const auto encoded = common::wire::write(params);
        signed_content.insert(signed_content.end(), encoded.begin(), encoded.end());
        // Replaces the label as well as the parameters.
        if (offer.params_content) signed_content = *offer.params_content;
        // A fresh pair gives a signature that is valid in itself but made by the wrong signer.
        const auto signer = offer.params_signed_by_another_key ? ServerKeys::generate() : keys_;
        const auto signed_params = sign(signed_content, signer.sign_secret);
        msg.signed_params = SharedBytes(std::span(signed_params));
    }
    const auto envelope = RendezvousEnvelope::holding(std::move(msg));
    co_await send(envelope);
    co_return box_key;
}

asio::awaitable<bool> FakeRendezvousSession::accept_reply(std::uint32_t announced_version) {
    auto frame = co_await receive();
    if (!frame) co_return false;
    // Stored before the checks, so a test can look at a reply that was refused.
    reply_frame_ = *frame;
    auto envelope = RendezvousEnvelope::parse_from_bytes(*frame);
    if (!envelope || !envelope->get_if<KeyExchangeMsg>()) co_return false;
    reply_ = *envelope->get_if<KeyExchangeMsg>();
    // The first entry is the client's 32-byte public key; the second is the sealed session key, 32
    // bytes plus a 16-byte tag.
    if (reply_->keys.size() != 2 || reply_->keys[0].size() != 32 || reply_->keys[1].size() != 48)
        co_return false;
    std::array<std::uint8_t, 32> session{};
    const std::array<std::uint8_t, 24> zero_nonce{};
    if (crypto_box_open_easy(session.data(), reply_->keys[1].data(), 48, zero_nonce.data(),
                             reply_->keys[0].data(), keys_.box_secret.data()) != 0)
        co_return false;
    reply_version_ = reply_->version;
    // Version 0 uses the opened key for both directions; other versions derive one key for each.
    if (reply_version_ == 0) {
        send_key_ = receive_key_ = session;
    } else {
        // The server is the side that did not make the shared key: it receives on direction 1.
        zel_common::KeyExchangeParams params;
        // The client's key goes first and the offered key second; the client must use the same
        // order and bytes to reach the same keys.
        params.first_public_key = reply_->keys[0].to_bytes();
        params.second_public_key.assign(offered_box_key_.begin(), offered_box_key_.end());
        params.announced_version = announced_version;
        params.version = reply_version_;
        zel_common::SecretKey shared(session);
        auto to_client = zel_common::derive_direction_key(shared, 2, params);
        auto from_client = zel_common::derive_direction_key(shared, 1, params);
        if (!to_client || !from_client) co_return false;
        std::copy(to_client->data(), to_client->data() + 32, send_key_.begin());
        std::copy(from_client->data(), from_client->data() + 32, receive_key_.begin());
    }
    sodium_memzero(session.data(), session.size());
    // Set last, since from here on send_bytes and receive encrypt and decrypt with the keys stored
    // above.
    keyed_ = true;
    co_return true;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> FakeRendezvousSession::receive() {
    auto r = co_await stream_.next();
    if (!r || !r.value()) co_return std::nullopt;
    std::vector<std::uint8_t> frame = std::move(*r.value());
    // Holds the frame as it came over the wire, before decryption.
    last_wire_frame_ = frame;
    // Frames shorter than two bytes are handed over as they are, even after the key exchange, and
    // do not advance the counter.
    if (!keyed_ || frame.size() < 2) co_return frame;
    // Without this check a 10-byte frame would make the size below, 10 - 16, wrap to a huge
    // number.
    if (frame.size() < crypto_secretbox_MACBYTES) co_return std::nullopt;
    std::vector<std::uint8_t> plain(frame.size() - crypto_secretbox_MACBYTES);
    const auto nonce = nonce_for(++receive_sequence_);
    if (crypto_secretbox_open_easy(plain.data(), frame.data(), frame.size(), nonce.data(),
                                   receive_key_.data()) != 0)
        co_return std::nullopt;
    co_return plain;
}

asio::awaitable<std::optional<RendezvousEnvelope>> FakeRendezvousSession::receive_envelope() {
    auto frame = co_await receive();
    if (!frame) co_return std::nullopt;
    auto envelope = RendezvousEnvelope::parse_from_bytes(*frame);
    if (!envelope) co_return std::nullopt;
    co_return std::move(*envelope);
}

asio::awaitable<bool> FakeRendezvousSession::send(const RendezvousEnvelope& envelope) {
    co_return co_await send_bytes(*envelope.write_to_bytes());
}

// Takes any bytes, so a script can also send something that is not a valid envelope.
asio::awaitable<bool> FakeRendezvousSession::send_bytes(std::vector<std::uint8_t> bytes) {
    if (keyed_) {
        std::vector<std::uint8_t> sealed(bytes.size() + crypto_secretbox_MACBYTES);
        const auto nonce = nonce_for(++send_sequence_);
        crypto_secretbox_easy(sealed.data(), bytes.data(), bytes.size(), nonce.data(),
                              send_key_.data());
        bytes = std::move(sealed);
    }
    auto sent = co_await stream_.send_raw_timeout(bytes);
    co_return sent.ok();
}

FakeRendezvousServer::FakeRendezvousServer(Script script, std::uint16_t port)
    : keys_(ServerKeys::generate()),
      script_(std::move(script)),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    // Port 0 lets the system choose, so the real number is read back. The socket already listens
    // here, so clients can connect once the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run returns at once when it has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeRendezvousServer::~FakeRendezvousServer() {
    // Scripts still waiting are not resumed after the stop and never count as finished. The join
    // must follow, as the thread is using this object.
    io_.stop();
    thread_.join();
}

int FakeRendezvousServer::finished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

bool FakeRendezvousServer::wait_finished(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // The count is the total since construction, so this returns at once if enough scripts have
    // already ended, and false if the time runs out.
    return ended_.wait_for(guard, timeout, [&] { return finished_ >= count; });
}

asio::awaitable<void> FakeRendezvousServer::accept_loop() {
    for (;;) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        ++connections_;
        // Read now, because the socket is moved into the stream below.
        auto local = socket.local_endpoint();
        boost::system::error_code ignored;
        // The variant with an error code does not throw when the client has already gone.
        auto peer = socket.remote_endpoint(ignored);
        // Captures nothing on purpose: captures would die with this lambda at the end of the loop
        // round, while parameters live in the coroutine until it ends.
        auto body = [](FakeRendezvousServer* self, zel_common::FramedTcpStream stream,
                       asio::ip::tcp::endpoint peer) -> asio::awaitable<void> {
            FakeRendezvousSession session(std::move(stream), self->keys_, peer);
            // Sessions share one thread, so a script that blocks instead of awaiting stalls the
            // others. One that throws skips the count below.
            co_await self->script_(session);
            std::lock_guard guard(self->lock_);
            ++self->finished_;
            self->ended_.notify_all();
        };
        asio::co_spawn(io_,
                       body(this,
                            zel_common::FramedTcpStream(
                                zel_common::ByteStream::from_tcp(std::move(socket)), local),
                            peer),
                       asio::detached);
    }
}

}  // namespace lumavane::test
