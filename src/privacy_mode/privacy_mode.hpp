// Privacy mode on behalf of one connection: the interface every implementation offers, the
// registry of implementations by key, the process-wide active implementation, and the calls
// the IPC message handler makes.
//
// Lock order: the active implementation, then the registry, then the native privacy lock.
// The native switch may wait for the main thread: never call these from a thread the main
// thread waits for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "privacy_mode/privacy_mode_state.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/result.hpp"

namespace lumavane::privacy_mode {

inline constexpr std::string_view kMacImplKey = "privacy_mode_impl_macos";

class PrivacyModeImpl {
  public:
    virtual ~PrivacyModeImpl() = default;
    // Nothing calls these two; they keep their default results.
    virtual zel_common::Status default_op_1() { return {}; }
    virtual zel_common::Status default_op_2() { return {}; }
    virtual void clear() = 0;
    virtual zel_common::Result<bool> turn_on(std::int32_t conn_id) = 0;
    virtual zel_common::Status turn_off(std::int32_t conn_id, PrivacyModeState state) = 0;
    virtual std::int32_t conn_id() const = 0;
    virtual std::string_view impl_key() const = 0;
    virtual zel_common::Result<bool> check_turn_on(std::int32_t conn_id) const = 0;
    virtual zel_common::Status check_turn_off(std::int32_t conn_id) const = 0;
};

using PrivacyModeCreator = std::unique_ptr<PrivacyModeImpl> (*)(std::string_view key);

// Owns privacy mode for one connection at a time and switches the native mode. Destroying it
// turns the native mode off.
class MacPrivacyMode final : public PrivacyModeImpl {
  public:
    explicit MacPrivacyMode(std::string_view key) : impl_key_(key) {}
    ~MacPrivacyMode() override;
    void clear() override;
    zel_common::Result<bool> turn_on(std::int32_t conn_id) override;
    zel_common::Status turn_off(std::int32_t conn_id, PrivacyModeState state) override;
    std::int32_t conn_id() const override { return conn_id_; }
    std::string_view impl_key() const override { return impl_key_; }
    zel_common::Result<bool> check_turn_on(std::int32_t conn_id) const override;
    zel_common::Status check_turn_off(std::int32_t conn_id) const override;

  private:
    std::string impl_key_;
    std::int32_t conn_id_ = 0;
};

std::unique_ptr<PrivacyModeImpl> new_mac_privacy_mode(std::string_view key);

// The active implementation behind its lock; created on first use from the option
// "privacy-mode-impl-key" (any key this platform does not know means the default one).
extern zel_common::config::ProcessStore<std::unique_ptr<PrivacyModeImpl>> ACTIVE_PRIVACY_MODE;

// The creator registered under `key`, none when the key is unknown.
std::optional<PrivacyModeCreator> find_privacy_mode_creator(std::string_view key);

// Replaces the active implementation by a new one of `key` unless it already is of that key;
// an unknown key changes nothing.
void switch_privacy_mode_impl(std::string_view key);

// turn_off of the active implementation, when there is one.
std::optional<zel_common::Status> turn_off_privacy_mode_on_close(std::int32_t conn_id,
                                                                 PrivacyModeState state);
// The same with the state as its number (1 is OffByPeer).
inline std::optional<zel_common::Status> turn_off_privacy_mode_on_close(std::int32_t conn_id,
                                                                        std::uint8_t state) {
    return turn_off_privacy_mode_on_close(conn_id, static_cast<PrivacyModeState>(state));
}

// Tests: the active implementation is dropped (turning the native mode off) and made afresh,
// and the registry holds its one built-in entry again.
void reset_privacy_mode_for_test();
// Tests: registers a further implementation (the key must outlive its use).
void register_privacy_mode_impl_for_test(std::string_view key, PrivacyModeCreator creator);

}  // namespace lumavane::privacy_mode
