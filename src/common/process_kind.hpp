// What kind of product process this is, from its first command-line argument.
#pragma once

#include <string>
#include <vector>

namespace lumavane::common {

// The first argument is exactly "--server"; computed once, on first use.
bool is_server_process();
// No first argument, or one that is not an option (shorter than 2 bytes, or not beginning
// with "--"); computed once, on first use.
bool is_main_process();

// The rules themselves, over the arguments after the program name.
bool is_server_process_for(const std::vector<std::string>& args);
bool is_main_process_for(const std::vector<std::string>& args);

}  // namespace lumavane::common
