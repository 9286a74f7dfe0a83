/*
 * Runs the functions that look after a socket's parent directory and pid file against real files,
 * links and modes in a temporary tree of its own for each test. secure_ipc_parent_dir creates the
 * directory or corrects it, and its value says whether a correction was made;
 * scrub_resecured_parent then empties it while leaving the directory in place. Checks that depend
 * on foreign ownership need root and are left out otherwise.
 */
#include "ipc/fs/ipc_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lumavane::ipc::ipc_fs {
namespace {

namespace fs = std::filesystem;

class IpcFsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/ipc-fs-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        parent_ = root_ + "/app-service";
        // Only paths are set here; each test creates what it needs, so a missing parent is the
        // starting state.
        socket_ = parent_ + "/ipc_service";
    }
    void TearDown() override { fs::remove_all(root_); }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        // Drops the file type but keeps the set-id and sticky bits, so an unexpected one makes a
        // comparison fail.
        return st.st_mode & 07777;
    }
    static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
    std::string root_, parent_, socket_;
};

TEST_F(IpcFsTest, CreatesTheProtectedParentWithMode0711) {
    auto r = secure_ipc_parent_dir("_service", socket_);
    ASSERT_TRUE(r) << r.error().message();
    // False because a newly created directory needed no correction.
    EXPECT_FALSE(*r);
    EXPECT_EQ(mode_of(parent_), 0711u);
    // The postfix decides the mode: "_service" lets other users pass through the directory without
    // listing it, while the empty one shuts them out.
    auto other = secure_ipc_parent_dir("", root_ + "/app-0/ipc");
    ASSERT_TRUE(other);
    EXPECT_EQ(mode_of(root_ + "/app-0"), 0700u);
}

TEST_F(IpcFsTest, RefusesAParentThatIsASymbolicLink) {
    fs::create_directory(root_ + "/elsewhere");
    fs::create_directory_symlink(root_ + "/elsewhere", parent_);
    auto r = secure_ipc_parent_dir("_service", socket_);
    ASSERT_FALSE(r);
    // rfind from position 0 is a prefix test; the system's error text after it is left open.
    EXPECT_EQ(r.error().message().rfind(
                  "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + parent_ +
                      ", err=",
                  0),
              0u)
        << r.error().message();
}

// chmod follows mkdir because the umask may narrow the mode that mkdir is given.
TEST_F(IpcFsTest, ResecuresAWideModeAndAForeignOwner) {
    ::mkdir(parent_.c_str(), 0755);
    ::chmod(parent_.c_str(), 0755);
    auto r = secure_ipc_parent_dir("_service", socket_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(mode_of(parent_), 0711u);

    // The skip leaves the test here, after the mode checks have already run.
    if (::geteuid() != 0) GTEST_SKIP() << "owner change needs root";
    ASSERT_EQ(::chown(parent_.c_str(), 4242, 4242), 0);
    // The mode is right by now, so the true result comes from the owner alone.
    r = secure_ipc_parent_dir("_service", socket_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    struct stat st {};
    ::stat(parent_.c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 4242u);  // group unchanged

    // Unprotected endpoints are never taken over.
    std::string user_dir = root_ + "/app-4242";
    ::mkdir(user_dir.c_str(), 0700);
    ASSERT_EQ(::chown(user_dir.c_str(), 4242, 4242), 0);
    auto refused = secure_ipc_parent_dir("", user_dir + "/ipc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "unsafe ipc parent owner, postfix=, expected uid 0, got 4242: " + user_dir);
}

TEST_F(IpcFsTest, ScrubEmptiesTheParentWithoutFollowingLinks) {
    ::mkdir(parent_.c_str(), 0711);
    write(root_ + "/precious", "keep");
    fs::create_directory(root_ + "/outside");
    write(root_ + "/outside/file", "keep");
    fs::create_symlink(root_ + "/precious", parent_ + "/ipc_service.pid");
    fs::create_directories(parent_ + "/ipc_service/a/b");
    write(parent_ + "/ipc_service/a/b/file", "x");
    fs::create_directory_symlink(root_ + "/outside", parent_ + "/ipc_service/a/link");
    write(parent_ + "/planted", "x");
    // Deeper than a process has descriptors for one each.
    std::string deep = parent_ + "/deep";
    fs::create_directory(deep);
    // Each level is opened relative to the one above, which is then closed, so building the chain
    // holds just one level open between steps.
    int at = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(::mkdirat(at, "d", 0777), 0);
        int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
        ::close(at);
        at = next;
    }
    // The path through /proc reaches the deepest directory by its descriptor, without spelling out
    // 1500 levels.
    write("/proc/self/fd/" + std::to_string(at) + "/bottom", "x");
    ::close(at);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((parent_ + "/ipc_service/a").c_str(), 4242, 4242), 0);
    }
    auto open_fds = [] {
        // The listing opens a descriptor of its own, but it does so in both counts, so they stay
        // comparable.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto fds = open_fds();

    auto st = scrub_resecured_parent("_service", socket_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(fs::is_empty(parent_));
    EXPECT_EQ(mode_of(parent_), 0711u);
    EXPECT_TRUE(fs::exists(root_ + "/precious"));
    EXPECT_TRUE(fs::exists(root_ + "/outside/file"));
    EXPECT_EQ(open_fds(), fds);

    int dir = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY);
    // A name with a slash could reach outside the directory, so it is refused and `precious` is
    // not touched.
    auto bad = scrub_ipc_parent_entry(dir, parent_, "../precious");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid ipc parent entry name (contains '/'): parent=" +
                                         parent_ + ", entry=../precious");
    // An entry that is already gone counts as success.
    EXPECT_TRUE(scrub_ipc_parent_entry(dir, parent_, "missing"));
    ::mkdir((parent_ + "/full").c_str(), 0700);
    write(parent_ + "/full/x", "x");
    // Removing a single entry does not descend: a directory with content is an error here, though
    // the full scrub above clears whole trees.
    EXPECT_FALSE(scrub_ipc_parent_entry(dir, parent_, "full"));
    ::close(dir);

    write(socket_, "stale");
    EXPECT_TRUE(remove_stale_ipc_socket(socket_));
    EXPECT_FALSE(fs::exists(socket_));
    // Even a missing parent directory counts as nothing left to remove.
    EXPECT_TRUE(remove_stale_ipc_socket(root_ + "/absent/ipc_service"));
}

TEST_F(IpcFsTest, PidFileReadingTakesOnlyOneCleanNumber) {
    const std::string pid = root_ + "/ipc.pid";
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    // White space around the number is dropped, but not inside it. Zero is refused, and so are 65
    // digits, where a 64-bit value has at most 20.
    for (const Case& c : std::vector<Case>{{"1234", 1234},
                                           {"1234\n", 1234},
                                           {"  77 \r\n", 77},
                                           {"abc", std::nullopt},
                                           {"0", std::nullopt},
                                           {"", std::nullopt},
                                           {std::string(65, '1'), std::nullopt},
                                           {"12 34", std::nullopt}}) {
        write(pid, c.text);
        EXPECT_EQ(read_ipc_pid_file(pid), c.want) << c.text;
    }
    write(root_ + "/target", "999");
    fs::remove(pid);
    fs::create_symlink(root_ + "/target", pid);
    // The target holds a valid number, so the empty result comes from the link itself.
    EXPECT_EQ(read_ipc_pid_file(pid), std::nullopt);
}

TEST_F(IpcFsTest, PidFileIsWrittenWithoutLineEndAndNeverThroughALink) {
    const std::string pid = root_ + "/ipc.pid";
    // Longer than any process number, so leftovers would show if the file were not cut before
    // writing.
    write(pid, "a much longer older content");
    ::chmod(pid.c_str(), 0644);
    ASSERT_TRUE(write_ipc_pid_file(pid));
    std::ifstream in(pid);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, std::to_string(::getpid()));
    // The mode of an existing file is tightened too, from the 0644 set above.
    EXPECT_EQ(mode_of(pid), 0600u);

    write(root_ + "/target", "keep");
    fs::remove(pid);
    fs::create_symlink(root_ + "/target", pid);
    auto r = write_ipc_pid_file(pid);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message().rfind("failed to open pid file with no-follow '" + pid + "': ", 0), 0u);
    std::ifstream t(root_ + "/target");
    std::string kept((std::istreambuf_iterator<char>(t)), {});
    // Opening through the link with truncation would have emptied the target even if the write had
    // failed later.
    EXPECT_EQ(kept, "keep");
}

}  // namespace
}  // namespace lumavane::ipc::ipc_fs
