// Release version texts as comparable numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumavane::common {

// "1.5.0" -> 1005000: each dot piece shifts by 1000, the last counts ten times, a number after
// "-" is added; a piece that is not a decimal number counts 0. Wraps on overflow.
std::int64_t version_to_number(std::string_view version);

}  // namespace lumavane::common
