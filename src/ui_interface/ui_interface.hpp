// Options as the user interface sees them: a copy of the merged option map taken on first use
// and never refreshed.
#pragma once

#include <string>

namespace lumavane::ui_interface {

// The key's value in the cached copy; "" when absent.
std::string ui_option(std::string key);

// Tests: the next ui_option takes a new copy.
void reset_ui_options_cache_for_test();

}  // namespace lumavane::ui_interface
