// The trusted-device list: JSON text sealed in `Config2.trusted_devices`, decoded once into
// `TRUSTED_DEVICES_CACHE`. Devices expire 90 days after the time they were trusted.
//
//   Config::put_trusted_devices(list)  prunes expired devices, seals and stores the rest (an
//                                      empty list is stored as the sealed "[]"), sets the cache;
//                                      refuses, with "Trusted devices too large: {}", a JSON text
//                                      over 1 MiB
//   Config::trusted_devices()          the cached list; else the stored one, decoded (expired
//                                      devices pruned and stored back); never fails
//   Config::trusted_devices_json()     that list as compact JSON
//   Config::remove_trusted_devices(hwids)  drops the devices with one of these identifiers and
//                                      stores the rest (always, so expired devices go too)
//
// Every change of the stored text happens under CONFIG2_STORE's write lock and moves the cache
// on to a new generation there: a put sets it, a whole record that brings another list empties
// it (invalidate_trusted_devices_cache). A list decoded, or shrunk, from an older generation is
// never cached or stored over a newer one.
//
// Lock order: CONFIG2_STORE, then TRUSTED_DEVICES_CACHE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"

namespace zel_common::config {

inline constexpr std::int64_t kTrustedDeviceLifetimeMs = 7'776'000'000;  // 90 days
inline constexpr std::size_t kTrustedDevicesJsonLimit = 1'048'576;

struct TrustedDevicesCache {
    std::vector<TrustedDevice> devices;
    bool loaded = false;
    std::uint64_t generation = 0;
};
inline TrustedDevicesCache empty_trusted_devices_cache() {
    return {};
}
inline constinit ProcessStore<TrustedDevicesCache> TRUSTED_DEVICES_CACHE{
    &empty_trusted_devices_cache};

// Forgets the cached list, for a new stored text set by other means than a put. The caller
// holds CONFIG2_STORE's write lock.
void invalidate_trusted_devices_cache();

// Compact JSON: [{"hwid":[1,2],"time":5,"id":"..","name":"..","platform":".."}].
std::string serialize_trusted_devices(const std::vector<TrustedDevice>& devices);

// Reads a list: each element an object (the five members once each, in any order, others
// skipped) or an array of exactly five values; "hwid" an array of bytes or a string. None when
// anything does not fit.
std::optional<std::vector<TrustedDevice>> parse_trusted_devices(std::string_view text);

// The wall clock in whole milliseconds since 1970; 0 before it.
std::int64_t trusted_devices_now_ms();
// Trusted more than 90 days before `now_ms`; never for a time near the largest value.
bool is_trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms);

// Tests: the wall clock the expiry reads (none: the system clock).
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock_for_test(WallClock clock);

}  // namespace zel_common::config
