// The signed key exchange against a rendezvous server of the test's own on 127.0.0.1, whose
// signing key the "key" option names: both versions complete and leave the stream sealed both
// ways (the server seals and opens with libsodium itself), and every bad offer is refused with
// its text before anything is sent back.
#include <sodium.h>

#include <gtest/gtest.h>

#include "common/rendezvous_key_exchange.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_rendezvous_server.hpp"
#include "support/framed_peer.hpp"
#include "support/hex.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/log_capture.hpp"
#include "zel_common/password_security.hpp"
#include "zel_common/socket_client/socket_client.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeRendezvousServer;
using test::FakeRendezvousSession;
using test::KeyOffer;
using test::run_coro;
using zel_common::TransportStream;

// The tests put the "key" option, and one expects the built-in key before any is put, so each must
// start with that option unset.
class KeyExchangeTest : public zel_common::config::testing::ConfigTest {};

// The parameters' label followed by the given bytes.
std::vector<std::uint8_t> labelled(std::string_view rest_hex) {
    const std::string_view label = zel_common::build_settings::kKeyExchangeParamsLabel;
    std::vector<std::uint8_t> c = test::hex_bytes(rest_hex);
    // The label goes in front, where the reader looks for it: labelled("1007") gives 11 bytes of
    // label and then 10 07, 13 bytes in all.
    c.insert(c.begin(), label.begin(), label.end());
    return c;
}

asio::awaitable<TransportStream> connect_to(const FakeRendezvousServer& server) {
    auto r = co_await zel_common::open_transport(server.target(), 5000);
    // Throws because this function has to return a stream; the calling test body must not go on
    // without a connection.
    if (!r) throw std::runtime_error(r.error().full());
    co_return std::move(r.value());
}

// What a server script saw after its offer.
struct Seen {
    // When this is false the script stops early and the fields about the reply and the request
    // keep their defaults.
    bool reply_accepted = false;
    std::optional<KeyExchangeMsg> reply;
    std::string reply_hex;
    std::uint32_t reply_version = 0;
    std::optional<std::int32_t> probe_serial;  // the sealed request after the exchange
    std::size_t request_wire_size = 0;
    bool got_anything = false;  // any frame after the offer
};

// Script and client body are two halves of one conversation: offer, reply, sealed request with
// serial 5, sealed answer with port 9. Each side opening the other's message shows that the keys
// match in both directions.
TEST_F(KeyExchangeTest, BothVersionsCompleteAndSealTheStreamBothWays) {
    // The member used is the version the exchange must settle on, not the one offered: 7 comes
    // down to 1, and 0 stays 0 even when unpromised signed parameters come along.
    struct Case {
        const char* name;
        KeyOffer offer;
        std::uint32_t used;
    } cases[] = {
        {"version 0, one key", {.version = 0}, 0},
        {"version 1", {.version = 1}, 1},
        {"version 7 with signed parameters, promised",
         {.version = 7, .flag_signed_params = true, .send_signed_params = true},
         1},
        {"version 0 with signed parameters, not promised",
         {.version = 0, .send_signed_params = true},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        // The script holds seen by reference, so seen is declared before the server and outlives
        // it.
        FakeRendezvousServer server([&](FakeRendezvousSession& s) -> asio::awaitable<void> {
            co_await s.offer_key(c.offer);
            seen.reply_accepted = co_await s.accept_reply(c.offer.version);
            if (!seen.reply_accepted) co_return;
            seen.reply = s.reply();
            seen.reply_hex = test::to_hex(s.reply_frame());
            seen.reply_version = s.reply_version();
            auto request = co_await s.receive_envelope();
            seen.request_wire_size = s.last_wire_frame().size();
            if (request && request->get_if<NatProbeRequest>())
                seen.probe_serial = request->get_if<NatProbeRequest>()->serial;
            NatProbeResponse answer;
            answer.port = 9;
            const auto reply = RendezvousEnvelope::holding(answer);
            co_await s.send(reply);
        });
        // Must be set before the client body runs, which takes the key from this option. With the
        // built-in key instead, this server's signature would not verify.
        zel_common::config::Config::put_option("key", server.keys().sign_public_base64());
        zel_common::log::CaptureSink capture;
        run_coro([&]() -> asio::awaitable<void> {
            auto stream = co_await connect_to(server);
            auto secured = co_await secure_rendezvous_connection(
                stream, co_await rendezvous_server_public_key(true), true);
            CO_ASSERT(secured.ok());
            EXPECT_TRUE(*secured);
            CO_ASSERT(stream.tcp_stream()->cipher().has_value());
            // Version 1 gives the cipher a receive key of its own. In version 0 there is none, and
            // one key serves both directions.
            EXPECT_EQ(stream.tcp_stream()->cipher()->has_receive_key(), c.used == 1);
            const auto probe = RendezvousEnvelope::holding(NatProbeRequest{5});
            CO_ASSERT((co_await stream.send(probe)).ok());
            auto answer = co_await stream.next_timeout(5000);
            CO_ASSERT(answer.ok() && answer.value());
            auto envelope = RendezvousEnvelope::parse_from_bytes(*answer.value());
            CO_ASSERT(envelope.ok() && envelope->get_if<NatProbeResponse>());
            EXPECT_EQ(envelope->get_if<NatProbeResponse>()->port, 9);
        }());
        // The script fills seen, so its end is awaited before the results are read.
        ASSERT_TRUE(server.wait_finished(1, 5s));
        ASSERT_TRUE(seen.reply_accepted);
        EXPECT_EQ(seen.reply_version, c.used);
        ASSERT_TRUE(seen.reply);
        ASSERT_EQ(seen.reply->keys.size(), 2u);
        EXPECT_TRUE(seen.reply->signed_params.empty());
        // The reply: ca 01, its length, the two keys, and "10 01" only for version 1.
        EXPECT_EQ(seen.reply_hex.size() / 2, c.used == 1 ? 89u : 87u);
        // The byte after ca 01 is the length. The two keys take 2 + 32 and 2 + 48 bytes, 84 or hex
        // 54; the version's two bytes make it 86, or hex 56. With the three bytes in front that
        // gives 87 and 89.
        EXPECT_TRUE(seen.reply_hex.starts_with(c.used == 1 ? "ca01560a20" : "ca01540a20"));
        // Skips 5 bytes of headers and the 32-byte first key, 74 hex digits. The second key
        // follows with length hex 30, which is 48: the 32-byte session key and its 16-byte MAC.
        EXPECT_EQ(seen.reply_hex.substr(2 * (5 + 32), 4), "0a30");
        EXPECT_EQ(seen.reply_hex.ends_with("1001"), c.used == 1);
        EXPECT_EQ(seen.probe_serial, 5);
        // The request is 5 bytes in the clear and the MAC adds 16, so the frame must be 21 bytes.
        // A frame of 5 would mean that it left unsealed.
        EXPECT_EQ(seen.request_wire_size, 5u + crypto_secretbox_MACBYTES);
        EXPECT_TRUE(capture.contains("Connection secured"));
    }
}

TEST_F(KeyExchangeTest, BadOffersAreRefusedWithTheirTextsAndGetNoReply) {
    const std::string mismatch = "Key exchange version or public key does not match its signature";
    // One text covers parameters that are absent, too short, wrongly labelled, unreadable or
    // signed by another key. Some cases below leave flag_signed_params unset and still expect it:
    // parameters that are sent get checked even when not promised.
    const std::string missing = "Missing or invalid signed key exchange parameters";
    std::vector<std::uint8_t> cleared_key;  // filled per server: its box key with bit 7 clear
    // An entry is a 64-byte signature and a 32-byte key, 96 bytes, so one cut to 95 fails as a
    // signature. The contents of 33 bytes and of 32 zero bytes are properly signed and must fail
    // later, on length and on sealing.
    struct Case {
        const char* name;
        KeyOffer offer;
        std::string error;
        bool another_servers_key = false;
    } cases[] = {
        {"no key entry", {.key_entries = 0}, "Handshake failed: invalid key exchange message"},
        {"two key entries", {.key_entries = 2}, "Handshake failed: invalid key exchange message"},
        {"a bad signature", {.bad_signature = true}, "Signature mismatch in key exchange"},
        {"an entry of 95 bytes", {.cut_last_byte = true}, "Signature mismatch in key exchange"},
        {"signed by another server", {}, "Signature mismatch in key exchange", true},
        {"a signed key of 33 bytes",
         {.signed_content = std::vector<std::uint8_t>(33, 9)},
         "Wrong their public length in key exchange"},
        {"a signed box key the box refuses (the all-zero point)",
         {.signed_content = std::vector<std::uint8_t>(32, 0)},
         "Handshake failed: the session key cannot be sealed to the server's box key"},
        {"promised parameters not sent", {.flag_signed_params = true}, missing},
        {"parameters of 10 bytes",
         {.send_signed_params = true, .params_content = std::vector<std::uint8_t>(10, 'l')},
         missing},
        {"parameters under another label",
         {.send_signed_params = true, .params_label = "other-label"},
         missing},
        {"parameters that do not read",
         {.send_signed_params = true, .params_content = labelled("00")},  // field number 0
         missing},
        {"parameters signed by another key",
         {.flag_signed_params = true,
          .send_signed_params = true,
          .params_signed_by_another_key = true},
         missing},
        {"parameters naming another version",
         {.version = 1, .send_signed_params = true, .params_version = 2},
         mismatch},
        {"parameters naming the key without its bit 7",
         {.version = 1,
          .flag_signed_params = true,
          .send_signed_params = true,
          .params_public_key = std::vector<std::uint8_t>{}},
         mismatch},
        {"parameters naming a short key",
         {.send_signed_params = true, .params_public_key = std::vector<std::uint8_t>(31, 1)},
         mismatch},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        FakeRendezvousServer server([&](FakeRendezvousSession& s) -> asio::awaitable<void> {
            co_await s.offer_key(c.offer);
            // Ends with a frame from the client or, empty, when the client drops the stream. A
            // refusal must look like the second.
            seen.got_anything = (co_await s.receive()).has_value();
        });
        // An empty vector in the table stands for the server's own box key, known only once the
        // server exists. The script reads c by reference when a client connects, so this must come
        // before run_coro.
        if (c.offer.params_public_key && c.offer.params_public_key->empty()) {
            // The key as the server holds it: the flag bit stays clear.
            c.offer.params_public_key.emplace(server.keys().box_public.begin(),
                                              server.keys().box_public.end());
        }
        const auto other = test::ServerKeys::generate();
        const std::string key =
            c.another_servers_key ? other.sign_public_base64() : server.keys().sign_public_base64();
        run_coro([&]() -> asio::awaitable<void> {
            auto stream = co_await connect_to(server);
            auto secured = co_await secure_rendezvous_connection(stream, key, false);
            CO_ASSERT(!secured.ok());
            EXPECT_EQ(secured.error().message(), c.error);
            EXPECT_FALSE(stream.tcp_stream()->cipher().has_value());
        }());  // the stream is dropped here
        ASSERT_TRUE(server.wait_finished(1, 5s));
        EXPECT_FALSE(seen.got_anything);
    }
}

TEST_F(KeyExchangeTest, KeyTextsThatAreNotOneCanonicalKeyAreRefusedBeforeReading) {
    const std::string valid = test::ServerKeys::generate().sign_public_base64();
    // In padded base64, 31, 32 and 33 bytes all take 44 characters, so the text's length alone
    // would not catch the next two entries; the decoded size does.
    const std::string texts[] = {
        valid.substr(0, 43),  // the padding left off
        zel_common::password_security::base64_encode(std::vector<std::uint8_t>(31, 1)),
        zel_common::password_security::base64_encode(std::vector<std::uint8_t>(33, 1)),
        "not base64 at all",
        "",
    };
    // This server offers nothing, so a client that read before checking the key text would wait
    // here instead of reporting the bad key.
    FakeRendezvousServer server(
        [](FakeRendezvousSession& s) -> asio::awaitable<void> { co_await s.receive(); });
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        run_coro([&]() -> asio::awaitable<void> {
            auto stream = co_await connect_to(server);
            auto secured = co_await secure_rendezvous_connection(stream, text, false);
            CO_ASSERT(!secured.ok());
            EXPECT_EQ(secured.error().message(),
                      "Handshake failed: invalid public key from rendezvous server");
        }());
    }
}

TEST_F(KeyExchangeTest, AServerThatOpensWithAnotherMessageGetsNoReply) {
    // Starts as true, so the last check passes only if the script reached its receive and found
    // the connection ended.
    bool got_anything = true;
    FakeRendezvousServer server([&](FakeRendezvousSession& s) -> asio::awaitable<void> {
        const auto other = RendezvousEnvelope::holding(NatProbeResponse{});
        co_await s.send(other);
        got_anything = (co_await s.receive()).has_value();
    });
    run_coro([&]() -> asio::awaitable<void> {
        auto stream = co_await connect_to(server);
        auto secured = co_await secure_rendezvous_connection(
            stream, server.keys().sign_public_base64(), false);
        // Another first message is no failure: the result is ok but false, unlike the error of a
        // refused offer, and the stream stays unsealed.
        CO_ASSERT(secured.ok());
        EXPECT_FALSE(*secured);
        EXPECT_FALSE(stream.tcp_stream()->cipher().has_value());
    }());
    ASSERT_TRUE(server.wait_finished(1, 5s));
    EXPECT_FALSE(got_anything);
}

TEST_F(KeyExchangeTest, TheServerKeyIsTheKeyOptionElseTheBuiltInOne) {
    auto key = [](bool local) {
        std::string out;
        run_coro([&]() -> asio::awaitable<void> {
            out = co_await rendezvous_server_public_key(local);
        }());
        return out;
    };
    EXPECT_EQ(key(true), zel_common::build_settings::kBuiltinServerPublicKey);
    zel_common::config::Config::put_option("key", "configured");
    EXPECT_EQ(key(true), "configured");
    // With false as the argument the fetched map replaces the local options. The local "key" still
    // holds "configured", yet an empty map leads to the built-in key and not to that value.
    set_remote_options_fetch([]() -> asio::awaitable<zel_common::config::OptionMap> {
        co_return zel_common::config::OptionMap{{"key", "from the main endpoint"}};
    });
    EXPECT_EQ(key(false), "from the main endpoint");
    set_remote_options_fetch([]() -> asio::awaitable<zel_common::config::OptionMap> {
        co_return zel_common::config::OptionMap{};
    });
    EXPECT_EQ(key(false), zel_common::build_settings::kBuiltinServerPublicKey);
    // Takes the test's fetch away again, so that later tests do not run with it.
    set_remote_options_fetch({});
}

TEST(SealedSessionKeyTest, TheSessionKeyOpensWithTheServersSecretAndALowOrderKeyIsRefused) {
    const auto server = test::ServerKeys::generate();
    auto sealed = build_sealed_session_key(server.box_public);
    ASSERT_TRUE(sealed.ok());
    std::array<std::uint8_t, 32> opened{};
    const std::array<std::uint8_t, 24> zero_nonce{};
    // The 48 bytes are the 32-byte session key and a 16-byte MAC. The nonce is fixed, so a new
    // client key pair at each call is what keeps one key from meeting the same nonce twice; the
    // check on again guards this.
    ASSERT_EQ(crypto_box_open_easy(opened.data(), sealed->sealed_key.data(), 48, zero_nonce.data(),
                                   sealed->client_public_key.data(), server.box_secret.data()),
              0);
    EXPECT_EQ(sodium_memcmp(opened.data(), sealed->session_key.data(), 32), 0);
    auto again = build_sealed_session_key(server.box_public);
    EXPECT_NE(again->client_public_key, sealed->client_public_key) << "a new pair every time";

    const std::array<std::uint8_t, 32> low_order{};  // the all-zero point
    // This point gives an all-zero shared secret whatever the client's key is, so libsodium
    // refuses it, and that must come out as an error.
    auto refused = build_sealed_session_key(low_order);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Handshake failed: the session key cannot be sealed to the server's box key");
}

TEST(SignedParamsTest, OnlyLabelledContentThatReadsGivesParameters) {
    const std::string label(zel_common::build_settings::kKeyExchangeParamsLabel);
    ASSERT_EQ(label.size(), 11u);
    EXPECT_FALSE(read_signed_key_exchange_params(std::nullopt));
    // One byte short of the label, so the length has to be checked before the comparison.
    const std::vector<std::uint8_t> ten(label.begin(), label.begin() + 10);
    EXPECT_FALSE(read_signed_key_exchange_params(std::span(ten)));
    // The label is right, but 0a 05 announces five bytes and none follow.
    const auto garbage = labelled("0a05");
    EXPECT_FALSE(read_signed_key_exchange_params(std::span(garbage)));
    auto other = labelled("1007");
    // The fields 10 07 would read well, so only the changed label can cause the refusal.
    other[0] = 'X';
    EXPECT_FALSE(read_signed_key_exchange_params(std::span(other)));

    const auto just_label = labelled("");
    // The label alone is valid: no fields means default parameters with an empty key, not a
    // missing result.
    auto empty = read_signed_key_exchange_params(std::span(just_label));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->public_key.empty());
    // 0a 02 is field 1 with two bytes, 10 07 is field 2 with the value 7, and 18 01 is field 3,
    // which is kept aside and does not spoil the rest.
    const auto full = labelled("0a02abcd 1007 1801");  // with an unknown field 3
    auto params = read_signed_key_exchange_params(std::span(full));
    ASSERT_TRUE(params);
    EXPECT_EQ(params->public_key, (wire::SharedBytes{0xab, 0xcd}));
    EXPECT_EQ(params->version, 7u);
    EXPECT_EQ(params->unknown_fields.fields().size(), 1u);
}

TEST_F(KeyExchangeTest, TheReceiveAfterAKeyExchangeSkipsOneAndReadsAtMostTwoFrames) {
    const auto kex = RendezvousEnvelope::holding(KeyExchangeMsg{});
    const auto list = RendezvousEnvelope::holding(ServerListUpdate{3, {"a"}});
    // A returned value of 0 is still a message, one holding nothing, while nullopt means that none
    // came back. In the second case the list is the third frame, so reading further would wrongly
    // return 14.
    struct Case {
        const char* name;
        std::vector<RendezvousEnvelope> sent;
        std::optional<std::uint32_t> returned;  // the alternative of what comes back
        bool waits = false;                     // for the second read's time-out
    } cases[] = {
        {"a key exchange, then a server list", {kex, list}, 14},
        {"two key exchanges", {kex, kex, list}, std::nullopt},
        {"a key exchange, then silence", {kex}, std::nullopt, true},
        {"a first message of another kind",
         {RendezvousEnvelope::holding(NatProbeResponse{}), list},
         21},
        {"a message without alternative", {RendezvousEnvelope()}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRendezvousServer server([&](FakeRendezvousSession& s) -> asio::awaitable<void> {
            for (const auto& e : c.sent) co_await s.send(e);
            co_await s.receive();  // holds the connection until the client lets go
        });
        run_coro([&]() -> asio::awaitable<void> {
            auto stream = co_await connect_to(server);
            const auto start = std::chrono::steady_clock::now();
            auto next = co_await next_message_after_key_exchange(stream, 300);
            EXPECT_EQ(next.has_value(), c.returned.has_value());
            if (next && c.returned) {
                EXPECT_EQ(next->alternative_number(), *c.returned);
            }
            if (c.waits) {
                // Shows that the second read really waited; the 10 ms below the limit of 300 are
                // slack for the timer.
                EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
            }
        }());
    }
}

TEST_F(KeyExchangeTest, AReceiveWithinATimeOutTellsTheTimeOutFromTheEnd) {
    FakeRendezvousServer silent(
        [](FakeRendezvousSession& s) -> asio::awaitable<void> { co_await s.receive(); });
    FakeRendezvousServer closing(
        [](FakeRendezvousSession&) -> asio::awaitable<void> { co_return; });
    run_coro([&]() -> asio::awaitable<void> {
        auto quiet = co_await connect_to(silent);
        // The silent script keeps the connection open, so only the time limit can end this read,
        // and that is an error.
        auto timed_out = co_await receive_within(quiet, 200);
        CO_ASSERT(!timed_out.ok());
        EXPECT_EQ(timed_out.error().message(), "deadline has elapsed");
        auto ended = co_await connect_to(closing);
        // The closing script returns at once. An ended connection is ok with an empty value, so a
        // caller has to test both. The limit of 5000 leaves the end time to arrive first.
        auto end = co_await receive_within(ended, 5000);
        CO_ASSERT(end.ok());
        EXPECT_FALSE(end->has_value());
    }());
}

}  // namespace
}  // namespace lumavane::common
