// UTF-8 checks for texts that arrive as bytes (files, decrypted secrets), and the escaping of
// control characters in texts that are shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace zel_common {

using base::is_valid_utf8;

// The bytes as UTF-8, each invalid sequence (its longest valid-looking prefix) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// Whether `text` holds a control character: C0, DEL, or C1 encoded as UTF-8.
bool has_control_characters(std::string_view text);
// `text` with each such control character written as an escape ("\n", "\r", "\t", else
// "\u{1b}" with the code point in hexadecimal); every other byte, invalid UTF-8 included, is
// kept as it is.
std::string escape_control_characters(std::string_view text);
// Appends the escape of one control character, as above.
void append_control_escape(std::string& out, char32_t c);

}  // namespace zel_common
