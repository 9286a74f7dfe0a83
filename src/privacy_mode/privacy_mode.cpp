#include "privacy_mode/privacy_mode.hpp"

#include <unordered_map>

#include "privacy_mode/macos/native_privacy.hpp"
#include "ui_interface/ui_interface.hpp"

namespace lumavane::privacy_mode {
namespace {

using zel_common::make_error;

constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kNotYours = "Failed to turn off privacy mode that belongs to someone else.";

struct ImplTable {
    std::mutex mutex;
    std::unordered_map<std::string_view, PrivacyModeCreator> creators;
};

void register_privacy_mode_impls(ImplTable& table) {
    table.creators.clear();
    table.creators.emplace(kMacImplKey, &new_mac_privacy_mode);
}

ImplTable& PRIVACY_MODE_IMPL_TABLE() {
    static ImplTable* table = [] {
        auto* t = new ImplTable;
        register_privacy_mode_impls(*t);
        return t;
    }();
    return *table;
}

const std::string& DEFAULT_PRIVACY_MODE_IMPL() {
    static const std::string key(kMacImplKey);
    return key;
}

std::unique_ptr<PrivacyModeImpl> init_privacy_mode() {
    std::string key = ui_interface::ui_option("privacy-mode-impl-key");
    if (key != kMacImplKey) key = DEFAULT_PRIVACY_MODE_IMPL();
    auto creator = find_privacy_mode_creator(key);
    return creator ? (*creator)(key) : nullptr;
}

bool someone_else(std::int32_t c, std::int32_t owner) {
    return c != owner && c != 0 && owner != 0;
}

}  // namespace

MacPrivacyMode::~MacPrivacyMode() {
    macos::MacSetPrivacyMode(false);
    conn_id_ = 0;
}

void MacPrivacyMode::clear() {
    macos::MacSetPrivacyMode(false);
    conn_id_ = 0;
}

zel_common::Result<bool> MacPrivacyMode::turn_on(std::int32_t c) {
    if (c == conn_id_) return true;
    if (conn_id_ != 0) return make_error(kOccupied);
    if (!macos::MacSetPrivacyMode(true)) return make_error("Failed to turn on privacy mode");
    conn_id_ = c;
    return true;
}

zel_common::Status MacPrivacyMode::turn_off(std::int32_t c, PrivacyModeState) {
    if (someone_else(c, conn_id_)) return make_error(kNotYours);
    if (!macos::MacSetPrivacyMode(false)) return make_error("Failed to turn off privacy mode");
    conn_id_ = 0;
    return {};
}

zel_common::Result<bool> MacPrivacyMode::check_turn_on(std::int32_t c) const {
    if (c == conn_id_) return true;
    if (conn_id_ == 0) return false;
    return make_error(kOccupied);
}

zel_common::Status MacPrivacyMode::check_turn_off(std::int32_t c) const {
    if (someone_else(c, conn_id_)) return make_error(kNotYours);
    return {};
}

std::unique_ptr<PrivacyModeImpl> new_mac_privacy_mode(std::string_view key) {
    return std::make_unique<MacPrivacyMode>(key);
}

ActivePrivacyMode& ACTIVE_PRIVACY_MODE() {
    static ActivePrivacyMode* active = [] {
        auto* a = new ActivePrivacyMode;  // lives for the process
        a->impl = init_privacy_mode();
        return a;
    }();
    return *active;
}

std::optional<PrivacyModeCreator> find_privacy_mode_creator(std::string_view key) {
    auto& table = PRIVACY_MODE_IMPL_TABLE();
    std::lock_guard lock(table.mutex);
    auto it = table.creators.find(key);
    if (it == table.creators.end()) return std::nullopt;
    return it->second;
}

void switch_privacy_mode_impl(std::string_view key) {
    auto& active = ACTIVE_PRIVACY_MODE();
    std::lock_guard lock(active.mutex);
    if (active.impl && active.impl->impl_key() == key) return;
    auto& table = PRIVACY_MODE_IMPL_TABLE();
    std::lock_guard table_lock(table.mutex);
    auto it = table.creators.find(key);
    if (it == table.creators.end()) return;
    auto next = it->second(key);
    active.impl.reset();  // turns the old one's native mode off
    active.impl = std::move(next);
}

std::optional<zel_common::Status> turn_off_privacy_mode_on_close(std::int32_t conn_id,
                                                                 PrivacyModeState state) {
    auto& active = ACTIVE_PRIVACY_MODE();
    std::lock_guard lock(active.mutex);
    if (!active.impl) return std::nullopt;
    return active.impl->turn_off(conn_id, state);
}

void reset_privacy_mode_for_test() {
    auto& active = ACTIVE_PRIVACY_MODE();
    std::lock_guard lock(active.mutex);
    {
        auto& table = PRIVACY_MODE_IMPL_TABLE();
        std::lock_guard table_lock(table.mutex);
        register_privacy_mode_impls(table);
    }
    active.impl.reset();
    active.impl = init_privacy_mode();
}

void register_privacy_mode_impl_for_test(std::string_view key, PrivacyModeCreator creator) {
    auto& table = PRIVACY_MODE_IMPL_TABLE();
    std::lock_guard lock(table.mutex);
    table.creators.insert_or_assign(key, creator);
}

}  // namespace lumavane::privacy_mode
