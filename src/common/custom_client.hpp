// The customisation file custom_.txt in the bundle's Resources directory: Base64 of a JSON
// object that can rename the application and fills the option maps before anything else runs.
#pragma once

#include <string>
#include <string_view>

namespace lumavane::common {

// Locates, reads and applies the file beside the running executable; never fails.
void read_custom_client_config();

// Reads and applies the file at `path`, when something exists there.
void read_custom_client_config_at(const std::string& path);

// Decodes, parses and applies the trimmed file text.
void apply_custom_client_config(std::string_view text);

// Where the file lies for an executable at `exe_path`: <dir>/../Resources/custom_.txt.
std::string custom_client_config_path(const std::string& exe_path);

}  // namespace lumavane::common
