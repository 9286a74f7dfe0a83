// The switch-sides grant: before the two ends of a session switch sides, this device registers
// with its API server a grant that names it, is signed with its key and binds the switch code
// without revealing it (a verifier: the code hashed twice with SHA-256). A rejected timestamp
// that comes back with the server's time is signed again once with that time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumavane::zels_http::sync {

// Registers the grant for `switch_code`; every outcome shows only in the log. Sends nothing
// without an API server ("register-device" is "N") or when it is the product's public one.
boost::asio::awaitable<void> register_switch_grant(std::string switch_code);

// The verifier of a switch code: Base64 of SHA-256 over the verifier label and the Base64 of
// SHA-256 over the code.
std::string switch_code_verifier(std::string_view switch_code);

// The bytes the grant's signature covers: the signing label, the device ID, a zero byte, the
// verifier, a zero byte and the timestamp text.
std::string signed_grant_message(std::string_view id, std::string_view verifier,
                                 std::string_view timestamp);

}  // namespace lumavane::zels_http::sync
