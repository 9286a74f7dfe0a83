// The trusted-device list kept sealed in the options record, and its cache.
#include "zel_common/config/trusted_devices.hpp"

#include <algorithm>
#include <atomic>

#include "zel_common/config/config2.hpp"
#include "zel_common/log.hpp"
#include "zel_common/password_security.hpp"

namespace zel_common::config {
namespace {

namespace ps = password_security;
constexpr std::string_view kTarget = "zel_common::config";

std::atomic<WallClock> g_clock{nullptr};

// Removes the expired devices; true when any was removed.
bool prune(std::vector<TrustedDevice>& devices) {
    std::int64_t now = trusted_devices_now_ms();
    return std::erase_if(devices, [&](const TrustedDevice& d) {
               return is_trusted_device_expired(d, now);
           }) > 0;
}

}  // namespace

std::int64_t trusted_devices_now_ms() {
    WallClock clock = g_clock.load(std::memory_order_acquire);
    auto since_epoch = (clock ? clock() : std::chrono::system_clock::now()).time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

bool is_trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms) {
    // time + lifetime < now, arranged so nothing overflows (now is never negative)
    return device.time < now_ms - kTrustedDeviceLifetimeMs;
}

void set_wall_clock_for_test(WallClock clock) {
    g_clock.store(clock, std::memory_order_release);
}

namespace {

// The list as the cache holds it, with the generation it belongs to.
struct Snapshot {
    std::vector<TrustedDevice> devices;
    std::uint64_t generation;
};

// Prunes, seals and stores `devices` and caches them. With `expected`, only while the stored
// text is still of that generation; false when it has moved on (nothing changed then).
bool store_trusted_devices(std::vector<TrustedDevice> devices,
                           std::optional<std::uint64_t> expected) {
    prune(devices);
    std::string json = serialize_trusted_devices(devices);
    if (json.size() > kTrustedDevicesJsonLimit) {
        ZLOG_ERROR(kTarget, "Trusted devices too large: {}", json.size());
        return true;
    }
    std::string sealed = ps::encrypt_stored_text(json, kTrustedDevicesJsonLimit);
    return CONFIG2_STORE.write([&](Config2& c) {
        // The generation moves only under this write lock, so the look stays true below.
        if (expected && *expected != TRUSTED_DEVICES_CACHE.read(
                                         [](const TrustedDevicesCache& t) { return t.generation; }))
            return false;
        c.trusted_devices = std::move(sealed);
        Config2::store(c);
        TRUSTED_DEVICES_CACHE.write([&](TrustedDevicesCache& cache) {
            cache.devices = std::move(devices);
            cache.loaded = true;
            ++cache.generation;
        });
        return true;
    });
}

Snapshot trusted_devices_snapshot() {
    for (;;) {
        auto cached = TRUSTED_DEVICES_CACHE.read([](const TrustedDevicesCache& cache) {
            return cache.loaded ? std::optional(Snapshot{cache.devices, cache.generation})
                                : std::nullopt;
        });
        if (cached) return std::move(*cached);
        auto [stored, generation] = CONFIG2_STORE.read([](const Config2& c) {
            return std::pair{c.trusted_devices,
                             TRUSTED_DEVICES_CACHE.read([](const TrustedDevicesCache& cache) {
                                 return cache.generation;
                             })};
        });
        auto opened = ps::decrypt_stored_text(stored);
        if (!opened.decrypted) return {{}, generation};
        std::vector<TrustedDevice> devices;
        if (auto parsed = parse_trusted_devices(opened.text)) {
            devices = std::move(*parsed);
            if (prune(devices) && !store_trusted_devices(devices, generation)) continue;
        }
        auto settled = TRUSTED_DEVICES_CACHE.write([&](TrustedDevicesCache& cache) {
            if (!cache.loaded && cache.generation == generation) {
                cache.devices = std::move(devices);
                cache.loaded = true;
            }
            return cache.loaded ? std::optional(Snapshot{cache.devices, cache.generation})
                                : std::nullopt;
        });
        // Not loaded: a newer record emptied the cache meanwhile; read that one.
        if (settled) return std::move(*settled);
    }
}

}  // namespace

void invalidate_trusted_devices_cache() {
    TRUSTED_DEVICES_CACHE.write([](TrustedDevicesCache& cache) {
        cache.devices.clear();
        cache.loaded = false;
        ++cache.generation;
    });
}

void Config::put_trusted_devices(std::vector<TrustedDevice> devices) {
    store_trusted_devices(std::move(devices), std::nullopt);
}

std::vector<TrustedDevice> Config::trusted_devices() {
    return trusted_devices_snapshot().devices;
}

std::string Config::trusted_devices_json() {
    return serialize_trusted_devices(Config::trusted_devices());
}

void Config::remove_trusted_devices(const std::vector<Bytes>& hwids) {
    // Retried when a newer list arrived between the read and the store, so that the removal
    // applies to it instead of writing the older list back.
    for (;;) {
        Snapshot snap = trusted_devices_snapshot();
        std::erase_if(snap.devices, [&](const TrustedDevice& d) {
            return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
        });
        if (store_trusted_devices(std::move(snap.devices), snap.generation)) return;
    }
}

}  // namespace zel_common::config
