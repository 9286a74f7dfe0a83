// The permanent password, its salt, the one-time password and the unlock PIN.
//
// The permanent password is kept as a salted SHA-256 hash, sealed under the machine key, in
// `Config.password` (forms: permanent_password.hpp). A deployment may preset one through the
// customisation entries "password" and "salt": plain (a password, no salt) or hashed (a salt,
// and "00" + Base64 of the 32-byte hash as the password).
//
//   Config::permanent_password_storage_and_salt()  copies of both fields, under one lock
//   Config::has_permanent_password()     a usable storage, or (none stored) a usable preset
//   Config::is_permanent_password_preset()          none stored and a usable preset
//   Config::get_salt()                   the salt; one is made and stored when it is empty
//   Config::put_salt(salt)               refused while a hashed password has a salt already
//   Config::put_permanent_password(p)    hashes, seals and stores p ("" removes it) and forgets
//                                        every trusted device; false when the built-in setting
//                                        forbids changes or sealing fails. The preset itself
//                                        is accepted without storing anything.
//   Config::unlock_pin() / put_unlock_pin(pin)      "" / nothing under "disable-unlock-pin"
//
// The one-time password lives only in memory (`ONE_TIME_PASSWORD`), made on first use and
// replaced on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zel_common/config/process_store.hpp"

namespace zel_common::config {

// The digits 2-9 and the lower-case letters without "l" and "o".
inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view kDigitAlphabet = "0123456789";
inline constexpr std::size_t kSaltLength = 32;

// The entries "password" and "salt" of CUSTOM_CLIENT_OPTIONS, "" for an absent one.
std::pair<std::string, std::string> preset_permanent_password();
// A non-empty preset password with no salt, or one that is "00" + Base64 of 32 bytes.
bool has_preset_permanent_password();

// `n` characters of `alphabet`, each from a 64-bit secure random value modulo its length.
std::string random_string(std::size_t n, std::string_view alphabet);

// 10 or 8 characters when "temporary-password-length" is exactly that, else 6; digits when
// "allow-numeric-one-time-password" is "Y", else the salt alphabet.
std::string generate_one_time_password();
void refresh_one_time_password();
std::string one_time_password();

// "approve-mode" = "password", "verification-method" = "use-permanent-password" and
// "allow-hide-cm" = "Y", each exactly.
bool hide_cm_enabled();

std::string first_one_time_password();
inline constinit ProcessStore<std::string> ONE_TIME_PASSWORD{&first_one_time_password};

// Tests: the source of the 64-bit random values (none: libsodium's generator).
using RandomSource = std::uint64_t (*)();
void set_random_source_for_test(RandomSource source);

}  // namespace zel_common::config
