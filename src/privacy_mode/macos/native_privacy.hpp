// The platform half of privacy mode: every online display blacked out by zeroed gamma tables
// (its own tables saved to be put back) and local hardware input dropped by an event tap,
// kept so across display changes while it is on.
//
// The work runs on the main thread (the main run loop serves the main queue): a call from
// another thread that has something to switch waits for the main thread to do it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumavane::privacy_mode::macos {

// Switches privacy mode on or off; whether the requested state was reached.
bool MacSetPrivacyMode(bool on);

// Tests: the module's state, and a reset to the start state (tap and callback removed).
struct NativePrivacySnapshot {
    bool active = false;
    bool shutdown_requested = false;
    bool monitor_running = false;
    std::uint64_t monitor_start_ms = 0;
    std::size_t saved_tables = 0;
    bool tap = false;
};
NativePrivacySnapshot native_privacy_snapshot();
void reset_native_privacy_for_test();

}  // namespace lumavane::privacy_mode::macos
