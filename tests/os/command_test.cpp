/*
 * Runs real child processes and checks what comes back: output, exit code or killing signal, or
 * the errno of a refused call. `run_command` does it all in one call, while a `Child` is spawned
 * first and waited for afterwards. The tools directory outlives the call that sets it, so its test
 * ends by clearing it.
 */
#include "os/command.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "os/child_process.hpp"
#include "os/tools.hpp"

namespace os {
namespace {

TEST(CommandTest, CollectsOutputsExitCodeAndStdin) {
    auto r = run_command("/bin/sh", {"-c", "read x; echo out:$x; echo err >&2; exit 3"},
                         {.stdin_data = "hello\n"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, "out:hello\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
}

TEST(CommandTest, TimeoutKillsTheChildAndMissingProgramIsAnError) {
    CommandOptions opts;
    opts.timeout = std::chrono::milliseconds(100);
    auto r = run_command("/bin/sleep", {"30"}, opts);
    // Running out of time is still a result, with `timed_out` set; a program that cannot be
    // started is an error instead.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    auto missing = run_command("/no/such/tool", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(ChildTest, AChildGetsTheStandardDescriptorsAndNoOther) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec
    // Exit 7 means that the pipe end leaked into the child, 8 that it has no stderr; 0 means that
    // both checks passed.
    const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fds[0]) + " ] && exit 7; " +
                              "[ -e /proc/self/fd/2 ] || exit 8; exit 0";
    auto child = Child::spawn("/bin/sh", {"-c", probe});
    ASSERT_TRUE(child) << child.error().text();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code, 0) << status->to_string();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ChildTest, AReapedChildIsNotSignalledAgain) {
    auto child = Child::spawn("/bin/sh", {"-c", "exit 4"});
    ASSERT_TRUE(child) << child.error().text();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 4);
    // The PID is free for reuse once reaped, so this has to answer from the stored status, and
    // `kill` must refuse with EINVAL.
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, status.value());
    auto killed = child->kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().number, EINVAL);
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
