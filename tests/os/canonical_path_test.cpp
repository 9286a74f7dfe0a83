#include "os/canonical_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace os {
namespace {

// Whatever the path, the answer is realpath's: the same text, or the same errno.
TEST(CanonicalPathTest, AgreesWithRealpathOnLinksDotsAndMissingFiles) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/canonical-path-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/real/sub");
    std::ofstream(root + "/real/sub/exe") << "x";
    fs::create_directory_symlink(root + "/real", root + "/dirlink");
    fs::create_symlink(root + "/real/sub/exe", root + "/filelink");
    fs::create_symlink(root + "/nowhere", root + "/dangling");

    const std::string cases[] = {
        root + "/real/sub/exe",
        root + "/dirlink/sub/exe",
        root + "/filelink",
        root + "/real/./sub/exe",
        root + "/real/sub/../sub/exe",
        root + "//real/sub/exe",
        root + "/real/sub/exe/",
        root + "/real/sub/",
        root + "/real/sub/missing",
        root + "/dangling",
        root + "/real/sub/exe/x",
        "relative-missing",
        "/proc/self/exe",
        "",
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        errno = 0;
        char* expected = ::realpath(path.c_str(), nullptr);
        const int expected_errno = errno;
        auto got = canonical_path(path);
        if (expected) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, expected);
            std::free(expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().number, expected_errno);
        }
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace os
