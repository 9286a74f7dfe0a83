// Answers a client must take apart with care: interim answers before the final one, large
// headers, bodies that decode to far more than they carry, and redirects that leave the origin
// the request's credentials were given for.
#include <zstd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "http_fixture.hpp"

namespace lumavane::zels_http::testing {
namespace {

using LimitsTest = HttpClientTest;

HttpResult<HttpResponse> fetch(const std::shared_ptr<AsyncHttpClient>& client, std::string url,
                               Headers headers = {}) {
    return test::run_async(client->execute({"GET", std::move(url), std::move(headers), {}}));
}

// A zstd frame of `blocks` RLE blocks of 128 KiB zeros each: 4 bytes carry 128 KiB. The window
// descriptor 0x38 asks for a window of 128 KiB, 0x80 for 64 MiB.
std::string zstd_bomb(std::size_t blocks, char window = '\x38') {
    std::string out = "\x28\xb5\x2f\xfd";  // magic
    out += '\x00';                         // no content size, no checksum, a window descriptor
    out += window;
    constexpr std::uint32_t kBlock = 128 * 1024;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint32_t header = (kBlock << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);  // RLE
        out += static_cast<char>(header & 0xff);
        out += static_cast<char>((header >> 8) & 0xff);
        out += static_cast<char>((header >> 16) & 0xff);
        out += '\0';  // the repeated byte
    }
    return out;
}

// Resident memory figures of this process, in bytes ("VmRSS", "VmHWM").
std::size_t memory_figure(std::string_view name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1)) * 1024;
    return 0;
}
// Starts a new peak of resident memory; returns the resident memory it starts from.
std::size_t reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return memory_figure("VmRSS");
}
// How far resident memory rose above `base` since the reset.
std::size_t peak_growth(std::size_t base) {
    std::size_t peak = memory_figure("VmHWM");
    return peak > base ? peak - base : 0;
}

TEST_F(LimitsTest, AZstdBombEndsAtTheBodyLimitWithoutTheMemory) {
    const std::string bomb = zstd_bomb(16384);  // 2 GiB of zeros in 64 KiB
    ASSERT_LT(bomb.size(), 66u * 1024);
    HttpsServer server(
        [&](const ReceivedRequest& req) {
            return CannedResponse{200,
                                  {{"Content-Encoding", "zstd"}},
                                  req.target == "/window" ? zstd_bomb(1, '\x80') : bomb};
        },
        trusted());
    constexpr std::size_t kGiB = std::size_t{1} << 30;

    std::size_t base = reset_peak_memory();
    auto whole =
        fetch(build_async_http_client(TlsType::BuiltinTls, false), server.origin() + "/bomb");
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, HttpError::Kind::Decode);
    EXPECT_EQ(whole.error().cause, "the decoded response body exceeds the limit of 67108864 bytes");
    EXPECT_LT(peak_growth(base), kGiB);
    // A frame may not ask for a window larger than HTTP allows its encoder.
    auto window =
        fetch(build_async_http_client(TlsType::BuiltinTls, false), server.origin() + "/window");
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().kind, HttpError::Kind::Decode);

    // Piece by piece: every read stays small, and the cap holds there too. The blocking builder's
    // clients stream large downloads to disk and start from a cap of their own.
    ClientSettings settings = build_blocking_http_client(TlsType::BuiltinTls, false)->settings();
    EXPECT_EQ(settings.max_body_bytes, kStreamedMaxBodyBytes);
    settings.max_body_bytes = 1 << 20;
    base = reset_peak_memory();
    auto sent = BlockingHttpClient(settings).get(server.origin() + "/bomb");
    ASSERT_TRUE(sent) << sent.error().detailed();
    std::size_t delivered = 0;
    char piece[8192];
    for (;;) {
        auto n = sent.value().read(piece);
        if (!n) {
            EXPECT_EQ(n.error().kind, HttpError::Kind::Decode);
            EXPECT_EQ(n.error().cause,
                      "the decoded response body exceeds the limit of 1048576 bytes");
            break;
        }
        ASSERT_NE(n.value(), 0u) << "the bomb ended without an error";
        delivered += n.value();
    }
    EXPECT_LE(delivered, settings.max_body_bytes);
    EXPECT_LT(peak_growth(base), kGiB / 4);
}

TEST_F(LimitsTest, BodiesAtTheLimitPassAndPlainBodiesPastItFail) {
    const std::string text(100000, 'x');
    HttpsServer server(
        [&](const ReceivedRequest& req) {
            if (req.target == "/zstd") {
                std::string packed(ZSTD_compressBound(text.size()), '\0');
                packed.resize(
                    ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
                return CannedResponse{200, {{"Content-Encoding", "zstd"}}, packed};
            }
            return CannedResponse{200, {}, text};
        },
        trusted());
    for (const char* path : {"/plain", "/zstd"}) {
        ClientSettings settings;
        settings.max_body_bytes = text.size();
        auto at = test::run_async(
            AsyncHttpClient(settings).execute({"GET", server.origin() + path, {}, {}}));
        ASSERT_TRUE(at) << path << ": " << at.error().detailed();
        EXPECT_EQ(at.value().body, text);

        settings.max_body_bytes = text.size() - 1;
        auto past = test::run_async(
            AsyncHttpClient(settings).execute({"GET", server.origin() + path, {}, {}}));
        ASSERT_FALSE(past) << path;
        EXPECT_EQ(past.error().kind,
                  std::string(path) == "/zstd" ? HttpError::Kind::Decode : HttpError::Kind::Body)
            << path;
    }
}

// A server that writes `answer` whole, whatever the request.
test::LoopbackServer raw_server(std::string answer) {
    return test::LoopbackServer([answer](test::Conn& c) {
        std::string header;
        if (c.read_header(header)) c.write_all(answer);
    });
}

TEST_F(LimitsTest, InterimAnswersAreSkippedUpToALimit) {
    const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    auto two_interim = raw_server(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
        final_answer);
    std::string url = "http://127.0.0.1:" + std::to_string(two_interim.port()) + "/";
    auto whole = fetch(build_async_http_client(TlsType::Plain, false), url);
    ASSERT_TRUE(whole) << whole.error().detailed();
    EXPECT_EQ(whole.value().status, 200u);
    EXPECT_EQ(whole.value().body, "hello");
    auto blocking = build_blocking_http_client(TlsType::Plain, false)->get(url);
    ASSERT_TRUE(blocking) << blocking.error().detailed();
    EXPECT_EQ(blocking.value().status(), 200u);
    EXPECT_EQ(blocking.value().read_all().value(), "hello");

    struct Case {
        std::string answer;
        std::string cause;
    } cases[] = {
        {[] {
             std::string many;
             for (int i = 0; i < 17; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
             return many;
         }() +
             final_answer,
         "more than 16 interim responses"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + final_answer,
         "unexpected switch of protocols (101)"},
    };
    for (const auto& c : cases) {
        auto server = raw_server(c.answer);
        auto r = fetch(build_async_http_client(TlsType::Plain, false),
                       "http://127.0.0.1:" + std::to_string(server.port()) + "/");
        ASSERT_FALSE(r) << c.cause;
        EXPECT_TRUE(r.error().is_request());
        EXPECT_EQ(r.error().cause, c.cause);
    }
}

TEST_F(LimitsTest, LargeResponseHeadersUpTo64KiB) {
    HttpsServer server(
        [](const ReceivedRequest& req) {
            std::size_t size = req.target == "/20k" ? 20000 : 70000;
            return CannedResponse{200, {{"X-Large", std::string(size, 'a')}}, "hello"};
        },
        trusted());
    auto client = build_async_http_client(TlsType::BuiltinTls, false);
    auto large = fetch(client, server.origin() + "/20k");
    ASSERT_TRUE(large) << large.error().detailed();
    EXPECT_EQ(large.value().body, "hello");
    bool seen = false;
    for (const auto& [name, value] : large.value().headers)
        seen = seen || (name == "X-Large" && value.size() == 20000);
    EXPECT_TRUE(seen);

    auto too_large = fetch(client, server.origin() + "/70k");
    ASSERT_FALSE(too_large);
    EXPECT_TRUE(too_large.error().is_request());
}

TEST_F(LimitsTest, RedirectsOffTheOriginDropTheCredentials) {
    // TLS and plain HTTP on one port: https and http URLs with the same host and port.
    std::atomic<std::uint16_t> port{0};
    auto options = trusted();
    options.plain_too = true;
    HttpsServer server(
        [&](const ReceivedRequest& req) {
            if (req.target == "/to-http")
                return CannedResponse{
                    302,
                    {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/landing"}},
                    ""};
            if (req.target == "/same-origin")
                return CannedResponse{307, {{"Location", "/landing"}}, ""};
            return CannedResponse{200, {}, "landed"};
        },
        options);
    port = server.port();
    const Headers secrets{{"Authorization", "Bearer t0ken"}, {"Cookie", "session=s3cret"}};
    auto client = build_async_http_client(TlsType::BuiltinTls, false);

    auto to_http = fetch(client, server.origin() + "/to-http", secrets);
    ASSERT_TRUE(to_http) << to_http.error().detailed();
    EXPECT_EQ(to_http.value().body, "landed");
    auto same = fetch(client, server.origin() + "/same-origin", secrets);
    ASSERT_TRUE(same) << same.error().detailed();

    auto seen = server.received();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].tls);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer t0ken");
    EXPECT_EQ(seen[1].target, "/landing");
    EXPECT_FALSE(seen[1].tls) << "the landing request came in the clear";
    EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
    EXPECT_EQ(seen[1].headers.count("cookie"), 0u);
    // Within the origin the credentials stay.
    EXPECT_TRUE(seen[3].tls);
    EXPECT_EQ(seen[3].headers["authorization"], "Bearer t0ken");
    EXPECT_EQ(seen[3].headers["cookie"], "session=s3cret");
}

}  // namespace
}  // namespace lumavane::zels_http::testing
