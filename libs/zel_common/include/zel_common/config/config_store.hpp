// The main configuration store: `CONFIG_STORE` holds the `Config` record (plain device ID
// included) for the life of the process, built on first use by `init_config`, which recovers
// the device ID from its sealed copy or generates one. `KEY_PAIR_CACHE` holds a copy of the
// device's Ed25519 signing key pair.
//
// Every writer holds the store's write lock from the comparison to the end of the file write.
// Lock order: CONFIG_STORE, then KEY_PAIR_CACHE, then CONFIG2_STORE.
//
//   Config::get()                  a copy of the record
//   Config::put(record)            replaces and writes it when it differs; true when it did
//   Config::get_key_confirmed() / Config::put_key_confirmed(flag)
//   Config::get_id()               the device ID, generated and stored when there is none
//   Config::put_id(id)             stores a new device ID (the caller refuses an empty one)
//   Config::generate_id()          the host name (built-in "allow-hostname-as-id" = "Y") or
//                                  Config::mac_derived_id()
//   Config::get_key_pair()         the cached pair, else the stored one, else a new pair that a
//                                  background thread writes into the store
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/result.hpp"

#include "os/identity.hpp"

namespace zel_common::config {

Config init_config();
inline std::optional<KeyPair> empty_key_pair_cache() {
    return std::nullopt;
}

inline constinit ProcessStore<Config> CONFIG_STORE{&init_config};
inline constinit ProcessStore<std::optional<KeyPair>> KEY_PAIR_CACHE{&empty_key_pair_cache};

inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;

// A pair that can be handed to libsodium: a 64-byte secret key and a 32-byte public key.
// Anything else counts as no key pair.
bool is_usable_key_pair(const KeyPair& pair);

// The device key pair without creating one: the cached copy, else the stored one (then cached).
std::optional<KeyPair> find_key_pair();

// Body of the detached writer of a newly generated key pair.
void store_key_pair_thread(KeyPair pair);

// The machine facts the device ID is made from.
struct MachineFacts {
    std::function<Result<std::string>()> host_name;
    std::function<std::optional<os::MacAddress>()> primary_mac;
};
// Tests: replaces the facts; an empty function keeps the platform's.
void set_machine_facts_for_test(MachineFacts facts);

// Tests: waits until every key-pair writer thread has finished.
void wait_for_key_pair_writers();

// Tests: every store of the configuration (records, option maps, key pair cache, local
// settings, one-time password, online state, trusted-device cache, machine identifier) is
// built afresh on its next use. Waits for key-pair writers first.
void reset_config_stores_for_test();

}  // namespace zel_common::config
