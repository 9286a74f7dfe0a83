// The active-session probe: asks the product's process in every graphical user's session,
// over its IPC endpoint, whether it has active connections. Any failure to reach, trust or
// understand a user's process counts as an active session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumavane::updater {

// True when no remote session is active. Blocks; runs its own run time.
bool no_active_sessions();

// The user IDs with a graphical session, ascending, never empty ({0}, the login window, when
// nobody qualifies).
std::vector<std::uint32_t> list_gui_session_uids();

// True when `launchctl print gui/<uid>` succeeds.
bool has_gui_domain(std::uint32_t uid);

// The third field of the first line of `ls <option> /dev/console` that has three fields.
std::string get_console_owner(std::string_view option);

// Parses a user ID as the probe reads one: decimal, one optional leading "+", fits 32 bits.
std::optional<std::uint32_t> parse_uid(std::string_view text);

}  // namespace lumavane::updater
