// UTF-8 checks for texts that arrive as bytes (files, decrypted secrets).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel_common {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence (its longest valid-looking prefix) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

}  // namespace zel_common
