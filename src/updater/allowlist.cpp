/*
 * Decides which URLs the updater may request and hands back a rebuilt text for the ones it
 * accepts. The raw text must first parse as an absolute URI and match the https prefix for the
 * host from the build settings. Its path is then split with dot segments resolved and compared
 * segment by segment. The result is joined from those same segments, so what was checked and what
 * is returned cannot differ.
 */
#include "updater/allowlist.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <string>
#include <vector>

#include "zel_common/build_settings.hpp"

namespace lumavane::updater {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path's segments as URL parsing leaves them: dot segments resolved, nothing decoded.
std::vector<std::string> resolved_segments(std::string_view path) {
    // A dot segment in last place leaves an empty segment, as a trailing slash would: "/a/b/.."
    // gives "a" and "", while "/a/../b" gives just "b". A ".." with nothing before it is dropped.
    std::vector<std::string> out;
    if (path.empty()) return out;
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (true) {
        std::size_t end = path.find('/', start);
        bool last = end == std::string_view::npos;
        std::string_view seg = path.substr(start, last ? std::string_view::npos : end - start);
        if (is_double_dot(seg)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) out.emplace_back();
        } else {
            out.emplace_back(seg);
        }
        if (last) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    if (name.empty()) return false;
    if (name.find_first_of("/\\:") != std::string_view::npos) return false;
    return name != "." && name != "..";
}

std::optional<std::string> allowlisted_download_url(std::string_view text) {
    const std::string host = zel_common::build_settings::update_hosts().code_hosting_host;
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    if (!text.starts_with("https://" + host + "/")) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (url.scheme() != "https") return std::nullopt;
    if (url.encoded_host() != host) return std::nullopt;
    if (url.has_userinfo() || url.has_port()) return std::nullopt;
    if (url.has_query() || url.has_fragment()) return std::nullopt;
    std::string_view path = url.encoded_path();
    if (!path.starts_with("/")) return std::nullopt;
    auto segments = resolved_segments(path);
    // Four fixed segments, the tag and the file make six. A trailing slash adds a seventh, empty
    // one and is refused.
    if (segments.size() != 6) return std::nullopt;
    if (segments[0] != "lumavane" || segments[1] != "lumavane" || segments[2] != "releases" ||
        segments[3] != "download")
        return std::nullopt;
    if (segments[4].empty() || !is_plain_file_name(segments[5])) return std::nullopt;
    std::string judged = "https://" + host;
    for (const auto& segment : segments) judged += "/" + segment;
    return judged;
}

}  // namespace lumavane::updater
