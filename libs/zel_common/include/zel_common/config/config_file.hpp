// Lenient reading and atomic writing of the configuration files (main, options, local
// settings), and the main record's file form.
//
// Loading never fails: a missing file gives the defaults silently; any other failure logs
// "Failed to load config '{}': {}" and gives the defaults. A bad field takes its default while
// the others are read.
//
// Storing writes the text to "<stem>.<pid>_ThreadId(<n>)_<ns>" beside the target (created
// O_EXCL|O_NOFOLLOW, mode 0600), flushes it, renames it over the target and flushes the
// directory, so the target always holds the old text or the new one. A failure logs
// "Failed to store {} config: {}" and leaves the target untouched.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zel_common/config/records.hpp"
#include "zel_common/config/toml.hpp"
#include "zel_common/result.hpp"

namespace zel_common::config {

// The failure texts the logs show; never the operating system's own error.
namespace file_error {
inline constexpr std::string_view kBadToml = "Bad TOML data";
inline constexpr std::string_view kCreateDir = "Failed to create directory";
inline constexpr std::string_view kLoadFile = "Failed to load configuration file";
inline constexpr std::string_view kSerialize = "Failed to serialize configuration data into TOML";
inline constexpr std::string_view kWrite = "Failed to write configuration file";
inline constexpr std::string_view kRead = "Failed to read configuration file";
inline constexpr std::string_view kOpen = "Failed to open configuration file";
inline constexpr std::string_view kPermissions = "Failed to set configuration file permissions";
}  // namespace file_error

// Reads the file of `suffix` and hands its top-level table to `read`, which takes a record
// from it (an error from it makes the file unreadable). Returns false, having logged, when the file
// exists but cannot be used; false silently when it is missing.
bool load_config_document(std::string_view suffix,
                          const std::function<Status(const TomlValue&)>& read);

// The record of the file of `suffix` as `read` makes it; the default record when the file is
// missing or unusable.
template <class R>
R load_config_file(std::string_view suffix, Result<R> (*read)(const TomlValue&)) {
    R record{};
    auto take = [&](const TomlValue& doc) -> Status {
        auto made = read(doc);
        if (!made) return std::move(made).error();
        record = std::move(*made);
        return {};
    };
    if (!load_config_document(suffix, take)) return R{};
    return record;
}

// Writes the text that `serialise` gives (none: it could not be serialised) as the file of
// `suffix`. The failure is logged and also returned, for callers that want to know.
Status store_config_file(std::string_view suffix,
                         const std::function<std::optional<std::string>()>& serialise);

// The temporary path for `target` on attempt `attempt`.
std::string temp_path_for(std::string_view target, unsigned attempt);

// The suffixes of the files the store keeps in the configuration directory: the main record,
// the options record, the local settings and the codec record.
inline constexpr std::string_view kStoredFileSuffixes[] = {"", "2", "_local", "_hwcodec"};

// Removes the temporary files of stores that never finished (the writer was killed before its
// rename): regular files of this user beside a stored file, named as `temp_path_for` names
// them, whose writer process no longer runs. A leftover can hold a whole record, the secret key
// included. For the start of the service, before any other thread stores: a temporary named
// after this very process is then a leftover too (its PID was reused). Never follows a link.
void remove_abandoned_temporaries();

// The main record's TOML form.
Result<Config> read_config_record(const TomlValue& doc);
std::optional<std::string> write_config_record(const Config& record);

// The text to store for a secret whose earlier stored text is `earlier`: that text unchanged
// when it opens to exactly `plain`, else a fresh sealing (limit 128 characters).
std::string encrypt_or_keep(std::string_view plain, std::string_view earlier);

// The record as TRACE shows it, password and secret key masked.
std::string describe_config(const Config& record);

}  // namespace zel_common::config
