/*
 * Runs the main configuration record in memory: getters read CONFIG_STORE, and setters change it
 * and write the file inside the same write callback. The id comes from the file or is generated
 * from the host name or the MAC address. The key pair has its own cache, filled from the file or
 * by generation, and a new pair is saved by a detached thread. CONFIG_STORE and KEY_PAIR_CACHE are
 * entered one after the other and not nested, an order that changes here must keep to avoid a
 * deadlock.
 */
#include "zel_common/config/config_store.hpp"

#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zel_common/config/config2.hpp"
#include "zel_common/config/config_file.hpp"
#include "zel_common/config/local_settings.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/config/permanent_password.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/config/trusted_devices.hpp"
#include "zel_common/fatal.hpp"
#include "zel_common/log.hpp"
#include "zel_common/machine_uid.hpp"
#include "zel_common/password_security.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::config {
namespace {

namespace ps = password_security;
constexpr std::string_view kTarget = "zel_common::config";

constinit ProcessStore<MachineFacts> g_facts;

MachineFacts facts() {
    return g_facts.copy();
}

// A reader set through set_machine_facts_for_test takes the place of the system call. It is called
// on a copy, after g_facts has been left.
Result<std::string> read_host_name() {
    if (auto read = facts().host_name) return read();
    return os::host_name();
}

std::optional<os::MacAddress> read_primary_mac() {
    if (auto read = facts().primary_mac) return read();
    return os::primary_mac_address();
}

// Key-pair writer threads still running, so tests can wait for them.
struct Writers {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
};
constinit ProcessObject<Writers> g_writers;

// The bytes are overwritten before clear, which only sets the size to zero and would leave the key
// in the vector's memory. The public key needs no wiping and stays.
void wipe(KeyPair& pair) {
    sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
    pair.secret_key.clear();
}

}  // namespace

bool is_usable_key_pair(const KeyPair& pair) {
    return pair.secret_key.size() == kSecretKeyBytes && pair.public_key.size() == kPublicKeyBytes;
}

// Settles the id in order: a decryptable enc_id, then a plain id from the file, then a generated
// one. If three attempts fail, the record is returned as loaded and nothing is stored. An invalid
// password is only logged here; Config::store clears it when the record is next written.
Config init_config() {
    Config record = Config::load();
    if (auto check = validate_permanent_password_storage(record); !check)
        ZLOG_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}",
                   check.error().full());
    auto opened = ps::decrypt_stored_text(record.enc_id);
    if (opened.decrypted) {
        record.id = std::move(opened.text);
        return record;
    }
    // An id that itself decrypts is encrypted text in the wrong field, so it is not accepted as a
    // plain id.
    if (record.enc_id.empty() && !record.id.empty() &&
        !ps::decrypt_stored_text(record.id).decrypted) {
        Config::store(record);
        return record;
    }
    ZLOG_WARN(kTarget, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto id = Config::generate_id()) {
            record.id = std::move(*id);
            Config::store(record);
            return record;
        }
        ZLOG_ERROR(kTarget, "Failed to generate new id");
    }
    return record;
}

Config Config::get() {
    return CONFIG_STORE.copy();
}

// Returns false, without writing, if the record equals the stored one. The key pair is copied out
// so that the cache can be compared after CONFIG_STORE has been left.
bool Config::put(Config record) {
    KeyPair fresh;
    bool changed = CONFIG_STORE.write([&](Config& stored) {
        if (stored == record) return false;
        stored = std::move(record);
        Config::store(stored);
        fresh = stored.key_pair;
        return true;
    });
    if (!changed) return false;
    KEY_PAIR_CACHE.write([&](std::optional<KeyPair>& cache) {
        // Only a filled cache holding a different pair is dropped; the next get_key_pair then
        // loads the new pair from the file just written.
        if (cache && *cache != fresh) {
            wipe(*cache);
            cache.reset();
            ZLOG_INFO(kTarget, "key pair cache invalidated");
        }
    });
    wipe(fresh);
    return true;
}

bool Config::get_key_confirmed() {
    return CONFIG_STORE.read([](const Config& c) { return c.key_confirmed; });
}

// Withdrawing the confirmation also clears the entries in keys_confirmed; setting it leaves them
// alone. If the flag already has the value, neither happens.
void Config::put_key_confirmed(bool flag) {
    CONFIG_STORE.write([&](Config& c) {
        if (c.key_confirmed == flag) return;
        c.key_confirmed = flag;
        if (!flag) c.keys_confirmed.clear();
        Config::store(c);
    });
}

// Generates and stores an id on first use. If generation fails the result is empty and nothing is
// stored, so the next call tries again.
std::string Config::get_id() {
    std::string id = CONFIG_STORE.read([](const Config& c) { return c.id; });
    if (!id.empty()) return id;
    auto generated = Config::generate_id();
    if (!generated) return {};
    Config::put_id(*generated);
    return *generated;
}

void Config::put_id(std::string new_id) {
    CONFIG_STORE.write([&](Config& c) {
        if (c.id == new_id) return;
        c.id = std::move(new_id);
        Config::store(c);
    });
}

// The host name is used only if the built-in option allows it. A failed read, more than 255 bytes
// or invalid UTF-8 all end in the MAC-based id.
std::optional<std::string> Config::generate_id() {
    if (!is_builtin_option_yes("allow-hostname-as-id")) return Config::mac_derived_id();
    auto name = read_host_name();
    if (name && name->size() > 255) name = make_error("host name longer than 255 bytes");
    if (name && !is_valid_utf8(*name)) name = make_error("host name is not valid UTF-8");
    if (!name) {
        ZLOG_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id",
                  name.error().full());
        return Config::mac_derived_id();
    }
    std::string id = std::move(*name);
    // Spaces become hyphens, so "my pc" gives "my-pc".
    for (char& c : id)
        if (c == ' ') c = '-';
    return id;
}

// Takes the low 29 bits of the address, so the same card gives the same number and the largest is
// 536870911. An address ending in E1:02:03:04 keeps 0xE1 & 0x1F = 0x01 and gives 0x01020304, which
// is 16909060.
std::optional<std::string> Config::mac_derived_id() {
    auto mac = read_primary_mac();
    if (!mac) return std::nullopt;
    const auto& m = *mac;
    std::uint32_t n = (std::uint32_t(m[2] & 0x1F) << 24) | (std::uint32_t(m[3]) << 16) |
                      (std::uint32_t(m[4]) << 8) | std::uint32_t(m[5]);
    ZLOG_INFO(kTarget, "Generated id {}", n);
    return std::to_string(n);
}

// Unlike get_key_pair this does not generate anything: without a usable pair in the cache or the
// file it returns none and leaves the cache empty.
std::optional<KeyPair> find_key_pair() {
    return KEY_PAIR_CACHE.write([](std::optional<KeyPair>& cache) -> std::optional<KeyPair> {
        if (cache) return *cache;
        Config stored = Config::load();
        if (!is_usable_key_pair(stored.key_pair)) return std::nullopt;
        cache = stored.key_pair;
        return cache;
    });
}

// The new pair is cached before the callback returns, so later calls get the same keys even while
// the writer thread has yet to save them.
KeyPair Config::get_key_pair() {
    return KEY_PAIR_CACHE.write([](std::optional<KeyPair>& cache) -> KeyPair {
        if (cache) return *cache;
        Config stored = Config::load();
        if (is_usable_key_pair(stored.key_pair)) {
            cache = stored.key_pair;
            return *cache;
        }
        ZLOG_INFO(kTarget, "Generated new keypair for id: {}", stored.id);
        KeyPair pair;
        pair.secret_key.resize(kSecretKeyBytes);
        pair.public_key.resize(kPublicKeyBytes);
        // sodium_init returns 1 if the library is already initialised, so only a negative result
        // is a failure.
        if (sodium_init() < 0) fatal(kTarget, "libsodium failed to initialise");
        crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
        {
            auto& writers = g_writers.get();
            std::lock_guard guard(writers.lock);
            // Counted before the thread starts; otherwise wait_for_key_pair_writers could see zero
            // while a writer is about to run.
            ++writers.running;
        }
        try {
            std::thread(store_key_pair_thread, pair).detach();
        } catch (const std::system_error&) {
            fatal(kTarget, "failed to start the key pair writer thread");
        }
        // Moved only now, because the thread above is given its own copy of the pair first.
        cache = std::move(pair);
        return *cache;
    });
}

// The caller must have raised writers.running beforehand. The count drops only after the store
// attempt and the wiping of this copy, so a waiter released by it finds no save still in progress.
void store_key_pair_thread(KeyPair pair) {
    CONFIG_STORE.write([&](Config& c) {
        c.key_pair = pair;
        Config::store(c);
    });
    wipe(pair);
    auto& writers = g_writers.get();
    std::lock_guard guard(writers.lock);
    if (--writers.running == 0) writers.done.notify_all();
}

void set_machine_facts_for_test(MachineFacts f) {
    g_facts.write([&](MachineFacts& facts) { facts = std::move(f); });
}

void wait_for_key_pair_writers() {
    auto& writers = g_writers.get();
    std::unique_lock guard(writers.lock);
    writers.done.wait(guard, [&] { return writers.running == 0; });
}

// Waits for the writers first: one that finished later would put its key pair into the store that
// has just been reset.
void reset_config_stores_for_test() {
    wait_for_key_pair_writers();
    CONFIG_STORE.reset_for_test();
    CONFIG2_STORE.reset_for_test();
    KEY_PAIR_CACHE.reset_for_test();
    LOCAL_SETTINGS_STORE.reset_for_test();
    ONE_TIME_PASSWORD.reset_for_test();
    ONLINE_STATE.reset_for_test();
    TRUSTED_DEVICES_CACHE.reset_for_test();
    for (auto* map : {&OVERRIDE_OPTIONS, &DEFAULT_OPTIONS, &OVERRIDE_LOCAL_OPTIONS,
                      &DEFAULT_LOCAL_OPTIONS, &OVERRIDE_DISPLAY_OPTIONS, &DEFAULT_DISPLAY_OPTIONS,
                      &BUILTIN_OPTIONS, &CUSTOM_CLIENT_OPTIONS})
        map->reset_for_test();
    APPLICATION_NAME.reset_for_test();
    reset_machine_uid_for_test();
}

}  // namespace zel_common::config
