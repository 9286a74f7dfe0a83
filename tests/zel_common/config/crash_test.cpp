// A writer killed at any moment leaves the options file holding the record before or after the
// write in progress, never a torn or empty one.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "support/config_fixture.hpp"
#include "zel_common/config/config2.hpp"

namespace zel_common::config::testing {
namespace {

using CrashTest = ConfigTest;

std::string payload(std::int32_t n) {
    return std::to_string(n) + ":" + std::string(48 * 1024, 'a' + n % 26);
}

// Stores ever newer records, reporting each stored serial on `fd`, until killed.
[[noreturn]] void writer(int fd) {
    Config2 r = Config2::get();
    for (std::int32_t n = r.serial + 1;; ++n) {
        r.serial = n;
        r.rendezvous_server = payload(n);
        Config2::put(r);
        if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(3);
    }
}

// Reads one serial, waiting at most `ms`; none on time-out or end of stream.
std::optional<std::int32_t> read_serial(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    std::int32_t n = 0;
    if (::read(fd, &n, sizeof n) != sizeof n) return std::nullopt;
    return n;
}

TEST_F(CrashTest, KilledWriterLeavesTheOldOrTheNewRecord) {
    std::mt19937 rng(std::random_device{}());
    std::int32_t acked = 0;
    constexpr int kKills = 50;
    for (int round = 0; round < kKills; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writer(fds[1]);
        }
        ::close(fds[1]);
        int wait_for = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int i = 0; i < wait_for; ++i) {
            auto n = read_serial(fds[0], 10000);
            ASSERT_TRUE(n) << "writer stalled";
            acked = *n;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        while (auto n = read_serial(fds[0], 0)) acked = *n;
        ::close(fds[0]);

        Config2 file = Config2::load();
        ASSERT_TRUE(file.serial == acked || file.serial == acked + 1)
            << "round " << round << ": file holds " << file.serial << ", last stored " << acked;
        ASSERT_EQ(file.rendezvous_server, payload(file.serial));
        acked = file.serial;
    }
    EXPECT_GE(acked, kKills);
}

}  // namespace
}  // namespace zel_common::config::testing
