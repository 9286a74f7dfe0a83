/*
 * Checks how a process is identified: by the credentials recorded in a Unix socket, through a
 * handle on the peer, and in the process table. The test process itself is the known answer in
 * most checks. For a peer that is gone, a forked child makes a socket, passes it to the parent and
 * exits.
 */
#include "os/process.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace os {
namespace {

TEST(ProcessTest, PeerOfASocketPairIsThisProcessWithItsExecutable) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Both ends of a socket pair record the process that made it, so the peer here is this
    // process.
    auto creds = peer_credentials(sv[0]);
    ASSERT_TRUE(creds.pid);
    EXPECT_EQ(*creds.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(creds.uid, static_cast<std::uint32_t>(::geteuid()));

    auto peer = peer_process(sv[0], *creds.pid);
    ASSERT_TRUE(peer) << peer.error().text();
    EXPECT_EQ(peer->pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(peer->alive());
    auto exe = process_executable_path(*peer);
    auto self = current_executable_path();
    ASSERT_TRUE(exe);
    ASSERT_TRUE(self);
    EXPECT_EQ(*exe, *self);
    ::close(sv[0]);
    ::close(sv[1]);
}

// A socket whose creator, a child, has exited and been reaped; `pair` holds the pipe it came by.
int socket_of_reaped_creator(int pair[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The child connects (a fresh pair made in the child) and hands one end up the pipe.
        int inner[2];
        // Has to be made after the fork: a pair made earlier would record the parent, which is
        // still alive.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, inner) != 0) ::_exit(1);
        // Linux passes a descriptor over a stream socket only along with at least one byte of
        // data; the parent checks for exactly that byte.
        char dummy = 0;
        iovec iov{&dummy, 1};
        // The buffer is read as a `cmsghdr`, hence the alignment. CMSG_SPACE counts the trailing
        // padding that the buffer needs, while CMSG_LEN below leaves it out.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &inner[0], sizeof(int));
        ::sendmsg(pair[1], &msg, 0);
        ::_exit(0);
    }
    char dummy;
    iovec iov{&dummy, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(pair[0], &msg, 0) != 1) return -1;
    int received;
    // The kernel has installed a new descriptor in this process, whose number may differ from the
    // child's.
    std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child is reaped by now, so its PID may be given to another process. The caller closes
    // this descriptor and both ends of `pair`.
    return received;
}

// The socket's creator is gone: what runs under the PID its credentials recorded now must not
// be taken for it.
TEST(ProcessTest, ExitedPeerCannotBeResolvedThroughItsHandle) {
    int pair[2];
    const int received = socket_of_reaped_creator(pair);
    ASSERT_GE(received, 0);
    auto gone = peer_credentials(received);
    ASSERT_TRUE(gone.pid);
    auto held = peer_process(received, *gone.pid);
    // Two outcomes are right: no handle at all, or one that reports its process as dead and gives
    // no executable path.
    if (held) {
        EXPECT_FALSE(held->alive());
        EXPECT_FALSE(process_executable_path(*held));
    }
    ::close(received);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(ProcessTest, FileOwnerProcessTableAndNames) {
    EXPECT_EQ(file_owner("/proc/self/exe"), static_cast<std::uint32_t>(::geteuid()));
    EXPECT_FALSE(file_owner("/no/such/file/here"));
    auto self = current_executable_path();
    ASSERT_TRUE(self);
    auto name = process_name(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::filesystem::path(*self).filename().string());
    bool found = false;
    for (const auto& p : process_table()) {
        if (p.pid == static_cast<std::uint32_t>(::getpid())) {
            found = true;
            EXPECT_EQ(p.exe, *self);
            // The table is compared with the real UID, the socket credentials above with the
            // effective one.
            EXPECT_EQ(p.uid, static_cast<std::uint32_t>(::getuid()));
            ASSERT_FALSE(p.args.empty());
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace os
