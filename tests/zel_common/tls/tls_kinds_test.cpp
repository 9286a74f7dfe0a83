// Both TLS kinds against loopback servers with certificates made at test time.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback_server.hpp"
#include "support/run_async.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/tls/builtin_tls.hpp"
#include "zel_common/tls/platform_tls.hpp"
#include "zel_common/tls/trust.hpp"

namespace zel_common::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An echo of one line, "ok:" in front.
void echo_line(lumavane::test::Conn& c) {
    std::string line;
    char ch;
    while (c.read(&ch, 1) == 1) {
        line += ch;
        if (ch == '\n') break;
    }
    c.write_all("ok:" + line);
}

// Connects with `kind` and exchanges one line; the error text on failure.
std::string exchange(TlsType kind, std::uint16_t port, std::string name, bool accept_invalid) {
    auto op = [](TlsType kind, std::uint16_t port, std::string name,
                 bool accept_invalid) -> asio::awaitable<std::string> {
        auto sock = co_await proxy::connect_with_timeout(
            tcp::endpoint(tcp::v4(), 0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
            5000);
        if (!sock) co_return "connect: " + sock.error().full();
        ByteStream plain = ByteStream::from_tcp(std::move(sock.value()));
        ByteStream tls;
        if (kind == TlsType::PlatformTls) {
            auto r = co_await platform_tls_connect(std::move(plain), name, accept_invalid);
            if (!r) co_return "tls: " + r.error().code.message();
            tls = std::move(*r);
        } else {
            auto config = tls_client_config(accept_invalid);
            if (!config) co_return "config: " + config.error().full();
            auto r = co_await builtin_tls_connect(std::move(plain), name, config.value());
            if (!r) co_return "tls: " + r.error().full();
            tls = std::move(r.value());
        }
        std::string msg = "hello\n";
        auto [wec, wn] =
            co_await asio::async_write(tls, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return "write: " + wec.message();
        char buf[9];
        auto [rec, rn] =
            co_await asio::async_read(tls, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return "read: " + rec.message();
        co_return std::string(buf, rn);
    };
    return lumavane::test::run_async(op(kind, port, std::move(name), accept_invalid));
}

class TlsKindsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ca_ = new lumavane::test::TestCa; }
    static void TearDownTestSuite() { delete ca_; }
    void SetUp() override {
        set_extra_trust_anchors(TlsType::BuiltinTls, ca_->cert_pem());
        set_extra_trust_anchors(TlsType::PlatformTls, ca_->cert_pem());
    }
    void TearDown() override {
        set_extra_trust_anchors(TlsType::BuiltinTls, "");
        set_extra_trust_anchors(TlsType::PlatformTls, "");
    }
    static lumavane::test::TestCa* ca_;
};
lumavane::test::TestCa* TlsKindsTest::ca_ = nullptr;

TEST_F(TlsKindsTest, TrustedCaVerifiesByNameAndAddressWithBothKinds) {
    lumavane::test::LoopbackServer server(echo_line,
                                          lumavane::test::TlsServerOptions{ca_->issue()});
    for (auto kind : {TlsType::BuiltinTls, TlsType::PlatformTls}) {
        EXPECT_EQ(exchange(kind, server.port(), "localhost", false), "ok:hello\n")
            << tls_type_name(kind);
        EXPECT_EQ(exchange(kind, server.port(), "127.0.0.1", false), "ok:hello\n")
            << tls_type_name(kind);
        EXPECT_NE(exchange(kind, server.port(), "other.test", false), "ok:hello\n") << "wrong name";
    }
}

TEST_F(TlsKindsTest, SelfSignedIsRefusedUnlessAcceptingInvalid) {
    lumavane::test::LoopbackServer server(
        echo_line, lumavane::test::TlsServerOptions{lumavane::test::self_signed_cert()});
    for (auto kind : {TlsType::BuiltinTls, TlsType::PlatformTls}) {
        EXPECT_NE(exchange(kind, server.port(), "127.0.0.1", false), "ok:hello\n")
            << tls_type_name(kind);
        EXPECT_EQ(exchange(kind, server.port(), "127.0.0.1", true), "ok:hello\n")
            << tls_type_name(kind);
    }
    set_extra_trust_anchors(TlsType::BuiltinTls, "");
    lumavane::test::LoopbackServer ca_signed(echo_line,
                                             lumavane::test::TlsServerOptions{ca_->issue()});
    EXPECT_NE(exchange(TlsType::BuiltinTls, ca_signed.port(), "127.0.0.1", false), "ok:hello\n")
        << "the test authority is no built-in anchor";
}

// A 1024-bit server key under a trusted authority: the built-in TLS's security level refuses
// it, the platform TLS accepts it.
TEST_F(TlsKindsTest, WeakKeyIsAcceptedByThePlatformTlsOnly) {
    lumavane::test::CertOptions weak;
    weak.rsa_bits = 1024;
    lumavane::test::LoopbackServer server(echo_line,
                                          lumavane::test::TlsServerOptions{ca_->issue(weak)});
    EXPECT_NE(exchange(TlsType::BuiltinTls, server.port(), "127.0.0.1", false), "ok:hello\n");
    EXPECT_EQ(exchange(TlsType::PlatformTls, server.port(), "127.0.0.1", false), "ok:hello\n");
}

TEST_F(TlsKindsTest, Tls12AndBuiltinAnchors) {
    lumavane::test::LoopbackServer server(
        echo_line, lumavane::test::TlsServerOptions{ca_->issue(), "TLSv1.2"});
    for (auto kind : {TlsType::BuiltinTls, TlsType::PlatformTls})
        EXPECT_EQ(exchange(kind, server.port(), "localhost", false), "ok:hello\n")
            << tls_type_name(kind);
    EXPECT_GT(builtin_trust_anchor_count(), 100u);
    X509_STORE* store = X509_STORE_new();
    add_builtin_trust_anchors(store);
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))),
              builtin_trust_anchor_count());
    X509_STORE_free(store);
}

}  // namespace
}  // namespace zel_common::tls
