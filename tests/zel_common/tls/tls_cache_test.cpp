#include "zel_common/tls/tls_cache.hpp"

#include <gtest/gtest.h>

#include "zel_common/tls/option_source.hpp"

namespace zel_common::tls {
namespace {

class TlsCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_tls_type_cache();
        allow_insecure("");
    }
    void TearDown() override {
        set_option_source({});
        reset_tls_type_cache();
    }
    static void allow_insecure(std::string value) {
        set_option_source([value](std::string_view key) {
            return key == "allow-insecure-tls-fallback" ? value : std::string();
        });
    }
};

TEST_F(TlsCacheTest, HostKeyTable) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://user:pw@Example.COM:8443/path?q=1", "Example.COM:8443"},
        {"https://example.com/a", "example.com"},
        {"https://example.com?x", "example.com"},
        {"example.com:21114/api", "example.com:21114"},
        {"https://host/p@ath/x", "ath"},  // an '@' in the path still counts
        {"wss://relay.example:21119", "relay.example:21119"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.key) << c.url;
}

TEST_F(TlsCacheTest, PlainUrlsAreNeverKeys) {
    EXPECT_EQ(cached_tls_kind("http://host/x"), TlsType::Plain);
    EXPECT_EQ(cached_tls_kind("ws://host"), TlsType::Plain);
    EXPECT_EQ(cached_tls_kind("https://host/x"), std::nullopt);
    upsert_tls_cache("http://host/x", TlsType::PlatformTls, true);
    EXPECT_EQ(cached_tls_kind("https://host"), std::nullopt);
}

TEST_F(TlsCacheTest, AcceptInvalidNeedsTheOption) {
    upsert_tls_cache("https://host:443/api/x?y", TlsType::BuiltinTls, true);
    EXPECT_EQ(cached_tls_kind("https://host:443"), TlsType::BuiltinTls);
    EXPECT_EQ(cached_tls_kind("https://host"), std::nullopt) << "a port makes its own key";
    EXPECT_EQ(cached_tls_accept_invalid("https://host:443"), false);
    allow_insecure("y");
    EXPECT_EQ(cached_tls_accept_invalid("https://host:443"), false) << "only the exact Y counts";
    allow_insecure("Y");
    EXPECT_EQ(cached_tls_accept_invalid("https://host:443"), true);
    EXPECT_EQ(cached_tls_accept_invalid("https://other"), std::nullopt);
    EXPECT_EQ(cached_tls_accept_invalid("http://host:443"), false);
    upsert_tls_cache("https://host:443", TlsType::PlatformTls, false);
    EXPECT_EQ(cached_tls_kind("https://host:443"), TlsType::PlatformTls);
    EXPECT_EQ(cached_tls_accept_invalid("https://host:443"), false);
    reset_tls_type_cache();
    EXPECT_EQ(cached_tls_kind("https://host:443"), std::nullopt);
    EXPECT_EQ(cached_tls_accept_invalid("https://host:443"), std::nullopt);
}

TEST_F(TlsCacheTest, KindNames) {
    EXPECT_EQ(tls_type_name(TlsType::Plain), "Plain");
    EXPECT_EQ(tls_type_name(TlsType::PlatformTls), "PlatformTls");
    EXPECT_EQ(tls_type_name(TlsType::BuiltinTls), "BuiltinTls");
}

}  // namespace
}  // namespace zel_common::tls
