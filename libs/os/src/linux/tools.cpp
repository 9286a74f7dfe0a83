#include "os/tools.hpp"

#include <algorithm>

#include "base/process_store.hpp"

#ifndef LUMAVANE_OS_TOOLS_DIR
#define LUMAVANE_OS_TOOLS_DIR ""
#endif

namespace os {
namespace detail {
const std::vector<std::string_view>& builtin_standins();
}
namespace {

struct Table {
    std::string dir = LUMAVANE_OS_TOOLS_DIR;
    // macOS tools that Linux lacks at their macOS path; the stand-ins are built from
    // libs/os/tools/ into the tools directory.
    std::vector<std::string> standins{detail::builtin_standins().begin(),
                                      detail::builtin_standins().end()};
};

constinit base::ProcessStore<Table> g_table;

std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string tool_path(std::string_view macos_path) {
    return g_table.read([&](const Table& t) {
        // The full path is compared, not just the file name. With directory /opt/t and only
        // /usr/bin/foo listed, that path gives /opt/t/foo while /bin/foo is returned as it is.
        if (std::find(t.standins.begin(), t.standins.end(), macos_path) == t.standins.end())
            return std::string(macos_path);
        return t.dir + "/" + std::string(base_name(macos_path));
    });
}

std::string tools_dir() {
    return g_table.read([](const Table& t) { return t.dir; });
}

void set_tools_dir(std::string dir) {
    g_table.write([&](Table& t) {
        // An empty argument restores the directory set at build time.
        t.dir = dir.empty() ? std::string(LUMAVANE_OS_TOOLS_DIR) : std::move(dir);
    });
}

void register_standin(std::string macos_path) {
    g_table.write([&](Table& t) {
        // Registering a path again changes nothing, so the list holds no second copy of it.
        if (std::find(t.standins.begin(), t.standins.end(), macos_path) == t.standins.end())
            t.standins.push_back(std::move(macos_path));
    });
}

std::vector<std::string> standins() {
    return g_table.read([](const Table& t) { return t.standins; });
}

}  // namespace os
