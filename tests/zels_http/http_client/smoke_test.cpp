/*
 * Starts a local HTTPS server whose certificate comes from a test CA and fetches from it with the
 * asynchronous client, then with the blocking one, once per TLS kind. The CA is registered as a
 * trust anchor for both kinds before any client connects.
 */
#include <gtest/gtest.h>

#include "support/https_server.hpp"
#include "support/run_async.hpp"
#include "zel_common/tls/trust.hpp"
#include "zels_http/http_client/http_client.hpp"

namespace lumavane::zels_http {
namespace {

using test::CannedResponse;
using test::HttpsServer;
using test::ReceivedRequest;

TEST(Smoke, BothKinds) {
    test::TestCa ca;
    zel_common::tls::set_extra_trust_anchors(TlsType::BuiltinTls, ca.cert_pem());
    zel_common::tls::set_extra_trust_anchors(TlsType::PlatformTls, ca.cert_pem());
    HttpsServer server([](const ReceivedRequest&) { return CannedResponse{200, {}, "hello"}; },
                       test::TlsServerOptions{ca.issue()});
    for (auto kind : {TlsType::BuiltinTls, TlsType::PlatformTls}) {
        AsyncHttpClient client(ClientSettings{kind, false});
        auto r = test::run_async(client.execute({"GET", server.origin() + "/x", {}, {}}));
        ASSERT_TRUE(r) << r.error().detailed();
        EXPECT_EQ(r.value().body, "hello");
        BlockingHttpClient b(ClientSettings{kind, false});
        auto br = b.get(server.origin("localhost") + "/y");
        // A failed assertion returns from the test body, so a failure under the first kind leaves
        // the second untried.
        ASSERT_TRUE(br) << br.error().detailed();
        EXPECT_EQ(br.value().read_all().value(), "hello");
    }
}

}  // namespace
}  // namespace lumavane::zels_http
