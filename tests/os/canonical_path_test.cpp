/*
 * Compares canonical_path and canonical_paths with the C library's realpath over a small temporary
 * tree of files, directories and links. The helper calls realpath itself for each path, so the
 * tables hold only inputs and the expected text or errno is worked out at run time. Each test
 * builds its own tree and removes it at the end.
 */
#include "os/canonical_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace os {
namespace {

// `got` is what realpath gives for `path`: the same text, or the same errno.
void expect_realpaths_answer(const std::string& path, const SysResult<std::string>& got) {
    SCOPED_TRACE(path);
    // errno is copied straight after the call, before a later library call can change it.
    errno = 0;
    // A null buffer makes realpath allocate the result, which is why it is freed below.
    char* expected = ::realpath(path.c_str(), nullptr);
    const int expected_errno = errno;
    if (expected) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, expected);
        std::free(expected);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().number, expected_errno);
    }
}

// Whatever the path, the answer is realpath's: the same text, or the same errno.
TEST(CanonicalPathTest, AgreesWithRealpathOnLinksDotsAndMissingFiles) {
    namespace fs = std::filesystem;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/canonical-path-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/real/sub");
    std::ofstream(root + "/real/sub/exe") << "x";
    fs::create_directory_symlink(root + "/real", root + "/dirlink");
    fs::create_symlink(root + "/real/sub/exe", root + "/filelink");
    // The link exists but its target does not, which differs from a path with no entry at all.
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
    for (const auto& path : cases) expect_realpaths_answer(path, canonical_path(path));
    fs::remove_all(root);
}

// Two at once, whatever the pair (one text, one directory, a link as either), each answer is
// realpath's for that path alone.
TEST(CanonicalPathTest, PairsAgreeWithRealpathForEachPath) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/canonical-paths-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/real/sub");
    std::ofstream(root + "/real/sub/exe") << "x";
    std::ofstream(root + "/real/sub/other") << "y";
    fs::create_symlink(root + "/real/sub/exe", root + "/real/sub/filelink");
    fs::create_symlink(root + "/real/sub/nowhere", root + "/real/sub/dangling");
    fs::create_directory(root + "/real/sub/dir");
    fs::create_directory_symlink(root + "/real", root + "/dirlink");

    const std::string sub = root + "/real/sub/";
    const std::string via_link = root + "/dirlink/sub/";
    // Both orders of a link and a plain file, and of a missing and an existing one, are listed so
    // that neither the position nor a failure of one path can affect the other's answer. The pair
    // of via_link exe and sub other reaches one directory by two different texts.
    const std::pair<std::string, std::string> cases[] = {
        {sub + "exe", sub + "exe"},
        {sub + "exe", sub + "other"},
        {sub + "filelink", sub + "other"},
        {sub + "other", sub + "filelink"},
        {sub + "dangling", sub + "exe"},
        {sub + "missing", sub + "exe"},
        {sub + "exe", sub + "missing"},
        {sub + "dir", sub + "exe"},
        {via_link + "exe", via_link + "other"},
        {via_link + "exe", via_link + "exe"},
        {via_link + "exe", sub + "other"},
        {sub + "exe", root + "/real/exe"},
        {sub + "exe/", sub + "other"},
        {"relative", sub + "exe"},
        {"/proc/self/exe", "/proc/self/cwd"},
    };
    for (const auto& [first, second] : cases) {
        // Results come back in argument order, so a swapped pair would fail for two different
        // files.
        auto [a, b] = canonical_paths(first, second);
        expect_realpaths_answer(first, a);
        expect_realpaths_answer(second, b);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace os
