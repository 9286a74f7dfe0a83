/*
 * Checks how a peer on an IPC channel is matched to the running executable, from plain path
 * comparison up to authorizing a live socket. The test binary itself plays the product executable:
 * its resolved path is the reference, and the cases vary the path, the channel name or the peer's
 * process id. Errors are compared by their full message, so a change of wording in the checks
 * fails here.
 */
#include "ipc/auth/ipc_auth.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "os/system_paths.hpp"

namespace lumavane::ipc::ipc_auth {
namespace {

namespace fs = std::filesystem;

std::string self_exe() {
    return fs::canonical("/proc/self/exe").string();
}

TEST(IpcAuthTest, SameExecutableByComponentsOrByInode) {
    const std::string self = self_exe();
    EXPECT_TRUE(is_same_executable(self, self));
    const std::string dir = fs::path(self).parent_path().string();
    const std::string name = fs::path(self).filename().string();
    // The spelling differs but the components are the same, since a doubled slash and a dot add
    // none.
    EXPECT_TRUE(is_same_executable(self, dir + "//./" + name));

    char tmpl[] = "/tmp/ipc-auth-XXXXXX";
    const std::string tmp = ::mkdtemp(tmpl);
    fs::create_symlink(self, tmp + "/link");
    EXPECT_TRUE(is_same_executable(self, tmp + "/link"));
    fs::copy_file(self, tmp + "/copy");
    // A copy has the same bytes but its own inode, so equal content is not enough.
    EXPECT_FALSE(is_same_executable(self, tmp + "/copy"));
    EXPECT_FALSE(is_same_executable(self, tmp + "/missing"));
    fs::remove_all(tmp);
}

TEST(IpcAuthTest, SiblingRuleHoldsOnlyOnServiceForProductNames) {
    const std::string self = self_exe();
    const std::string dir = fs::path(self).parent_path().string();
    // The running test program is not named like the application, so a sibling never passes.
    auto sibling = check_executable_match("_service", 77, dir + "/MyApp", "myapp");
    ASSERT_FALSE(sibling);
    EXPECT_EQ(sibling.error().message(),
              "Peer executable path mismatch on ipc channel '_service': peer_pid=77, "
              "peer_exe='" +
                  dir + "/MyApp', current_exe='" + self + "'");
    EXPECT_TRUE(check_executable_match("_uinput_1", 77, self, "x"));

    // Case is ignored but the whole name must match: MYAPP equals MyApp, while MyApp2 and servic
    // fail by one character. SERVICE passes although the application is called other.
    for (auto [name, app, want] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"MyApp", "myapp", true},
                                                                 {"SERVICE", "other", true},
                                                                 {"MyApp2", "MyApp", false},
                                                                 {"MYAPP", "MyApp", true},
                                                                 {"", "", true},
                                                                 {"servic", "x", false}}) {
        EXPECT_EQ(is_sibling_name(name, app), want) << name << " / " << app;
    }
    EXPECT_EQ(optional_text(std::nullopt), "None");
    EXPECT_EQ(optional_text(501), "Some(501)");
}

TEST(IpcAuthTest, MissingPidIsRejectedBeforeAnythingElse) {
    auto r = check_peer_executable("_service", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to resolve peer pid on ipc channel '_service'");
    // 0x7ffffff0 is 2147483632, far above the largest process id Linux hands out, so no process
    // can own it.
    auto gone = peer_executable_path(0x7ffffff0u);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Failed to query peer process path from pid 2147483632");
}

TEST(IpcAuthTest, RootPeerRunningThisExecutableIsAcceptedEvenWithoutConsole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/ipc-auth-root-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    os::set_system_root(root);  // no dev/console there
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Both ends of the pair were made by this process, so the peer is this very executable running
    // as root.
    EXPECT_TRUE(authorize_ipc_peer(sv[0], "_service"));
    EXPECT_TRUE(authorize_ipc_peer(sv[0], "_uinput_abc"));
    ::close(sv[0]);
    ::close(sv[1]);
    os::set_system_root("");
    fs::remove_all(root);
}

}  // namespace
}  // namespace lumavane::ipc::ipc_auth
