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

zel_common::Result<std::string> canonicalize(const std::string& path) {
    auto resolved = os::canonical_path(path);
    if (!resolved) return make_error(resolved.error().text());
    return std::move(*resolved);
}

std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    bool absolute = !p.empty() && p.front() == '/';
    std::size_t i = 0;
    bool first = true;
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

std::optional<std::string> parent_dir(const std::string& p) {
    auto c = components(p);
    if (c.size() < 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
        if (c[i] == "/") {
            out.push_back('/');
            continue;
        }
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

zel_common::Result<std::string> canonical_peer_path(std::uint32_t pid,
                                                    const os::SysResult<std::string>& raw) {
    if (!raw) return make_error(fmt::format("Failed to query peer process path from pid {}", pid));
    std::string path = zel_common::utf8_lossy(*raw);
    auto canonical = canonicalize(path);
    if (!canonical) {
        return make_error(fmt::format("Failed to canonicalize peer executable path '{}': {}", path,
                                      canonical.error().message()));
    }
    return canonical;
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

zel_common::Result<std::string> peer_executable_path(const os::ProcessHandle& process) {
    return canonical_peer_path(process.pid(), os::process_executable_path(process));
}

bool is_same_executable(const std::string& a, const std::string& b) {
    if (components(a) == components(b)) return true;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

zel_common::Status check_executable_match(std::string_view postfix, std::uint32_t pid,
                                          const std::string& peer_exe, std::string_view app_name) {
    auto current_raw = os::current_executable_path();
    if (!current_raw) {
        return make_error(fmt::format("Failed to resolve current executable path: {}",
                                      current_raw.error().text()));
    }
    auto current = canonicalize(*current_raw);
    if (!current) {
        return make_error(fmt::format("Failed to canonicalize current executable path '{}': {}",
                                      *current_raw, current.error().message()));
    }
    if (is_same_executable(peer_exe, *current)) return {};
    if (postfix == "_service") {
        auto peer_parent = parent_dir(peer_exe);
        auto current_parent = parent_dir(*current);
        auto peer_name = file_name(peer_exe);
        auto current_name = file_name(*current);
        if (peer_parent && current_parent && is_same_executable(*peer_parent, *current_parent) &&
            peer_name && is_sibling_name(*peer_name, app_name) && current_name &&
            is_sibling_name(*current_name, app_name))
            return {};
    }
    return make_error(
        fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, "
                    "peer_exe='{}', current_exe='{}'",
                    postfix, pid, peer_exe, *current));
}

}  // namespace lumavane::ipc::ipc_auth
