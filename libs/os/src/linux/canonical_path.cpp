#include "os/canonical_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace os {
namespace {

SysResult<std::string> resolve_by_components(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return last_error();
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Absolute, without empty, "." or ".." components and without a trailing separator: the
// form realpath gives, so such a path is canonical when none of its components is a link.
bool is_plain_absolute(std::string_view p) {
    if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
    std::size_t i = 1;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view c = p.substr(i, j - i);
        if (c.empty() || c == "." || c == "..") return false;
        i = j + 1;
    }
    return true;
}

// Whether the file exists and is reached without following any link.
bool exists_without_links(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

bool confirmable(std::string_view p) {
    return is_plain_absolute(p) && p.size() < PATH_MAX;
}

// The directory part of a plain absolute path, its last separator included.
std::string_view directory_of(std::string_view p) {
    return p.substr(0, p.rfind('/') + 1);
}

// Whether the last component of a path whose directory was confirmed exists and is no link.
bool last_component_is_no_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

}  // namespace

SysResult<std::string> canonical_path(const std::string& path) {
    // The paths the kernel reports for executables are already in canonical form: one walk
    // that refuses every link confirms it. Anything else is resolved component by component.
    if (confirmable(path) && exists_without_links(path)) return path;
    return resolve_by_components(path);
}

std::pair<SysResult<std::string>, SysResult<std::string>> canonical_paths(
    const std::string& first, const std::string& second) {
    if (first == second) {
        auto both = canonical_path(second);
        return {both, both};
    }
    if (!confirmable(first) || !confirmable(second) || directory_of(first) != directory_of(second))
        return {canonical_path(first), canonical_path(second)};
    if (!exists_without_links(second))
        return {canonical_path(first), resolve_by_components(second)};
    // The walk to `second` passed no link, so neither does the one to their directory.
    if (last_component_is_no_link(first)) return {first, second};
    return {resolve_by_components(first), second};
}

}  // namespace os
