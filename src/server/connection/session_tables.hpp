// The process's session tables as the message handler reads them: switch-sides requests and
// grants, video connections, active connection IDs, control permissions, the controlling-session
// count and the last input times. Nothing in the service fills them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zel_common/result.hpp"

namespace lumavane::server::connection {

using Uuid = std::array<std::uint8_t, 16>;

inline std::atomic<std::int64_t> LAST_CLICK_TIME{0};
inline std::atomic<std::int64_t> LAST_MOUSE_MOVE_TIME{0};
inline std::atomic<std::uint64_t> CONTROLLING_SESSION_COUNT{0};

// A random (version 4) UUID and its 36-character lowercase text.
Uuid new_uuid();
std::string uuid_to_string(const Uuid& uuid);
// The usual text forms: 32 digits, hyphenated, hyphenated in braces, or the URN form.
zel_common::Result<Uuid> parse_uuid(std::string_view text);

void insert_switch_sides_request(std::string id, const Uuid& uuid);
// Registers a grant (tests; the grant registration fills it).
void insert_switch_sides_grant(std::string id, const Uuid& uuid,
                               std::chrono::steady_clock::time_point time);

enum class SwitchSidesAction { Check, Consume };
// True when the ID's grant exists, carries `uuid` and is unused (Consume marks it used); grants
// 10 seconds old or older are pruned first.
bool switch_sides_uuid_lookup(const Uuid& uuid, SwitchSidesAction action, std::string_view id);

// The video connections counted (not marked to be skipped).
std::uint64_t video_conn_count();
bool has_no_active_conns();
std::optional<bool> control_permissions_remote_modify();

}  // namespace lumavane::server::connection
