/*
 * Decides whether a peer process runs the same executable as this process, or an accepted sibling
 * of it. The public checks obtain both paths, by PID or through a held process, make them
 * canonical and hand them to one matching function, which compares path components first and asks
 * the file system only if those differ. A path that cannot be read or resolved ends the check with
 * an error, so a peer is admitted only after a positive match.
 */
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "ipc/auth/ipc_auth.hpp"
#include "os/canonical_path.hpp"
#include "os/error.hpp"
#include "zel_common/utf8.hpp"

#include <fmt/format.h>

namespace lumavane::ipc::ipc_auth {
namespace {

using zel_common::make_error;

// Splits a path so that different spellings compare equal: "/usr//lib/./x/" gives "/", "usr",
// "lib", "x". Empty pieces and "." are dropped, except a "." that opens a relative path; ".." is
// kept as it stands. The views point into `p`, whose text must outlive the result.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    bool absolute = !p.empty() && p.front() == '/';
    std::size_t i = 0;
    bool first = true;
    // `i` may equal the size, after a trailing slash or for an empty path; that round finds an
    // empty piece, adds nothing and moves `i` past the end.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && !(c == "." && !(first && !absolute))) out.push_back(c);
        if (!c.empty()) first = false;
        i = j + 1;
    }
    if (absolute) out.insert(out.begin(), "/");
    return out;
}

// Rebuilds the path from all components but the last: "/opt/app/x" gives "/opt/app" and "/x" gives
// "/". A path of fewer than two components, such as "/" or "x", has no parent here.
std::optional<std::string> parent_dir(const std::string& p) {
    auto c = components(p);
    if (c.size() < 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
        if (c[i] == "/") {
            out.push_back('/');
            continue;
        }
        // The root already ends in a slash, so no second one is added after it.
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(c[i]);
    }
    return out;
}

// The last component when it is a plain name.
std::optional<std::string> file_name(const std::string& p) {
    auto c = components(p);
    if (c.empty() || c.back() == "/" || c.back() == "." || c.back() == "..") return std::nullopt;
    return std::string(c.back());
}

// Folds only A to Z, independent of the locale; all other bytes, including those of non-ASCII
// letters, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

zel_common::Error peer_path_error(const std::string& path, const os::SysError& error) {
    return make_error(
        fmt::format("Failed to canonicalize peer executable path '{}': {}", path, error.text()));
}

zel_common::Error current_path_error(const std::string& path, const os::SysError& error) {
    return make_error(
        fmt::format("Failed to canonicalize current executable path '{}': {}", path, error.text()));
}

zel_common::Error current_unreadable(const os::SysError& error) {
    return make_error(fmt::format("Failed to resolve current executable path: {}", error.text()));
}

zel_common::Error peer_unreadable(std::uint32_t pid) {
    return make_error(fmt::format("Failed to query peer process path from pid {}", pid));
}

// A failed path query is reported by PID alone, without the system's reason; a failed
// canonicalization names both path and reason.
zel_common::Result<std::string> canonical_peer_path(std::uint32_t pid,
                                                    const os::SysResult<std::string>& raw) {
    if (!raw) return peer_unreadable(pid);
    std::string path = zel_common::utf8_lossy(*raw);
    auto canonical = os::canonical_path(path);
    if (!canonical) return peer_path_error(path, canonical.error());
    return std::move(*canonical);
}

// Whether two paths reach one file: equal device and inode.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // `stat` follows symbolic links, so a link and its target count as one file. If either path
    // cannot be read the answer is no, which keeps a vanished file from matching. Inode numbers
    // are unique only within a device, hence both fields are compared.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The match on two canonical paths. Either rule admits the peer: the same executable, or on
// "_service" a sibling named like the application or "service" in the same directory. What
// needs no system call (equal components) is asked of both rules before files are compared.
zel_common::Status match_canonical(std::string_view postfix, std::uint32_t pid,
                                   const std::string& peer_exe, const std::string& current,
                                   std::string_view app_name) {
    if (components(peer_exe) == components(current)) return {};
    std::optional<std::string> peer_parent, current_parent;
    // The parents stay empty unless both names qualify, which switches off both directory
    // comparisons below. With the application name "Demo", a peer "/opt/d/demo" and a current
    // "/opt/d/service" qualify, and their equal parent "/opt/d" admits the peer.
    if (postfix == "_service") {
        auto peer_name = file_name(peer_exe);
        auto current_name = file_name(current);
        if (peer_name && is_sibling_name(*peer_name, app_name) && current_name &&
            is_sibling_name(*current_name, app_name)) {
            peer_parent = parent_dir(peer_exe);
            current_parent = parent_dir(current);
        }
    }
    const bool siblings = peer_parent && current_parent;
    if (siblings && components(*peer_parent) == components(*current_parent)) return {};
    // Reached when the component comparisons have failed: two paths can still lead to one file,
    // for example through hard links, and two parent paths to one directory.
    if (same_file(peer_exe, current)) return {};
    if (siblings && same_file(*peer_parent, *current_parent)) return {};
    return make_error(
        fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, "
                    "peer_exe='{}', current_exe='{}'",
                    postfix, pid, peer_exe, current));
}

}  // namespace

std::string optional_text(std::optional<std::uint32_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

bool is_sibling_name(std::string_view name, std::string_view app_name) {
    return ascii_iequal(name, app_name) || ascii_iequal(name, "service");
}

zel_common::Result<std::string> peer_executable_path(std::uint32_t pid) {
    return canonical_peer_path(pid, os::process_executable_path(pid));
}

// The component comparison comes first, so equal paths count as the same executable even when no
// file exists there.
bool is_same_executable(const std::string& a, const std::string& b) {
    return components(a) == components(b) || same_file(a, b);
}

// Only the running executable's path is resolved here; `peer_exe` must already be canonical, as
// `peer_executable_path` returns it, or equal files may fail the component and name comparisons.
zel_common::Status check_executable_match(std::string_view postfix, std::uint32_t pid,
                                          const std::string& peer_exe, std::string_view app_name) {
    auto current_raw = os::current_executable_path();
    if (!current_raw) return current_unreadable(current_raw.error());
    auto current = os::canonical_path(*current_raw);
    if (!current) return current_path_error(*current_raw, current.error());
    return match_canonical(postfix, pid, peer_exe, *current, app_name);
}

zel_common::Status check_held_peer_executable(std::string_view postfix,
                                              const os::ProcessHandle& peer,
                                              std::string_view app_name) {
    const std::uint32_t pid = peer.pid();
    // Asking through the handle instead of the bare PID ties the path to the process being held.
    auto raw = os::process_executable_path(peer);
    if (!raw) return peer_unreadable(pid);
    const std::string peer_path = zel_common::utf8_lossy(*raw);
    auto current_raw = os::current_executable_path();
    if (!current_raw) {
        // The peer's path is judged first.
        auto peer_exe = os::canonical_path(peer_path);
        if (!peer_exe) return peer_path_error(peer_path, peer_exe.error());
        return current_unreadable(current_raw.error());
    }
    // Both paths in one go: in the usual case (the peer is this executable or one beside it)
    // one walk confirms both.
    auto [peer_exe, current] = os::canonical_paths(peer_path, *current_raw);
    // With both paths failing, the peer's error is the one returned, in the same order as in the
    // branch above.
    if (!peer_exe) return peer_path_error(peer_path, peer_exe.error());
    if (!current) return current_path_error(*current_raw, current.error());
    return match_canonical(postfix, pid, *peer_exe, *current, app_name);
}

}  // namespace lumavane::ipc::ipc_auth
