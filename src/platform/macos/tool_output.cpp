/*
 * Starts external tools and turns their raw output into clean text, an error or a directory path.
 * Making a private directory passes the output through a chain of checks (start, exit status,
 * encoding, emptiness), and the first one that fails picks the caller's wording.
 */
#include "platform/macos/tool_output.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "os/spawn.hpp"
#include "os/tools.hpp"
#include "zel_common/system_error.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::platform::macos {

using zel_common::make_error;

os::SysResult<os::CommandResult> run_tool(const char* macos_path,
                                          const std::vector<std::string>& args) {
    return os::run_command(os::tool_path(macos_path), args,
                           {.env = os::environment_with_system_root()});
}

std::string trim(std::string_view text) {
    // The kept part is the half-open range from b to e; text of nothing but white space ends with
    // b equal to e and gives an empty string. The casts matter because isspace is undefined for
    // negative char values.
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

std::string error_output(const os::CommandResult& result) {
    return trim(zel_common::utf8_lossy(result.err));
}

zel_common::Result<std::string> make_private_dir(std::string_view name_template,
                                                 const PrivateDirErrors& errors) {
    // By its absolute path and in the daemon's own environment: it trusts no search path.
    auto made =
        os::run_command(os::tool_path("/usr/bin/mktemp"), {"-d", std::string(name_template)});
    if (!made) return make_error(made.error().message());
    // With an empty `failed` text a failed run goes on to the output checks, so one that printed
    // nothing is reported with `errors.empty`.
    if (!errors.failed.empty() && !made->status.success())
        return make_error(fmt::format(fmt::runtime(errors.failed), error_output(*made)));
    if (!zel_common::is_valid_utf8(made->out))
        return make_error(fmt::format(fmt::runtime(errors.not_utf8), "invalid utf-8 sequence"));
    std::string dir = trim(made->out);
    if (dir.empty()) return make_error(std::string(errors.empty));
    return dir;
}

zel_common::Status restrict_to_owner(const std::string& dir) {
    while (::chmod(dir.c_str(), 0700) != 0) {
        if (errno != EINTR) return zel_common::system_error(errno);
    }
    return {};
}

}  // namespace lumavane::platform::macos
