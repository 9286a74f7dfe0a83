/*
 * Turns a comma-separated filter text into a default level plus levels for target prefixes, and
 * answers which level applies to a target. parse() does the work and keeps its entries sorted so
 * that level_for() can stop at the first match. The environment variable is the usual source, with
 * a built-in text as the fallback. A filter is not changed by its lookups.
 */
#include "zel_common/log_filter.hpp"

#include <algorithm>
#include <cstdlib>

namespace zel_common::log {

namespace {

// Returns a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds only ASCII letters, which keeps the result independent of the process locale.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Yields "debug" followed by one ",prefix=level" per entry, the same syntax that parse() reads.
std::string build_default_text() {
    std::string text = "debug";
    const std::pair<std::string_view, std::string_view> entries[] = {
        {targets::kHttpClient, "warn"},      {targets::kHttpConnection, "warn"},
        {targets::kBuiltinTls, "warn"},      {targets::kSctp, "warn"},
        {targets::kWebrtcStack, "warn"},     {targets::kIceInternals, "error"},
        {targets::kPeerConnection, "error"},
    };
    for (const auto& [prefix, level] : entries) {
        text += ',';
        text += prefix;
        text += '=';
        text += level;
    }
    return text;
}

}  // namespace

// Ignores case but needs the whole word: "WARN" matches, "warning" does not.
std::optional<Level> parse_level(std::string_view name) {
    static constexpr std::pair<std::string_view, Level> kLevels[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [text, level] : kLevels) {
        if (iequals(name, text)) return level;
    }
    return std::nullopt;
}

// An entry is either a bare level, which sets the default, or prefix=level. A single malformed
// entry rejects the whole text, so no half-applied filter comes out.
std::optional<Filter> Filter::parse(std::string_view text) {
    // Stays Off unless a bare level appears: "net=debug" alone silences every target that does not
    // start with "net".
    Filter filter(Level::Off);
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        // With no comma left, substr(0, npos) takes the rest, so the last entry needs no case of
        // its own. Blank entries, as in "info,,net=warn", are skipped.
        const std::string_view entry = trim(text.substr(0, comma));
        if (!entry.empty()) {
            any = true;
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(entry);
                if (!level) return std::nullopt;
                filter.default_level_ = *level;
            } else {
                const std::string_view prefix = trim(entry.substr(0, eq));
                auto level = parse_level(trim(entry.substr(eq + 1)));
                if (prefix.empty() || !level) return std::nullopt;
                auto same = std::find_if(filter.entries_.begin(), filter.entries_.end(),
                                         [&](const auto& e) { return e.first == prefix; });
                if (same != filter.entries_.end()) {
                    same->second = *level;  // a later entry for the same prefix wins
                } else {
                    filter.entries_.emplace_back(std::string(prefix), *level);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest prefix first, so the first match is the most specific: for "net=warn,net::tls=trace"
    // the target "net::tls::x" meets "net::tls" before "net".
    std::stable_sort(filter.entries_.begin(), filter.entries_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return filter;
}

std::string_view Filter::default_text() {
    static const std::string text = build_default_text();
    return text;
}

const Filter& Filter::default_filter() {
    // Dereferenced without a check, so the built-in text must stay parseable.
    static const Filter filter = *parse(default_text());
    return filter;
}

// An unset variable and one that fails to parse are treated alike: both give the default filter.
Filter Filter::from_variable_value(const char* value) {
    if (value != nullptr) {
        if (auto parsed = parse(value)) return *std::move(parsed);
    }
    return default_filter();
}

Filter Filter::from_environment() {
    return from_variable_value(std::getenv(kFilterVariable));
}

// Compares plain text, not path segments: the prefix "net" also covers "network".
Level Filter::level_for(std::string_view target) const {
    for (const auto& [prefix, level] : entries_) {
        if (target.starts_with(prefix)) return level;
    }
    return default_level_;
}

// The highest level that some target could get, an upper bound for callers that want to drop a
// record before looking at its target.
Level Filter::max_level() const {
    int max = static_cast<int>(default_level_);
    for (const auto& e : entries_) max = std::max(max, static_cast<int>(e.second));
    return static_cast<Level>(max);
}

}  // namespace zel_common::log
