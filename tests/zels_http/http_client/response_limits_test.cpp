// Answers a client must take apart with care: interim answers before the final one, large
// headers, bodies that decode to far more than they carry, and redirects that leave the origin
// the request's credentials were given for.
#include <string>

#include "http_fixture.hpp"

namespace lumavane::zels_http::testing {
namespace {

using LimitsTest = HttpClientTest;

HttpResult<HttpResponse> fetch(const std::shared_ptr<AsyncHttpClient>& client, std::string url,
                               Headers headers = {}) {
    return test::run_async(client->execute({"GET", std::move(url), std::move(headers), {}}));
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

}  // namespace
}  // namespace lumavane::zels_http::testing
