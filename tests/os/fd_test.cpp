/*
 * Checks on pipes that a descriptor has one owner at a time and is closed once, and that
 * `write_all` writes everything or reports the errno that stopped it.
 */
#include "os/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace os {
namespace {

// F_GETFD changes nothing and fails on a closed number. It cannot notice a reused number, so
// nothing may be opened between the close and this check.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesOnceWhenItGoesAndHandsOverOnMoveOrRelease) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int raw = fds[0];
    {
        UniqueFd a(fds[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd kept(fds[1]);
    int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(released));
    UniqueFd closing(released);
    EXPECT_TRUE(closing.close());
    EXPECT_FALSE(is_open(released));
    // The second close has no descriptor left and reports EBADF.
    EXPECT_EQ(closing.close().error().number, EBADF);
}

TEST(WriteAllTest, GoesOnAfterPartialWritesUntilEveryByteIsWritten) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    // Far more than a pipe holds: the writes come back partial while the reader drains.
    const std::string bytes(1 << 20, 'x');
    std::string received;
    std::thread drain([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;)
            received.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_all(writer.get(), bytes));
    // The reader's loop ends at end of file, which comes once the write end is closed; without
    // this the join would wait forever.
    writer.reset();
    drain.join();
    EXPECT_EQ(received.size(), bytes.size());
}

TEST(WriteAllTest, FailsWithTheErrnoOfTheWriteThatFailed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    // Nobody reads, so the pipe takes what fits and the next write fails with EAGAIN;
    // `wrote_nothing` is therefore false.
    auto full = write_all(writer.get(), std::string(1 << 20, 'x'));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().number, EAGAIN);
    EXPECT_FALSE(full.error().wrote_nothing());
    reader.reset();
    EXPECT_EQ(write_all(-1, "x").error().number, EBADF);
}

}  // namespace
}  // namespace os
