// Random texts: salts and the in-memory one-time password.
#include <sodium.h>

#include <atomic>

#include "zel_common/config/password.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/fatal.hpp"

namespace zel_common::config {
namespace {

constexpr std::string_view kTarget = "zel_common::config";

// Null means libsodium supplies the numbers; set_random_source_for_test puts another source here,
// and the next draw uses it.
std::atomic<RandomSource> g_random_source{nullptr};

std::uint64_t secure_random_u64() {
    if (RandomSource source = g_random_source.load(std::memory_order_acquire)) return source();
    // A function-local static, so the initialisation runs once even when several threads make
    // their first draw together, and a failure is remembered.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal(kTarget, "libsodium failed to initialise");
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    return value;
}

}  // namespace

std::string random_string(std::size_t n, std::string_view alphabet) {
    // An empty alphabet would make the modulo below divide by zero.
    if (alphabet.empty()) fatal(kTarget, "random_string needs a non-empty alphabet");
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out += alphabet[secure_random_u64() % alphabet.size()];
    return out;
}

std::string generate_one_time_password() {
    std::string length = Config::option("temporary-password-length");
    // Only the exact texts "10" and "8" change the length. An unset option reads as "" and gives
    // 6, and so does "12".
    std::size_t n = length == "10" ? 10 : length == "8" ? 8 : 6;
    bool numeric = Config::option("allow-numeric-one-time-password") == "Y";
    return random_string(n, numeric ? kDigitAlphabet : kSaltAlphabet);
}

std::string first_one_time_password() {
    return generate_one_time_password();
}

void refresh_one_time_password() {
    // Made before the lock is taken: the option look-ups take CONFIG2_STORE.
    std::string fresh = generate_one_time_password();
    ONE_TIME_PASSWORD.write([&](std::string& current) {
        // Wiped before the assignment, which may free or reuse the old buffer with the previous
        // password still in it.
        sodium_memzero(current.data(), current.size());
        current = std::move(fresh);
    });
}

std::string one_time_password() {
    return ONE_TIME_PASSWORD.copy();
}

// True only when the three options hold exactly these values; an unset one reads as "" and makes
// it false.
bool hide_cm_enabled() {
    return Config::option("approve-mode") == "password" &&
           Config::option("verification-method") == "use-permanent-password" &&
           Config::option("allow-hide-cm") == "Y";
}

void set_random_source_for_test(RandomSource source) {
    g_random_source.store(source, std::memory_order_release);
}

}  // namespace zel_common::config
