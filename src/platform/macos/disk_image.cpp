/*
 * Copies an application out of a disk image by running hdiutil and ditto. The image is attached at
 * a fresh private directory, the bundle is copied from there, and a scope guard detaches it again.
 * A tool that could not be run and one that exited with a failure are reported separately.
 */
#include "platform/macos/disk_image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/macos/tool_output.hpp"
#include "zel_common/config/paths.hpp"

namespace lumavane::platform::macos {
namespace {

using zel_common::make_error;

constexpr PrivateDirErrors kMountDirErrors{
    .failed = "Failed to create a private DMG mount directory",
    .not_utf8 = "Invalid DMG mount directory: {}",
    .empty = "Failed to create a private DMG mount directory",
};

// The exit status in its debugging form: "ExitStatus(unix_wait_status(256))" for exit code 1.
std::string status_debug(const os::ExitStatus& status) {
    return fmt::format("ExitStatus(unix_wait_status({}))", status.wait_status());
}

}  // namespace

// Cleanup by best effort: the result of detaching is dropped. rmdir removes only an empty
// directory, so a volume that stays mounted keeps its contents.
void detach_dmg(const std::string& mount_dir) {
    (void)run_tool("/usr/bin/hdiutil", {"detach", mount_dir, "-force"});
    ::rmdir(mount_dir.c_str());
}

zel_common::Status attach_and_copy_dmg(const std::string& dmg_path, const std::string& dest_dir) {
    auto mount = make_private_dir("/tmp/.lumavanemount-XXXXXX", kMountDirErrors);
    if (!mount) return std::move(mount).error();

    auto attached =
        run_tool("/usr/bin/hdiutil", {"attach", "-nobrowse", "-mountpoint", *mount, dmg_path});
    if (!attached) return make_error(attached.error().message());
    if (!attached->status.success()) {
        ::rmdir(mount->c_str());
        return make_error(fmt::format("Failed to attach DMG image at {}: {}", dmg_path,
                                      status_debug(attached->status)));
    }
    // Declared only once the image is attached, so every return below, success included, detaches
    // it. It holds a reference to the path in `mount`, which is declared earlier and so outlives
    // it.
    struct Detach {
        const std::string& dir;
        ~Detach() { detach_dmg(dir); }
    } detach{*mount};

    std::string app = zel_common::config::app_name();
    std::string source = *mount + "/" + app + ".app";
    std::string dest = dest_dir + "/" + app + ".app";
    auto copied = run_tool("/usr/bin/ditto", {source, dest});
    if (!copied) return make_error(copied.error().message());
    if (!copied->status.success())
        return make_error(fmt::format("Failed to copy application from {} to {}: {}", source, dest,
                                      status_debug(copied->status)));
    // A zero exit from ditto is not taken as proof; the bundle must also be found at its
    // destination.
    struct stat st {};
    if (::stat(dest.c_str(), &st) != 0)
        return make_error(fmt::format("Copy operation failed - destination not found at {}", dest));
    return {};
}

}  // namespace lumavane::platform::macos
