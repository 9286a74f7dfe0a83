// The per-user local settings, "<app>_local.toml", in `LOCAL_SETTINGS_STORE`. Only the local
// options are read and changed here; the other fields are written back as they were read.
//
//   LocalSettings::load() / store(record)   the file (defaults when missing or unreadable)
//   LocalSettings::option(key)              forced > stored > default > ""
//   LocalSettings::put_option(key, value)   the saving rule of Config::put_option on the local
//                                           maps; "lang" = "default" stores "lang" as ""
//   get_local_option_with_default(key)      LocalSettings::option, with "pt"/"br" read as
//                                           "pt-br" for "lang", and "N" for an unset
//                                           "enable-webrtc", "enable-udp-punch" or
//                                           "enable-ipv6-punch" on a self-hosted server
//
// Lock order: LOCAL_SETTINGS_STORE, then OVERRIDE_LOCAL_OPTIONS, then DEFAULT_LOCAL_OPTIONS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/config/toml.hpp"

namespace zel_common::config {

inline LocalSettings load_local_settings() {
    return LocalSettings::load();
}
inline constinit ProcessStore<LocalSettings> LOCAL_SETTINGS_STORE{&load_local_settings};

std::string get_local_option_with_default(std::string_view key);

Result<LocalSettings> read_local_settings_record(const TomlValue& doc);
std::optional<std::string> write_local_settings_record(const LocalSettings& record);

}  // namespace zel_common::config
