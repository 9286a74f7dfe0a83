// The HTTP exchange over in-memory connections: the request bytes on the wire, responses
// taken apart whether they arrive whole or a byte at a time, and redirects resolved hop by hop.
#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/memory_stream.hpp"
#include "support/run_async.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace lumavane::zels_http {
namespace {

namespace asio = boost::asio;
using test::MemoryStream;

// Every case holds for a response delivered a byte at a time, in small pieces and whole.
constexpr std::size_t kReadSizes[] = {1, 7, std::size_t{1} << 20};

// What one run leaves behind: the client's result and, in the order of opening, the origin of each
// connection and the bytes written to it. `opened` can be longer than `requests`, because a
// refused connection is still listed but has no stream to read from.
struct Exchange {
    // Starts as an error, so an exchange that was never run cannot pass for a response.
    HttpResult<HttpResponse> result = HttpError{};
    std::vector<std::string> opened;    // "https://host:port" of each connection
    std::vector<std::string> requests;  // what the client wrote on each
};

// Runs `request`; connection i answers `replies[i]` and then ends. A connection past the
// replies cannot be opened.
Exchange exchange(HttpRequest request, std::vector<std::string> replies,
                  std::size_t read_size = kReadSizes[0], ClientSettings settings = {}) {
    Exchange out;
    // Held outside the opener so that what was written can still be read once the client is done.
    // Growth of the vector moves the pointers, not the streams.
    std::vector<std::unique_ptr<MemoryStream>> streams;
    // The lambda captures locals and parameters by reference. That holds because run_async returns
    // a finished result before this function leaves. `settings` is a copy, so the caller's own
    // settings get no opener.
    settings.opener =
        [&](const std::string& host, std::uint16_t port,
            bool https) -> asio::awaitable<zel_common::Result<zel_common::ByteStream>> {
        // Noted before the check below, so a refused attempt is on record too.
        out.opened.push_back((https ? "https://" : "http://") + host + ":" + std::to_string(port));
        // The number of streams is the index of the connection being opened: with two replies, the
        // third call finds 2 == 2 and is refused.
        if (streams.size() == replies.size()) co_return zel_common::make_error("refused");
        auto executor = co_await asio::this_coro::executor;
        streams.push_back(
            std::make_unique<MemoryStream>(executor, test::MemoryStreamOptions{read_size}));
        // The new stream is already in the vector, so size() - 1 is its own index: the first
        // connection answers replies[0].
        streams.back()->append(replies[streams.size() - 1]);
        // The end comes right behind the reply. A body without a length can finish that way, and a
        // reply cut short shows up as an early end instead of a wait for more.
        streams.back()->close_peer();
        co_return streams.back()->stream();
    };
    AsyncHttpClient client(std::move(settings));
    out.result = test::run_async(client.execute(std::move(request)));
    for (auto& s : streams) out.requests.push_back(s->written());
    return out;
}

HttpRequest get(std::string url) {
    return {"GET", std::move(url), {}, {}};
}

// ZSTD_compressBound leaves room for the worst case; the second resize cuts the string to the size
// that ZSTD_compress returns.
std::string zstd_compress(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

TEST(HttpExchangeTest, TheRequestOnTheWire) {
    // The URL mixes the parts that change on the way, an upper-case host and a fragment, with
    // those that must not: the escaped space, the query and the port.
    auto r = exchange({"POST", "http://Example.TEST:8080/a%20b?q=1#frag", {{"X-Id", "7"}}, "{}"},
                      {"HTTP/1.1 204 No Content\r\n\r\n"});
    ASSERT_TRUE(r.result) << r.result.error().detailed();
    EXPECT_EQ(r.opened, std::vector<std::string>{"http://example.test:8080"});
    // Compared as one string, so the order of the headers counts: Host and the client's defaults,
    // then the caller's X-Id, then the length of the 2-byte body "{}".
    EXPECT_EQ(r.requests[0],
              "POST /a%20b?q=1 HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\n"
              "Accept-Encoding: zstd\r\nX-Id: 7\r\nContent-Length: 2\r\n\r\n{}");
    // The reported URL is the normalised one, with a lower-case host and no fragment.
    EXPECT_EQ(r.result.value().url, "http://example.test:8080/a%20b?q=1");

    // An IPv6 host reaches the opener without its brackets but keeps them in the Host header. The
    // default port 443 is passed to the opener and left out of Host, and an empty GET body sends
    // no Content-Length.
    r = exchange(get("https://[::1]/"), {"HTTP/1.1 204 No Content\r\n\r\n"});
    EXPECT_EQ(r.opened, std::vector<std::string>{"https://::1:443"});
    EXPECT_EQ(r.requests[0],
              "GET / HTTP/1.1\r\nHost: [::1]\r\nAccept: */*\r\nAccept-Encoding: zstd\r\n\r\n");
}

TEST(HttpExchangeTest, ResponsesWholeAndByteByByte) {
    const std::string text = "a body that is long enough to be worth compressing, compressing";
    // A row with an error leaves status and body at 0 and "", which are not compared. In the
    // chunked row, the chunk "3" gives "hel" and the chunk "2;x=y" gives "lo" with its extension
    // ignored, hence "hello".
    struct Case {
        const char* name;
        std::string reply;
        unsigned status;
        std::string body;
        std::string error;  // the detailed error; empty on success
    } cases[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
         200, "hello", ""},
        {"until the end", "HTTP/1.0 404 Not Found\r\n\r\nnot here", 404, "not here", ""},
        {"interim answers first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         201, "ok", ""},
        {"zstd",
         "HTTP/1.1 200 OK\r\nContent-Encoding: ZSTD\r\nContent-Length: " +
             std::to_string(zstd_compress(text).size()) + "\r\n\r\n" + zstd_compress(text),
         200, text, ""},
        {"ends before the header", "", 0, "",
         "error sending request for url (http://h.test/): end of stream"},
        {"ends in the header", "HTTP/1.1 200 OK\r\nContent-Le", 0, "",
         "error sending request for url (http://h.test/): partial message"},
        {"ends in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 0, "",
         "error reading a body from connection for url (http://h.test/): partial message"},
        {"ends inside a zstd frame",
         "HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\n\r\n" + zstd_compress(text).substr(0, 12), 0,
         "",
         "error decoding response body for url (http://h.test/): the body ends inside a zstd "
         "frame"},
        {"not a status line", "HTPT/1.1 200 OK\r\n\r\n", 0, "",
         "error sending request for url (http://h.test/): bad version"},
        {"switch of protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, "",
         "error sending request for url (http://h.test/): unexpected switch of protocols (101)"},
    };
    for (const auto& c : cases)
        for (std::size_t read_size : kReadSizes) {
            auto r = exchange(get("http://h.test/"), {c.reply}, read_size);
            const std::string where = std::string(c.name) + ", " + std::to_string(read_size);
            // An empty expected error marks a row that must succeed.
            if (!c.error.empty()) {
                ASSERT_FALSE(r.result) << where;
                EXPECT_EQ(r.result.error().detailed(), c.error) << where;
                continue;
            }
            ASSERT_TRUE(r.result) << where << ": " << r.result.error().detailed();
            EXPECT_EQ(r.result.value().status, c.status) << where;
            EXPECT_EQ(r.result.value().body, c.body) << where;
        }
}

TEST(HttpExchangeTest, HeadResponsesCarryNoBody) {
    // The reply announces 5 bytes and the connection then ends. For a GET that would be a partial
    // message, but after a HEAD the length only describes the body and none may be awaited.
    auto r = exchange({"HEAD", "http://h.test/", {}, {}},
                      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\n"});
    ASSERT_TRUE(r.result) << r.result.error().detailed();
    EXPECT_EQ(r.result.value().body, "");
    EXPECT_EQ(r.result.value().reason, "OK");
    EXPECT_EQ(r.result.value().headers, (Headers{{"Content-Length", "5"}, {"X-A", "b"}}));
}

// The zero length makes each redirect a complete response with an empty body. The reason is
// "Moved" for whatever status is given.
std::string redirect(unsigned status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\n\r\n";
}

TEST(HttpExchangeTest, RedirectsResolveAgainstTheUrlOfEachHop) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Starting from /dir/page?x=1, "next?y=2" replaces the last segment and the query, giving
    // /dir/next?y=2. "//b.test:81/up/../there" keeps only the scheme and folds to /there.
    // "/last#frag" keeps host and port 81 and loses its fragment.
    auto r = exchange(get("http://a.test/dir/page?x=1"),
                      {redirect(301, "next?y=2"), redirect(302, "//b.test:81/up/../there"),
                       redirect(307, "/last#frag"), ok});
    ASSERT_TRUE(r.result) << r.result.error().detailed();
    EXPECT_EQ(r.result.value().url, "http://b.test:81/last");
    // Each hop opens its own connection, even when it stays on the same origin.
    EXPECT_EQ(r.opened, (std::vector<std::string>{"http://a.test:80", "http://a.test:80",
                                                  "http://b.test:81", "http://b.test:81"}));
    // Has to stop the test on a wrong count, as the lines below index up to requests[3].
    ASSERT_EQ(r.requests.size(), 4u);
    EXPECT_TRUE(r.requests[1].starts_with("GET /dir/next?y=2 HTTP/1.1\r\nHost: a.test\r\n"));
    EXPECT_TRUE(r.requests[2].starts_with("GET /there HTTP/1.1\r\nHost: b.test:81\r\n"));
    EXPECT_TRUE(r.requests[3].starts_with("GET /last HTTP/1.1\r\n"));

    // A 303 turns a POST into a GET without its body; a 307 keeps both.
    r = exchange({"POST", "http://a.test/form", {}, "k=v"}, {redirect(303, "/seen"), ok});
    ASSERT_TRUE(r.result);
    // The 15 characters are the length of the expected text, which covers both the method and the
    // new path.
    EXPECT_EQ(r.requests[1].substr(0, 15), "GET /seen HTTP/");
    EXPECT_FALSE(r.requests[1].ends_with("k=v"));
    r = exchange({"POST", "http://a.test/form", {}, "k=v"}, {redirect(307, "/again"), ok});
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.requests[1].starts_with("POST /again HTTP/1.1\r\n"));
    // The blank line right before "k=v" shows that the body was sent again unchanged after the
    // header.
    EXPECT_TRUE(r.requests[1].ends_with("\r\n\r\nk=v"));

    // Credentials stay on their origin: a port of its own is another origin.
    r = exchange({"GET", "http://a.test/", {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}}, {}},
                 {redirect(302, "/same"), redirect(302, "http://a.test:8080/"), ok});
    ASSERT_TRUE(r.result);
    // The first hop stays on a.test:80, so both headers go along in the order they were given.
    EXPECT_NE(r.requests[1].find("Authorization: Bearer t\r\nCookie: c=1\r\n"), std::string::npos);
    EXPECT_EQ(r.requests[2].find("Authorization"), std::string::npos);
    EXPECT_EQ(r.requests[2].find("Cookie"), std::string::npos);

    // A redirect without a location is the response itself.
    r = exchange(get("http://a.test/"), {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result.value().status, 302u);
}

TEST(HttpExchangeTest, RedirectsThatAreRefused) {
    ClientSettings https_only;
    https_only.https_only_redirects = true;
    ClientSettings one_hop;
    // With a limit of 1, the redirect to /1 is followed and the one from /1 to /2 is refused, so
    // the error names /1.
    one_hop.max_redirects = 1;
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        ClientSettings settings;
        std::string error;
    } cases[] = {
        {"to plain http",
         {redirect(302, "http://a.test/")},
         https_only,
         "error following redirect for url (https://a.test/): redirect to a non-HTTPS URL "
         "refused: http://a.test/"},
        {"too many",
         {redirect(302, "/1"), redirect(302, "/2")},
         one_hop,
         "error following redirect for url (https://a.test/1): too many redirects"},
        {"another scheme",
         {redirect(302, "ftp://a.test/")},
         {},
         "error following redirect for url (https://a.test/): invalid location"},
        {"not a reference",
         {redirect(302, "http://[oops/")},
         {},
         "error following redirect for url (https://a.test/): invalid location"},
        {"the next hop cannot connect",
         {redirect(302, "https://b.test/")},
         {},
         "error sending request for url (https://b.test/): refused"},
    };
    for (const auto& c : cases) {
        // The read size is spelled out only because the settings come after it in the parameter
        // list.
        auto r = exchange(get("https://a.test/"), c.replies, kReadSizes[0], c.settings);
        ASSERT_FALSE(r.result) << c.name;
        EXPECT_EQ(r.result.error().detailed(), c.error) << c.name;
    }
}

TEST(HttpExchangeTest, AnErrorOnTheConnectionIsARequestError) {
    // The reply is a 19-byte header read one byte at a time, so even the fifth operation comes
    // before the header is complete. The error therefore belongs to the request and not to the
    // body.
    for (std::size_t op : {1, 2, 5}) {
        Exchange out;
        // Owned by the loop body, so the stream outlives the temporary client that uses it.
        std::unique_ptr<MemoryStream> pipe;
        ClientSettings settings;
        settings.opener = [&](const std::string&, std::uint16_t,
                              bool) -> asio::awaitable<zel_common::Result<zel_common::ByteStream>> {
            pipe = std::make_unique<MemoryStream>(co_await asio::this_coro::executor,
                                                  test::MemoryStreamOptions{1});
            pipe->append("HTTP/1.1 200 OK\r\n\r\n");
            pipe->fail_at(op, asio::error::connection_reset);
            co_return pipe->stream();
        };
        auto r = test::run_async(AsyncHttpClient(settings).execute(get("http://h.test/")));
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error().kind, HttpError::Kind::Request) << op;
        // The expected text is taken from the error code itself, since the system's wording
        // differs between platforms.
        EXPECT_EQ(r.error().cause,
                  asio::error::make_error_code(asio::error::connection_reset).message())
            << op;
    }
}

}  // namespace
}  // namespace lumavane::zels_http
