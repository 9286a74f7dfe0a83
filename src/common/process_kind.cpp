/*
 * Sorts processes by their first command-line argument: plain rules over an argument list, and
 * wrappers that apply them once to this process and keep the result.
 */
#include "common/process_kind.hpp"

#include "os/child_process.hpp"

namespace lumavane::common {

bool is_server_process_for(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "--server";
}

// Not the opposite of the server rule: "--other" is neither kind, while "-x" counts as main.
bool is_main_process_for(const std::vector<std::string>& args) {
    return args.empty() || args.front().size() < 2 || args.front().compare(0, 2, "--") != 0;
}

bool is_server_process() {
    static const bool server = is_server_process_for(os::process_arguments());
    return server;
}

bool is_main_process() {
    static const bool main = is_main_process_for(os::process_arguments());
    return main;
}

}  // namespace lumavane::common
