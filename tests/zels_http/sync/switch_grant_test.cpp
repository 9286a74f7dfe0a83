// The switch-sides grant against a local API server: the signed body, the one retry with the
// server's time, every answer the registration gives up on with its log line, and the handler's
// switch-sides request starting it.
#include <sodium.h>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "ipc/handler.hpp"
#include "support/framed_peer.hpp"
#include "support/handler_fixture.hpp"
#include "support/https_server.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/log_capture.hpp"
#include "zel_common/password_security.hpp"
#include "zels_http/sync/switch_grant.hpp"

namespace lumavane::zels_http::sync {
namespace {

namespace asio = boost::asio;
using zel_common::config::Config;
using zel_common::log::Level;
using zel_common::password_security::base64_decode;
using zel_common::password_security::base64_encode;

// An API server that answers from a list, the last answer repeating.
class ApiServer {
  public:
    // The list must hold at least one answer, because answer() calls back() on the queue, which is
    // undefined when the queue is empty.
    explicit ApiServer(const std::vector<std::string>& answers)
        : answers_(answers.begin(), answers.end()) {}
    std::string origin() const { return server_.origin(); }
    std::vector<test::ReceivedRequest> received() const { return server_.received(); }

  private:
    // Takes the front answer while two or more remain and keeps the final one. With answers A and
    // B, the first request gets A and later ones get B. The status is 200 either way, so a
    // rejection is told by the body alone.
    test::CannedResponse answer(const test::ReceivedRequest&) {
        std::lock_guard guard(lock_);
        std::string body = answers_.size() > 1 ? answers_.front() : answers_.back();
        if (answers_.size() > 1) answers_.pop_front();
        return {200, {}, body};
    }
    std::mutex lock_;
    std::deque<std::string> answers_;
    // Declared last so that the lock and the queue exist before the server can call the lambda,
    // and outlive the server on destruction.
    test::HttpsServer server_{[this](const test::ReceivedRequest& r) { return answer(r); }};
};

// The grant body's four members, in their order.
struct Body {
    // Keeps the order of appearance, which the sorted map below loses.
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
};
// Reads four quotes per member: the name's pair, then the value's. For {"id":"7"} they sit at 1,
// 4, 6 and 8, giving id and 7. This holds for a flat object whose values are strings without
// escaped quotes; a bare number as a value would shift the pairing.
Body members(const std::string& json) {
    Body b;
    std::size_t at = 0;
    while ((at = json.find('"', at)) != std::string::npos) {
        const auto name_end = json.find('"', at + 1);
        const auto value_start = json.find('"', name_end + 1);
        const auto value_end = json.find('"', value_start + 1);
        const std::string name = json.substr(at + 1, name_end - at - 1);
        b.names.push_back(name);
        b.values[name] = json.substr(value_start + 1, value_end - value_start - 1);
        // Steps past the closing quote, which would otherwise be taken as the opening quote of the
        // next name.
        at = value_end + 1;
    }
    return b;
}

// Encodes the 32 raw digest bytes, not their hex form, giving 44 characters.
std::string sha256_base64(std::string_view bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return base64_encode(digest);
}

class SwitchGrantTest : public test::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        ui_interface::refresh_ui_options_cache();
        // The TCP proxy, when a request falls back to it, finds nothing here.
        Config::put_option("custom-rendezvous-server", "127.0.0.1:9");
    }
    void TearDown() override {
        ui_interface::refresh_ui_options_cache();
        HandlerTest::TearDown();
    }
    // Storing the option is followed by a cache refresh so the new address takes effect. Tests
    // that start a server per case call this again, since the address belongs to that server.
    void api_server(const std::string& address) {
        Config::put_option("api-server", address);
        ui_interface::refresh_ui_options_cache();
    }
    // Runs the coroutine to its end, so the requests and log lines can be read straight
    // afterwards.
    void register_grant(const std::string& code) { test::run_coro(register_switch_grant(code)); }
    // Asks for the records of one log target, so that lines from other modules do not upset the
    // exact comparisons.
    std::vector<std::pair<Level, std::string>> lines() const {
        std::vector<std::pair<Level, std::string>> out;
        for (const auto& r : capture_.records_for("liblumavane::zels_http::sync"))
            out.emplace_back(r.level, r.message);
        return out;
    }
    // The signature of a body covers its ID, verifier and timestamp under the device's key.
    static bool signature_holds(const Body& b) {
        const auto signature = base64_decode(b.values.at("signature"));
        // The verify call reads a fixed 64 bytes through a bare pointer, so the decoded size has
        // to be checked first.
        if (!signature || signature->size() != crypto_sign_BYTES) return false;
        // The message is the label, ID, zero byte, verifier, zero byte, timestamp. The zero bytes
        // mark where fields end: without them "12" and "3" would sign the same bytes as "1" and
        // "23".
        std::string message(zel_common::build_settings::kSwitchGrantSigningLabel);
        message += b.values.at("id");
        message += '\0';
        message += b.values.at("switch_code_verifier");
        message += '\0';
        message += b.values.at("timestamp");
        const auto key = Config::get_key_pair().public_key;
        return crypto_sign_verify_detached(signature->data(),
                                           reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.data()) == 0;
    }

    // Collects for the whole test, so loops over several cases clear it before each one.
    zel_common::log::CaptureSink capture_;
};

TEST_F(SwitchGrantTest, TheGrantIsSignedAndBindsTheCodeWithoutRevealingIt) {
    ApiServer api({R"({"accepted":true})"});
    api_server(api.origin());
    const std::string code = "3f2b8c1e-9d4a-4f6b-8e2c-1a5d7b9c0e3f";
    const auto before = std::chrono::system_clock::now();
    register_grant(code);

    auto received = api.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/api/switch-grant");
    EXPECT_EQ(received[0].headers["content-type"], "application/json");
    const std::string& json = received[0].body;
    EXPECT_EQ(json.find(code), std::string::npos);
    EXPECT_EQ(json.find(' '), std::string::npos) << json;
    const Body body = members(json);
    EXPECT_EQ(body.names,
              (std::vector<std::string>{"id", "signature", "switch_code_verifier", "timestamp"}));
    EXPECT_EQ(body.values.at("id"), Config::get_id());
    // Rebuilds the verifier from its parts: the code's base64 digest is appended to the label and
    // the result is hashed and encoded again. Checking the body against this as well as against
    // switch_code_verifier() catches a change made to both.
    std::string verifier_input(zel_common::build_settings::kSwitchGrantVerifierLabel);
    verifier_input += sha256_base64(code);
    EXPECT_EQ(body.values.at("switch_code_verifier"), sha256_base64(verifier_input));
    EXPECT_EQ(body.values.at("switch_code_verifier"), switch_code_verifier(code));
    // An Ed25519 signature has 64 bytes, which base64 turns into 22 groups of four characters, 88
    // in total.
    EXPECT_EQ(body.values.at("signature").size(), 88u);
    EXPECT_TRUE(signature_holds(body));
    // The timestamp travels as a string of whole seconds. The start time is truncated the same way
    // below, so a start at 100.9 counts as 100 and a body stamped 100 still passes.
    const auto sent_at = std::stoll(body.values.at("timestamp"));
    EXPECT_GE(sent_at,
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_TRUE(lines().empty());
}

TEST_F(SwitchGrantTest, ARejectedTimestampIsSignedAgainOnceWithTheServersTime) {
    // The server's time is used as given, even when negative. In the last case the second
    // rejection offers time 2, which must not lead to a third request.
    struct Case {
        std::vector<std::string> answers;
        std::vector<std::string> timestamps;  // after the first
        std::vector<std::pair<Level, std::string>> lines;
    } cases[] = {
        {{R"({"accepted":false,"server_time":1700000000})", R"({"accepted":true})"},
         {"1700000000"},
         {{Level::Warn, "Switch grant timestamp rejected, retrying with server time"}}},
        {{R"({"accepted":false,"server_time":-5})", R"({"accepted":true})"},
         {"-5"},
         {{Level::Warn, "Switch grant timestamp rejected, retrying with server time"}}},
        {{R"({"accepted":false,"server_time":1})", R"({"accepted":false,"server_time":2})"},
         {"1"},
         {{Level::Warn, "Switch grant timestamp rejected, retrying with server time"},
          {Level::Error, "Failed to register switch grant after retrying with server time"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers[0]);
        capture_.clear();
        ApiServer api(c.answers);
        api_server(api.origin());
        register_grant("code");
        auto received = api.received();
        // Has to be an assertion, since both requests are indexed next. The server repeats its
        // last answer, so an extra retry would be answered and show up in this count.
        ASSERT_EQ(received.size(), c.timestamps.size() + 1) << "at most one retry";
        const Body first = members(received[0].body), second = members(received[1].body);
        EXPECT_EQ(second.values.at("timestamp"), c.timestamps[0]);
        EXPECT_TRUE(signature_holds(second));
        // The verifier depends on the code alone and stays the same, while the signature covers
        // the timestamp and must change with it.
        EXPECT_EQ(second.values.at("switch_code_verifier"),
                  first.values.at("switch_code_verifier"));
        EXPECT_NE(second.values.at("signature"), first.values.at("signature"));
        EXPECT_EQ(lines(), c.lines);
    }
}

TEST_F(SwitchGrantTest, AnswersThatAreNotAnAcceptanceEndTheRegistrationWithTheirLine) {
    const std::string rejected = "Failed to register switch grant: rejected by server";
    const std::string missing = "Failed to register switch grant: missing accepted response";
    // The parser's message follows this prefix, with columns counted from 1. For the trailing
    // comma the column is 18, the brace after the comma, not the comma at 17.
    const std::string invalid = "Failed to register switch grant: invalid response: ";
    // A rejection leads to a retry when server_time is an integer that fits a signed 64-bit value.
    // A fraction, an exponent, a string or 18446744073709551615 counts as no time and ends in the
    // plain rejection. Of two accepted members the later one decides, so true followed by null is
    // reported as missing.
    struct Case {
        const char* answer;
        std::string line;  // empty: accepted, nothing logged
    } cases[] = {
        {R"(  {"server_time":5, "accepted" : true}  )", ""},
        {R"({"accepted":false})", rejected},
        {R"({"accepted":false,"server_time":1.5})", rejected},
        {R"({"accepted":false,"server_time":1e3})", rejected},
        {R"({"accepted":false,"server_time":18446744073709551615})", rejected},
        {R"({"accepted":false,"server_time":"5"})", rejected},
        {R"({"accepted":"yes"})", missing},
        {R"({"accepted":true,"accepted":null})", missing},
        {R"([true])", missing},
        {R"({})", missing},
        {R"(true)", missing},
        {"", invalid + "EOF while parsing a value at line 1 column 0"},
        {"not json", invalid + "expected ident at line 1 column 2"},
        {R"({"accepted":true} x)", invalid + "trailing characters at line 1 column 19"},
        {R"({"accepted":true,})", invalid + "trailing comma at line 1 column 18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        capture_.clear();
        ApiServer api({c.answer});
        api_server(api.origin());
        register_grant("code");
        // One request is expected even for the rejections, because none of them carries a usable
        // time.
        EXPECT_EQ(api.received().size(), 1u);
        const auto logged = lines();
        if (c.line.empty()) {
            EXPECT_TRUE(logged.empty());
            continue;
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, Level::Error);
        EXPECT_EQ(logged[0].second, c.line);
    }
}

TEST_F(SwitchGrantTest, NothingIsSentWithoutARegisteredOrWithThePublicApiServer) {
    ApiServer api({R"({"accepted":true})"});
    api_server(api.origin());
    zel_common::config::insert_option(zel_common::config::BUILTIN_OPTIONS, "register-device", "N");
    register_grant("code");
    // The built-in option must be gone before the second half, or it would explain the missing
    // request by itself.
    zel_common::config::reset_config_stores_for_test();

    api_server("https://api.lumavane.com");
    register_grant("code");
    EXPECT_TRUE(api.received().empty());
    // This check carries the second half: a request to the public address would not reach the
    // local server, but a failed one would leave an error line.
    EXPECT_TRUE(lines().empty());
}

TEST_F(SwitchGrantTest, AFailedRequestIsLoggedWithItsError) {
    api_server("http://127.0.0.1:9");
    register_grant("code");
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, Level::Error);
    // Compares just the start of the line, leaving the rest of the URL and the underlying cause
    // open.
    EXPECT_TRUE(logged[0].second.starts_with(
        "Failed to register switch grant: error sending request for url (http://127.0.0.1:9/"))
        << logged[0].second;
}

TEST_F(SwitchGrantTest, TheHandlersSwitchSidesRequestRegistersTheGrantOfItsUuid) {
    ApiServer api({R"({"accepted":true})"});
    api_server(api.origin());
    // The handler reaches the registration through this hook, so it is set before the request is
    // handled.
    ipc::handler_services().register_switch_grant = &register_switch_grant;
    const std::string reply = handle(ipc::Data(ipc::msg::SwitchSidesRequest{"peer"}));
    const std::string prefix = R"({"t":"SwitchSidesRequest","c":")";
    ASSERT_TRUE(reply.starts_with(prefix)) << reply;
    // A UUID in text form has 32 hex digits and 4 hyphens, hence 36 characters.
    const std::string uuid = reply.substr(prefix.size(), 36);
    auto received = api.received();
    ASSERT_EQ(received.size(), 1u);
    // The grant carries no UUID in the clear, so the verifier computed from the reply's UUID is
    // what ties the two together.
    EXPECT_EQ(members(received[0].body).values.at("switch_code_verifier"),
              switch_code_verifier(uuid));
}

}  // namespace
}  // namespace lumavane::zels_http::sync
