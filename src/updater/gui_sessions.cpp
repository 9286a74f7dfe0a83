/*
 * Finds the users with a graphical session by running system tools and reading their output. Names
 * listed by who are turned into user IDs by id, and each ID counts only if launchctl can print its
 * gui domain. The owner of the console device is added as a second source. The tools' text goes
 * through the same line and field splitters, and numbers through parse_uid.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "os/command.hpp"
#include "os/spawn.hpp"
#include "os/system_paths.hpp"
#include "os/tools.hpp"
#include "platform/macos/tool_output.hpp"
#include "updater/session_probe.hpp"

namespace lumavane::updater {
namespace {

// UTF-8 with invalid bytes replaced; only ASCII white space matters to the callers.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // A final newline adds no empty line, and a last line without a newline is kept. "a\r\nb"
    // gives "a" and "b".
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // White space at the end of a line leaves an empty run, which is not a field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::uint32_t> parse_uid(std::string_view text) {
    // One leading plus sign is allowed, so "+501" gives 501, but a lone "+" is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the 64-bit value from overflowing however long the text
        // is. 4294967295 is accepted and 4294967296 is refused.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool has_gui_domain(std::uint32_t uid) {
    auto ran =
        os::run_command(os::tool_path("/bin/launchctl"), {"print", "gui/" + std::to_string(uid)},
                        {.env = os::environment_with_system_root()});
    // A launchctl that could not be run counts the same as one that reports no such domain.
    return ran && ran->status.success();
}

std::string get_console_owner(std::string_view option) {
    // By its absolute path: the daemon runs as root and trusts no search path.
    auto ran = os::run_command(os::tool_path("/bin/ls"),
                               {std::string(option), os::system_path("/dev/console")});
    if (!ran) return {};
    for (const auto& line : lines_of(ran->out)) {
        auto fields = fields_of(line);
        // In a long listing the third field is the owner, after the mode and the link count.
        // Shorter lines are passed over, and an empty string means that no owner was found.
        if (fields.size() >= 3) return fields[2];
    }
    return {};
}

std::vector<std::uint32_t> list_gui_session_uids() {
    std::set<std::uint32_t> uids;
    auto who = os::run_command(os::tool_path("/usr/bin/who"), {});
    if (who) {
        for (const auto& line : lines_of(who->out)) {
            auto fields = fields_of(line);
            if (fields.empty()) continue;
            auto id = os::run_command(os::tool_path("/usr/bin/id"), {"-u", fields.front()});
            // A name that id cannot resolve is skipped, so one bad entry does not hide the other
            // sessions.
            if (!id) continue;
            auto uid = parse_uid(platform::macos::trim(id->out));
            if (uid && has_gui_domain(*uid)) uids.insert(*uid);
        }
    }
    if (auto owner = parse_uid(get_console_owner("-n"))) {
        // User 0 as console owner is taken without asking launchctl; other owners need a gui
        // domain.
        if (*owner == 0 || has_gui_domain(*owner)) uids.insert(*owner);
    }
    // The result is never empty: with no session found it holds just 0. The set also makes it
    // ascending and free of duplicates.
    if (uids.empty()) uids.insert(0);
    return {uids.begin(), uids.end()};
}

}  // namespace lumavane::updater
