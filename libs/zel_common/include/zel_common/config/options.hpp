// Options: text keys with text values ("Y"/"N" for flags), looked up as forced value, then the
// value stored in `Config2.options`, then the default; an absent option reads as "".
//
// The eight option maps are filled once at start by the customisation loader, before any other
// thread exists, through `insert_option`; nothing writes them afterwards.
//
//   Config::option(key) (alias get_option)      forced > stored > default > ""
//   Config::options()                           every known key with its winning value
//   Config::put_option(key, value) (set_option) stores under the saving rule: a forced key or a
//                                               default value is never stored
//   Config::put_options(map)                    replaces the stored map under the same rule
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"

namespace zel_common::config {

inline OptionMap empty_option_map() {
    return {};
}

inline constinit ProcessStore<OptionMap> OVERRIDE_OPTIONS{&empty_option_map};
inline constinit ProcessStore<OptionMap> DEFAULT_OPTIONS{&empty_option_map};
inline constinit ProcessStore<OptionMap> OVERRIDE_LOCAL_OPTIONS{&empty_option_map};
inline constinit ProcessStore<OptionMap> DEFAULT_LOCAL_OPTIONS{&empty_option_map};
inline constinit ProcessStore<OptionMap> OVERRIDE_DISPLAY_OPTIONS{&empty_option_map};
inline constinit ProcessStore<OptionMap> DEFAULT_DISPLAY_OPTIONS{&empty_option_map};
inline constinit ProcessStore<OptionMap> BUILTIN_OPTIONS{&empty_option_map};
inline constinit ProcessStore<OptionMap> CUSTOM_CLIENT_OPTIONS{&empty_option_map};

// The seam of the customisation loader: inserts (or replaces) one entry of a map.
void insert_option(ProcessStore<OptionMap>& map, std::string key, std::string value);
// One entry of a map, none when absent.
std::optional<std::string> read_option(ProcessStore<OptionMap>& map, std::string_view key);
// A copy of a whole map.
OptionMap option_map_copy(ProcessStore<OptionMap>& map);

// The first hit in the order forced, stored, default. The caller holds the stored map's lock.
std::optional<std::string> lookup_option(ProcessStore<OptionMap>& forced, const OptionMap& stored,
                                         ProcessStore<OptionMap>& defaults, std::string_view key);

// False when `forced` holds the key, or `defaults` holds it with exactly this value.
bool option_may_be_stored(ProcessStore<OptionMap>& forced, std::string_view key,
                          ProcessStore<OptionMap>& defaults, std::string_view value);

// Built-in switches; only the exact texts "N" / "Y" count.
bool no_register_device();                    // "register-device" = "N"
bool is_disable_change_permanent_password();  // "disable-change-permanent-password" = "Y"
bool is_disable_unlock_pin();                 // "disable-unlock-pin" = "Y"
bool is_builtin_option_yes(std::string_view key);

}  // namespace zel_common::config
