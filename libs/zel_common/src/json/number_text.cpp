/*
 * Writes floating-point numbers as the shortest decimal text that reads back to the same value,
 * and always shows a fraction or an exponent. The standard library supplies the digits and
 * exponent, and the layout step then picks plain or exponent notation. The two public functions
 * share both steps and differ in their limits for plain notation.
 */
#include "zel_common/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace zel_common::json {

namespace {

// Shortest digits of a finite, non-zero magnitude and the exponent of its first digit.
template <class F>
void shortest_digits(F value, std::string& digits, int& exp10) {
    // Without a precision argument to_chars gives the shortest round-trip form for the type F:
    // 1234.5 prints as "1.2345e+03" and leaves digits "12345" with exponent 3. Widening a float to
    // double first would produce more digits.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    exp10 = 0;
    // from_chars refuses a leading '+', so it is stepped over, while a '-' is kept.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
}

// Plain notation while the decimal point stays within [zero_min, plain_max] digits of the
// first digit, exponent notation outside.
std::string layout_decimal(bool negative, const std::string& digits, int exp10, int plain_max,
                           int zero_min) {
    std::string out;
    if (negative) out.push_back('-');
    const int n = static_cast<int>(digits.size());
    // kk is how many digits stand before the decimal point. Digits "15" with kk 4 give "1500.0",
    // "12345" with kk 2 gives "12.345", "12" with kk -2 gives "0.0012", and "12" with kk 21 gives
    // "1.2e20".
    const int kk = exp10 + 1;
    if (kk >= n && kk <= plain_max) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (kk > 0 && kk <= plain_max) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk <= 0 && kk >= zero_min) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

// Plain notation runs from 0.00001 up to 16 digits before the point: 1e15 prints in full and 1e16
// as "1e16".
std::string format_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    bool neg = std::signbit(value);
    // Zero has no first significant digit to place, so it is handled before the digits are taken;
    // its sign is kept.
    if (value == 0) return neg ? "-0.0" : "0.0";
    std::string digits;
    int exp10 = 0;
    shortest_digits(std::fabs(value), digits, exp10);
    return layout_decimal(neg, digits, exp10, 16, -4);
}

// The limits differ from the double's: 1e12 is still plain and 1e13 is not, while 0.000001 is the
// smallest power of ten printed plainly.
std::string format_f32(float value) {
    bool neg = std::signbit(value);
    if (value == 0) return neg ? "-0.0" : "0.0";
    std::string digits;
    int exp10 = 0;
    shortest_digits(std::fabs(value), digits, exp10);
    return layout_decimal(neg, digits, exp10, 13, -5);
}

}  // namespace zel_common::json
