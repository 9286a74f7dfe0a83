// The log filter: a level for every target prefix, the longest matching prefix deciding, and
// one level for all other targets. Its text form is a comma-separated list whose entries are
// either a bare level name ("debug") or a target prefix, "=" and a level name
// ("zel_common::config=trace"). Level names are error, warn, info, debug, trace and off, in
// any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_common/log.hpp"

namespace zel_common::log {

// The environment variable that, when set to a valid filter, replaces the whole default filter.
inline constexpr const char* kFilterVariable = "LUMAVANE_LOG";

// Targets of the third-party components the default filter quietens. Our own code logs under
// its module path; these prefixes are for records forwarded from the libraries underneath:
namespace targets {
// the HTTP client engine (Boost.Beast HTTP) and the socket layer its connections run on
inline constexpr std::string_view kHttpClient = "boost::beast::http";
inline constexpr std::string_view kHttpConnection = "boost::asio";
// the self-contained TLS implementation (OpenSSL, BuiltinTls)
inline constexpr std::string_view kBuiltinTls = "openssl";
// the packaged WebRTC stack; its forwarded records carry the stack's source directory
// ("media/sctp/x.cc" -> "tg_owt::media::sctp"), so SCTP, ICE and the peer connection get
// their own prefixes below the stack's
inline constexpr std::string_view kWebrtcStack = "tg_owt";
inline constexpr std::string_view kSctp = "tg_owt::media::sctp";
inline constexpr std::string_view kIceInternals = "tg_owt::p2p";
inline constexpr std::string_view kPeerConnection = "tg_owt::pc";
}  // namespace targets

class Filter {
  public:
    // Every target at `level`.
    explicit Filter(Level level = Level::Off) : default_level_(level) {}

    // None when any entry is invalid, or when the text holds no entry at all.
    static std::optional<Filter> parse(std::string_view text);

    // DEBUG for everything, WARN for the HTTP client, its connections, the TLS implementation,
    // SCTP and the WebRTC stack, ERROR for the ICE agent's internals and the peer connection.
    static const Filter& default_filter();
    static std::string_view default_text();

    // The filter the variable selects: its value when set and valid, the default otherwise.
    static Filter from_environment();
    static Filter from_variable_value(const char* value);

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        return level != Level::Off &&
               static_cast<int>(level) <= static_cast<int>(level_for(target));
    }
    // The most verbose level any entry admits.
    Level max_level() const;

  private:
    Level default_level_;
    // Longest prefix first, so the first match decides.
    std::vector<std::pair<std::string, Level>> entries_;
};

std::optional<Level> parse_level(std::string_view name);

}  // namespace zel_common::log
