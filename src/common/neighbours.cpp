/*
 * Holds the process-wide application name and string options behind one reader-writer lock, and
 * derives the IPC socket directory from that name. Getters lock shared and return copies, setters
 * lock exclusively, so no caller keeps a reference into the guarded state.
 */
#include "common/neighbours.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace lumavane::neighbours {
namespace {

struct State {
    std::shared_mutex lock;
    std::string app_name = "Lumavane";
    std::map<std::string, std::string, std::less<>> options;
};

State& state() {
    // The object is never destroyed, so calls made during static destruction still find it alive.
    static State* s = new State;
    return *s;
}

}  // namespace

std::string app_name() {
    std::shared_lock guard(state().lock);
    return state().app_name;
}

void set_app_name(std::string name) {
    std::unique_lock guard(state().lock);
    state().app_name = std::move(name);
}

std::string option(std::string_view key) {
    std::shared_lock guard(state().lock);
    auto it = state().options.find(key);
    // A key that is unset and a key set to an empty value look the same to the caller.
    return it == state().options.end() ? std::string{} : it->second;
}

void set_option(std::string key, std::string value) {
    std::unique_lock guard(state().lock);
    state().options[std::move(key)] = std::move(value);
}

std::string ipc_socket_dir(std::uint32_t uid, std::string_view postfix) {
    std::string name = app_name();
    // With the name "Lumavane" and uid 1000, "_service" gives "/tmp/Lumavane-service" whatever the
    // uid, and "_other" gives "/tmp/Lumavane-1000".
    if (postfix == "_service" || postfix.starts_with("_uinput_")) return "/tmp/" + name + "-service";
    return "/tmp/" + name + "-" + std::to_string(uid);
}

}  // namespace lumavane::neighbours
