/*
 * Builds a grant that ties the device ID to a switch code, signs it with the device key and sends
 * it to the API server, judging the JSON reply. The verifier and the key copy are made once, ahead
 * of the sending loop; each pass then builds the message, signs it, wraps it in a JSON body and
 * parses the answer. Between passes only the timestamp changes, taken first from the local clock
 * and then from the server's reply. Failures end in a log line and an early return, so the caller
 * gets no result to check.
 */
#include "zels_http/sync/switch_grant.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <optional>

#include "common/api_server.hpp"
#include "common/http_fallback.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/json/reader.hpp"
#include "zel_common/json/writer.hpp"
#include "zel_common/log.hpp"
#include "zel_common/password_security.hpp"

namespace lumavane::zels_http::sync {
namespace {

namespace asio = boost::asio;
using zel_common::json::Reader;
using zel_common::password_security::base64_encode;

constexpr const char* kTarget = "liblumavane::zels_http::sync";

// The digest comes back as Base64 text, so a nested hash runs over that text and not over the 32
// raw bytes.
std::string sha256_base64(std::string_view bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return base64_encode(digest);
}

// Seconds since 1970 in decimal; "0" for a clock before then.
std::string now_timestamp() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return std::to_string(seconds < 0 ? 0 : seconds);
}

// A copy of the device's 64-byte signing key, wiped whatever the road out.
struct DeviceKey {
    // Has exactly the size libsodium's signing call reads, so a source key must be checked against
    // it before copying.
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> bytes{};
    ~DeviceKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::string grant_body(const std::string& id, const std::string& signature,
                       const std::string& verifier, const std::string& timestamp) {
    namespace json = zel_common::json;
    std::string out = "{";
    json::Members m;
    json::write_string_field(out, m, "id", id);
    json::write_string_field(out, m, "signature", signature);
    json::write_string_field(out, m, "switch_code_verifier", verifier);
    // Sent as a JSON string holding the very text that was signed, though the server's own time is
    // read back as a number.
    json::write_string_field(out, m, "timestamp", timestamp);
    return out + "}";
}

// What the server answered: "accepted" when it is a boolean, "server_time" when it is an
// integer that fits 64 signed bits.
struct Answer {
    bool is_object = false;
    // Empty and false differ: false is a refusal that may be retried, empty makes the whole answer
    // unusable.
    std::optional<bool> accepted;
    std::optional<std::int64_t> server_time;
};

// Consumes the value that follows `key`, choosing by its first character; false means the reader
// holds an error.
bool read_member(Reader& r, std::string_view key, Answer& answer) {
    const int c = r.peek_ws();
    if (c < 0) return r.eof_value();
    if (key == "accepted" && (c == 't' || c == 'f')) {
        if (!r.read_literal(c == 't' ? "true" : "false")) return false;
        answer.accepted = c == 't';
        return true;
    }
    if (key == "server_time" && (c == '-' || (c >= '0' && c <= '9'))) {
        zel_common::json::Number n;
        if (!r.read_number(n)) return false;
        // Cleared first so that a later number that doesn't fit also drops an earlier good one.
        answer.server_time.reset();
        if (n.kind == zel_common::json::Number::Kind::Signed) answer.server_time = n.i;
        // Checked before the cast: 9223372036854775807 is kept, while 9223372036854775808 leaves
        // the time absent.
        if (n.kind == zel_common::json::Number::Kind::Unsigned &&
            n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            answer.server_time = static_cast<std::int64_t>(n.u);
        return true;
    }
    // Another kind of value under a known name counts as that member being absent; a later
    // member of the same name replaces an earlier one.
    if (key == "accepted") answer.accepted.reset();
    if (key == "server_time") answer.server_time.reset();
    return r.skip_value();
}

// One JSON value, white space around it allowed; the error in its "... at line L column C"
// form.
zel_common::Result<Answer> read_answer(std::string_view text) {
    Reader r(text);
    Answer answer;
    bool ok = false;
    const int c = r.peek_ws();
    if (c < 0) {
        ok = r.eof_value();
    } else if (c == '{') {
        answer.is_object = true;
        ok = zel_common::json::read_object(
            r, [&](std::string_view key) { return read_member(r, key, answer); });
    } else {
        // A value such as [] or 5 is still parsed through, so broken JSON gives a syntax error and
        // valid JSON just leaves `is_object` false.
        ok = r.skip_value();
    }
    // Only white space may follow the value: "{} x" fails here although the object itself was
    // read.
    if (ok && r.peek_ws() >= 0) ok = r.syntax("trailing characters");
    if (!ok) return zel_common::make_error(r.finish_error().to_string());
    return answer;
}

}  // namespace

std::string switch_code_verifier(std::string_view switch_code) {
    std::string input(zel_common::build_settings::kSwitchGrantVerifierLabel);
    input += sha256_base64(switch_code);
    return sha256_base64(input);
}

std::string signed_grant_message(std::string_view id, std::string_view verifier,
                                 std::string_view timestamp) {
    std::string message(zel_common::build_settings::kSwitchGrantSigningLabel);
    // The zero bytes mark where each field ends: without them the pairs "ab", "c" and "a", "bc"
    // would sign the same bytes. The count form of append is needed, as the literal "\0" passed
    // alone would add nothing.
    message.append(id).append(1, '\0').append(verifier).append(1, '\0').append(timestamp);
    return message;
}

// Takes the code by value, so the coroutine owns it while suspended.
asio::awaitable<void> register_switch_grant(std::string switch_code) {
    const std::string api = common::api_server_url(
        ui_interface::ui_option("api-server"), ui_interface::ui_option("custom-rendezvous-server"));
    if (api.empty() || zel_common::config::is_public_server_host(api)) co_return;
    const std::string verifier = switch_code_verifier(switch_code);
    std::string timestamp = now_timestamp();

    const std::string id = zel_common::config::Config::get_id();
    // Lives across the awaits because a second attempt signs again; its destructor wipes it on
    // every return below.
    DeviceKey key;
    {
        auto pair = zel_common::config::Config::get_key_pair();
        const bool usable = pair.secret_key.size() == key.bytes.size();
        if (usable) std::copy(pair.secret_key.begin(), pair.secret_key.end(), key.bytes.begin());
        // Wiped before the size result is acted on, so a key of the wrong length is cleared too.
        sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
        if (!usable) {
            ZLOG_ERROR(kTarget, "Failed to register switch grant: no device key");
            co_return;
        }
    }
    const std::string url = api + "/api/switch-grant";

    // Every path through the second pass returns, so at most two requests go out.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Rebuilt on each pass: the signature and the body must carry the same timestamp.
        const std::string message = signed_grant_message(id, verifier, timestamp);
        std::array<std::uint8_t, crypto_sign_BYTES> signature;
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             key.bytes.data());
        const std::string body = grant_body(id, base64_encode(signature), verifier, timestamp);

        auto sent = co_await common::http_request_with_fallback(url, body, "");
        if (!sent) {
            ZLOG_ERROR(kTarget, "Failed to register switch grant: {}", sent.error().message());
            co_return;
        }
        auto answer = read_answer(*sent);
        if (!answer) {
            ZLOG_ERROR(kTarget, "Failed to register switch grant: invalid response: {}",
                       answer.error().message());
            co_return;
        }
        if (!answer->is_object || !answer->accepted) {
            ZLOG_ERROR(kTarget, "Failed to register switch grant: missing accepted response");
            co_return;
        }
        if (*answer->accepted) co_return;
        // A refusal without a server time gives nothing to correct the timestamp with, so it is
        // final.
        if (!answer->server_time) {
            ZLOG_ERROR(kTarget, "Failed to register switch grant: rejected by server");
            co_return;
        }
        if (attempt == 1) {
            ZLOG_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
            co_return;
        }
        ZLOG_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
        timestamp = std::to_string(*answer->server_time);
    }
}

}  // namespace lumavane::zels_http::sync
