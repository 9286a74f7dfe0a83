// The permanent-password storage forms of `Config.password` and their check:
//   ""                 none
//   "01" + Base64(seal("00" + Base64(sha256(password ++ salt))))   hash storage (current)
//   "00" + Base64(...) a legacy sealed plain password (opened into plain form in memory)
//   anything else      a plain password, sealed when stored
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zel_common/config/records.hpp"
#include "zel_common/result.hpp"

namespace zel_common::config {

using PasswordHash = std::array<std::uint8_t, 32>;

PasswordHash hash_permanent_password(std::string_view password, std::string_view salt);

struct HashStorageText {
    std::string text;
    bool opened = false;
    bool not_opened = true;
};
HashStorageText decrypt_hash_storage_text(std::string_view storage);

std::optional<PasswordHash> decode_encrypted_hash_storage(std::string_view storage);

// May replace a legacy sealed password by its plain text.
Status validate_permanent_password_storage(Config& record);

bool is_permanent_password_storage_usable(std::string_view storage, std::string_view salt);

}  // namespace zel_common::config
