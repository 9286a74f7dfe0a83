// The IPv6 form of an IP target through the wildcard DNS service, with a resolver of the test's
// own in place of the system one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/run_async.hpp"
#include "support/test_resolver.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/proxy/handshake.hpp"

namespace zel_common::proxy {
namespace {

namespace asio = boost::asio;

tcp::endpoint at(const char* address, std::uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
}

std::string name(const char* address) {
    return fmt::format("{}.{}", address, build_settings::kWildcardDnsDomain);
}

TEST(TargetAddrTest, TheFirstIpv6AnswerForTheTargetsName) {
    lumavane::test::TestResolver resolver(
        {
            {name("192.0.2.7"), Addresses{at("192.0.2.7", 21116), at("64:ff9b::c000:207", 21116),
                                          at("64:ff9b::1", 21116)}},
            {name("192.0.2.8"), Addresses{at("192.0.2.8", 443)}},
            {name("2001:db8::1"), Addresses{at("2001:db8::1", 443)}},
        },
        {name("192.0.2.99")});
    struct Case {
        tcp::endpoint target;
        std::string result;  // the address, or the error
    } cases[] = {
        {at("192.0.2.7", 21116), "[64:ff9b::c000:207]:21116"},
        {at("192.0.2.8", 443),
         fmt::format("no IPv6 address was obtained from the wildcard DNS service for {}",
                     name("192.0.2.8"))},
        {at("2001:db8::1", 443), "[2001:db8::1]:443"},
        {at("192.0.2.9", 80), "failed to lookup address information: Name or service not known"},
        {at("192.0.2.99", 80), "deadline has elapsed"},
    };
    for (const auto& c : cases) {
        auto r = lumavane::test::run_async(resolve_target_addr(c.target, 300));
        EXPECT_EQ(r ? endpoint_text(r.value()) : r.error().full(), c.result) << c.target;
    }
    EXPECT_EQ(resolver.asked(),
              (std::vector<std::string>{name("192.0.2.7") + ":21116", name("192.0.2.8") + ":443",
                                        name("2001:db8::1") + ":443", name("192.0.2.9") + ":80",
                                        name("192.0.2.99") + ":80"}));
}

}  // namespace
}  // namespace zel_common::proxy
