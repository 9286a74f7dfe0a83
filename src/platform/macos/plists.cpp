/*
 * Turns the embedded launchd templates into plists for the running application and writes them to
 * the system locations. A template is fetched, checked to be valid UTF-8, has its placeholder
 * names replaced, and is then written through a temporary file. The small UTF-8 decoder and
 * encoder serve three ends: lower-casing the name, repairing the bundle identifier and validating
 * the template.
 */
#include "platform/macos/plists.hpp"

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <cwctype>

#include <fmt/format.h>

#include "os/bundle.hpp"
#include "platform/macos/embedded_resources.hpp"
#include "platform/macos/install_paths.hpp"
#include "zel_common/atomic_file.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log.hpp"
#include "zel_common/system_error.hpp"

namespace lumavane::platform::macos {
namespace {

constexpr const char* kTarget = "liblumavane::platform::macos";

// The search moves through the source text, not the result, so a replacement that contains the
// searched text is not replaced again: "a" to "aa" turns "aXa" into "aaXaa". An empty search text
// is not allowed, since the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Decodes UTF-8 with U+FFFD for invalid sequences.
std::u32string decode_utf8(std::string_view in) {
    std::u32string out;
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length, with 0 for a stray continuation byte or an
        // impossible lead. For E2 82 AC the length is 3 and the payload bits 2, 2 and 2C combine
        // to U+20AC.
        int len = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The length is checked before the continuation bytes are read, so a sequence cut off by
        // the end of input is never read past it.
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= in.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
            if ((c >> 6) != 0x2) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Well-formed bits can still be invalid: overlong forms, surrogates and values past
        // U+10FFFF are refused. C0 80 decodes to 0, which is below 0x80, so it fails.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                   (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            // Only one byte is skipped, so a valid character right after a broken lead byte is
            // still decoded; C0 80 yields two replacement characters.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Picks the shortest form for the code point and does not check its validity. U+00E9 becomes C3
// A9: 0xC0 | 3, then 0x80 | 0x29.
void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lower_case(std::string_view name) {
    // Created once and kept for later calls. If the locale cannot be made, the handle is null and
    // non-ASCII characters keep their case.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    for (char32_t cp : decode_utf8(name)) {
        char32_t lowered = cp < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(cp)))
                           : utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8))
                                  : cp;
        encode_utf8(lowered, out);
    }
    return out;
}

// The bytes come back unchanged either way, so the caller must look at `ok`. An invalid byte
// decodes to U+FFFD and re-encodes as three bytes, which makes the round trip differ; a genuine
// U+FFFD in the input survives it.
std::string valid_utf8_or_empty(std::string_view bytes, bool& ok) {
    std::string round;
    for (char32_t cp : decode_utf8(bytes)) encode_utf8(cp, round);
    ok = round == bytes;
    return std::string(bytes);
}

zel_common::Result<std::string> filled_template(const char* name) {
    auto bytes = get_embedded_resource(name);
    if (!bytes)
        return zel_common::make_error(fmt::format("{} not found in embedded resources", name));
    bool ok = false;
    std::string text = valid_utf8_or_empty(*bytes, ok);
    if (!ok) return zel_common::make_error(fmt::format("Failed to read {}", name));
    return fill_plist_template(text);
}

}  // namespace

std::string fill_plist_template(std::string_view text) {
    std::string out(text);
    // The full identifier has to be replaced before the bare name. With an application called Foo,
    // the next pass would already have turned its last part into "foo", leaving nothing to match.
    if (auto bundle_id = os::main_bundle_identifier()) {
        std::string id;
        for (char32_t cp : decode_utf8(*bundle_id)) encode_utf8(cp, id);
        out = replace_all(out, "com.quillet.lumavane", id);
    }
    out = replace_all(out, "lumavane", lower_case(zel_common::config::app_name()));
    // Matching is case-sensitive, so the capitalised form needs its own pass and receives the name
    // with its case kept.
    out = replace_all(out, "Lumavane", zel_common::config::app_name());
    return out;
}

zel_common::Status write_plist_file(const std::string& target, std::string_view bytes) {
    zel_common::AtomicWriteOptions options;
    options.mode = 0644;
    // Without the full sync, a power loss soon after the rename could leave a plist whose contents
    // never reached the disk.
    options.full_sync = true;
    std::string base = target + ".tmp." + std::to_string(::getpid());
    // A leftover of an earlier run with the same pid is passed over, never reused.
    options.temp_path = [base](unsigned attempt) {
        // With pid 812 the first attempt uses "<target>.tmp.812" and the second
        // "<target>.tmp.812.2".
        return attempt == 1 ? base : fmt::format("{}.{}", base, attempt);
    };
    if (auto written = zel_common::write_file_atomically(target, bytes, options); !written) {
        // A failure at the SyncDir step is treated as success; a failure at another step returns
        // its error number.
        if (written.error().step != zel_common::AtomicWriteStep::SyncDir)
            return zel_common::system_error(written.error().error_number);
    }
    return {};
}

zel_common::Status write_plists() {
    std::string app = zel_common::config::app_name();
    std::string daemon_path = daemon_plist_path(app);
    std::string agent_path = agent_plist_path(app);
    // Both templates are filled before either file is written, so a missing or invalid one leaves
    // both installed plists untouched. If the second write fails, the new daemon plist stays in
    // place.
    auto daemon = filled_template("daemon.plist");
    if (!daemon) return std::move(daemon).error();
    auto agent = filled_template("agent.plist");
    if (!agent) return std::move(agent).error();
    if (auto written = write_plist_file(daemon_path, *daemon); !written) return written;
    if (auto written = write_plist_file(agent_path, *agent); !written) return written;
    ZLOG_INFO(kTarget, "[write-plists] Wrote daemon and agent plists");
    return {};
}

}  // namespace lumavane::platform::macos
