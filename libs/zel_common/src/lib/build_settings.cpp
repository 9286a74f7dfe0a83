/*
 * Holds the process-wide update hosts, update limits and probe hosts in one store, read and
 * replaced through pairs of accessors. Getters hand out copies, so a caller's value does not
 * follow later changes.
 */
#include "zel_common/build_settings.hpp"

#include "zel_common/config/process_store.hpp"

namespace zel_common::build_settings {
namespace {

struct State {
    UpdateHosts hosts;
    UpdateLimits limits;
    ProbeHosts probes;
};

// Constant initialisation makes the store usable from other static initialisers, whatever their
// order.
constinit zel_common::config::ProcessStore<State> g_state;

}  // namespace

UpdateHosts update_hosts() {
    return g_state.read([](const State& s) { return s.hosts; });
}

void set_update_hosts(UpdateHosts hosts) {
    g_state.write([&](State& s) { s.hosts = std::move(hosts); });
}

UpdateLimits update_limits() {
    return g_state.read([](const State& s) { return s.limits; });
}

void set_update_limits(UpdateLimits limits) {
    g_state.write([&](State& s) { s.limits = limits; });
}

ProbeHosts probe_hosts() {
    return g_state.read([](const State& s) { return s.probes; });
}

void set_probe_hosts(ProbeHosts hosts) {
    g_state.write([&](State& s) { s.probes = std::move(hosts); });
}

// Reads the signing team afresh on each call, so it follows the latest set_update_hosts.
std::string code_signing_requirement() {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" +
           update_hosts().signing_team + "\"";
}

}  // namespace zel_common::build_settings
