// Shortest decimal texts of floating-point numbers, as the JSON writer and the reading errors
// show them.
#pragma once

#include <string>

namespace zel_common::json {

// 64-bit: plain notation for decimal exponents from -5 to 15, integral values ending in ".0",
// exponent notation ("1e16", "1.5e-7") outside.
std::string format_f64(double value);
// 32-bit, finite values: plain notation for decimal exponents from -6 to 12 ("0.000001",
// "1000000000000.0"), exponent notation outside ("1e13", "1e-7", "3.4028235e38").
std::string format_f32(float value);

}  // namespace zel_common::json
