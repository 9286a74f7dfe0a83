/*
 * Holds process-wide tables, each behind its own lock, and answers questions about them.
 * Switch-sides requests and grants are kept per ID, one each, and a later insert replaces the
 * earlier one. A grant look-up prunes old entries, compares the UUID and may mark the grant used,
 * all in one locked step. The other queries reduce a list to a count or a yes/no answer. Time
 * comes from a replaceable clock, read before a table is locked, so the two locks are not nested.
 */
#include "server/connection/session_tables.hpp"

#include <sodium.h>

#include <map>
#include <vector>

#include "zel_common/config/process_store.hpp"

namespace lumavane::server::connection {
namespace {

struct Request {
    Clock::time_point time;
    Uuid uuid;
};
struct Grant {
    Clock::time_point time;
    Uuid uuid;
    // A used grant stays in the table, refusing further look-ups, until it is pruned or a new
    // grant for its ID replaces it.
    bool used = false;
};

template <class T>
using Table = zel_common::config::ProcessStore<T>;
using Requests = std::map<std::string, Request, std::less<>>;
using Grants = std::map<std::string, Grant, std::less<>>;

constinit Table<Requests> SWITCH_SIDES_REQUESTS;
constinit Table<Grants> SWITCH_SIDES_GRANTS;
constinit Table<std::vector<VideoConnection>> VIDEO_CONNECTIONS;
constinit Table<std::vector<std::int32_t>> ACTIVE_CONNECTION_IDS;
constinit Table<std::vector<ControlPermissions>> CONTROL_PERMISSIONS;
constinit Table<std::function<Clock::time_point()>> g_session_clock;

Clock::time_point now() {
    // An empty function means the steady clock. A test clock runs while this store is held, so it
    // must not set the clock itself.
    return g_session_clock.read([](const auto& clock) { return clock ? clock() : Clock::now(); });
}

template <class T>
void replace(Table<T>& table, T value) {
    table.write([&](T& current) { current = std::move(value); });
}

// Returns -1 for a character that is not a hex digit; 'b' and 'B' both give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid new_uuid() {
    Uuid u;
    ::randombytes_buf(u.data(), u.size());
    // The high half of byte 6 is the version: 0xb7 becomes 0x47.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 are the variant, binary 10: 0xff becomes 0xbf.
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
    return u;
}

std::string uuid_to_string(const Uuid& uuid) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[uuid[i] >> 4];
        out += digits[uuid[i] & 0xf];
    }
    return out;
}

zel_common::Result<Uuid> parse_uuid(std::string_view text) {
    std::string_view s = text;
    // 45 is the 9-character prefix plus the 36 of the hyphenated form; the prefix must be
    // lowercase. What is left is too short for the brace test below, so the two wrappings cannot
    // be combined.
    if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    std::string hex;
    if (s.size() == 36) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
            // Rejects both a missing hyphen in a slot and a hyphen anywhere else. Passing the loop
            // therefore leaves exactly 32 characters, which the decoding below relies on for its
            // indexes.
            if (hyphen_slot != (s[i] == '-')) return zel_common::make_error("invalid UUID text");
            if (!hyphen_slot) hex += s[i];
        }
    } else if (s.size() == 32) {
        hex.assign(s);
    } else {
        return zel_common::make_error("invalid UUID length");
    }
    Uuid u{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits make one byte: "a7" gives 10 and 7, so 10 << 4 | 7 = 0xa7. The 32-character
        // form is first checked for bad characters here.
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return zel_common::make_error("invalid UUID character");
        u[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
}

void insert_switch_sides_request(std::string id, const Uuid& uuid) {
    const auto time = now();
    SWITCH_SIDES_REQUESTS.write([&](Requests& requests) {
        requests.insert_or_assign(std::move(id), Request{time, uuid});
    });
}

std::optional<Uuid> switch_sides_request(std::string_view id) {
    return SWITCH_SIDES_REQUESTS.read([&](const Requests& requests) -> std::optional<Uuid> {
        auto it = requests.find(id);
        if (it == requests.end()) return std::nullopt;
        return it->second.uuid;
    });
}

std::size_t switch_sides_request_count() {
    return SWITCH_SIDES_REQUESTS.read([](const Requests& requests) { return requests.size(); });
}

void insert_switch_sides_grant(std::string id, const Uuid& uuid, Clock::time_point time) {
    SWITCH_SIDES_GRANTS.write([&](Grants& grants) {
        grants.insert_or_assign(std::move(id), Grant{time, uuid, false});
    });
}

std::size_t switch_sides_grant_count() {
    return SWITCH_SIDES_GRANTS.read([](const Grants& grants) { return grants.size(); });
}

zel_common::Result<bool> switch_sides_uuid_lookup(const zel_common::Result<Uuid>& uuid,
                                                  SwitchSidesAction action, std::string_view id) {
    // Returning before the lock means a failed parse prunes nothing.
    if (!uuid) return uuid.error();
    const auto time = now();
    return SWITCH_SIDES_GRANTS.write([&](Grants& grants) {
        // A grant made in the future (a clock that went back) stays.
        std::erase_if(grants, [&](const auto& entry) {
            // The first test keeps the age from being negative. A grant exactly 10 seconds old
            // goes, one of 9.9 seconds stays.
            return time >= entry.second.time && time - entry.second.time >= kSwitchSidesGrantMaxAge;
        });
        auto it = grants.find(id);
        // An unknown ID, another UUID and a used grant all give the same false, not an error.
        if (it == grants.end() || it->second.uuid != *uuid || it->second.used) return false;
        // Marked under the same lock as the test, so of two concurrent Consume calls only one gets
        // true. Check leaves the grant usable.
        if (action == SwitchSidesAction::Consume) it->second.used = true;
        return true;
    });
}

std::uint64_t video_conn_count() {
    return VIDEO_CONNECTIONS.read([](const std::vector<VideoConnection>& list) {
        std::uint64_t n = 0;
        for (const auto& v : list) n += v.skip_in_count ? 0 : 1;
        return n;
    });
}

bool has_no_active_conns() {
    const auto ids = ACTIVE_CONNECTION_IDS.copy();
    return ids.empty() && CONTROLLING_SESSION_COUNT.load() == 0;
}

std::optional<bool> control_permissions_remote_modify() {
    return CONTROL_PERMISSIONS.read(
        [](const std::vector<ControlPermissions>& list) -> std::optional<bool> {
            bool one = false, two = false;
            for (const auto& p : list) {
                // Moves bits 22 and 23 down to a number from 0 to 3: 0x400000 gives 1, 0x800000
                // gives 2. States 0 and 3 affect neither flag.
                auto state = (p.permissions >> 22) & 3;
                one = one || state == 1;
                two = two || state == 2;
            }
            // State 1 outweighs state 2 whatever the order of the records: states 2, 1 give false,
            // states 2, 0 give true.
            if (one) return false;
            if (two) return true;
            return std::nullopt;
        });
}

void set_session_clock_for_test(std::function<Clock::time_point()> clock) {
    replace(g_session_clock, std::move(clock));
}

void set_video_connections_for_test(std::vector<VideoConnection> list) {
    replace(VIDEO_CONNECTIONS, std::move(list));
}

void set_active_connection_ids_for_test(std::vector<std::int32_t> list) {
    replace(ACTIVE_CONNECTION_IDS, std::move(list));
}

void set_control_permissions_for_test(std::vector<ControlPermissions> list) {
    replace(CONTROL_PERMISSIONS, std::move(list));
}

void reset_session_tables_for_test() {
    set_session_clock_for_test({});
    replace(SWITCH_SIDES_REQUESTS, Requests{});
    replace(SWITCH_SIDES_GRANTS, Grants{});
    set_video_connections_for_test({});
    set_active_connection_ids_for_test({});
    set_control_permissions_for_test({});
    LAST_CLICK_TIME = 0;
    LAST_MOUSE_MOVE_TIME = 0;
    CONTROLLING_SESSION_COUNT = 0;
}

}  // namespace lumavane::server::connection
