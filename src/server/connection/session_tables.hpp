// The process's session tables as the message handler reads them: switch-sides requests and
// grants, video connections, active connection IDs, control permissions, the controlling-session
// count and the last input times. Nothing in the service fills them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/result.hpp"

namespace lumavane::server::connection {

using Uuid = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;

inline std::atomic<std::int64_t> LAST_CLICK_TIME{0};
inline std::atomic<std::int64_t> LAST_MOUSE_MOVE_TIME{0};
inline std::atomic<std::uint64_t> CONTROLLING_SESSION_COUNT{0};

// A grant this old or older is pruned by the next look-up.
inline constexpr std::chrono::seconds kSwitchSidesGrantMaxAge{10};

// A random (version 4) UUID and its 36-character lowercase text.
Uuid new_uuid();
std::string uuid_to_string(const Uuid& uuid);
// The usual text forms: 32 digits, hyphenated, hyphenated in braces, or the URN form.
zel_common::Result<Uuid> parse_uuid(std::string_view text);

// Stores (now, uuid) under the ID, replacing an earlier request of that ID.
void insert_switch_sides_request(std::string id, const Uuid& uuid);
// The UUID of the ID's request, none when it has none.
std::optional<Uuid> switch_sides_request(std::string_view id);
std::size_t switch_sides_request_count();

// Registers a grant made at `time` (the grant registration's side; tests).
void insert_switch_sides_grant(std::string id, const Uuid& uuid, Clock::time_point time);
std::size_t switch_sides_grant_count();

enum class SwitchSidesAction { Check, Consume };
// A UUID text that did not parse gives its error at once, the table untouched. Otherwise grants
// kSwitchSidesGrantMaxAge old or older are pruned first; then true when the ID's grant exists,
// carries the UUID and is unused (Consume marks it used).
zel_common::Result<bool> switch_sides_uuid_lookup(const zel_common::Result<Uuid>& uuid,
                                                  SwitchSidesAction action, std::string_view id);

// The video connections counted (not marked to be skipped).
std::uint64_t video_conn_count();
// No active connection and no controlling session.
bool has_no_active_conns();
// Over every record's remote-modify state (bits 22 and 23): none when no record has it set,
// false when one has state 1, else true.
std::optional<bool> control_permissions_remote_modify();

struct VideoConnection {
    bool skip_in_count = false;
};
struct ControlPermissions {
    std::uint64_t permissions = 0;  // two bits per permission
};

// Tests: the clock of the switch-sides tables (empty: the real one), the tables' contents, and
// everything back to its start.
void set_session_clock_for_test(std::function<Clock::time_point()> clock);
void set_video_connections_for_test(std::vector<VideoConnection> list);
void set_active_connection_ids_for_test(std::vector<std::int32_t> list);
void set_control_permissions_for_test(std::vector<ControlPermissions> list);
void reset_session_tables_for_test();

}  // namespace lumavane::server::connection
