/*
 * Writes the JSON of the version request, reads the URL out of the reply and acts on it; the
 * network exchange is left to the caller. A reply should pass through
 * parse_version_check_response, then check_release_url_length, then apply_version_check_reply. The
 * last step compares the version at the end of the URL with the product version and updates
 * PENDING_UPDATE_URL, the state shared across the process.
 */
#include <fmt/format.h>

#include "common/version_check.hpp"
#include "common/version_number.hpp"
#include "flutter/ui_events.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/process_store.hpp"
#include "zel_common/json/reader.hpp"
#include "zel_common/json/writer.hpp"

namespace lumavane::common {
namespace {

using zel_common::json::Reader;

constexpr const char* kStruct = "struct VersionCheckResponse";

constinit zel_common::config::ProcessStore<std::string> PENDING_UPDATE_URL;

// Reads one string value into `url`. On failure the reason stays in the reader, where
// parse_version_check_response picks it up through finish_error.
bool read_url_string(Reader& r, std::string& url) {
    if (r.peek_ws() != '"') {
        if (r.peek_ws() < 0) return r.eof_value();
        std::string found;
        // Describing the value can itself fail, in which case that error stands and no type error
        // is put in its place.
        if (!r.describe_value(found)) return false;
        return r.value("invalid type: " + found + ", expected a string");
    }
    std::string scratch;
    std::string_view text;
    if (!r.read_string(scratch, text)) return false;
    // `text` is a view, possibly into `scratch`, so it is copied before the function returns.
    url.assign(text);
    return true;
}

// Unknown names are skipped, so a reply may carry further fields. Without a "url" the string stays
// empty and the read still succeeds; a second "url" is an error instead of replacing the first.
bool read_object(Reader& r, std::string& url) {
    bool seen = false;
    return zel_common::json::read_object(r, [&](std::string_view name) {
        if (name != "url") return r.skip_value();
        if (seen) return r.value("duplicate field `url`");
        seen = true;
        return read_url_string(r, url);
    });
}

// Accepts an empty array, which leaves `url` empty, or exactly one string: ["a"] gives a, while
// ["a","b"] fails at the comma. Both successful ways out call leave() to match enter().
bool read_array(Reader& r, std::string& url) {
    if (!r.enter()) return false;
    if (r.peek_ws() == ']') {
        r.bump();
        r.leave();
        return true;
    }
    if (!read_url_string(r, url)) return false;
    int c = r.peek_ws();
    if (c == ']') {
        r.bump();
        r.leave();
        return true;
    }
    if (c < 0) return r.syntax("EOF while parsing a list");
    return r.syntax("trailing characters");
}

}  // namespace

// Keys are written out by hand, so a new member of the struct needs its own pair of lines here.
std::string write_version_check_request(const VersionCheckRequest& request) {
    namespace json = zel_common::json;
    std::string out = "{";
    json::Members m;
    json::write_key(out, m, "os");
    json::write_json_string(out, request.os);
    json::write_key(out, m, "os_version");
    json::write_json_string(out, request.os_version);
    json::write_key(out, m, "arch");
    json::write_json_string(out, request.arch);
    json::write_key(out, m, "device_id");
    json::write_byte_vec(out, request.device_id);
    json::write_key(out, m, "typ");
    json::write_json_string(out, request.typ);
    out += "}";
    return out;
}

zel_common::Result<std::string> parse_version_check_response(std::string_view body) {
    Reader r(body);
    std::string url;
    bool ok = false;
    // The first character that is not white space picks the form; a negative value means the input
    // has ended.
    int c = r.peek_ws();
    if (c == '{') {
        ok = read_object(r, url);
    } else if (c == '[') {
        ok = read_array(r, url);
    } else if (c < 0) {
        ok = r.eof_value();
    } else {
        std::string found;
        ok = r.describe_value(found) && r.value("invalid type: " + found + ", expected " + kStruct);
    }
    // A complete value must be followed by nothing but white space, so {"url":"a"} x is refused.
    if (ok && r.peek_ws() >= 0) ok = r.syntax("trailing characters");
    if (!ok) return zel_common::make_error(r.finish_error().to_string());
    return url;
}

namespace {

std::string_view remote_version(std::string_view url) {
    if (auto slash = url.rfind('/'); slash != std::string_view::npos) return url.substr(slash + 1);
    return url;
}

}  // namespace

zel_common::Status check_release_url_length(const std::string& url) {
    if (url.size() > zel_common::build_settings::kMaxReleaseUrlBytes)
        return zel_common::make_error(
            fmt::format("release URL of {} bytes refused, the limit is {}", url.size(),
                        zel_common::build_settings::kMaxReleaseUrlBytes));
    // The version is the tail of the URL and has its own limit, so a URL within the first bound
    // can still fail here. Both messages quote sizes, not the text itself.
    if (auto version = remote_version(url);
        version.size() > zel_common::build_settings::kMaxReleaseVersionBytes)
        return zel_common::make_error(
            fmt::format("release version of {} bytes refused, the limit is {}", version.size(),
                        zel_common::build_settings::kMaxReleaseVersionBytes));
    return {};
}

void apply_version_check_reply(const std::string& url) {
    std::string_view remote = remote_version(url);
    // Strictly greater: an equal or older version takes the else branch and clears a URL kept from
    // an earlier reply.
    if (version_to_number(remote) >
        version_to_number(zel_common::build_settings::kProductVersion)) {
        std::string event = "{";
        zel_common::json::Members m;
        zel_common::json::write_key(event, m, "name");
        zel_common::json::write_json_string(event, "check_software_update_finish");
        zel_common::json::write_key(event, m, "url");
        zel_common::json::write_json_string(event, url);
        event += "}";
        (void)flutter::push_ui_event("main", event);
        set_pending_update_url(url);
    } else {
        set_pending_update_url("");
    }
}

std::string pending_update_url() {
    return PENDING_UPDATE_URL.copy();
}

void set_pending_update_url(std::string url) {
    PENDING_UPDATE_URL.write([&](std::string& pending) { pending = std::move(url); });
}

std::string version_check_url() {
    return "https://" + zel_common::build_settings::update_hosts().version_host + "/version/latest";
}

}  // namespace lumavane::common
