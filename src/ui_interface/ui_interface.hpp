// Options as the user interface sees them: a copy of the merged option map taken on first use
// and taken again after the options change.
#pragma once

#include <string>

namespace lumavane::ui_interface {

// The key's value in the cached copy; "" when absent.
std::string ui_option(std::string key);

// The options changed (a configuration or option write): the next ui_option takes a new copy.
void refresh_ui_options_cache();

}  // namespace lumavane::ui_interface
