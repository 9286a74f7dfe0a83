#include "os/command.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "os/child_process.hpp"
#include "os/tools.hpp"

namespace os {
namespace {

TEST(CommandTest, CollectsOutputsExitCodeAndStdin) {
    auto r = run_command("/bin/sh", {"-c", "read x; echo out:$x; echo err >&2; exit 3"},
                         {.stdin_data = "hello\n"});
    ASSERT_TRUE(r.result) << r.error;
    EXPECT_EQ(r.result->out, "out:hello\n");
    EXPECT_EQ(r.result->err, "err\n");
    EXPECT_EQ(r.result->exit_code, 3);
}

TEST(CommandTest, TimeoutKillsTheChildAndMissingProgramIsAnError) {
    CommandOptions opts;
    opts.timeout = std::chrono::milliseconds(100);
    auto r = run_command("/bin/sleep", {"30"}, opts);
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.result->timed_out);
    EXPECT_EQ(r.result->signal, SIGKILL);
    EXPECT_FALSE(run_command("/no/such/tool", {}).result);
}

TEST(ChildTest, AChildGetsTheStandardDescriptorsAndNoOther) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec
    const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fds[0]) + " ] && exit 7; " +
                              "[ -e /proc/self/fd/2 ] || exit 8; exit 0";
    std::string error;
    auto child = Child::spawn("/bin/sh", {"-c", probe}, error);
    ASSERT_TRUE(child) << error;
    ExitStatus status;
    ASSERT_TRUE(child->wait(status, error)) << error;
    EXPECT_EQ(status.code, 0) << status.to_string();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ToolsTest, StandinsResolveIntoTheToolsDirectory) {
    set_tools_dir("/opt/standins");
    register_standin("/usr/bin/hdiutil");
    EXPECT_EQ(tool_path("/usr/bin/hdiutil"), "/opt/standins/hdiutil");
    EXPECT_EQ(tool_path("/usr/bin/mktemp"), "/usr/bin/mktemp");
    set_tools_dir("");
}

}  // namespace
}  // namespace os
