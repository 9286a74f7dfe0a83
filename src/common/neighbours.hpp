// What the update road needs of the configuration store, in one place until the store's own
// accessors are wired in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumavane::neighbours {

// APPLICATION_NAME: "Lumavane" until the customisation file replaces it.
std::string app_name();
void set_app_name(std::string name);

// Config::option: the effective value of an option key, empty when unset.
std::string option(std::string_view key);
void set_option(std::string key, std::string value);

// Config::ipc_socket_dir.
std::string ipc_socket_dir(std::uint32_t uid, std::string_view postfix);

}  // namespace lumavane::neighbours
