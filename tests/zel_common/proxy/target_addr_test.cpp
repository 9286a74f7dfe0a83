// The IPv6 form of an IP target through the wildcard DNS service, with a resolver of the test's
// own in place of the system one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "support/run_async.hpp"
#include "zel_common/proxy/handshake.hpp"
#include "zel_common/socket_client/name_lookup.hpp"

namespace zel_common::proxy {
namespace {

namespace asio = boost::asio;

tcp::endpoint at(const char* address, std::uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
}

class TargetAddrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_name_resolver([this](const std::string& host, std::uint16_t port) -> Result<Addresses> {
            std::unique_lock lock(lock_);
            asked_.push_back(fmt::format("{} {}", host, port));
            if (host.starts_with("192.0.2.99.")) {  // hangs until the test ends
                changed_.wait(lock, [this] { return released_; });
                return make_error("released");
            }
            auto it = answers_.find(host);
            if (it == answers_.end())
                return make_error(
                    "failed to lookup address information: Name or service not known");
            return it->second;
        });
    }
    void TearDown() override {
        {
            std::lock_guard lock(lock_);
            released_ = true;
            changed_.notify_all();
        }
        set_name_resolver({});
    }
    static std::string name(const char* address) {
        return fmt::format("{}.{}", address, kWildcardDnsDomain);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<std::string> asked_;
    std::map<std::string, Addresses> answers_;
};

TEST_F(TargetAddrTest, TheFirstIpv6AnswerForTheTargetsName) {
    answers_[name("192.0.2.7")] = {at("192.0.2.7", 21116), at("64:ff9b::c000:207", 21116),
                                   at("64:ff9b::1", 21116)};
    answers_[name("192.0.2.8")] = {at("192.0.2.8", 443)};
    answers_[name("2001:db8::1")] = {at("2001:db8::1", 443)};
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
    std::lock_guard lock(lock_);
    EXPECT_EQ(asked_,
              (std::vector<std::string>{name("192.0.2.7") + " 21116", name("192.0.2.8") + " 443",
                                        name("2001:db8::1") + " 443", name("192.0.2.9") + " 80",
                                        name("192.0.2.99") + " 80"}));
}

}  // namespace
}  // namespace zel_common::proxy
