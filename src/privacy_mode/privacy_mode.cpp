/*
 * Decides which connection owns privacy mode and which implementation carries it out. One store
 * maps keys to creators and another holds the active implementation, first made from the
 * configured key. The macOS implementation keeps the owner's connection id, with 0 for nobody, and
 * passes the real switching to the native module. Code that needs both stores takes the active one
 * first and then the table; keep that order, or two threads could block each other.
 */
#include "privacy_mode/privacy_mode.hpp"

#include <unordered_map>

#include "privacy_mode/macos/native_privacy.hpp"
#include "ui_interface/ui_interface.hpp"

namespace lumavane::privacy_mode {
namespace {

using zel_common::make_error;

constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kNotYours = "Failed to turn off privacy mode that belongs to someone else.";

using ImplTable = std::unordered_map<std::string_view, PrivacyModeCreator>;

// The one built-in entry.
ImplTable builtin_privacy_mode_impls() {
    return {{kMacImplKey, &new_mac_privacy_mode}};
}

// Given as a function pointer so that the store itself can be constant-initialized, with the map
// built at run time.
constinit zel_common::config::ProcessStore<ImplTable> PRIVACY_MODE_IMPL_TABLE{
    &builtin_privacy_mode_impls};

const std::string& DEFAULT_PRIVACY_MODE_IMPL() {
    static const std::string key(kMacImplKey);
    return key;
}

std::unique_ptr<PrivacyModeImpl> init_privacy_mode() {
    std::string key = ui_interface::ui_option("privacy-mode-impl-key");
    // A configured key other than the built-in one falls back to the default, so a creator
    // registered under another key is reached only by switching to it.
    if (key != kMacImplKey) key = DEFAULT_PRIVACY_MODE_IMPL();
    auto creator = find_privacy_mode_creator(key);
    return creator ? (*creator)(key) : nullptr;
}

bool someone_else(std::int32_t c, std::int32_t owner) {
    // Owner 7 and caller 5 gives true. Caller 0 gives false, so it may turn off any owner's
    // session, and so does owner 0, when nobody holds the mode.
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
    // Set only after the native switch has worked, so a failed attempt leaves the mode free for
    // others.
    conn_id_ = c;
    return true;
}

zel_common::Status MacPrivacyMode::turn_off(std::int32_t c, PrivacyModeState) {
    if (someone_else(c, conn_id_)) return make_error(kNotYours);
    // On failure the owner is kept, and the same connection can try again.
    if (!macos::MacSetPrivacyMode(false)) return make_error("Failed to turn off privacy mode");
    conn_id_ = 0;
    return {};
}

// True means the caller already owns the mode, false that it is free, and an error that another
// connection holds it.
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

constinit zel_common::config::ProcessStore<std::unique_ptr<PrivacyModeImpl>> ACTIVE_PRIVACY_MODE{
    &init_privacy_mode};

std::optional<PrivacyModeCreator> find_privacy_mode_creator(std::string_view key) {
    return PRIVACY_MODE_IMPL_TABLE.read(
        [&](const ImplTable& table) -> std::optional<PrivacyModeCreator> {
            auto it = table.find(key);
            if (it == table.end()) return std::nullopt;
            return it->second;
        });
}

void switch_privacy_mode_impl(std::string_view key) {
    ACTIVE_PRIVACY_MODE.write([&](std::unique_ptr<PrivacyModeImpl>& active) {
        if (active && active->impl_key() == key) return;
        PRIVACY_MODE_IMPL_TABLE.read([&](const ImplTable& table) {
            auto it = table.find(key);
            if (it == table.end()) return;
            // Looked up and created before the old one is dropped, so an unknown key leaves the
            // active implementation untouched.
            auto next = it->second(key);
            active.reset();  // turns the old one's native mode off
            active = std::move(next);
        });
    });
}

std::optional<zel_common::Status> turn_off_privacy_mode_on_close(std::int32_t conn_id,
                                                                 PrivacyModeState state) {
    return ACTIVE_PRIVACY_MODE.write(
        [&](std::unique_ptr<PrivacyModeImpl>& active) -> std::optional<zel_common::Status> {
            // An empty result means there was no implementation to ask, which differs from a
            // successful turn-off.
            if (!active) return std::nullopt;
            return active->turn_off(conn_id, state);
        });
}

void reset_privacy_mode_for_test() {
    ACTIVE_PRIVACY_MODE.write([](std::unique_ptr<PrivacyModeImpl>& active) {
        // The table is reset first because init_privacy_mode looks its creator up there. This
        // write has to finish before that lookup takes the same store.
        PRIVACY_MODE_IMPL_TABLE.write(
            [](ImplTable& table) { table = builtin_privacy_mode_impls(); });
        active.reset();
        active = init_privacy_mode();
    });
}

void register_privacy_mode_impl_for_test(std::string_view key, PrivacyModeCreator creator) {
    // The table keeps only a view of the key, so the characters must outlive the entry.
    PRIVACY_MODE_IMPL_TABLE.write([&](ImplTable& table) { table.insert_or_assign(key, creator); });
}

}  // namespace lumavane::privacy_mode
