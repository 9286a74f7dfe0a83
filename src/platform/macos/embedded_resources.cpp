/*
 * Finds files by name in a table compiled into the executable and hands out views of their bytes
 * without copying them. Outside names are matched as relative paths against a short public list.
 * The update script is not on that list, so asking for it by name yields nothing and it has its
 * own accessor. Both routes end in the same linear search of the table.
 */
#include "platform/macos/embedded_resources.hpp"

#include <array>
#include <vector>

#include "platform/macos/embedded_table.hpp"

namespace lumavane::platform::macos {
namespace {

constexpr std::array<std::string_view, 5> kPublicNames{
    "daemon.plist", "agent.plist", "install.scpt", "uninstall.scpt", "update.scpt"};

// Components as a relative path reads them: empty pieces and "." after the first are dropped,
// a leading "/" is a component of its own.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.push_back("/");
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        // A "." survives only as the very first component: "./daemon.plist" gives two parts,
        // "daemon.plist/." gives one, and "/." gives just "/".
        if (!piece.empty() && (piece != "." || (first && out.empty()))) out.push_back(piece);
        if (!piece.empty()) first = false;
        start = end + 1;
    }
    return out;
}

std::optional<std::string_view> lookup(std::string_view name) {
    for (const auto& file : detail::embedded_files())
        if (file.name == name) return file.bytes;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> get_embedded_resource(std::string_view name) {
    auto parts = components(name);
    if (parts.size() != 1) return std::nullopt;
    // The search uses the listed name, because the caller's spelling may carry a trailing "/" or
    // "/." that would spoil an exact comparison.
    for (auto known : kPublicNames)
        if (parts.front() == known) return lookup(known);
    return std::nullopt;
}

std::string_view update_script_template() {
    auto script = lookup("lumavane_update.sh");
    return script ? *script : std::string_view{};
}

}  // namespace lumavane::platform::macos
