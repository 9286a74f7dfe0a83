/*
 * Turns chosen device facts into a fingerprint. The named facts are joined into one string, whose
 * last 32 bytes are encrypted as two AES blocks and whose earlier bytes are hashed with SHA-512;
 * the result is the hash followed by the blocks. The order of the names therefore changes the
 * outcome, and so does any change to a fact's text. The key comes from the build setting, so
 * builds with different keys give different blocks for the same machine. The MAC text helpers here
 * are separate from that path and serve the gathering of the address.
 */
#include "zel_common/fingerprint.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "zel_common/fatal.hpp"

#ifndef LUMAVANE_FINGERPRINT_KEY
#error "LUMAVANE_FINGERPRINT_KEY (32 hex digits) is a build setting"
#endif

namespace zel_common {
namespace {

Block fingerprint_key() {
    constexpr std::string_view hex = LUMAVANE_FINGERPRINT_KEY;
    static_assert(hex.size() == 32, "the fingerprint key is 16 bytes");
    Block key{};
    // Setting bit 0x20 folds capitals to small letters, so 'B' and 'b' both give 11; digits sort
    // below the letters and take the first branch.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < 16; ++i)
        key[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return key;
}

}  // namespace

// The view points into `info` and is valid only as long as that object lives unchanged. An unknown
// name gives nullopt.
std::optional<std::string_view> device_info_part(std::string_view name, const DeviceInfo& info) {
    const std::pair<std::string_view, const std::string*> parts[] = {
        {"eol", &info.eol},
        {"endianness", &info.endianness},
        {"brand", &info.brand},
        {"speed_max", &info.speed_max},
        {"cores", &info.cores},
        {"physical_cores", &info.physical_cores},
        {"mem_total", &info.mem_total},
        {"platform", &info.platform},
        {"arch", &info.arch},
        {"id", &info.id},
        {"addr", &info.addr},
    };
    for (const auto& [n, v] : parts)
        if (n == name) return std::string_view(*v);
    return std::nullopt;
}

// One block in, one block out, with no chaining. Padding is turned off and the input is exactly 16
// bytes, so the update call delivers the whole result and no final call is needed. Any failing
// step ends in fatal.
Block aes128_encrypt_block(const Block& block, const Block& key) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    Block out{};
    int n = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(),
                          static_cast<int>(block.size())) != 1 ||
        n != 16)
        fatal("zel_common::fingerprint", "AES-128 block encryption failed");
    return out;
}

bool is_valid_mac_text(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 17; ++i) {
        char c = text[i];
        // Colons belong at positions 2, 5, 8, 11 and 14, and the other twelve must be hex digits
        // of either case.
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> find_mac_text(std::string_view text) {
    // Every match of the pattern has exactly 17 characters, so the first window that is a MAC
    // text is the first match.
    for (std::size_t at = 0; at + 17 <= text.size(); ++at)
        if (is_valid_mac_text(text.substr(at, 17))) return std::string(text.substr(at, 17));
    return std::nullopt;
}

// Yields 96 bytes, or only the 64 of the hash when no text was collected. Names that
// device_info_part does not know are skipped without a trace.
Bytes fingerprint_of(const std::vector<std::string>& names, const DeviceInfo& info) {
    std::string d;
    for (const auto& name : names)
        if (auto part = device_info_part(name, info)) d.append(*part);
    std::string_view head, tail = d;
    // With 40 bytes of text the first 8 are hashed and the last 32 encrypted; with 32 or fewer the
    // hash covers an empty head.
    if (d.size() > 32) {
        head = std::string_view(d).substr(0, d.size() - 32);
        tail = std::string_view(d).substr(d.size() - 32);
    }
    Bytes out(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(head.data()),
                       head.size());
    if (tail.empty()) return out;

    Block a{}, b{};
    // The second block is filled first: a tail of 20 bytes puts 4 in `a` and 16 in `b`. A tail of
    // up to 16 sits in `a` alone, and `b` is still encrypted as zeros, which keeps the length
    // fixed.
    std::size_t t = tail.size();
    if (t > 16) {
        std::memcpy(a.data(), tail.data(), t - 16);
        std::memcpy(b.data(), tail.data() + t - 16, 16);
    } else {
        std::memcpy(a.data(), tail.data(), t);
    }
    Block key = fingerprint_key();
    for (const Block* block : {&a, &b}) {
        Block c = aes128_encrypt_block(*block, key);
        out.insert(out.end(), c.begin(), c.end());
    }
    // sodium_memzero is used because a plain memset on a dying local could be optimised away.
    sodium_memzero(key.data(), key.size());
    return out;
}

Bytes device_fingerprint(const std::vector<std::string>& names) {
    return fingerprint_of(names, device_info_once());
}

}  // namespace zel_common
