/*
 * Builds an HTTPS client and streams one disk image through it into a new file. The answer is
 * judged in stages before the file is created: status, final URL, content coding and announced
 * length. After that each piece read is held to a minimum rate and counted against the size limit
 * before it is written. Once an answer has arrived, each failure path removes the download
 * directory, so the caller finds either a complete image or no directory contents to mistake for
 * one.
 */
#include "updater/download.hpp"

#include <fcntl.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "os/fd.hpp"
#include "updater/allowlist.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/system_error.hpp"
#include "zel_common/tls/tls_cache.hpp"

namespace lumavane::updater {
namespace {

using zels_http::TlsType;

void remove_dir(const std::string& dir) {
    // The error code is dropped on purpose of the callers' own error: they are already returning
    // the failure that matters, and the overload with a code does not throw for file system
    // errors.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Header names are compared without regard to case, and the first match wins.
std::optional<std::string> header_value(const zels_http::Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (boost::algorithm::iequals(key, name)) return value;
    return std::nullopt;
}

// Whether a Content-Length value announces at most `max_bytes` (the HTTP parser has already
// accepted its form; the bytes read are counted all the same).
bool fits(const std::string& length, std::uint64_t max_bytes) {
    std::uint64_t value = 0;
    auto parsed = std::from_chars(length.data(), length.data() + length.size(), value);
    // A number beyond 64 bits, such as 99999999999999999999, is surely over the limit, so it is
    // refused. Other text that does not parse is let through here, because the count kept while
    // reading decides in the end.
    if (parsed.ec == std::errc::result_out_of_range) return false;
    return parsed.ec != std::errc() || value <= max_bytes;
}

std::string status_text(unsigned status) {
    auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    // A known code such as 404 gives "404 Not Found". One the library has no phrase for, such as
    // 299, gives "299 <unknown status code>".
    if (reason.empty() || reason == "<unknown-status>")
        return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

zel_common::Result<std::shared_ptr<zels_http::BlockingHttpClient>> get_strict_https_client(
    const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return zel_common::make_error(parsed.error().message());
    if (parsed->scheme() != "https")
        return zel_common::make_error("Strict HTTP client requires HTTPS: " + url);
    // The cached kind is used only when there is one and the cached accept-invalid answer equals
    // false. In every other case the client is asked for with BuiltinTls.
    auto kind = zel_common::tls::cached_tls_kind(url);
    auto accept_invalid = zel_common::tls::cached_tls_accept_invalid(url);
    // The probe follows redirects under the download's own rule: never to plain http.
    if (kind && accept_invalid == false)
        return zels_http::get_with_tls_fallback(url, url, *kind, true, false, false, true);
    return zels_http::get_with_tls_fallback(url, url, TlsType::BuiltinTls, false, false, false,
                                            true);
}

zel_common::Status download_update_dmg(const zels_http::BlockingHttpClient& client,
                                       const std::string& download_url, const std::string& dir,
                                       const std::string& dmg_path) {
    const auto limits = zel_common::build_settings::update_limits();
    const std::uint64_t max_bytes = limits.max_download_bytes;
    // The floor rate over the whole length: by `grace` plus one second for each
    // `min_download_bytes_per_second` received, the next bytes must have come.
    const auto started = std::chrono::steady_clock::now();
    // Gives the time by which the next read must have brought something, or none when the minimum
    // rate is 0. With a rate of 1000 bytes per second and a grace of 30 seconds, 60000 bytes
    // received put it 90 seconds after the start. Time is measured from before the request is
    // sent, so a slow connection uses up part of the grace.
    auto due = [&](std::uint64_t received) -> std::optional<std::chrono::steady_clock::time_point> {
        if (limits.min_download_bytes_per_second == 0) return std::nullopt;
        auto allowance = std::chrono::duration<double>(
            static_cast<double>(received) /
            static_cast<double>(limits.min_download_bytes_per_second));
        return started + limits.download_grace +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowance);
    };
    // The image as it is: a content coding could make a small answer fill the disk.
    auto sent = client.send({"GET", download_url, {{"Accept-Encoding", "identity"}}, {}});
    // No answer has come yet, so the directory is left to the caller here, unlike in the failures
    // below.
    if (!sent) return zel_common::make_error(sent.error().detailed());
    auto& response = sent.value();
    if (response.status() < 200 || response.status() > 299) {
        remove_dir(dir);
        return zel_common::make_error("[root-update] Failed to download: " +
                                      status_text(response.status()));
    }
    // What is installed must come from the release area itself, whatever redirects led there,
    // and from a URL that was requested as the allow-list judged it.
    if (allowlisted_download_url(response.url()) != response.url()) {
        remove_dir(dir);
        return zel_common::make_error("[root-update] URL failed allowlist check: " +
                                      response.url());
    }
    if (auto coding = header_value(response.headers(), "content-encoding");
        coding && !boost::algorithm::iequals(*coding, "identity")) {
        remove_dir(dir);
        return zel_common::make_error(
            "[root-update] download refused, it carries the content coding " + *coding);
    }
    const std::string too_large =
        fmt::format("[root-update] download exceeds the limit of {} bytes", max_bytes);
    if (auto length = header_value(response.headers(), "content-length");
        length && !fits(*length, max_bytes)) {
        remove_dir(dir);
        return zel_common::make_error(too_large);
    }
    // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so the image
    // is never written over or through something else.
    os::UniqueFd file(::open(dmg_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) {
        // The error number is saved first because removing the directory can change errno.
        int err = errno;
        remove_dir(dir);
        return zel_common::system_error(err);
    }
    // Closes the file before its directory is removed. Every failure from here on goes through
    // this, so that no partial image stays behind.
    auto fail = [&](std::string error) -> zel_common::Status {
        file.reset();
        remove_dir(dir);
        return zel_common::make_error(std::move(error));
    };
    char buffer[8192];
    std::uint64_t written = 0;
    while (true) {
        auto piece = response.read(std::span<char>(buffer, sizeof buffer), due(written));
        // A failed read at or after its due time is reported as too slow, whatever error the read
        // itself gave. A failure before that time keeps its own message.
        if (!piece && due(written) && std::chrono::steady_clock::now() >= *due(written))
            return fail(fmt::format("[root-update] download slower than {} bytes per second",
                                    limits.min_download_bytes_per_second));
        if (!piece) return fail(piece.error().detailed());
        std::size_t n = piece.value();
        if (n == 0) break;
        written += n;
        // The check comes before the write, so the file never grows past the limit even when the
        // length was not announced or was wrong. Exactly the limit is still accepted.
        if (written > max_bytes) return fail(too_large);
        if (auto put = os::write_all(file.get(), std::string_view(buffer, n)); !put) {
            return fail(put.error().wrote_nothing() ? "failed to write whole buffer"
                                                    : os::error_message(put.error().number));
        }
    }
    return {};
}

zel_common::Status fetch_update_dmg(const std::string& url, const std::string& dir,
                                    const std::string& dmg_path) {
    auto client = get_strict_https_client(url);
    if (!client) return std::move(client).error();
    return download_update_dmg(**client, url, dir, dmg_path);
}

}  // namespace lumavane::updater
