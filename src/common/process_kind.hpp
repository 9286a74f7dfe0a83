// What kind of product process this is, from its first command-line argument.
#pragma once

#include <string>
#include <vector>

namespace lumavane::common {

// The first argument is exactly "--server"; computed once, on first use.
bool is_server_process();

// The rule itself, over the arguments after the program name.
bool is_server_process_for(const std::vector<std::string>& args);

}  // namespace lumavane::common
