#include "zel_common/build_settings.hpp"

#include <mutex>

namespace zel_common::build_settings {
namespace {

struct State {
    std::mutex lock;
    UpdateHosts hosts;
    UpdateLimits limits;
};

State& state() {
    static State* s = new State;
    return *s;
}

}  // namespace

UpdateHosts update_hosts() {
    std::lock_guard guard(state().lock);
    return state().hosts;
}

void set_update_hosts(UpdateHosts hosts) {
    std::lock_guard guard(state().lock);
    state().hosts = std::move(hosts);
}

UpdateLimits update_limits() {
    std::lock_guard guard(state().lock);
    return state().limits;
}

void set_update_limits(UpdateLimits limits) {
    std::lock_guard guard(state().lock);
    state().limits = limits;
}

std::string code_signing_requirement() {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" +
           update_hosts().signing_team + "\"";
}

}  // namespace zel_common::build_settings
