#include "os/bundle.hpp"

#include <mutex>

namespace os {
namespace {

struct State {
    std::mutex lock;
    std::optional<std::string> identifier;
};

State& state() {
    static State* s = new State;
    return *s;
}

}  // namespace

std::optional<std::string> main_bundle_identifier() {
    std::lock_guard guard(state().lock);
    return state().identifier;
}

void set_main_bundle_identifier(std::optional<std::string> identifier) {
    std::lock_guard guard(state().lock);
    state().identifier = std::move(identifier);
}

}  // namespace os
