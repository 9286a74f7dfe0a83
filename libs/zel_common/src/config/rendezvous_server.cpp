// Rendezvous server selection and the latency table of the server probe.
#include "zel_common/config/rendezvous_server.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/url_host.hpp"
#include "zel_common/build_settings.hpp"
#include "zel_common/config/config2.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log.hpp"

namespace zel_common::config {
namespace {

constexpr std::string_view kTarget = "zel_common::config";

// Entries of zero or less do not compete. On a tie the one met first stays: 40, 0 and 25 select
// the 25. The pointer is good only while the table is unchanged, so the name is copied on return.
std::optional<std::string> fastest(const LatencyTable& table) {
    const std::string* best = nullptr;
    std::int64_t best_latency = 0;
    for (const auto& [server, latency] : table) {
        if (latency > 0 && (!best || latency < best_latency)) {
            best = &server;
            best_latency = latency;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::string describe_latencies() {
    // Copies the entries out so that sorting and formatting happen after the lock is released.
    auto entries = ONLINE_STATE.write([](const LatencyTable& table) {
        return std::vector<std::pair<std::string, std::int64_t>>(table.begin(), table.end());
    });
    // Sorting by server name makes the log text independent of the table's own order, as in {"a":
    // 40, "b": 25}.
    std::sort(entries.begin(), entries.end());
    std::string out = "{";
    for (const auto& [server, latency] : entries) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("\"{}\": {}", server, latency);
    }
    return out + "}";
}

}  // namespace

// Tries the custom option, then the server saved by record_latency, then the first of the list.
// The port is added only when the text has no colon, so an explicit port is kept.
std::string Config::rendezvous_server() {
    std::string server = Config::option("custom-rendezvous-server");
    if (server.empty())
        server = CONFIG2_STORE.read([](const Config2& c) { return c.rendezvous_server; });
    // front() is valid because rendezvous_servers returns at least one entry on each of its paths.
    if (server.empty()) server = Config::rendezvous_servers().front();
    if (server.find(':') == std::string::npos) server += fmt::format(":{}", kRendezvousPort);
    return server;
}

std::vector<std::string> Config::rendezvous_servers() {
    std::string custom = Config::option("custom-rendezvous-server");
    if (!custom.empty()) return {std::move(custom)};
    std::int32_t serial = CONFIG2_STORE.read([](const Config2& c) { return c.serial; });
    // The list option is consulted only from serial 4 upwards; below that the built-in host is
    // returned.
    if (serial > 3) {
        // The lock is released first: the option look-up takes it again.
        std::string list = Config::option("rendezvous-servers");
        std::vector<std::string> out;
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = list.find(',', start);
            // For the last piece comma is npos, the count becomes larger than the rest, and substr
            // stops at the end of the text.
            std::string piece = list.substr(start, comma - start);
            // A piece without a dot is dropped, which also removes empty ones: "a.example,,local"
            // leaves just "a.example".
            if (piece.find('.') != std::string::npos) out.push_back(std::move(piece));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (!out.empty()) return out;
    }
    return {std::string(build_settings::kBuiltinRendezvousHost)};
}

void Config::clear_online_state() {
    ONLINE_STATE.write([](LatencyTable& table) { table = {}; });
}

void Config::record_latency(std::string server, std::int64_t latency) {
    ONLINE_STATE.write([&](LatencyTable& table) { table.insert_or_assign(server, latency); });
    // ONLINE_STATE is released before CONFIG2_STORE is locked. describe_latencies takes it again
    // inside that write, so holding it across would lock the two stores in opposite orders.
    auto best = ONLINE_STATE.write([](const LatencyTable& table) { return fastest(table); });
    if (!best) return;
    CONFIG2_STORE.write([&](Config2& c) {
        // Probes that confirm the current server cause no save.
        if (c.rendezvous_server == *best) return;
        ZLOG_DEBUG(kTarget, "Update rendezvous_server in config to {}", *best);
        ZLOG_DEBUG(kTarget, "{}", describe_latencies());
        // Must stay after the log lines, since the move leaves *best without a dependable value.
        c.rendezvous_server = std::move(*best);
        Config2::store(c);
    });
}

// Gives the largest recorded value, or 0 for an empty table. The flag lets the first entry count
// even when negative, so a table holding only -1 gives -1 and not 0.
std::int64_t online_state() {
    return ONLINE_STATE.write([](const LatencyTable& table) {
        std::int64_t largest = 0;
        bool any = false;
        for (const auto& entry : table) {
            if (!any || entry.second > largest) largest = entry.second;
            any = true;
        }
        return largest;
    });
}

bool is_public_server_host(std::string_view text) {
    auto host = detail::url_host(text);
    // A bare host such as "a.example" may not parse as a URL, so it gets a scheme and a second
    // try.
    if (!host) host = detail::url_host(fmt::format("http://{}", text));
    if (!host) return false;
    std::string_view h = *host;
    // One trailing dot, as in a fully qualified name, does not affect the comparison.
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    const std::string_view domain = build_settings::kPublicServerDomain;
    if (h == domain) return true;
    // The character before the suffix must be a dot. With the domain "example.com",
    // "a.example.com" passes but "notexample.com" does not.
    return h.size() > domain.size() && h.ends_with(domain) &&
           h[h.size() - domain.size() - 1] == '.';
}

}  // namespace zel_common::config
