/*
 * Inspects and prepares files on disk for an update, handing back the first failure as a Status
 * and stopping there. One function walks a tree by recursion and judges each entry by its type,
 * another rewrites owner and mode across a tree, a third leaves the verdict to codesign, and the
 * last copies a plist. They share no state and do not call one another. Entries are examined with
 * lstat, so a link is seen as a link and not as what it points to.
 */
#include "platform/macos/bundle_checks.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/macos/tool_output.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/system_error.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::platform::macos {
namespace {

namespace fs = std::filesystem;
using zel_common::make_error;
using zel_common::Status;

using zel_common::system_error;

// Compares whole components, not characters: "/a/F.framework2" is not inside "/a/F.framework",
// though the text is a prefix. Nothing is resolved here, so both paths must already be canonical.
// A path equal to the root counts as inside.
bool is_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

Status validate_update_bundle(const std::string& path,
                              const std::optional<std::string>& framework_root) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return system_error(errno);
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
            errno = 0;
        }
        // Saved first, because closedir may overwrite errno.
        int read_error = errno;
        ::closedir(dir);
        if (read_error != 0) return system_error(read_error);
        // The names were gathered beforehand, so the directory is already closed and deep trees do
        // not hold one open descriptor per level.
        for (const auto& name : names) {
            std::string child = path + "/" + name;
            std::optional<std::string> root = framework_root;
            if (zel_common::is_valid_utf8(name) && name.ends_with(".framework")) root = child;
            if (auto checked = validate_update_bundle(child, root); !checked) return checked;
        }
        return {};
    }
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) {
        if (!framework_root) return make_error("[root-update] symlink outside framework: " + path);
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return make_error(ec.message());
        // A relative target counts from the link's own directory, not the working directory:
        // "/b/F.framework/F" pointing to "Versions/A/F" becomes "/b/F.framework/Versions/A/F".
        if (target.is_relative() || target.empty()) {
            fs::path parent = fs::path(path).parent_path();
            target = (parent.empty() ? fs::path("/") : parent) / target;
        }
        // Follows the remaining links and fails when the target does not exist, so a dangling link
        // is refused.
        fs::path resolved = fs::canonical(target, ec);
        if (ec) return make_error(ec.message());
        // The root needs the same treatment, or a root under /tmp would never match a target
        // resolved to /private/tmp.
        fs::path root = fs::canonical(*framework_root, ec);
        if (ec) return make_error(ec.message());
        if (!is_inside(resolved, root))
            return make_error("[root-update] symlink in update bundle: " + path);
        return {};
    }
    return make_error("[root-update] unsupported file in update bundle: " + path);
}

Status harden_staged_bundle(const std::string& path) {
    auto harden = [](const fs::path& p) -> Status {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return system_error(errno);
        if (::lchown(p.c_str(), 0, 0) != 0) return system_error(errno);
        // chmod follows links and would change the target's mode, so links stop here.
        if (S_ISLNK(st.st_mode)) return {};
        // For example 04775 becomes 0755; the sticky bit is kept.
        mode_t mode =
            st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
        if (::chmod(p.c_str(), mode) != 0) return system_error(errno);
        return {};
    };
    if (auto done = harden(path); !done) return done;
    std::error_code ec;
    // Directory links are not followed by default, so the walk stays within the tree. A failed
    // step ends the loop and is reported after it.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (auto done = harden(it->path()); !done) return done;
    if (ec) return make_error(ec.message());
    return {};
}

Status verify_bundle_signature(const std::string& path) {
    // The "=" after -R makes codesign take the rest as requirement text, not as a file name.
    auto checked = run_tool("/usr/bin/codesign",
                            {"--verify", "--deep", "--strict",
                             "-R=" + zel_common::build_settings::code_signing_requirement(), path});
    if (!checked) return make_error(checked.error().message());
    if (!checked->status.success())
        return make_error("[root-update] staged bundle signature check failed: " +
                          error_output(*checked));
    return {};
}

Status check_installed_plists(const std::string& plist_path, const std::string& backup_path) {
    struct stat st {};
    if (::lstat(plist_path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return make_error("[root-update] required installed plist is missing: " + plist_path);
        return system_error(errno);
    }
    // A link is refused too, since copy_file would follow it.
    if (!S_ISREG(st.st_mode))
        return make_error("[root-update] plist is not a regular file: " + plist_path);
    std::error_code ec;
    fs::copy_file(plist_path, backup_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return make_error(ec.message());
    return {};
}

}  // namespace lumavane::platform::macos
