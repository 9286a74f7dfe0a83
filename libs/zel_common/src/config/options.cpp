/*
 * Resolves options from three layers: forced values in OVERRIDE_OPTIONS win over those stored in
 * the Config2 record, which win over DEFAULT_OPTIONS. Writes go only to the stored layer, and only
 * for values that would have an effect there; a changed record is saved while its write lock is
 * still held. Single look-ups nest the locks in the order CONFIG2_STORE, OVERRIDE_OPTIONS,
 * DEFAULT_OPTIONS, and new code that nests them must keep that order. BUILTIN_OPTIONS stands apart
 * and answers the yes/no questions at the end.
 */
#include "zel_common/config/options.hpp"

#include "zel_common/config/config2.hpp"

namespace zel_common::config {
namespace {

// The pointer leads into the map, so it must be used or copied before the lock on that map is
// released.
const std::string* find_in(const OptionMap& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

bool builtin_is(std::string_view key, std::string_view wanted) {
    auto value = read_option(BUILTIN_OPTIONS, key);
    return value && *value == wanted;
}

}  // namespace

void insert_option(ProcessStore<OptionMap>& map, std::string key, std::string value) {
    map.write([&](OptionMap& m) { m.insert_or_assign(std::move(key), std::move(value)); });
}

// Returns a copy, so the result stays valid after the lock is gone; nullopt tells a missing key
// from one set to "".
std::optional<std::string> read_option(ProcessStore<OptionMap>& map, std::string_view key) {
    return map.read([&](const OptionMap& m) -> std::optional<std::string> {
        if (const std::string* v = find_in(m, key)) return *v;
        return std::nullopt;
    });
}

OptionMap option_map_copy(ProcessStore<OptionMap>& map) {
    return map.copy();
}

// The stored layer comes as a plain map because Config::option already holds the lock on its
// record. Both other locks are held together, so one look-up sees forced and default values of the
// same moment.
std::optional<std::string> lookup_option(ProcessStore<OptionMap>& forced, const OptionMap& stored,
                                         ProcessStore<OptionMap>& defaults, std::string_view key) {
    return forced.read([&](const OptionMap& f) {
        return defaults.read([&](const OptionMap& d) -> std::optional<std::string> {
            if (const std::string* v = find_in(f, key)) return *v;
            if (const std::string* v = find_in(stored, key)) return *v;
            if (const std::string* v = find_in(d, key)) return *v;
            return std::nullopt;
        });
    });
}

// Refuses a forced key, whose stored value would be hidden, and a value equal to the default,
// which a look-up gives anyway. The two locks are taken one after the other, not nested.
bool option_may_be_stored(ProcessStore<OptionMap>& forced, std::string_view key,
                          ProcessStore<OptionMap>& defaults, std::string_view value) {
    if (forced.read([&](const OptionMap& f) { return find_in(f, key) != nullptr; })) return false;
    return defaults.read([&](const OptionMap& d) {
        const std::string* v = find_in(d, key);
        return !(v && *v == value);
    });
}

std::string Config::option(std::string_view key) {
    return CONFIG2_STORE.read([&](const Config2& c) {
        return lookup_option(OVERRIDE_OPTIONS, c.options, DEFAULT_OPTIONS, key).value_or("");
    });
}

// Layers are copied from weakest to strongest, so insert_or_assign leaves the strongest value.
// With default "a", stored "b" and forced "c" for one key, the result is "c".
OptionMap Config::options() {
    OptionMap out = DEFAULT_OPTIONS.copy();
    CONFIG2_STORE.read([&](const Config2& c) {
        for (const auto& [k, v] : c.options) out.insert_or_assign(k, v);
    });
    OVERRIDE_OPTIONS.read([&](const OptionMap& f) {
        for (const auto& [k, v] : f) out.insert_or_assign(k, v);
    });
    return out;
}

void Config::put_option(std::string_view key, std::string_view value) {
    // Decided before CONFIG2_STORE is locked, so the write below holds no other option lock.
    bool allowed = option_may_be_stored(OVERRIDE_OPTIONS, key, DEFAULT_OPTIONS, value);
    CONFIG2_STORE.write([&](Config2& c) {
        auto it = c.options.find(key);
        if (allowed && !value.empty()) {
            if (it != c.options.end() && it->second == value) return;
            c.options.insert_or_assign(std::string(key), std::string(value));
        } else {
            // An empty or refused value removes the stored entry instead of leaving the old one.
            // With default "N" and "Y" stored, putting "N" erases "Y", and look-ups return to the
            // default.
            if (it == c.options.end()) return;
            c.options.erase(it);
        }
        Config2::store(c);
    });
}

// Replaces the stored map as a whole: keys missing from the argument are dropped, and so are
// entries that option_may_be_stored refuses.
void Config::put_options(OptionMap map) {
    base::erase_if(map, [](const auto& entry) {
        return !option_may_be_stored(OVERRIDE_OPTIONS, entry.first, DEFAULT_OPTIONS, entry.second);
    });
    CONFIG2_STORE.write([&](Config2& c) {
        // Compared after the filtering, so a map that differs only in refused entries causes no
        // save.
        if (c.options == map) return;
        c.options = std::move(map);
        Config2::store(c);
    });
}

bool no_register_device() {
    return builtin_is("register-device", "N");
}
bool is_disable_change_permanent_password() {
    return builtin_is("disable-change-permanent-password", "Y");
}
bool is_disable_unlock_pin() {
    return builtin_is("disable-unlock-pin", "Y");
}
bool is_builtin_option_yes(std::string_view key) {
    return builtin_is(key, "Y");
}

}  // namespace zel_common::config
