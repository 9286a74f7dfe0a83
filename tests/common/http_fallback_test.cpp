// Each road of an API request: a local HTTP server answering 200, 499, 500 or 503, or refusing,
// and a rendezvous server of the test's own answering the tunnelled request after its signed key
// exchange; with the warning lines and outcome summaries each road logs.
// g++ 12 misreads the frames of coroutines written as lambdas.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/api_server.hpp"
#include "common/heartbeat_throttle.hpp"
#include "common/http_fallback.hpp"
#include "common/tcp_proxy.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_rendezvous_server.hpp"
#include "support/https_server.hpp"
#include "support/run_async.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/log_capture.hpp"

namespace lumavane::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::FakeRendezvousServer;
using test::FakeRendezvousSession;
using zel_common::config::Config;
using zel_common::log::Level;

// What the rendezvous server was asked, and how it answers. The server runs on its own thread.
class Tunnel {
  public:
    using Answer = std::function<RendezvousEnvelope(const TunnelledHttpRequest&)>;

    // The server thread calls the answer while holding the same lock, so an answer must not call
    // back into this class or it would deadlock.
    void set_answer(Answer answer) {
        std::lock_guard guard(lock_);
        answer_ = std::move(answer);
    }
    // The error travels inside a well-formed response, so the exchange itself succeeds and only
    // its content reports failure. The text is captured by copy because the answer runs later, on
    // the server's thread.
    void answer_with_error(std::string error) {
        set_answer([error](const TunnelledHttpRequest&) {
            TunnelledHttpResponse r;
            r.error = error;
            return RendezvousEnvelope::holding(r);
        });
    }
    std::vector<TunnelledHttpRequest> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // The server opens with another message instead of its key exchange.
    std::atomic<bool> opens_with_another_message{false};
    // Only meaningful once the session has finished; before that, false may just mean that the
    // server is still waiting.
    bool got_anything_unsecured() const {
        std::lock_guard guard(lock_);
        return got_anything_unsecured_;
    }

    // The script keeps a pointer to this object, so the object must outlive any server running it.
    FakeRendezvousServer::Script script() {
        return [this](FakeRendezvousSession& s) -> asio::awaitable<void> {
            if (opens_with_another_message) {
                const auto other = RendezvousEnvelope::holding(NatProbeResponse{});
                co_await s.send(other);
                // Receiving yields no value when the client closes without sending, so a value
                // means that the client spoke on an unsecured connection.
                const bool got = (co_await s.receive()).has_value();
                std::lock_guard guard(lock_);
                got_anything_unsecured_ = got;
                co_return;
            }
            const test::KeyOffer offer{.version = 1};  // g++ 12: no temporaries in co_await
            co_await s.offer_key(offer);
            // A client that does not complete the key exchange ends the session here, with no
            // request recorded.
            if (!co_await s.accept_reply(1)) co_return;
            auto request = co_await s.receive_envelope();
            if (!request || !request->get_if<TunnelledHttpRequest>()) co_return;
            RendezvousEnvelope reply;
            {
                // Recording the request and choosing its reply happen under one lock. The block
                // ends before the send, so the mutex is not held while the coroutine is suspended.
                std::lock_guard guard(lock_);
                requests_.push_back(*request->get_if<TunnelledHttpRequest>());
                reply = answer_(requests_.back());
            }
            co_await s.send(reply);
        };
    }

  private:
    mutable std::mutex lock_;
    std::vector<TunnelledHttpRequest> requests_;
    bool got_anything_unsecured_ = false;
    // Unless a test sets another answer, the body names this road, so it cannot be mistaken for
    // one from the HTTP server.
    Answer answer_ = [](const TunnelledHttpRequest&) {
        TunnelledHttpResponse r;
        r.status = 200;
        r.body = wire::SharedBytes(std::string_view("tunnelled"));
        return RendezvousEnvelope::holding(r);
    };
};

// The clock is handed over as a plain function, which can capture nothing, so its offset has to be
// global.
std::atomic<std::int64_t> g_clock_offset_s{0};
zel_common::ThrottledCounter::Clock::time_point shifted_now() {
    return zel_common::ThrottledCounter::Clock::now() +
           std::chrono::seconds(g_clock_offset_s.load());
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
    // Binding to port 0 lets the system choose a free port, and getsockname reads back which one.
    // The socket never listens and is closed at once, so a connection to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Puts both roads under the test's control: the rendezvous server runs in every test, while each
// test chooses the API server with api_at. The tunnel is declared before the server whose script
// points into it, so it is also destroyed after it.
class HttpFallbackTest : public zel_common::config::testing::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The offset is global and the heartbeat test leaves it at 600, so it has to be set back
        // before the clock is installed.
        g_clock_offset_s = 0;
        set_fallback_clock_for_test(&shifted_now);
        rendezvous_.emplace(tunnel_.script());
        Config::put_option("custom-rendezvous-server", rendezvous_->target());
        // The client needs the public half of the server's signing key to check the signed key
        // exchange.
        Config::put_option("key", rendezvous_->keys().sign_public_base64());
    }
    void TearDown() override {
        // Stopping the server first ends its use of the tunnel before anything else is taken down.
        rendezvous_.reset();
        set_fallback_clock_for_test(nullptr);
        ui_interface::refresh_ui_options_cache();
        ConfigTest::TearDown();
    }
    // The API server is the HTTP server at `port`.
    void api_at(std::uint16_t port) {
        api_ = "http://127.0.0.1:" + std::to_string(port);
        // The option is stored before the refresh, so that the cached copy picks up the new
        // address.
        Config::put_option("api-server", api_);
        ui_interface::refresh_ui_options_cache();
    }
    zel_common::Result<std::string> post(const std::string& path = "/api/switch-grant",
                                         std::string header = "") {
        return test::run_async(http_request_with_fallback(api_ + path, R"({"a":1})", header));
    }
    // Keeps the logged order, so in a failed fallback the first line announces it and the second
    // reports the tunnel's failure. Other levels and other log targets are left out.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : capture_.records_for("liblumavane::common"))
            if (r.level == Level::Warn) out.push_back(r.message);
        return out;
    }

    Tunnel tunnel_;
    std::optional<FakeRendezvousServer> rendezvous_;
    std::string api_;
    zel_common::log::CaptureSink capture_;
};

// The body names the direct road and its code, so a result shows which server it came from.
CannedResponse status(int code) {
    return CannedResponse{code, {}, "direct " + std::to_string(code)};
}

TEST_F(HttpFallbackTest, AnAnswerBelow500IsTheResult) {
    // 499 is the last code before the fallback starts: a client error still counts as an answer
    // and is returned as it is.
    for (int code : {200, 499}) {
        test::HttpsServer http([code](const test::ReceivedRequest&) { return status(code); });
        // Each round starts a new server on its own port, so the configured address has to follow
        // it.
        api_at(http.port());
        auto r = post();
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, "direct " + std::to_string(code));
        auto received = http.received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, "POST");
        EXPECT_EQ(received[0].headers["content-type"], "application/json");
    }
    EXPECT_EQ(rendezvous_->connections(), 0);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HttpFallbackTest, A5xxOrAFailureIsCarriedThroughTheRendezvousServer) {
    test::HttpsServer http([](const test::ReceivedRequest&) { return status(500); });
    api_at(http.port());
    auto r = post("/api/switch-grant?x=1", "Authorization: Bearer t");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "tunnelled");
    const auto requests = tunnel_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    // The tunnelled URL keeps only the path and query; scheme and host are gone.
    EXPECT_EQ(sent.url, "/api/switch-grant?x=1");
    // The JSON content type comes first, then the caller's header line, split at its colon into
    // name and value.
    ASSERT_EQ(sent.headers.size(), 2u);
    EXPECT_EQ(sent.headers[0].name, "Content-Type");
    EXPECT_EQ(sent.headers[1].value, "Bearer t");
    EXPECT_EQ(std::string(sent.body.begin(), sent.body.end()), R"({"a":1})");
    // The whole list is compared, so this also shows that a fallback which succeeds adds no second
    // warning.
    EXPECT_EQ(warnings(), std::vector<std::string>{"HTTP POST to " + api_ +
                                                   "/api/switch-grant failed or 5xx (result: "
                                                   "Ok(500)), trying TCP proxy fallback"});
    EXPECT_TRUE(capture_.contains("Sending POST /api/switch-grant via TCP proxy to " +
                                  rendezvous_->target()));

    // Refused outright: the error is summarised and the tunnelled answer is the result, whatever
    // its status.
    tunnel_.set_answer([](const TunnelledHttpRequest&) {
        TunnelledHttpResponse r;
        // A 500 that arrives through the tunnel is not judged again: its body is returned as a
        // success, and no further road is tried.
        r.status = 500;
        r.body = wire::SharedBytes(std::string_view("tunnelled 500"));
        return RendezvousEnvelope::holding(r);
    });
    // Drops the first half's warning, so that the count below covers the refused request alone.
    capture_.clear();
    api_at(closed_port());
    r = post();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "tunnelled 500");
    ASSERT_EQ(warnings().size(), 1u);
    // Only the beginning is compared, because the rest of the error text is not fixed by this
    // test.
    EXPECT_TRUE(warnings()[0].starts_with("HTTP POST to " + api_ +
                                          "/api/switch-grant failed or 5xx (result: Err(\"error "
                                          "sending request for url"))
        << warnings()[0];
}

// When the tunnel fails too, its error is only logged. The caller gets whatever the direct request
// gave: the 503 body in the first half, the connection error in the second.
TEST_F(HttpFallbackTest, WhenBothRoadsFailTheDirectOutcomeIsTheResult) {
    test::HttpsServer http([](const test::ReceivedRequest&) { return status(503); });
    api_at(http.port());
    tunnel_.answer_with_error("upstream down");
    auto r = post();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "direct 503");  // a 5xx body is a success
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "TCP proxy fallback also failed: TCP proxy error: upstream down");

    capture_.clear();
    api_at(closed_port());
    r = post();
    ASSERT_FALSE(r.ok());
    // The error is the one from the direct request; the tunnel's own text appears only in the
    // second warning.
    EXPECT_NE(r.error().message().find("error sending request for url"), std::string::npos);
    EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(HttpFallbackTest, OtherHostsAndWebSocketModeNeverTakeTheRendezvousServer) {
    test::HttpsServer http([](const test::ReceivedRequest&) { return status(500); });
    api_at(http.port());
    // The same server under another name is not the configured API server.
    auto other = test::run_async(http_request_with_fallback(
        "http://localhost:" + std::to_string(http.port()) + "/api/x", "{}", ""));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, "direct 500");

    Config::put_option("allow-websocket", "Y");
    auto r = post();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "direct 500");
    // Raw TCP mode would normally send everything through the tunnel, but WebSocket mode is still
    // on and takes precedence.
    zel_common::config::insert_option(zel_common::config::BUILTIN_OPTIONS, "use-raw-tcp-for-api",
                                      "Y");
    r = post();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "direct 500");
    // One request under the other name and two in WebSocket mode: each reached the HTTP server
    // exactly once.
    EXPECT_EQ(http.requests(), 3);
    EXPECT_EQ(rendezvous_->connections(), 0);
    EXPECT_TRUE(warnings().empty());
}

// The HTTP server here would answer 200, so its zero requests show that this mode does not try it
// first. It is no second choice either: when the tunnel fails, the caller gets that error.
TEST_F(HttpFallbackTest, RawTcpModeTakesOnlyTheRendezvousServerAndLogsNothingOfItsOwn) {
    test::HttpsServer http([](const test::ReceivedRequest&) { return status(200); });
    api_at(http.port());
    zel_common::config::insert_option(zel_common::config::BUILTIN_OPTIONS, "use-raw-tcp-for-api",
                                      "Y");
    auto r = post();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "tunnelled");
    EXPECT_EQ(http.requests(), 0);

    tunnel_.answer_with_error("no route");
    r = post();
    ASSERT_FALSE(r.ok());
    // The text lacks the prefix about a failed fallback, since the tunnel was the only road and
    // nothing was logged as a warning.
    EXPECT_EQ(r.error().message(), "TCP proxy error: no route");
    EXPECT_EQ(http.requests(), 0);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HttpFallbackTest, AServerThatDoesNotSecureTheConnectionIsSentNothing) {
    // Set before the request, because the script reads the flag as soon as a client connects.
    tunnel_.opens_with_another_message = true;
    test::HttpsServer http([](const test::ReceivedRequest&) { return status(500); });
    api_at(http.port());
    // The header carries a token, which is what must not go out over a connection that was never
    // secured.
    auto r = post("/api/switch-grant", "Authorization: Bearer secret");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "direct 500");
    // The server thread stores its finding only after its receive ends, which can be later than
    // the client's result. Without this wait the check below could read the initial false and
    // prove nothing.
    ASSERT_TRUE(rendezvous_->wait_finished(1, 5s));
    EXPECT_FALSE(tunnel_.got_anything_unsecured());
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "TCP proxy fallback also failed: TCP proxy refused: the rendezvous server did not "
              "secure the connection");
}

TEST_F(HttpFallbackTest, TheTunnelledExchangeFailsWithItsOwnTexts) {
    // The tunnel is called directly in this test, so nothing needs to listen at this address; it
    // only supplies a URL that parses.
    api_at(closed_port());
    // Both cases complete the key exchange and return a readable envelope that holds no HTTP
    // response, which is a different failure from a closed connection or unreadable bytes.
    struct Case {
        const char* name;
        std::function<RendezvousEnvelope(const TunnelledHttpRequest&)> answer;
        std::string error;
    } cases[] = {
        {"another kind of answer",
         [](const TunnelledHttpRequest&) {
             return RendezvousEnvelope::holding(NatProbeResponse{});
         },
         "Unexpected response from TCP proxy"},
        {"an answer without alternative",
         [](const TunnelledHttpRequest&) { return RendezvousEnvelope(); },
         "Unexpected response from TCP proxy"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel_.set_answer(c.answer);
        auto r = test::run_async(send_http_via_tcp_proxy("post", api_ + "/api/x", {}, {}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Every call in the loop passed the method in lower case; the request is recorded before the
    // unsuitable answer goes out, so it can still be inspected.
    EXPECT_EQ(tunnel_.requests().back().method, "POST");  // upper case

    // A server that closes after the exchange, and one that answers with bytes that do not read.
    FakeRendezvousServer closing([](FakeRendezvousSession& s) -> asio::awaitable<void> {
        const test::KeyOffer offer;
        co_await s.offer_key(offer);
        co_await s.accept_reply(0);
        // Waiting for the request before returning makes the close come after a complete exchange,
        // and not during it.
        co_await s.receive();
    });
    // Each fake server signs with its own key, so the address and the key have to be switched
    // together.
    Config::put_option("custom-rendezvous-server", closing.target());
    Config::put_option("key", closing.keys().sign_public_base64());
    auto closed = test::run_async(send_http_via_tcp_proxy("POST", api_ + "/api/x", {}, {}));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "TCP proxy connection closed without response");

    FakeRendezvousServer garbling([](FakeRendezvousSession& s) -> asio::awaitable<void> {
        const test::KeyOffer offer;
        co_await s.offer_key(offer);
        co_await s.accept_reply(0);
        co_await s.receive();
        // In the protobuf wire format a zero byte is a tag with field number 0, which is not
        // allowed, so parsing stops at the first byte.
        std::vector<std::uint8_t> field_number_zero{0x00};
        co_await s.send_bytes(std::move(field_number_zero));
        // Holds the connection open until the client is done, so the client meets the bad bytes
        // and not a close.
        co_await s.receive();
    });
    Config::put_option("custom-rendezvous-server", garbling.target());
    Config::put_option("key", garbling.keys().sign_public_base64());
    auto garbled = test::run_async(send_http_via_tcp_proxy("POST", api_ + "/api/x", {}, {}));
    ASSERT_FALSE(garbled.ok());
    EXPECT_EQ(garbled.error().message(), "Incorrect tag");

    // This text has no scheme, so it fails as a URL, with a message unlike those of the exchange.
    auto bad_url = test::run_async(send_http_via_tcp_proxy("POST", "no url", {}, {}));
    ASSERT_FALSE(bad_url.ok());
    EXPECT_EQ(bad_url.error().message(), "relative URL without a base");
}

// The two warnings and the sending line are each limited separately, and a line logged after a
// pause carries the number of occurrences it stands for.
TEST_F(HttpFallbackTest, HeartbeatWarningsAreLoggedOncePerTenMinutesWithTheirCount) {
    test::HttpsServer http([](const test::ReceivedRequest&) { return status(500); });
    api_at(http.port());
    tunnel_.answer_with_error("down");
    // Each post succeeds with the direct 500 body. Unlimited, the three would log six warnings,
    // but only the first post's two appear.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(post("/api/heartbeat").ok());
    EXPECT_EQ(warnings().size(), 2u) << "the first fallback and its failure";
    const std::string sending =
        "Sending POST /api/heartbeat via TCP proxy to " + rendezvous_->target();
    EXPECT_EQ(capture_.count(sending), 1u);

    // Moves the fallback clock ahead by 600 seconds, exactly the ten-minute interval, without any
    // real waiting.
    g_clock_offset_s = 600;
    ASSERT_TRUE(post("/api/heartbeat").ok());
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 4u);
    // The second and third posts were held back, and the fourth is the one logged now, which makes
    // three.
    EXPECT_TRUE(lines[2].ends_with("trying TCP proxy fallback (x3)")) << lines[2];
    EXPECT_EQ(lines[3], "TCP proxy fallback also failed: TCP proxy error: down (x3)");
    // The sending line is limited as well, although it is not among the warnings, and it reaches
    // the same count.
    EXPECT_EQ(capture_.count(sending + " (x3)"), 1u);

    // Other URLs are never held back.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(post("/api/other").ok());
    // Four lines from the heartbeats plus two for each of these two posts make eight.
    EXPECT_EQ(warnings().size(), 8u);
}

}  // namespace
}  // namespace lumavane::common
