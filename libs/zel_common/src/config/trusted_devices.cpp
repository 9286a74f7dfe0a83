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

void Config::put_trusted_devices(std::vector<TrustedDevice> devices) {
    prune(devices);
    std::string json = serialize_trusted_devices(devices);
    if (json.size() > kTrustedDevicesJsonLimit) {
        ZLOG_ERROR(kTarget, "Trusted devices too large: {}", json.size());
        return;
    }
    std::string sealed = ps::encrypt_stored_text(json, kTrustedDevicesJsonLimit);
    CONFIG2_STORE.write([&](Config2& c) {
        c.trusted_devices = std::move(sealed);
        Config2::store(c);
        TRUSTED_DEVICES_CACHE.write([&](TrustedDevicesCache& cache) {
            cache.devices = std::move(devices);
            cache.loaded = true;
        });
    });
}

std::vector<TrustedDevice> Config::trusted_devices() {
    auto cached = TRUSTED_DEVICES_CACHE.read([](const TrustedDevicesCache& cache) {
        return cache.loaded ? std::optional(cache.devices) : std::nullopt;
    });
    if (cached) return std::move(*cached);
    std::string stored = CONFIG2_STORE.read([](const Config2& c) { return c.trusted_devices; });
    auto opened = ps::decrypt_stored_text(stored);
    if (!opened.decrypted) return {};
    std::vector<TrustedDevice> devices;
    if (auto parsed = parse_trusted_devices(opened.text)) {
        devices = std::move(*parsed);
        if (prune(devices)) Config::put_trusted_devices(devices);
    }
    // A put on another thread since the first look wins over this older decoding.
    return TRUSTED_DEVICES_CACHE.write([&](TrustedDevicesCache& cache) {
        if (!cache.loaded) {
            cache.devices = std::move(devices);
            cache.loaded = true;
        }
        return cache.devices;
    });
}

std::string Config::trusted_devices_json() {
    return serialize_trusted_devices(Config::trusted_devices());
}

void Config::remove_trusted_devices(const std::vector<Bytes>& hwids) {
    std::vector<TrustedDevice> devices = Config::trusted_devices();
    std::erase_if(devices, [&](const TrustedDevice& d) {
        return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
    });
    Config::put_trusted_devices(std::move(devices));
}

}  // namespace zel_common::config
