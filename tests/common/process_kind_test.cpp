/*
 * Checks the rules that decide from a program's arguments whether it is the server or the main
 * process, then checks that the forms without arguments agree for this program's own.
 */
#include "common/process_kind.hpp"

#include <gtest/gtest.h>

#include "os/child_process.hpp"

namespace lumavane::common {
namespace {

// Only the first argument counts. Exactly "--server" gives the server; no argument, or one not
// starting with "--", gives the main process. "--tray" is therefore neither.
TEST(ProcessKind, TheFirstArgumentChoosesTheServerAndTheMainProcess) {
    struct Case {
        std::vector<std::string> args;
        bool server;
        bool main;
    } cases[] = {
        {{}, false, true},
        {{"--server"}, true, false},
        {{"--server", "x"}, true, false},
        {{"x", "--server"}, false, true},
        {{"--server="}, false, false},
        {{"--Server"}, false, false},
        {{"-server"}, false, true},
        {{""}, false, true},
        {{"-"}, false, true},
        {{"--"}, false, false},
        {{"--tray"}, false, false},
        {{"-—x"}, false, true},  // a hyphen and a dash
    };
    for (auto& c : cases) {
        EXPECT_EQ(is_server_process_for(c.args), c.server) << ::testing::PrintToString(c.args);
        EXPECT_EQ(is_main_process_for(c.args), c.main) << ::testing::PrintToString(c.args);
    }
    // This test program's own arguments decide for it.
    auto args = os::process_arguments();
    EXPECT_EQ(is_server_process(), is_server_process_for(args));
    EXPECT_EQ(is_main_process(), is_main_process_for(args));
}

}  // namespace
}  // namespace lumavane::common
