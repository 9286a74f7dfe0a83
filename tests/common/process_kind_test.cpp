#include "common/process_kind.hpp"

#include <gtest/gtest.h>

#include "os/child_process.hpp"

namespace lumavane::common {
namespace {

TEST(ProcessKind, OnlyAFirstArgumentOfExactlyServerMakesTheServerProcess) {
    struct Case {
        std::vector<std::string> args;
        bool server;
    } cases[] = {
        {{}, false},
        {{"--server"}, true},
        {{"--server", "x"}, true},
        {{"x", "--server"}, false},
        {{"--server="}, false},
        {{"--Server"}, false},
        {{"-server"}, false},
    };
    for (auto& c : cases) EXPECT_EQ(is_server_process_for(c.args), c.server);
    // This test program was started without it.
    EXPECT_FALSE(is_server_process());
    auto args = os::process_arguments();
    EXPECT_TRUE(args.empty() || args.front() != "--server");
}

}  // namespace
}  // namespace lumavane::common
