/*
 * Exercises write_file_atomically() on a real directory: a successful replacement, a temporary
 * name that is already taken, and a directory that does not exist. Each test gets its own
 * directory, removed afterwards with its contents.
 */
#include "zel_common/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zel_common {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to
        // a literal.
        char tmpl[] = "/tmp/atomic-file-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(AtomicFileTest, ReplacesTargetWithModeAndLeavesNoTemporaryFile) {
    std::string target = dir_ + "/a.toml";
    std::ofstream(target) << "old";
    AtomicWriteOptions opts;
    opts.mode = 0644;
    ASSERT_TRUE(write_file_atomically(target, "new", opts));
    EXPECT_EQ(read(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The single entry is the target itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFileTest, PlantedLinkAtTemporaryNameIsSkippedNotFollowed) {
    std::string target = dir_ + "/a.toml";
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep";
    std::string planted = dir_ + "/planted.1";
    fs::create_symlink(victim, planted);
    AtomicWriteOptions opts;
    // The name has to change with the attempt number, or a name already taken would be met again
    // on each retry.
    opts.temp_path = [&](unsigned attempt) { return dir_ + "/planted." + std::to_string(attempt); };
    ASSERT_TRUE(write_file_atomically(target, "data", opts));
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(read(target), "data");
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtCreateAndTouchesNothing) {
    auto written = write_file_atomically(dir_ + "/missing/a.toml", "x");
    ASSERT_FALSE(written);
    // The error tells which step failed along with its errno, so a caller can tell a missing
    // directory from a failed write.
    EXPECT_EQ(written.error().step, AtomicWriteStep::CreateTemp);
    EXPECT_EQ(written.error().error_number, ENOENT);
}

}  // namespace
}  // namespace zel_common
