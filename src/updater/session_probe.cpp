#include "updater/session_probe.hpp"

#include <mutex>

namespace lumavane::updater {
namespace {

struct Override {
    std::mutex lock;
    std::function<bool()> probe;
};

Override& override_state() {
    static Override* o = new Override;
    return *o;
}

// Until the IPC client is wired in, no user's process can be asked, which counts as active.
bool probe_active_sessions_blocking() { return false; }

}  // namespace

void set_session_probe_override(std::function<bool()> probe) {
    std::lock_guard guard(override_state().lock);
    override_state().probe = std::move(probe);
}

bool no_active_sessions() {
    std::function<bool()> probe;
    {
        std::lock_guard guard(override_state().lock);
        probe = override_state().probe;
    }
    if (probe) return probe();
    return probe_active_sessions_blocking();
}

}  // namespace lumavane::updater
