// The options record `Config2` and its store `CONFIG2_STORE`, loaded from "<app>2.toml" on
// first use (opening the proxy password and the unlock PIN) and written back after every
// change with those two secrets sealed; an unchanged secret keeps its exact stored text.
//
//   Config2::load() / Config2::store(record)   the file, secrets as stored / sealed on write
//   Config2::get()                             a copy, secrets plain
//   Config2::put(record)                       replaces and writes it when it differs; a new
//                                              trusted-device text empties that list's cache
//   Config::nat_type() / put_nat_type(v), Config::serial() (never below 3) / put_serial(v)
#pragma once

#include <optional>
#include <string>

#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/config/toml.hpp"

namespace zel_common::config {

Config2 init_config2();

inline constinit ProcessStore<Config2> CONFIG2_STORE{&init_config2};

Result<Config2> read_config2_record(const TomlValue& doc);
std::optional<std::string> write_config2_record(const Config2& record);

}  // namespace zel_common::config
